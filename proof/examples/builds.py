"""Builds each example several ways and says, for each call it names, what the build made of it, beside what
the compiler's own remarks say of the same call.

    python3 proof/examples/builds.py OUT [--build NAME ...] [--example NAME ...] [--cxx g++=g++-11 ...]

Every build goes to OUT (outside the source tree); the proof judges each in report mode on the example's
command lines. A call is "dispatch", "promoted" (a guard compares with an override's address or a vtable's,
the call direct or inlined under it), "direct", "none" (no site on its line entered the method, though the
command lines run it: devirtualized and inlined, or moved where the debug information gives no line), or what
else the proof named. The table is printed as
Markdown.
"""

import argparse
import json
import os
import re
import subprocess
import sys
from pathlib import Path

if __package__:
    from .expect import place as place_of
else:  # run as a script, beside the check of the examples
    from expect import place as place_of

HERE = Path(__file__).resolve().parent
PROOF = HERE.parent
EXAMPLES = {  # name -> (methods, sources)
    "shapes": (["geo::Shape::area", "geo::Shape::draw"], ["main.cpp", "shapes.cpp"]),
    "interpreter": (["vm::Op::run", "vm::Op::cost"], ["main.cpp", "vm.cpp"]),
    "visitor": (["ast::Node::accept", "ast::Visitor::visit(ast::Sum const&)"], ["main.cpp", "ast.cpp"]),
    "events": (["ev::Listener::on_event", "ev::Sink::flush"], ["main.cpp", "events.cpp"]),
}
GCC_REMARKS = ["-fopt-info-optimized"]
CLANG_REMARKS = ["-Rpass=wholeprogramdevirt|pgo-icall-prom"]
CLANG_LTO_REMARKS = ["-Wl,-plugin-opt=-pass-remarks=wholeprogramdevirt|pgo-icall-prom"]
# name -> (compiler family, flags, profiled)
BUILDS = {
    "g++ -O2": ("g++", ["-O2"], False),
    "g++ -O3 LTO": ("g++", ["-O3", "-flto"], False),
    "g++ -O2 PGO": ("g++", ["-O2"], True),
    "g++ -O3 LTO PGO": ("g++", ["-O3", "-flto"], True),
    "clang++ -O2": ("clang++", ["-O2"], False),
    "clang++ -O3 LTO": ("clang++", ["-O3", "-flto"], False),
    "clang++ -O2 PGO": ("clang++", ["-O2"], True),
    "clang++ -fwhole-program-vtables": ("clang++", ["-O2", "-flto", "-fwhole-program-vtables", "-fvisibility=hidden"],
                                        False),
    "clang++ -fstrict-vtable-pointers": ("clang++", ["-O2", "-fstrict-vtable-pointers"], False),
}
CALL = re.compile(r"//\s*call:\s*([^;\n]+?)\s*(?:;|$)")


def calls(name):
    """{(resolved file, line): call name} of the example's marked calls."""
    found = {}
    for source in EXAMPLES[name][1]:
        path = HERE / name / source
        for number, text in enumerate(path.read_text().splitlines(), 1):
            m = CALL.search(text)
            if m:
                found[(str(path.resolve()), number)] = m.group(1)
    return found


def lines(name):
    from proof.front import read_lines  # the proof is imported from its own folder's parent, put on the path first
    return read_lines(HERE / name / "lines.txt")


def run(argv, cwd=None, env=None):
    result = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            check=False)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {result.stderr[-2000:]}")
    return result.stderr


def build(name, build_name, out, cxx):
    """(the program, the compiler's remarks as text) for the example built the way `build_name` says."""
    family, flags, profiled = BUILDS[build_name]
    compiler = cxx.get(family, family)
    folder = out / re.sub(r"[^A-Za-z0-9]+", "-", f"{name}-{build_name}-{compiler}").strip("-")
    folder.mkdir(parents=True, exist_ok=True)
    exe = folder / name
    sources = [str(HERE / name / s) for s in EXAMPLES[name][1]]
    # DWARF 4: valgrind 3.19 cannot read clang's DWARF 5.
    base = [compiler, "-std=c++17", "-gdwarf-4", *flags, *sources, "-o", str(exe)]
    lto_clang = family == "clang++" and "-flto" in flags
    if lto_clang:
        base += ["-fuse-ld=gold"]  # LLVM's plugin, whose remarks the options after -Wl, ask for
    remarks = (GCC_REMARKS if family == "g++" else CLANG_REMARKS + (CLANG_LTO_REMARKS if lto_clang else []))
    if profiled:
        data = folder / "profile"
        if family == "g++":
            run(base + [f"-fprofile-generate={data}", "-fprofile-update=single"])
        else:
            run(base + [f"-fprofile-instr-generate={data}/%p.profraw"])
        for args in lines(name):
            run([str(exe), *args], env={**os.environ, "LLVM_PROFILE_FILE": f"{data}/%p.profraw"})
        if family == "g++":
            said = run(base + remarks + [f"-fprofile-use={data}", "-fprofile-partial-training",
                                         "-Wno-missing-profile"])
        else:
            merged = folder / "merged.profdata"
            profdata = cxx.get("llvm-profdata", "llvm-profdata")
            run([profdata, "merge", "-o", str(merged), *map(str, sorted(data.glob("*.profraw")))])
            said = run(base + remarks + [f"-fprofile-instr-use={merged}"])
    else:
        said = run(base + remarks)
    return exe, said


def remarks(text, methods):
    """The compiler's remarks about calls of `methods`: what it devirtualized or promoted, wherever it says it (at
    a link-time optimisation, with no source line)."""
    names = [m.split("(")[0].rsplit("::", 1)[-1] for m in methods]
    found = []
    for remark in text.splitlines():
        if re.search(r"devirtuali|speculativ|[Pp]romot|[Ii]ndirect call", remark) and \
                any(re.search(rf"\b{n}\b|\d{n}E", remark) for n in names):
            said = re.sub(r"^.*?(optimized|remark|LLVM gold plugin): ", "", remark)
            found.append(re.sub(r"\s*\[-R[^\]]*\]$", "", said).strip())
    return list(dict.fromkeys(found))


def judged(name, exe, tools):
    methods, _ = EXAMPLES[name]
    out = exe.with_suffix(".json")
    argv = [sys.executable, str(PROOF), *tools, *(f"--method={m}" for m in methods),
            f"--lines={HERE / name / 'lines.txt'}", "--report", f"--json={out}", str(exe)]
    subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, check=False)
    return json.loads(out.read_text()) if out.exists() else None


def shape_of(report, place):
    if report["exit"] == 2 and not report["sites"]:
        return "could not be judged"
    here = [s for s in report["sites"] if s["address"] != "0x0" and place_of(s.get("source")) == place]
    if not here:
        return "none"
    shown = []
    for s in here:
        word = {"full dispatch": "dispatch"}.get(s["shape"], s["shape"])
        if word not in shown:
            shown.append(word)
    return " + ".join(shown)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out", type=Path, help="where the builds go, outside the source tree")
    p.add_argument("--build", action="append", choices=list(BUILDS), help="only these builds (default: all)")
    p.add_argument("--example", action="append", choices=list(EXAMPLES), help="only these examples")
    p.add_argument("--cxx", action="append", default=[], metavar="FAMILY=COMMAND",
                   help="the compiler for a family (g++=g++-11, clang++=clang++-19, llvm-profdata=...)")
    p.add_argument("--tool", action="append", default=[], help="an option passed on to the proof")
    options = p.parse_args(argv)
    cxx = dict(c.split("=", 1) for c in options.cxx)
    sys.path.insert(0, str(PROOF.parent))
    print("| example | call | " + " | ".join(options.build or BUILDS) + " |")
    print("| --- | --- |" + " --- |" * len(options.build or BUILDS))
    remarks_table = []
    for name in options.example or EXAMPLES:
        named = calls(name)
        cells = {place: [] for place in named}
        for build_name in options.build or BUILDS:
            try:
                exe, said = build(name, build_name, options.out.resolve(), cxx)
                report = judged(name, exe, options.tool)
            except RuntimeError as e:
                print(f"{name}, {build_name}: {e}", file=sys.stderr)
                report, said = None, ""
            for place in named:
                cells[place].append("(not built)" if report is None else shape_of(report, place))
            remarks_table += [(name, build_name, r) for r in remarks(said, EXAMPLES[name][0])]
        for place, shown in cells.items():
            print(f"| {name} | {named[place]} | " + " | ".join(shown) + " |")
    print()
    print("| example | build | the compiler's remark |")
    print("| --- | --- | --- |")
    for row in dict.fromkeys(remarks_table):
        print("| " + " | ".join(x.replace("|", "\\|") for x in row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
