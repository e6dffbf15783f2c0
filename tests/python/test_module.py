import os
import subprocess
import sys
import textwrap

import pytest

import sorvan_cluster
import sorvan_cluster._core as core

DOC = "Fast, numerically stable SORVAN clustering."


def test_docstring_and_all():
    assert core.__doc__ == DOC
    assert core.__all__[-1] == "__doc__"
    # Every published name is an attribute, in publication order without repeats.
    assert len(set(core.__all__)) == len(core.__all__)
    for name in core.__all__:
        assert hasattr(core, name)
    assert sorvan_cluster.__all__ == core.__all__
    assert sorvan_cluster.__doc__ == DOC


def test_program_fault_is_not_a_module_attribute():
    assert not hasattr(core, "ProgramFault")


def _run(code, **env):
    env_path = ":".join(p for p in sys.path if p)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONPATH=env_path, **env),
        timeout=120,
    )


def test_reimport_after_removal_from_sys_modules():
    r = _run(
        """
        import sys
        import sorvan_cluster._core as a
        del sys.modules["sorvan_cluster._core"]
        import sorvan_cluster._core as b
        assert a is not b
        assert b.__all__ == a.__all__ and b.__doc__ == a.__doc__
        print("ok")
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_import_in_a_subinterpreter_does_not_crash():
    r = _run(
        """
        import _testcapi, sys
        code = "import sorvan_cluster._core as m; assert m.__all__[-1] == '__doc__'"
        status = _testcapi.run_in_subinterp(code)
        print(status)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0"


def test_module_functions_come_first_in_their_published_order():
    functions = ["fit_predict", "fit_predict_sparse", "mixture_w2", "canonical_pilot_rows"]
    present = [name for name in core.__all__ if name in functions]
    assert present == [name for name in functions if hasattr(core, name)]
    assert core.__all__[: len(present)] == present


def test_module_functions_carry_their_plain_text_signature():
    assert core.canonical_pilot_rows.__text_signature__ == "(data, cap)"
    assert core.mixture_w2.__text_signature__ == (
        "(weights_a, means_a, covariances_a, weights_b, means_b, covariances_b)"
    )
    assert core.fit_predict.__text_signature__.startswith("(data, n_clusters=8, ")


@pytest.mark.parametrize("value, warns", [("0", True), ("-2", True), ("abc", True), ("3", False), ("", False)])
def test_a_thread_count_that_is_no_positive_integer_is_named_once_at_the_first_call(value, warns):
    r = _run(
        """
        import warnings
        import sorvan_cluster._core as core
        import _sorvan_testkit as tk
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import sorvan_cluster._core  # importing says nothing
            imported = len(caught)
            core.Sorvan()
            core.Sorvan()
        print(imported, tk.pool_size())
        for w in caught:
            print(w.message)
        """,
        SORVAN_NUM_THREADS=value,
    )
    assert r.returncode == 0, r.stderr
    head, *texts = r.stdout.splitlines()
    imported, size = head.split()
    assert imported == "0" and (value != "3" or size == "3")
    if warns:
        assert texts == [f"SORVAN_NUM_THREADS='{value}' is not a positive integer, so the worker pool takes its "
                         f"default of {size} threads, one per processor. Set it to a count of threads such as 4, or "
                         f"unset it."]
    else:
        assert texts == []
