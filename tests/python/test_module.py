import inspect
import os
import re
import subprocess
import sys
import textwrap
import time

import numpy as np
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


def _echoed(text):
    """The setting as the warning shows it: a text of more than 24 characters by its first 21 and "..."."""
    return text if len(text) <= 24 else text[:21] + "..."


@pytest.mark.parametrize("value, warns", [("0", True), ("-2", True), ("abc", True), ("四", True), ("3", False),
                                         ("", False), ("x" * 100_000, True)])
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
        assert texts == [f"SORVAN_NUM_THREADS='{_echoed(value)}' is not a positive integer, so the worker pool takes "
                         f"its default of {size} thread{'s' if size != '1' else ''}, one per processor. Set it to a "
                         f"count of threads such as 4, or unset it."]
    else:
        assert texts == []


@pytest.mark.parametrize("value, warns", [("maybe", True), ("2", True), ("x" * 100, True), ("TRUE", False),
                                         (" off ", False), ("", False)])
def test_a_write_check_that_is_neither_on_nor_off_is_named_once_at_the_first_call(value, warns):
    r = _run(
        """
        import warnings
        import sorvan_cluster._core as core
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            core.Sorvan()
            core.Sorvan()
        for w in caught:
            print(w.message)
        """,
        SORVAN_CHECK_WRITES=value,
    )
    assert r.returncode == 0, r.stderr
    expected = (f"SORVAN_CHECK_WRITES='{_echoed(value)}' is neither on ('1', 'true', 'yes', 'on') nor off ('0', "
                "'false', 'no', 'off'), so the states that calls write are not read back; set one of these, or unset "
                "it")
    assert r.stdout.splitlines() == ([expected] if warns else [])


# Under ASan the address space holds the sanitizer's shadow, far beyond any limit a test could set.
_SANITIZED = "asan" in os.environ.get("SORVAN_BUILD_DIR", "") or "libasan" in os.environ.get("LD_PRELOAD", "")

_MANY_THREADS = """
import os, resource, sys, warnings
import numpy as np
import sorvan_cluster._core as core

rng = np.random.default_rng(0)
X = np.concatenate([rng.normal(0.0, 0.2, (100_000, 2)), rng.normal(5.0, 0.2, (100_000, 2))])
if (headroom := int(sys.argv[1])):
    used = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom * 2**20, resource.RLIM_INFINITY))
before = len(os.listdir("/proc/self/task"))
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    labels = core.fit_predict(X, n_clusters=2)
    core.fit_predict(X[:10], n_clusters=2)
apart = len(set(labels[:100_000])) == len(set(labels[100_000:])) == 1 and labels[0] != labels[-1]
print(before, len(os.listdir("/proc/self/task")), apart)
for w in caught:
    print(w.message)
"""


@pytest.mark.parametrize(
    "value, headroom_mib",
    [(b"100000", 0), (b"1000000", 0), (b"99999999999999999999", 0), (b"\xff", 0), (b"9" * 100_000, 0),
     # Room for a few of oneTBB's 4 MiB worker stacks with their malloc arenas, far from the 100,000 asked.
     pytest.param(b"100000", 400, marks=pytest.mark.skipif(_SANITIZED, reason="address space limit under ASan"))],
)
def test_a_thread_count_the_machine_cannot_run_is_capped_and_named_once(value, headroom_mib):
    env = dict(os.environ, PYTHONPATH=":".join(p for p in sys.path if p), SORVAN_NUM_THREADS=os.fsdecode(value))
    child = subprocess.Popen([sys.executable, "-c", _MANY_THREADS, str(headroom_mib)], env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The most threads the child holds at any time, read from outside while it runs.
    peak = 0
    while child.poll() is None:
        try:
            with open(f"/proc/{child.pid}/status") as status:
                peak = max([peak] + [int(line.split()[1]) for line in status if line.startswith("Threads:")])
        except (FileNotFoundError, ProcessLookupError):
            pass
        time.sleep(0.001)
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    head, *texts = out.splitlines()
    before, after, apart = head.split()
    before, after = int(before), int(after)
    # The pool starts every worker at once, beside the calling thread, and no thread beyond them ever runs.
    size = after - before + 1
    assert apart == "True" and peak <= after
    processors = len(os.sched_getaffinity(0))
    shown = _echoed(value.decode("utf-8", "backslashreplace"))
    threads = f"{size} thread{'s' if size > 1 else ''}"
    if not value.isdigit():
        assert size == processors
        assert texts == [f"SORVAN_NUM_THREADS='{shown}' is not a positive integer, so the worker pool takes its "
                         f"default of {threads}, one per processor. Set it to a count of threads such as 4, or "
                         f"unset it."]
        return
    if headroom_mib:
        assert 1 <= size < 4 * processors
        reason = "than the system would start", "as many as the system would start"
    else:
        assert size == 4 * processors
        reason = "than this machine can run well", "4 per processor"
    choice = "1" if size == 1 else f"a count of threads from 1 to {size}"
    assert texts == [f"SORVAN_NUM_THREADS='{shown}' asks for more threads {reason[0]}, so the worker pool takes "
                     f"{threads}, {reason[1]}. Set it to {choice}, or unset it."]


# Every entry point with its unsigned integer parameters, each called with -1 and otherwise valid arguments. Those
# with an integer default are read from the signature; the table names the rest (defaults of None or a head's
# own, and required ones).
_ROWS = np.arange(40.0).reshape(20, 2) % 7.0
_CSR = (np.array([1.0, 2.0]), np.array([0, 1]), np.array([0, 1, 2]))


def _fitted():
    return core.Sorvan(n_clusters=2, method="kmeans").fit(_ROWS)


_UNSIGNED = [
    ("fit_predict", lambda: core.fit_predict, lambda f, kw: f(_ROWS, **kw),
     ["n_init", "min_cluster_size", "n_shards", "tangent_rank", "rank"]),
    ("fit_predict_sparse", lambda: core.fit_predict_sparse, lambda f, kw: f(*_CSR, **{"n_features": 3, **kw}),
     ["n_features", "n_init"]),
    ("canonical_pilot_rows", lambda: core.canonical_pilot_rows, lambda f, kw: f(_ROWS, **{"cap": 5, **kw}), ["cap"]),
    ("Sorvan", lambda: core.Sorvan, lambda f, kw: f(**kw), ["n_init", "min_cluster_size", "tangent_rank", "rank"]),
    ("BregmanSorvan", lambda: core.BregmanSorvan, lambda f, kw: f(**kw), []),
    ("KPrototypes", lambda: core.KPrototypes, lambda f, kw: f(**{"categorical": [0], "directional": [1, 2], **kw}),
     []),
    ("WindowStream", lambda: core.WindowStream, lambda f, kw: f(**kw), []),
    ("KllSketch", lambda: core.KllSketch, lambda f, kw: f(**kw), []),
    ("DdSketch", lambda: core.DdSketch, lambda f, kw: f(**kw), []),
    ("Sorvan.mapper", lambda: _fitted().mapper, lambda f, kw: f(**kw), []),
    ("Sorvan.reachability", lambda: _fitted().reachability, lambda f, kw: f(**kw), []),
    ("Sorvan.export_coreset_", lambda: _fitted().export_coreset_,
     lambda f, kw: f(**{"k": 2, "size": 5, "seed": 0, **kw}), ["k", "size", "seed"]),
    *[(f"Sorvan.{name}", (lambda name: lambda: getattr(core.Sorvan(n_clusters=2, method="kmeans"), name))(name),
       lambda f, kw: f(*_CSR, **{"n_features": 3, **kw}), ["n_features"])
      for name in ("fit_csr", "partial_fit_csr", "predict_csr", "fit_predict_csr")],
    ("DenStream.dim_check", lambda: core.DenStream(eps=1.0).dim_check, lambda f, kw: f(**{"dim": 2, **kw}),
     ["dim"]),
    ("DbStream.dim_check", lambda: core.DbStream().dim_check, lambda f, kw: f(**{"dim": 2, **kw}), ["dim"]),
    ("WindowStream.cluster_window", lambda: core.WindowStream().cluster_window,
     lambda f, kw: f(**{"t0": 0.0, "t1": 1.0, "k": 2, "max_iter": 5, **kw}), ["k", "max_iter"]),
]


def _unsigned_cases():
    for entry, get, call, others in _UNSIGNED:
        params = inspect.signature(get()).parameters.values()
        counted = [p.name for p in params if type(p.default) is int]
        for name in counted + others:
            yield pytest.param(get, call, name, id=f"{entry}-{name}")


@pytest.mark.parametrize("get, call, name", list(_unsigned_cases()))
def test_a_negative_count_is_refused_as_a_value_naming_the_keyword(get, call, name):
    with pytest.raises(ValueError, match=f"^{name} must be a non-negative integer, got -1$"):
        call(get(), {name: -1})


# Every keyword that takes one of a list of texts, called with another text, and the message that refuses it, {}
# standing where the text received is shown: at most 24 characters of it, quoted with escapes.
_NAMED = [
    ("fit_predict-method", lambda v: core.fit_predict(_ROWS, method=v), "method must be '.*', got {}"),
    ("fit_predict-feature", lambda v: core.fit_predict(_ROWS, feature=v), "feature must be '.*', got {}"),
    ("fit_predict-distance", lambda v: core.fit_predict(_ROWS, distance=v), "distance must be '.*', got {}"),
    ("fit_predict-absorb", lambda v: core.fit_predict(_ROWS, absorb=v), "absorb must be '.*', got {}"),
    ("fit_predict-projection", lambda v: core.fit_predict(_ROWS, projection=v), "projection must be '.*', got {}"),
    ("fit_predict_sparse-method", lambda v: core.fit_predict_sparse(*_CSR, 3, method=v),
     "method must be '.*' for sparse input, got {}"),
    ("fit_predict_sparse-projection", lambda v: core.fit_predict_sparse(*_CSR, 3, projection=v),
     "projection must be '.*', got {}"),
    *[(f"Sorvan-{name}", (lambda name: lambda v: core.Sorvan(**{name: v}))(name), f"{name} must be '.*', got {{}}")
      for name in ("method", "feature", "distance", "absorb", "projection")],
    ("Sorvan.outlier_scores-metric", lambda v: _fitted().outlier_scores(_ROWS, metric=v),
     "metric must be '.*', got {}"),
    ("Sorvan.mapper-lens", lambda v: _fitted().mapper(lens=v), "lens must be '.*', got {}"),
    ("Sorvan.mapper-link", lambda v: _fitted().mapper(link=v), "link must be '.*', got {}"),
    ("BregmanSorvan-divergence", lambda v: core.BregmanSorvan(divergence=v).fit_predict(_ROWS + 1.0),
     "unknown divergence {}: expected .*"),
    ("BregmanSorvan-method", lambda v: core.BregmanSorvan(method=v).fit_predict(_ROWS + 1.0),
     "unknown method {}: expected .*"),
]
_RECEIVED = [
    ("KMeans ", '"KMeans "'),
    ("x" * 10_000, '"' + "x" * 21 + '..."'),
    ('a"b\\c\t\x1b\u200b\x00', r'"a\"b\\c\t\u{1b}\u{200b}\0"'),
]


@pytest.mark.parametrize("call, message", [pytest.param(c, m, id=i) for i, c, m in _NAMED])
def test_a_text_naming_no_accepted_value_is_shown_bounded_and_escaped(call, message):
    for text, shown in _RECEIVED:
        with pytest.raises(ValueError) as info:
            call(text)
        assert re.fullmatch(message.format(re.escape(shown)), str(info.value)), str(info.value)[:200]
