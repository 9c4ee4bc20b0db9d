"""`python3 proof PROGRAM`, the folder run as a program, or `python3 -m proof PROGRAM`."""

import sys

if __package__:
    from .cli import main
    from .front import main as front_main
else:
    # Started as a folder, this file has no package. Load the folder by its own path as the package
    # `proof`, so that its modules import one another as they do under -m.
    import importlib.util
    from pathlib import Path

    _here = Path(__file__).resolve().parent
    _spec = importlib.util.spec_from_file_location("proof", _here / "__init__.py",
                                                   submodule_search_locations=[str(_here)])
    _package = importlib.util.module_from_spec(_spec)
    sys.modules[_spec.name] = _package
    _spec.loader.exec_module(_package)
    from proof.cli import main
    from proof.front import main as front_main

# Naming a method judges any program's calls of it; without one, the program is flipper.
own = sys.argv[1:sys.argv.index("--")] if "--" in sys.argv else sys.argv[1:]
sys.exit(front_main() if any(a == "--method" or a.startswith("--method=") for a in own) else main())
