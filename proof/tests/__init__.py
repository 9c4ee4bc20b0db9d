"""The dispatch proof's unit tests: `python3 -m unittest discover -s proof/tests -t .` from the top."""
