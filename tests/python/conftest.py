import os
import pathlib
import sys

# Import the module and the test-only module from the build directory, not from an installed copy.
_root = pathlib.Path(__file__).resolve().parents[2]
_build = pathlib.Path(os.environ.get("SORVAN_BUILD_DIR", _root / "build"))
for _p in (_build / "tests" / "ext", _build / "python"):
    if str(_p) not in sys.path:
        sys.path.insert(0, str(_p))
