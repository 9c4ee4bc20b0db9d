"""The benchmarks' harness, one name for the modules it is made of: running programs (running.py), the
statistics (stats.py), builds and the dispatch proof (builds.py), the conditions of a run
(conditions.py), and the writers of tables and charts (writers.py). The drivers (compare.py,
scaling.py, layout_sweep.py) hold no logic of their own beyond what they measure.

Only Python's standard library, and valgrind, cmake and gnuplot where they are asked for.
"""

from builds import (BUILD_ENVIRONMENT_KEPT, BUILD_ENVIRONMENT_NAMES, BUILD_ENVIRONMENT_PREFIXES,  # noqa: F401
                    LAYOUT_ALIGNMENT, PROOF_PATH, TICK_SYMBOLS, Verdict, build, build_commands,
                    build_environment, build_more, compiled_at, compiler_version, environment_cleared, folder_name,
                    layout, proof_command, prove, read_verdict)
from conditions import conditions, conditions_text  # noqa: F401
from running import (INSTRUCTION_COUNT, INT32_MAX, Rounds, RunFailed, count_for, exit_reason,  # noqa: F401
                     instructions, ns_a_tick, per_tick_instructions, quietest_cpu, rounds, run_once, run_timeout)
from stats import (EXACT_UP_TO, LEVEL, MIN_ROUNDS, Paired, hodges_lehmann, interval_text, median,  # noqa: F401
                   median_interval, no_interval_note, paired, wilcoxon)
from writers import Bars, chart, fmt, markdown_table, remove_stale, write_csv  # noqa: F401
