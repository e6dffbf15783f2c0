#!/usr/bin/env python3
"""Proof that the sanitizer job catches faults: each deliberate fault of the _planted_faults module, called in a
child interpreter with this process's environment (the one the suites and fuzz drivers run in), must end the child
with the sanitizer's report; a call without a fault must return. Exits with status 1 otherwise.

  planted_faults.py BUILD_DIR      (the sanitizer build directory)
"""

import os
import subprocess
import sys

# Function, what its child must end with: None for a normal return, else a text its standard error must hold.
CASES = [
    ("no_fault", None),
    ("read_past_end", "ERROR: AddressSanitizer: heap-buffer-overflow"),
    ("overflow_int", "runtime error: signed integer overflow"),
]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    env = dict(os.environ)
    here = os.path.join(sys.argv[1], "tests", "fuzz")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [here, env.get("PYTHONPATH")]))
    failed = False
    for name, report in CASES:
        child = subprocess.run([sys.executable, "-c", f"import _planted_faults as m; m.{name}()"], env=env,
                               capture_output=True, text=True, timeout=120)  # fmt: skip
        if report is None:
            caught = child.returncode == 0
            verdict = "returned" if caught else f"FAILED: status {child.returncode} without a planted fault"
        else:
            caught = child.returncode != 0 and report in child.stderr
            verdict = f"caught ({report})" if caught else f"NOT caught: status {child.returncode}, no '{report}'"
        print(f"planted_faults: {name} {verdict}")
        if not caught:
            print(child.stderr[-4000:])
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
