"""The dispatch proof's unit tests; their modules import `support` from here, however discovery is started."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
