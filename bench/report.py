"""compare's report: one writer a format (the table, which is also printed; CSV; JSON; the chart), each
reading a finished run."""

import json
import shlex

import harness

#: The version of compare.json's layout. 1 (no `format` key): flags one shell-quoted string, absolute
#: program paths, only the flags variables cleared. 2: flags a list, paths relative to the run's folder,
#: each row's command lines, every variable that builds run without, the noise row and floor.
FORMAT = 2
RESULTS = ["compare.md", "compare.csv", "compare.json", "compare.svg", "compare.png"]
COLUMNS = ["name", "compiler", "version", "flags", "compiled_at", "layout", "dispatch", "shape", "per_tick_ns",
           "ratio", "baseline", "ratio_low", "ratio_high", "ratio_coverage", "p_value", "significant",
           "per_tick_low_ns", "per_tick_high_ns", "instructions_per_tick", "startup_us", "count", "kind", "outcome",
           "expect", "status"]


def noise_note(run):
    """The run's resolution, in words."""
    t = run.twin
    floor = run.noise_floor()
    if floor is None:
        why = ("no variant was timed" if t is None or t.ratio is None else
               f"{run.rounds_done} rounds give its ratio no interval")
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
    diffs = [x - y for x, y in zip(base.samples_ns, direct.samples_ns)]
    estimate, interval = harness.hodges_lehmann(diffs)
    p = harness.paired(base.samples_ns, direct.samples_ns)
    ns = f"{estimate:+.3f} ns a tick"
    if interval:
        ns += f" (95 % interval {interval[0]:+.3f} to {interval[1]:+.3f})"
    ratio = f"ratio {p.ratio:.3f}" + (f" ({harness.interval_text(p.interval)})" if p.interval else "")
    if p.significant is None:
        return f"With {base.name}, a virtual call against a direct call: {ns}, {ratio}; {p.verdict()}."
    if not p.significant:
        return (f"With {base.name}, a virtual call and a direct call do not differ significantly "
                f"(p = {p.p_value if p.p_value is not None else 1:.2g}): {ns}, {ratio}.")
    return (f"With {base.name}, a virtual call costs {ns} more than a direct call, {ratio} "
            f"(p = {p.p_value:.2g}).")


def markdown(run):
    """The table and its notes."""
    machine = run.machine
    head = ["name", "compiler", "version", "flags", "compiled at", "layout", "dispatch", "shape", "ns a tick",
            "95 % interval", "baseline",
            "ratio", "95 % interval", "significant", "instructions a tick", "start-up µs", "status"]
    cells = []
    for r in run.all_rows():
        cells.append([r.name, r.compiler, r.version or "—", shlex.join(r.flags) or "—", r.compiled_at or "—",
                      r.layout or "—", r.dispatch or "—",
                      r.shape or "—", harness.fmt(r.per_tick_ns),
                      harness.interval_text(None if r.per_tick_low_ns is None else
                                            (r.per_tick_low_ns, r.per_tick_high_ns)),
                      r.baseline if r.ratio is not None else "—", harness.fmt(r.ratio), harness.interval_text(None if r.ratio_low is None else
                                                                  (r.ratio_low, r.ratio_high)),
                      r.significant or "—", harness.fmt(r.instructions_per_tick, 2),
                      harness.fmt(r.startup_us, 0), r.status or "timed"])
    notes = []
    if run.partial:
        notes.append(f"**Partial: {run.partial}.**")
    notes.append(noise_note(run))
    notes.append(f"Measured {harness.conditions_text(machine)}")
    notes.append(
        f"{run.rounds_done} rounds, each program {run.settings.seconds:g} s of process time a round in "
        f"{run.settings.passes} runs, the fastest kept; time a tick = "
        "(process time − start-up) / (2 × count), its interval the order statistics of the median; ratio: "
        "Hodges-Lehmann estimate of the per-round log ratios to the baseline, its interval from the "
        "signed-rank distribution; significant: Wilcoxon signed-rank test on those log ratios, two-sided, "
        f"p < 0.05 (exact up to {harness.EXACT_UP_TO} rounds, normal approximation above).")
    short = harness.no_interval_note(run.rounds_done)
    if short:
        notes.append(short)
    notes += run.notes
    undone = [f"{r.name} ({r.layout.removeprefix('not pinned: ')})" for r in run.all_rows()
              if r.layout.startswith("not pinned")]
    if undone:
        notes.append("Built with flags that undo the pinned layout (its tick methods not on 64-byte "
                     f"boundaries), so layout moves its time too: {'; '.join(undone)}.")
    difference = difference_note(run)
    if difference:
        notes.append(difference)
    if run.settings.smoke:
        notes.append("A smoke run: no figure here means anything.")
    return harness.markdown_table(head, cells) + "\n\n" + "\n\n".join(notes) + "\n"


def write_markdown(run, say):
    table = markdown(run)
    say("\n" + table)
    (run.out / "compare.md").write_text(table)


def write_csv(run):
    harness.write_csv(run.out / "compare.csv", COLUMNS, [r.cells() for r in run.all_rows()])


def write_json(run):
    """The results as compare.json keeps them: format FORMAT, no path of this machine."""
    (run.out / "compare.json").write_text(json.dumps({
        "format": FORMAT, "machine": run.machine, "baseline": run.baseline.name if run.baseline else None,
        "rounds": run.rounds_done, "rounds_asked": run.settings.rounds, "seconds": run.settings.seconds,
        "smoke": run.settings.smoke, "passes": run.settings.passes, "pinned": run.settings.pin,
        "noise_floor_percent": run.noise_floor(), "partial": run.partial or None,
        "rows": [run.relative_record(r) for r in run.all_rows()]}, indent=2) + "\n")


def write_chart(run):
    """compare.svg and compare.png; False where gnuplot or a ratio is missing."""
    bars = harness.Bars("flipper: time a tick as a ratio to its baseline, 95 % intervals as whiskers",
                        "ratio", ["this machine"])
    for r in run.all_rows():
        if r.ratio is not None:
            bars.groups.append((r.name, [(r.ratio, r.ratio_low if r.ratio_low is not None else r.ratio,
                                          r.ratio_high if r.ratio_high is not None else r.ratio)]))
    return harness.chart(bars, run.out / "compare.svg", run.out / "compare.png")


def write_all(run, say):
    write_markdown(run, say)
    write_csv(run)
    write_json(run)
    say(f"wrote {run.out / 'compare.md'}, compare.csv and compare.json")
    say("wrote compare.svg and compare.png" if write_chart(run) else "gnuplot not found, or nothing timed: no chart")
