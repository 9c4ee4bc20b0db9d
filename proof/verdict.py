"""The verdict drawn from the judges' sites and findings: the exit status, its words and the shape named; and
the verdict of both judges, the static judge's and the replay's, joined."""

from dataclasses import dataclass

from . import shapes


@dataclass(frozen=True)
class Verdict:
    exit: int
    verdict: str
    shape: str
    reason: str = None


def decide(sites, checks=shapes.SHIPPED_CHECKS):
    """The Verdict for `sites` (judge.Site): 0 when every site is a full dispatch, 1 when one is not (its shape
    named), 2 when one could not be judged and none is rejected. A finding of the `checks` beside the verdict
    (flipper's loop cost and alignment, the replay's of the model) leaves the shape a full dispatch's and the
    exit 1, with the reason."""
    rejected = [s for s in sites if s.shape not in (shapes.ACCEPTED, shapes.UNTRACED)]
    untraced = [s for s in sites if s.shape == shapes.UNTRACED]
    dispatch = [s for s in rejected if s.shape not in checks]
    accepted = [s for s in sites if s.accepted]
    if dispatch:
        return Verdict(1, "not a full dispatch", ", ".join(dict.fromkeys(s.shape for s in dispatch)))
    if untraced:
        return Verdict(2, shapes.UNJUDGED, shapes.UNTRACED, untraced[0].why)
    if not accepted:
        return Verdict(1, "not a full dispatch", shapes.INLINED)
    forms = list(dict.fromkeys(s.form for s in accepted))
    shape = f"{shapes.ACCEPTED} ({', '.join(forms)})"
    if rejected:
        failed = ", ".join(dict.fromkeys(s.shape for s in rejected))
        return Verdict(1, shapes.ACCEPTED, shape, f"the checks beside the verdict fail: {failed}")
    return Verdict(0, shapes.ACCEPTED, shape)


def joined(static, replayed):
    """The Verdict of both judges, from the static judge's Verdict `static` and the replay's (replay.Verdict):
    a full dispatch where both accept; a rejection where either rejects, the static judge's shapes first; else
    could not be judged. Where code ran that the file does not hold, the static judge did not judge it, and the
    replay decides alone."""
    dispatch = static.verdict == shapes.ACCEPTED
    void = replayed.foreign[0] if replayed.foreign else None
    if static.exit == 1 and not dispatch and not void:
        return static
    if replayed.exit == 1:
        return Verdict(1, "not a full dispatch", replayed.shape, f"the replay: {replayed.reason}")
    if replayed.exit == 2 and static.exit != 2:
        return Verdict(2, shapes.UNJUDGED, shapes.UNTRACED, replayed.reason)
    if void and static.exit != 2:
        return Verdict(2, shapes.UNJUDGED, shapes.UNTRACED, f"the static judge read other code than ran: {void}")
    return static
