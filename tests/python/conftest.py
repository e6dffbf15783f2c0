import _thread
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

# Every state a fit, partial_fit or fit_constrained writes is read back by the loader as the call ends, and one the
# loader would refuse, drop the clustering of or read back otherwise is a program fault (the C++ suite does the
# same). Set before the module reads it, in this process and the interpreters the tests start; a value the caller
# set stays.
os.environ.setdefault("SORVAN_CHECK_WRITES", "1")

# Import the module and the test-only module from the build directory, not from an installed copy.
_root = pathlib.Path(__file__).resolve().parents[2]
_build = pathlib.Path(os.environ.get("SORVAN_BUILD_DIR", _root / "build"))
for _p in (_build / "tests" / "ext", _build / "python"):
    if str(_p) not in sys.path:
        sys.path.insert(0, str(_p))


@pytest.fixture
def borrow_errors():
    """run(work, calls): runs `work` and meanwhile, on a thread, each of `calls` (name: callable) until every one
    has failed once or the work is done; returns the RuntimeError message of each call that failed. Once every call
    has failed, the work is stopped as Ctrl-C stops it (what is left of it would show nothing more, and under the
    sanitizers take minutes), unless `whole` asks for it to run to its end."""

    class Stopped(Exception):
        pass

    def run(work, calls, whole=False):
        errors = {}
        begun, finished = threading.Event(), threading.Event()
        raised = []

        def probe():
            # The work takes the object as it starts, long before this thread is given the interpreter lock.
            begun.wait()
            try:
                while not finished.is_set() and len(errors) < len(calls):
                    for name, call in calls.items():
                        try:
                            call()
                        except RuntimeError as e:
                            errors.setdefault(name, str(e))
                    time.sleep(0.0005)
            except BaseException as e:  # raised again on the main thread, once the work has ended
                raised.append(e)
            if len(errors) == len(calls) and not whole:
                _thread.interrupt_main(signal.SIGINT)

        def stop(signum, frame):
            if not finished.is_set():
                raise Stopped

        # The work runs on the main thread, the only one whose calls look for a signal.
        previous = signal.signal(signal.SIGINT, stop)
        prober = threading.Thread(target=probe)
        prober.start()
        try:
            try:
                begun.set()
                work()
            except Stopped:
                pass
            finally:
                finished.set()
        except Stopped:
            pass  # the stop came as the work ended
        finally:
            prober.join()
            # A stop still pending is taken here, by `stop`, which now lets it pass.
            signal.signal(signal.SIGINT, previous)
        if raised:
            raise raised[0]
        return errors

    return run


@pytest.fixture
def thread_outputs():
    """run(script): the standard output of `script`, run in a fresh interpreter on 1 and then on 8 worker threads."""

    def run(script, timeout=300):
        outputs = []
        for threads in ("1", "8"):
            env = dict(os.environ, SORVAN_NUM_THREADS=threads, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
            r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                               timeout=timeout)
            assert r.returncode == 0, r.stderr
            outputs.append(r.stdout.strip())
        return outputs

    return run


@pytest.fixture
def two_blobs():
    """make(n, outliers, seed, dtype): two dense blobs and far scattered outliers, shuffled; labels 0/1 for the
    blobs, -1 for the outliers."""

    def make(n=4000, outliers=40, seed=0, dtype=np.float64):
        rng = np.random.default_rng(seed)
        a = rng.normal(0.0, 0.3, size=(n // 2, 2))
        b = rng.normal(0.0, 0.3, size=(n // 2, 2)) + [6.0, 0.0]
        far = rng.uniform(20.0, 40.0, size=(outliers, 2)) * rng.choice([-1.0, 1.0], size=(outliers, 2))
        X = np.vstack([a, b, far])
        y = np.repeat([0, 1, -1], [n // 2, n // 2, outliers])
        order = rng.permutation(len(X))
        return X[order].astype(dtype), y[order]

    return make


# Under ASan the address space holds the sanitizer's shadow, far beyond any limit a test could set.
SANITIZED = "asan" in os.environ.get("SORVAN_BUILD_DIR", "") or "libasan" in os.environ.get("LD_PRELOAD", "")

_ADDRESS_LIMIT = '''
import resource


def limit_address_space(headroom):
    """Lets this process map `headroom` bytes beyond what it maps now."""
    size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))
'''

# After the script, without the limit: every estimator it holds is read back as SORVAN_CHECK_WRITES reads a state
# back as a call ends, loading without a warning and saving to the same bytes.
_READ_BACK = '''
import warnings as _warnings
import sorvan_cluster._core as _core

resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
with _warnings.catch_warnings():
    _warnings.simplefilter("error")
    for _name, _held in list(globals().items()):
        if isinstance(_held, _core.Sorvan):
            _state = _held.__getstate__()
            _back = _core.Sorvan()
            try:
                _back.__setstate__(_state)
            except Exception as _e:  # a refusal, or the warning of a dropped clustering
                raise AssertionError(f"the state {_name} holds does not read back: {_e}") from _e
            assert _back.__getstate__() == _state, f"the state {_name} holds reads back to other bytes"
'''


@pytest.fixture
def limited_child():
    """run(script): the lines `script` prints, run in a fresh interpreter that can call
    limit_address_space(headroom) once its setup is done; then every estimator the script holds in a global is read
    back. Skips the test under ASan."""
    if SANITIZED:
        pytest.skip("address space limit under ASan")

    def run(script, timeout=120):
        # Such a child measures what a call takes: reading each state back as the call ends (SORVAN_CHECK_WRITES)
        # would take as much again inside the limit, so the states it holds are read back once it is done.
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), SORVAN_CHECK_WRITES="0")
        r = subprocess.run([sys.executable, "-c", _ADDRESS_LIMIT + script + _READ_BACK], capture_output=True,
                           text=True, env=env, timeout=timeout)
        assert r.returncode == 0, r.stderr
        return r.stdout.splitlines()

    return run
