"""The verdict drawn from the judge's sites and findings: the exit status, its words and the shape named."""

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
    named), 2 when one could not be judged and none is rejected. A finding of a configuration's own `checks`
    (flipper's loop cost and alignment) leaves the shape a full dispatch's and the exit 1, with the reason."""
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
        return Verdict(1, shapes.ACCEPTED, shape, f"the shipped build's own checks fail: {failed}")
    return Verdict(0, shapes.ACCEPTED, shape)
