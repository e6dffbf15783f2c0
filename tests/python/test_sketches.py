import inspect
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _sorvan_testkit as kit
import sorvan_cluster._core as core
from sorvan_cluster._core import DdSketch, KllSketch

NAN = float("nan")
INF = float("inf")
SKETCHES = [KllSketch, DdSketch]


def filled(cls, values, **kwargs):
    s = cls(**kwargs)
    s.update_many(np.asarray(values, dtype=np.float64))
    return s


# ----- the module surface -----


def test_classes_follow_the_estimator_and_close_the_class_list():
    names = core.__all__
    i = names.index("KllSketch")
    assert names[i : i + 3] == ["KllSketch", "DdSketch", "__doc__"]
    assert names.index("Sorvan") < i
    for cls in SKETCHES:
        assert cls.__module__ == "sorvan_cluster._core"


@pytest.mark.parametrize(
    "member, signature, text",
    [
        (KllSketch, "(k=200, seed=0)",
         "Streaming **KLL** quantile sketch (rank-error). Standalone `sorvan-sketch` primitive."),
        (DdSketch, "(alpha=0.01, max_bins=2048)",
         "Streaming **DDSketch** quantile sketch (relative-error). Standalone `sorvan-sketch` primitive."),
        (KllSketch.update, "($self, x)", "Add one value."),
        (KllSketch.update_many, "($self, data)", "Add every value of a 1-D array."),
        (KllSketch.merge, "($self, other)", "Merge another KLL sketch into this one."),
        (KllSketch.quantile, "($self, q)", "Estimated `q`-quantile (`q ∈ [0, 1]`)."),
        (KllSketch.quantiles, "($self, qs)", "Estimated quantiles for an array of `q` values."),
        (KllSketch.rank, "($self, value)", "Estimated number of values `≤ value`."),
        (DdSketch.merge, "($self, other)", "Merge another DDSketch into this one."),
        (DdSketch.quantiles, "($self, qs)", "Estimated quantiles for an array of `q` values."),
        (KllSketch.count, None, "Total number of values added."),
        (DdSketch.max, None, "Largest value seen (`NaN` if empty)."),
        (DdSketch.min, None, "Smallest value seen (`NaN` if empty)."),
        (DdSketch.alpha, None, "Relative accuracy `α` (smaller ⇒ tighter quantiles, more buckets)."),
    ],
)
def test_docstrings(member, signature, text):
    assert getattr(member, "__text_signature__", None) == signature
    assert member.__doc__ == text


def test_signatures_read_by_inspect():
    assert str(inspect.signature(KllSketch)) == "(k=200, seed=0)"
    assert str(inspect.signature(DdSketch().quantiles)) == "(qs)"


@pytest.mark.parametrize("cls", SKETCHES)
def test_attributes_are_read_only(cls):
    s = cls()
    for name in ("count", "min", "max"):
        with pytest.raises(AttributeError):
            setattr(s, name, 1.0)


# ----- KllSketch -----


def test_kll_small_worked_example():
    s = filled(KllSketch, [1, 2, 3], k=2)
    assert (s.quantile(0.5), s.rank(2.0), s.rank(1.9), s.min, s.max, s.count) == (2.0, 2, 0, 1.0, 3.0, 3)
    s.update_many(np.arange(4.0, 11.0))
    qs = np.array([0, 0.1, 0.25, 0.5, 0.75, 0.9, 1, NAN])
    np.testing.assert_array_equal(s.quantiles(qs), [1, 2, 5, 7, 10, 10, 10, 2])
    assert [s.rank(v) for v in (5, 0, 100)] == [4, 0, 8]


def test_kll_defaults_small_k_and_paired_seeds():
    x = np.random.default_rng(1).normal(size=5000)
    qs = np.linspace(0, 1, 41)
    default = filled(KllSketch, x)
    np.testing.assert_array_equal(default.quantiles(qs), filled(KllSketch, x, k=200, seed=0).quantiles(qs))
    paired = filled(KllSketch, x, seed=1).quantiles(qs)
    np.testing.assert_array_equal(filled(KllSketch, x, seed=0).quantiles(qs), paired)
    two = filled(KllSketch, x, k=2, seed=4).quantiles(qs)
    for k in (0, 1):
        np.testing.assert_array_equal(filled(KllSketch, x, k=k, seed=4).quantiles(qs), two)


def test_kll_rank_error_against_numpy():
    n = 1_000_000
    x = np.random.default_rng(2).uniform(size=n)
    s = filled(KllSketch, x, k=200)
    qs = np.linspace(0.0, 1.0, 201)
    answers = s.quantiles(qs)
    ranks = np.searchsorted(np.sort(x), answers, side="right")
    assert np.max(np.abs(ranks - qs * n)) <= 0.01 * n
    assert s.count == n and s.min == x.min() and s.max == x.max()
    assert abs(s.rank(0.5) - n / 2) <= 0.01 * n


# ----- DdSketch -----


def test_dd_worked_examples():
    s = filled(DdSketch, [-2.0, 0.0, 1.0, 2.0, 4.0])
    qs = np.array([0.1, 0.25, 0.5, 0.75, 0.0, 1.0, NAN])
    want = [-1.993661701417341, 0.0, 0.9900000000000001, 1.993661701417341, -2.0, 4.0, -1.993661701417341]
    np.testing.assert_array_equal(s.quantiles(qs), want)
    assert s.quantile(0.5) == 0.9900000000000001
    assert s.alpha == 0.01 and s.count == 5
    collapsed = filled(DdSketch, [1.0, 2.0, 4.0], max_bins=2)
    assert [collapsed.quantile(q) for q in (0.25, 0.5, 0.99, 0, 1)] == [1.993661701417341] * 3 + [1.0, 4.0]
    negative = filled(DdSketch, [-1.0, -4.0], max_bins=0)  # 0 is taken as 1
    assert negative.quantile(0.5) == -4.0148353330285715


def test_dd_relative_error_against_numpy():
    rng = np.random.default_rng(3)
    n = 200_000
    x = rng.lognormal(0.0, 2.0, size=n) * rng.choice([-1.0, 1.0], size=n)
    for alpha in (0.01, 0.05):
        s = filled(DdSketch, x, alpha=alpha)
        qs = np.linspace(0.0, 1.0, 401)
        exact = np.quantile(x, qs, method="lower")
        err = np.abs(s.quantiles(qs) - exact)
        assert np.all(err <= alpha * (1 + 1e-12) * np.abs(exact))


def test_dd_far_apart_keys_fold_at_once():
    # Folded key by key, these would take 2^31 and 2^32 passes.
    code = """
        from sorvan_cluster._core import DdSketch
        s = DdSketch(max_bins=1)
        s.update(1.0)
        s.update(float("inf"))
        assert s.count == 2 and s.quantile(0.5) == float("inf")
        t = DdSketch(alpha=1e-17, max_bins=1)
        t.update(0.5)
        t.update(2.0)
        assert t.quantile(0.5) == 1.0
        print("ok")
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# ----- arguments -----


@pytest.mark.parametrize(
    "make, error, match",
    [
        (lambda: KllSketch(k=None), TypeError, "argument 'k'"),
        (lambda: KllSketch(k=2.5), TypeError, "argument 'k'"),
        (lambda: KllSketch(k=-1), ValueError, "^k must be a non-negative integer, got -1$"),
        (lambda: KllSketch(seed=2**64), OverflowError, "argument 'seed'"),
        (lambda: KllSketch(1, 2, 3), TypeError, "at most 2 arguments"),
        (lambda: KllSketch(kk=1), TypeError, "unexpected keyword argument 'kk'"),
        (lambda: DdSketch(alpha=None), TypeError, "argument 'alpha'"),
        (lambda: DdSketch(alpha=0.0), ValueError, r"^alpha must be in \(0, 1\)$"),
        (lambda: DdSketch(alpha=1.0), ValueError, r"^alpha must be in \(0, 1\)$"),
        (lambda: DdSketch(alpha=-0.5), ValueError, r"^alpha must be in \(0, 1\)$"),
        (lambda: DdSketch(alpha=NAN), ValueError, r"^alpha must be in \(0, 1\)$"),
        (lambda: DdSketch(max_bins=2.5), TypeError, "argument 'max_bins'"),
        # Conversions come before the check of alpha.
        (lambda: DdSketch(alpha=2.0, max_bins=-1), ValueError, "^max_bins must be a non-negative integer, got -1$"),
    ],
)
def test_constructor_arguments(make, error, match):
    with pytest.raises(error, match=match):
        make()


@pytest.mark.parametrize("cls", SKETCHES)
@pytest.mark.parametrize(
    "bad",
    [[1.0, 2.0], np.array([1.0, 2.0], dtype=np.float32), np.array([1, 2]), np.ones((2, 2)), np.array(1.0), None],
)
def test_array_arguments_must_be_1d_float64(cls, bad):
    s = filled(cls, [1.0, 2.0, 3.0])
    with pytest.raises(TypeError, match="argument 'data'"):
        s.update_many(bad)
    with pytest.raises(TypeError, match="argument 'qs'"):
        s.quantiles(bad)
    assert s.count == 3


@pytest.mark.parametrize("cls", SKETCHES)
def test_scalar_arguments(cls):
    s = cls()
    with pytest.raises(TypeError, match="argument 'x'"):
        s.update("1.0")
    with pytest.raises(TypeError, match="argument 'q'"):
        s.quantile(None)
    with pytest.raises(TypeError, match="missing required argument 'x'"):
        s.update()
    s.update(x=3)  # an int converts
    assert s.count == 1 and s.max == 3.0


@pytest.mark.parametrize("cls", SKETCHES)
def test_views_are_read_in_index_order(cls):
    x = np.random.default_rng(4).normal(size=3001)
    kwargs = {"k": 2} if cls is KllSketch else {"max_bins": 8}
    qs = np.linspace(0, 1, 33)
    for view in (x[::-1], x[::3], x[1::2][::-1]):
        one_by_one = cls(**kwargs)
        for v in view:
            one_by_one.update(float(v))
        bulk = filled(cls, view, **kwargs)
        np.testing.assert_array_equal(bulk.quantiles(qs), one_by_one.quantiles(qs))
        assert bulk.count == len(view)
        assert kit.borrow_count(view) == 0 and kit.borrow_count(qs) == 0
    s = filled(cls, x)
    strided = np.linspace(-0.5, 1.5, 40)[::-3]
    out = s.quantiles(strided)
    assert out.dtype == np.float64 and out.shape == strided.shape
    np.testing.assert_array_equal(out, [s.quantile(q) for q in strided])


# ----- values and empty sketches -----


@pytest.mark.parametrize("cls", SKETCHES)
def test_empty_sketch(cls):
    s = cls()
    assert s.count == 0 and math.isnan(s.min) and math.isnan(s.max)
    assert math.isnan(s.quantile(0.5))
    assert np.isnan(s.quantiles(np.array([0.0, 0.5, 1.0]))).all()
    out = s.quantiles(np.array([], dtype=np.float64))
    assert out.dtype == np.float64 and out.shape == (0,)
    s.update_many(np.array([], dtype=np.float64))
    assert s.count == 0
    if cls is KllSketch:
        assert s.rank(1.0) == 0


@pytest.mark.parametrize("cls", SKETCHES)
def test_nan_is_skipped_and_infinity_counted(cls):
    s = cls()
    s.update(NAN)
    assert s.count == 0
    s.update_many(np.array([1.0, NAN, 2.0]))
    assert s.count == 2
    s.update(INF)
    assert s.count == 3 and s.max == INF
    assert s.quantile(-1.0) == s.min == 1.0
    assert s.quantile(2.0) == s.max


# ----- merging -----


@pytest.mark.parametrize("cls", SKETCHES)
def test_merge(cls):
    a = filled(cls, np.arange(1.0, 101.0))
    b = filled(cls, np.arange(-50.0, 0.0))
    a.merge(b)
    assert a.count == 150 and a.min == -50.0 and a.max == 100.0
    assert b.count == 50 and b.min == -50.0
    before = a.quantiles(np.linspace(0, 1, 11))
    a.merge(other=cls())
    np.testing.assert_array_equal(a.quantiles(np.linspace(0, 1, 11)), before)


@pytest.mark.parametrize("cls, other", [(KllSketch, DdSketch), (DdSketch, KllSketch)])
def test_merge_refusals(cls, other):
    s = filled(cls, [1.0, 2.0])
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.merge(s)
    for bad in (other(), 5, None):
        with pytest.raises(TypeError, match="argument 'other'"):
            s.merge(bad)
    assert s.count == 2
    # Every borrow was given back on the error paths.
    s.update(3.0)
    assert s.count == 3


COUNT_OVERFLOW = "the sketch would count more than 18446744073709551615 values, the most its 64-bit count holds"


@pytest.mark.parametrize("cls", SKETCHES)
def test_mutual_merges_stop_before_the_count_wraps(cls):
    a, b = filled(cls, np.arange(100.0)), filled(cls, np.arange(100.0))
    qs = np.array([0.1, 0.5, 0.9])

    def state():
        return [(s.count, s.quantiles(qs).tolist()) for s in (a, b)]

    with pytest.raises(OverflowError, match=f"^{COUNT_OVERFLOW}$"):
        for _ in range(100):
            for target, source in ((a, b), (b, a)):
                good = state()
                target.merge(source)
    # The refused merge changed nothing, and both sketches still answer for the values 0 to 99.
    assert state() == good
    for count, quantiles in good:
        assert count > 2**62
        np.testing.assert_allclose(quantiles, np.quantile(np.arange(100.0), qs), atol=2.0)


def test_dd_merge_needs_the_same_accuracy():
    a = filled(DdSketch, [1.0, 2.0])
    with pytest.raises(ValueError, match="^cannot merge DDSketches with different alpha$"):
        a.merge(filled(DdSketch, [3.0], alpha=0.02))
    assert a.count == 2
    a.merge(filled(DdSketch, [3.0], alpha=0.01 + 1e-15))
    assert a.count == 3


# ----- the lock and the borrow -----


@pytest.mark.parametrize("cls", SKETCHES)
def test_other_calls_fail_while_a_bulk_update_runs(cls, borrow_errors):
    s, other = cls(), cls()
    x = np.random.default_rng(5).normal(size=5_000_000)
    calls = {
        "update": lambda: s.update(1.0),
        "quantile": lambda: s.quantile(0.5),
        "count": lambda: s.count,
        "merge into other": lambda: other.merge(s),
    }
    assert borrow_errors(lambda: s.update_many(x), calls, whole=True) == {
        "update": "Already borrowed",
        "quantile": "Already mutably borrowed",
        "count": "Already mutably borrowed",
        "merge into other": "Already mutably borrowed",
    }
    assert s.count >= x.size
