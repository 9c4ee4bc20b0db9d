"""The names the proof gives what it finds: the one accepted shape and every other."""

ACCEPTED = "full dispatch"
HOISTED = "hoisted"
PROMOTED = "promoted"
DIRECT = "direct"
INLINED = "inlined"
FOREIGN_TABLE = "foreign table"
NOT_A_CALL = "not a call"
UNEXPLAINED = "unexplained entries"
UNTRACED = "untraced"
UNJUDGED = "could not be judged"
# The shipped build's own checks, apart from the verdict on dispatch.
LOOP_COST = "loop cost"
ALIGNMENT = "alignment"
SHIPPED_CHECKS = (LOOP_COST, ALIGNMENT)
