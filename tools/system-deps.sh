#!/bin/sh
# The Debian packages that are missing, installed as root or through sudo (apt-get update runs only then), or else
# named with the command to run. Called by `make deps` as: system-deps.sh PYTHON MIN_VERSION PACKAGE...
#
# The interpreter counts too: python3 itself when PYTHON is python3 and absent, and for an interpreter of Debian's
# that lacks ensurepip (which venv needs) or Python.h, its -venv and -dev packages. An interpreter of another origin
# (pyenv, a build of one's own) is judged by the same two checks, never by package names: it has them, or this stops
# and says so. sudo runs where it needs no password, or where there is a terminal for it to ask on; without either,
# this stops at once with the command to run.
python=$1
least=$2
shift 2

too_old() {
    "$1" -c "import sys; raise SystemExit(sys.version_info < tuple(map(int, '$least'.split('.'))))" 2>/dev/null &&
        return 1
    echo "$1 is Python $("$1" -c 'import platform; print(platform.python_version())' 2>/dev/null), and the" \
        "pinned requirements (requirements/) install on Python $least or later: install one (Debian 12 and" \
        "Ubuntu 24.04 ship one as python3) and run make with PYTHON= naming it, e.g. make demo PYTHON=python3.12" >&2
}

installed() { dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed'; }

# The command a user without root or sudo runs instead.
say_what_to_run() {
    echo "    apt-get update && apt-get install -y$missing" >&2
    echo "and then make again" >&2
    exit 1
}

py=$(command -v "$python" || true)
[ -z "$py" ] || ! too_old "$py" || exit 1
if ! command -v dpkg >/dev/null 2>&1; then
    echo "no dpkg here, so no Debian package is checked: the build needs a C++20 compiler, pkg-config, oneTBB," \
        "zlib, GoogleTest and Google Benchmark, and $python needs venv and its headers"
    exit 0
fi

missing=""
for p in "$@"; do installed "$p" || missing="$missing $p"; done
if [ -z "$py" ] && [ "$python" != python3 ]; then
    echo "$python is not found: name an interpreter of Python $least or later with PYTHON=, or leave PYTHON unset" \
        "to use the system's python3" >&2
    exit 1
elif [ -z "$py" ]; then
    missing="$missing python3 python3-venv python3-dev"
else
    exe=$(realpath "$("$py" -c 'import sys; print(sys.executable)')")
    no_venv=""
    no_headers=""
    "$py" -c 'import venv, ensurepip' 2>/dev/null || no_venv=1
    "$py" -c 'import os, sysconfig; raise SystemExit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
        2>/dev/null || no_headers=1
    if [ -n "$no_venv$no_headers" ] && dpkg -S "$exe" >/dev/null 2>&1; then
        name=python3
        [ "$exe" = "$(realpath /usr/bin/python3 2>/dev/null)" ] || name=$(basename "$exe")
        [ -z "$no_venv" ] || missing="$missing $name-venv"
        [ -z "$no_headers" ] || missing="$missing $name-dev"
    elif [ -n "$no_venv$no_headers" ]; then
        lacks=${no_venv:+ensurepip, which python -m venv needs}
        [ -z "$no_headers" ] || lacks="${lacks:+$lacks, and }Python.h, which the build needs"
        echo "$exe lacks $lacks; it is no Debian package's, so make cannot install them: add them to that" \
            "interpreter, or run make with PYTHON= naming one that has them" >&2
        exit 1
    fi
fi
[ -n "$missing" ] || exit 0

if [ "$(id -u)" = 0 ]; then
    as=""
elif command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
    as=sudo
else
    why="it is not installed"
    command -v sudo >/dev/null 2>&1 && why="it asks for a password, and there is no terminal to ask on"
    echo "missing Debian packages:$missing; installing them needs root, and this user is not root and cannot use" \
        "sudo here ($why): as root, run" >&2
    say_what_to_run
fi
echo "installing${as:+ with sudo}:$missing"
if ! { $as apt-get update -qq && $as env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing; }; then
    echo "installing failed: as root, run" >&2
    say_what_to_run
fi
py=$(command -v "$python") && ! too_old "$py"
