"""compare's report: one writer a format (the table, which is also printed; CSV; JSON; the chart), each
reading a finished run, and all of them written as one set."""

import json
import shlex
import shutil

from . import machine, packages, stats
from .output import printable
from .writers import Bars, ResultSet, chart, csv_text, fmt, markdown_table

#: The version of compare.json's layout. 1 (no `format` key): flags one shell-quoted string, absolute
#: program paths, only the flags variables cleared. 2: flags a list, paths relative to the run's folder,
#: each row's command lines, every variable that builds run without, the noise row and floor. 3: the
#: machine exactly (`cpu_identity`, `vulnerabilities`, `mitigations`, the cores allowed and each round's),
#: each row's layouts (`programs`, `sample_layouts`, `sample_cores`), `same_work`, ratios over batches of
#: rounds (`batches`).
FORMAT = 3
RESULTS = ["compare.md", "compare.csv", "compare.json", "compare.svg", "compare.png"]
#: What a smoke run says of itself, here and where it is merged.
SMOKE = "A smoke run: no figure here means anything"
COLUMNS = ["name", "compiler", "version", "flags", "compiled_at", "layout", "dispatch", "shape", "per_tick_ns",
           "ratio", "baseline", "ratio_low", "ratio_high", "ratio_coverage", "p_value", "significant", "same_work",
           "per_tick_low_ns", "per_tick_high_ns", "instructions_per_tick", "startup_us", "count", "count_capped",
           "kind", "outcome", "expect", "status"]


def rounds_text(n):
    return f"{n} round" + ("" if n == 1 else "s")


def noise_note(run):
    """The run's resolution, in words."""
    t = run.twin
    floor = run.noise_floor()
    if floor is None:
        why = ("no variant was timed" if t is None or t.ratio is None else
               f"{rounds_text(run.rounds_done)}: too few for an interval of its ratio")
        return f"Noise floor: not measured in this run ({why})."
    return (f"Noise floor: {t.baseline}, timed a second time in every round, reads "
            f"{t.ratio:.3f} ({t.ratio_low:.3f}–{t.ratio_high:.3f}) against itself: **differences below "
            f"±{floor:.1f} % are not resolved in this run.**")


def difference_note(run):
    """The virtual call against the direct call, both from the baseline's compiler and flags."""
    direct = next((r for r in run.references if r.name.startswith("direct") and r.samples_ns), None)
    base = next((r for r in run.rows if direct and r.name == direct.baseline and r.samples_ns), None)
    if base is None or run.rounds_done == 0:
        return ""
    diffs = stats.batch_values([x - y for x, y in zip(base.samples_ns, direct.samples_ns)])
    estimate, interval = stats.hodges_lehmann(diffs)
    p = stats.paired(base.samples_ns, direct.samples_ns)
    ns = f"{estimate:+.3f} ns a tick"
    if interval:
        ns += f" (95 % interval {interval[0]:+.3f} to {interval[1]:+.3f})"
    ratio = f"ratio {p.ratio:.3f}" + (f" ({stats.interval_text(p.interval)})" if p.interval else "")
    if p.significant is None:
        return f"With {base.name}, a virtual call against a direct call: {ns}, {ratio}; {p.verdict()}."
    if not p.significant:
        return (f"With {base.name}, a virtual call and a direct call do not differ significantly "
                f"(p = {p.p_value if p.p_value is not None else 1:.2g}): {ns}, {ratio}.")
    if estimate < 0:
        # Less time through the virtual call (code placement can do that): said as less, never as a
        # negative cost.
        less = f"{-estimate:.3f} ns a tick" + (f" (95 % interval {-interval[1]:.3f} to {-interval[0]:.3f})"
                                               if interval else "")
        return (f"With {base.name}, a virtual call takes {less} less than a direct call, {ratio} "
                f"(p = {p.p_value:.2g}).")
    return (f"With {base.name}, a virtual call costs {ns} more than a direct call, {ratio} "
            f"(p = {p.p_value:.2g}).")


def same_work_note(run):
    """What a difference at the same instructions a tick is."""
    same = [r for r in run.all_rows() if r.same_work and r.significant.startswith("same work")]
    if not same:
        return ""
    return ("Same work: " + "; ".join(f"{r.name} runs the {fmt(r.instructions_per_tick, 2)} instructions a tick "
                                      f"of {r.baseline}" for r in same) +
            ". A difference in time at the same instructions is one of where the code and the data sit and of "
            "what else the machine runs beside them, not of the work of a tick: read it as this machine's, at "
            "this time, not as a cost of the flags.")


def method_note(run):
    s = run.settings
    layouts = ", ".join(run.machine.get("layouts", []))
    return (f"{rounds_text(run.rounds_done)}, each program {s.seconds:g} s of process time a round in "
            f"{s.passes} runs, the fastest kept, each pass in an order of its own; each row in the layouts "
            f"{layouts}, one a round in turn; {run.machine.get('timing')}; every timed process with an "
            "environment of a random size (0–4096 bytes), which moves its stack. Time a tick = "
            "(process time − start-up) / (2 × count), its interval the order statistics of the median of "
            f"{stats.BATCHES} batches of consecutive rounds; ratio: Hodges-Lehmann estimate of the batches' median "
            "log ratios to the baseline, its interval from the signed-rank distribution; significant: Wilcoxon "
            f"signed-rank test on those batch values, two-sided, p < 0.05 (exact up to {stats.EXACT_UP_TO} "
            "values, normal approximation above).")


def markdown(run):
    """The table and its notes."""
    head = ["name", "compiler", "version", "flags", "compiled at", "layout", "dispatch", "shape", "ns a tick",
            "95 % interval", "baseline", "ratio", "95 % interval", "significant", "instructions a tick",
            "start-up µs", "status"]
    cells = []
    for r in run.all_rows():
        cells.append([r.name, r.compiler, r.version or "—", shlex.join(r.flags) or "—", r.compiled_at or "—",
                      r.layout or "—", r.dispatch or "—", r.shape or "—", fmt(r.per_tick_ns),
                      stats.interval_text(None if r.per_tick_low_ns is None else
                                          (r.per_tick_low_ns, r.per_tick_high_ns)),
                      r.baseline if r.ratio is not None else "—", fmt(r.ratio),
                      stats.interval_text(None if r.ratio_low is None else (r.ratio_low, r.ratio_high)),
                      r.significant or "—", fmt(r.instructions_per_tick, 2), fmt(r.startup_us, 0),
                      r.status or "timed"])
    notes = []
    if run.partial:
        notes.append(f"**Partial: {run.partial}.**")
    notes.append(noise_note(run))
    notes.append(f"Measured {machine.conditions_text(run.machine)}")
    notes.append(method_note(run))
    short = stats.no_interval_note(run.rounds_done)
    if short:
        notes.append(short)
    notes += run.notes
    same = same_work_note(run)
    if same:
        notes.append(same)
    undone = [f"{r.name} ({r.layout.removeprefix('not pinned: ')})" for r in run.all_rows()
              if r.layout.startswith("not pinned")]
    if undone:
        notes.append("Built with flags that undo the pinned layout (its tick methods not on 64-byte "
                     f"boundaries), so layout moves its time too: {'; '.join(undone)}.")
    difference = difference_note(run)
    if difference:
        notes.append(difference)
    if run.settings.smoke:
        notes.append(f"{SMOKE}.")
    return markdown_table(head, cells) + "\n\n" + printable("\n\n".join(notes)) + "\n"


def json_text(run):
    """The results as compare.json keeps them: format FORMAT, no path of this machine."""
    s = run.settings
    return json.dumps({
        "format": FORMAT, "machine": run.machine, "baseline": run.baseline.name if run.baseline else None,
        "rounds": run.rounds_done, "rounds_asked": s.rounds, "seconds": s.seconds, "smoke": s.smoke,
        "passes": s.passes, "pinned": s.pin, "batches": stats.BATCHES, "seed": s.seed,
        "noise_floor_percent": run.noise_floor(), "partial": run.partial or None,
        "rows": [run.relative_record(r) for r in run.all_rows()]}, indent=2) + "\n"


def bars(run):
    b = Bars("flipper: time a tick as a ratio to its baseline, 95 % intervals as whiskers", "ratio",
             ["this machine"])
    for r in run.all_rows():
        if r.ratio is not None:
            b.groups.append((r.name, [(r.ratio, r.ratio_low if r.ratio_low is not None else r.ratio,
                                       r.ratio_high if r.ratio_high is not None else r.ratio)]))
    return b


def write_all(run, say, charts=True):
    """Prints the table and writes every file of the run at once (the chart only with `charts`); raises
    WriteFailed, writing none, where one cannot be written."""
    table = markdown(run)
    say("\n" + table)
    with ResultSet(run.out, RESULTS) as results:
        results.write("compare.json", json_text(run))
        results.write("compare.md", table)
        results.write("compare.csv", csv_text(COLUMNS, [run.relative_cells(r) for r in run.all_rows()]))
        drawn = charts and chart(bars(run), results.path("compare.svg"), results.path("compare.png"))
    say(f"wrote {run.out / 'compare.md'}, compare.csv and compare.json")
    if drawn:
        say("wrote compare.svg and compare.png")
    elif not charts:
        say("no chart: the run was interrupted while it was drawn")
    elif not bars(run).groups:
        say("no chart: nothing timed")
    else:
        say("no chart: " + (packages.missing_tool(run.source, "gnuplot", "gnuplot-nox") if shutil.which("gnuplot")
                            is None else "gnuplot failed"))
