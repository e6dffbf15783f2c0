import inspect
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _sorvan_testkit as kit


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"count": "3"}, TypeError, "argument 'count': 'str' object cannot be interpreted as an integer"),
        ({"count": 1, "size": 2**64}, OverflowError, "argument 'size'"),
        ({"count": 2**64}, OverflowError, "argument 'count': int too big to convert"),
        ({"count": 1, "scale": "a"}, TypeError, "argument 'scale': must be real number, not str"),
        ({"count": 1, "flag": None}, TypeError, "argument 'flag': 'NoneType' object cannot be converted to 'PyBool'"),
        ({"count": 1, "flag": 1}, TypeError, "argument 'flag': 'int' object cannot be converted to 'PyBool'"),
        ({"count": 1, "name": 5}, TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
        ({"count": None}, TypeError, "argument 'count': 'NoneType' object cannot be interpreted as an integer"),
        ({"count": 1, "bogus": 2}, TypeError, "parse_demo() got an unexpected keyword argument 'bogus'"),
        ({}, TypeError, "parse_demo() missing required argument 'count' (pos 1)"),
    ],
)
def test_conversion_errors_name_the_argument(kwargs, error, message):
    with pytest.raises(error) as info:
        kit.parse_demo(**kwargs)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"count": -1}, "count must be a non-negative integer, got -1"),
        ({"count": 1, "size": -2}, "size must be a non-negative integer, got -2"),
        ({"count": np.int64(-9999999)}, "count must be a non-negative integer, got -9999999"),
        # Beyond seven digits the value is shown to three significant digits, also beyond a double's range.
        ({"count": -12345678}, "count must be a non-negative integer, got -1.23e+07"),
        ({"count": -(2**63) - 1}, "count must be a non-negative integer, got -9.22e+18"),
        ({"count": -(10**100)}, "count must be a non-negative integer, got -1e+100"),
        ({"count": -(2**1100)}, "count must be a non-negative integer, got -1.36e+331"),
        ({"count": -(10**400) + 1}, "count must be a non-negative integer, got -1e+400"),
    ],
)
def test_a_negative_count_is_a_value_error_naming_the_argument_and_the_value(kwargs, message):
    with pytest.raises(ValueError) as info:
        kit.parse_demo(**kwargs)
    assert str(info.value) == message


def test_positional_keyword_and_none_handling():
    assert kit.parse_demo(7) == (7, None, 3, False, "x", 0)
    assert kit.parse_demo(7, 0.5, 4, True, "abc", -9) == (7, 0.5, 4, True, "abc", -9)
    # None stands for an omitted value only where the parameter accepts None.
    assert kit.parse_demo(count=1, scale=None) == (1, None, 3, False, "x", 0)
    assert kit.parse_demo(np.uint64(5), scale=2) == (5, 2.0, 3, False, "x", 0)
    with pytest.raises(TypeError, match="multiple values for argument 'count'"):
        kit.parse_demo(1, count=2)
    with pytest.raises(TypeError, match="at most 6 arguments"):
        kit.parse_demo(1, 2, 3, False, "x", 0, 9)


def test_text_signature_comes_from_the_parameter_table():
    sig = inspect.signature(kit.parse_demo)
    assert str(sig) == "(count, scale=None, size=3, flag=False, name='x', offset=0)"


def test_program_fault_is_a_base_exception_and_is_printed():
    caught_by_exception = False
    try:
        try:
            kit.raise_fault("need at least k features")
        except Exception:
            caught_by_exception = True
    except BaseException as e:
        assert type(e).__name__ == "ProgramFault"
        assert type(e).__module__ == "sorvan_cluster._core"
        assert type(e).__bases__ == (BaseException,)
        assert str(e) == "need at least k features"
    assert not caught_by_exception
    r = subprocess.run(
        [sys.executable, "-c", "import _sorvan_testkit as k\ntry: k.raise_fault('k must be >= 1')\nexcept BaseException: pass"],
        capture_output=True, text=True, timeout=60,
        env=dict(os.environ, PYTHONPATH=":".join(p for p in sys.path if p)),
    )
    assert r.returncode == 0
    assert "k must be >= 1" in r.stderr


def test_bad_alloc_is_memory_error_naming_the_call():
    with pytest.raises(MemoryError) as info:
        kit.raise_bad_alloc()
    # A failed allocation without a refusal of its own still says where it failed and what to do.
    assert str(info.value) == (
        "_sorvan_testkit ran out of memory: an allocation it needed could not be made. Free memory, or ask for "
        "less: fewer rows or leaves (max_leaves), or smaller sizes in the settings of the call.")


def test_result_arrays_own_the_vector_without_a_copy():
    arr, address = kit.owned_range(1000)
    assert arr.dtype == np.float64 and arr.shape == (1000,)
    assert arr.__array_interface__["data"][0] == address
    assert type(arr.base).__name__ == "PyCapsule"
    assert not arr.flags.owndata
    view = arr[10:20]
    del arr
    np.testing.assert_array_equal(view, np.arange(10, 20, dtype=np.float64))
    m = kit.owned_matrix(3, 4)
    assert m.dtype == np.int64 and m.shape == (3, 4) and m.flags.c_contiguous
    np.testing.assert_array_equal(m, np.arange(12).reshape(3, 4))
    empty, _ = kit.owned_range(0)
    assert empty.shape == (0,)


def test_borrow_conflicts_in_one_thread():
    g = kit.Guarded()
    assert g.hold_shared(g.read)
    with pytest.raises(RuntimeError) as info:
        g.hold_exclusive(g.read)
    assert str(info.value) == "Already mutably borrowed"
    with pytest.raises(RuntimeError) as info:
        g.hold_shared(g.write)
    assert str(info.value) == "Already borrowed"
    with pytest.raises(RuntimeError) as info:
        g.hold_exclusive(g.write)
    assert str(info.value) == "Already borrowed"
    # Every borrow was given back, also on the error paths.
    assert g.write() and g.read()


def test_exclusive_borrow_is_held_while_the_lock_is_released():
    g = kit.Guarded()
    t = threading.Thread(target=g.sleep_exclusive, args=(1.0,))
    t.start()
    time.sleep(0.3)
    try:
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            g.read()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            g.write()
    finally:
        t.join()
    assert g.write()


def test_splitmix_stream():
    out = kit.splitmix(0, 3)
    assert [int(v) for v in out] == [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F]


def _in_subprocess(code, threads):
    env = dict(os.environ)
    env["PYTHONPATH"] = ":".join(p for p in sys.path if p)
    env["SORVAN_NUM_THREADS"] = str(threads)
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_pool_has_the_asked_size(threads):
    out = _in_subprocess("import _sorvan_testkit as k; print(k.pool_size(), k.pool_threads_seen())", threads)
    assert out == f"{threads} {threads}"


def test_parallel_map_does_not_depend_on_the_thread_count():
    code = "import _sorvan_testkit as k, hashlib; print(hashlib.sha256(k.pool_map(200000).tobytes()).hexdigest())"
    assert _in_subprocess(code, 1) == _in_subprocess(code, 8)
