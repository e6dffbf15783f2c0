"""`make system-deps` on machines it cannot see here: the commands it asks (dpkg, id, sudo, apt-get) and the
interpreter are stubs on a PATH of their own, so each case shows who installs what, or what make says instead."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MAKE = shutil.which("make")
BUILD_PACKAGES = "g++ pkg-config libtbb-dev zlib1g-dev libgtest-dev libbenchmark-dev"
INTERPRETER = os.path.realpath(sys.executable)

STUBS = {
    # Nothing is installed; `dpkg -S` owns the interpreter when STUB_OWNED is set.
    "dpkg": '[ "$1" = -S ] && [ -n "$STUB_OWNED" ]',
    "id": 'echo "$STUB_UID"',
    "apt-get": 'echo "apt-get $*" >> "$STUB_LOG"',
    # The interpreter, with what a case takes away from it.
    "python": f"""case "$2" in
  *ensurepip*) [ -z "$STUB_NO_VENV" ] || exit 1 ;;
  *Python.h*) [ -z "$STUB_NO_HEADERS" ] || exit 1 ;;
  *version_info*) [ -z "$STUB_OLD" ] || exit 1 ;;
  *python_version*) [ -z "$STUB_OLD" ] || {{ echo 3.10.12; exit 0; }} ;;
esac
exec "{INTERPRETER}" "$@"
""",
}
# `sudo -n true` succeeds only where it needs no password (STUB_SUDO_FREE); any other call runs its command.
SUDO = '[ "$1" = -n ] && { [ -n "$STUB_SUDO_FREE" ]; exit $?; }\necho "sudo $*" >> "$STUB_LOG"\nexec "$@"'


def system_deps(tmp_path, uid, sudo=None, **stub):
    """(exit status, standard error, the commands logged) of `make system-deps` with stubs on PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in (STUBS | {"sudo": SUDO} if sudo else STUBS).items():
        (bin_dir / name).write_text(f"#!/bin/sh\n{body}\n")
        (bin_dir / name).chmod(0o755)
    for tool in ("grep", "realpath", "basename", "env"):
        (bin_dir / tool).symlink_to(shutil.which(tool))
    log = tmp_path / "log"
    env = {"PATH": str(bin_dir), "STUB_UID": str(uid), "STUB_LOG": str(log)}
    env.update({f"STUB_{k.upper()}": "1" for k, v in stub.items() if v})
    if sudo == "free":
        env["STUB_SUDO_FREE"] = "1"
    run = subprocess.run([MAKE, "-s", "-C", str(ROOT), "system-deps", f"PYTHON={bin_dir / 'python'}"], env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return run.returncode, run.stderr, log.read_text() if log.exists() else ""


def package_name():
    """What make names the packages of Debian's interpreter after: python3 for the default one, else its own name."""
    default = os.path.realpath("/usr/bin/python3")
    return "python3" if INTERPRETER == default else os.path.basename(INTERPRETER)


CASES = [
    # (case, uid, sudo, interpreter stubs, exits with 0, in the log, in the message)
    ("not root, sudo without a password", 1000, "free", {}, True,
     f"sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq {BUILD_PACKAGES}", None),
    ("not root, no sudo", 1000, None, {}, False, None,
     f"(it is not installed): as root, run\n    apt-get update && apt-get install -y {BUILD_PACKAGES}\n"),
    ("not root, sudo asks for a password, no terminal", 1000, "asks", {}, False, None,
     f"no terminal to ask on): as root, run\n    apt-get update && apt-get install -y {BUILD_PACKAGES}\n"),
    ("root, Debian's interpreter without ensurepip or Python.h", 0, None,
     dict(owned=True, no_venv=True, no_headers=True), True,
     f"apt-get install -y -qq {BUILD_PACKAGES} {{name}}-venv {{name}}-dev", None),
    ("root, another interpreter without ensurepip", 0, None, dict(no_venv=True), False, None,
     "lacks ensurepip, which python -m venv needs; it is no Debian package's"),
    ("an interpreter older than the pins need", 0, None, dict(old=True), False, None,
     "is Python 3.10.12, and the pinned requirements (requirements/) install on Python 3.11 or later"),
]  # fmt: skip


@pytest.mark.skipif(MAKE is None, reason="make is not installed")
@pytest.mark.parametrize("case, uid, sudo, stubs, succeeds, logged, said", CASES, ids=[c[0] for c in CASES])
def test_system_deps_installs_through_the_right_hands_or_says_what_to_run(
    tmp_path, case, uid, sudo, stubs, succeeds, logged, said
):
    status, message, log = system_deps(tmp_path, uid, sudo, **stubs)
    assert (status == 0) == succeeds, message
    if logged:
        assert logged.format(name=package_name()) in log
        assert ("sudo " in log) == (sudo is not None)
    else:
        assert "apt-get" not in log  # nothing was installed, and no sudo was asked to
    if said:
        assert said in message
