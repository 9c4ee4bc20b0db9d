"""Usage: compare_folders.py CMAKE SOURCE_DIR SCRATCH_DIR

Each compare workflow writes its results to a folder of its own: the `bench` preset configured in a
scratch folder, the command of every compare target that a build preset runs read back from the build
tool, and every --out checked to be another folder of the build's. One workflow's run never removes
another's results.
"""

import json
import shlex
import subprocess
import sys
from pathlib import Path


def main():
    cmake, source, scratch = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
    presets = json.loads((source / "CMakePresets.json").read_text())
    targets = sorted({t for p in presets["buildPresets"] if p.get("configurePreset") == "bench"
                      for t in p.get("targets", []) if t.startswith("compare")})
    build = scratch / "bench"
    subprocess.run([cmake, "-S", str(source), "--preset", "bench", "-B", str(build), "--fresh"], check=True,
                   stdout=subprocess.DEVNULL)
    outs = {}
    for target in targets:
        lines = subprocess.run(["ninja", "-C", str(build), "-t", "commands", target], check=True,
                               capture_output=True, text=True).stdout.splitlines()
        words = shlex.split(next(line for line in lines if "compare.py" in line).split("&&")[-1])
        outs[target] = Path(words[words.index("--out") + 1])
    failures = [f"{a} and {b} both write to {outs[a]}" for i, a in enumerate(targets) for b in targets[i + 1:]
                if outs[a] == outs[b]]
    failures += [f"{t} writes to {o}, which is not a folder of the build's own" for t, o in outs.items()
                 if o.parent != build.resolve() and o.parent != build]
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if not failures:
        print("compare's workflows write to folders of their own: " +
              ", ".join(f"{t} -> {o.name}" for t, o in outs.items()))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
