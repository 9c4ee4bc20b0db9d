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
# Checks beside the verdict on dispatch: the shipped build's own, and the replay's of the proof's model.
LOOP_COST = "loop cost"
ALIGNMENT = "alignment"
MODEL = "model"
SHIPPED_CHECKS = (LOOP_COST, ALIGNMENT, MODEL)
