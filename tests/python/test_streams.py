"""What the streaming clusterer classes share: the lazy state and its checks, refusals that change nothing, fits that
replace the model only on success, labelling, borrows."""

import inspect
import re
import warnings

import numpy as np
import pytest

import sorvan_cluster._core as core
from sample_data import blobs

DIM_MISMATCH = "dimension mismatch with previously streamed data"
PREDICT_FIRST = "call fit() (or partial_fit() + cluster()) first"
CLUSTER_FIRST = "call partial_fit() or fit() before cluster()"
NO_STATE = "call partial_fit() or fit() first"
ZERO_DRIFT = {"alarms": 0, "last_alarm": None, "distance": 0.0, "window": 0}
DRIFT_DOC = (
    "Drift diagnostic: how far incoming points are landing from the micro-clusters the stream has\n"
    "built, and whether that has changed. Reported, never acted on. Zeros before the first\n"
    "`partial_fit`."
)

# Each class with its radius (eps, r) and decay.
STREAMS = {
    "DenStream": lambda radius=1.0, decay=0.01: core.DenStream(radius, decay=decay),
    "DbStream": lambda radius=1.0, decay=0.01: core.DbStream(radius, decay=decay),
}


@pytest.fixture(params=list(STREAMS))
def make(request):
    return STREAMS[request.param]


# ----- surface -----


def test_methods_and_attributes(make):
    est = make()
    cls = type(est)
    assert cls.__module__ == "sorvan_cluster._core"
    for name in ("partial_fit", "fit", "predict", "fit_predict"):
        assert str(inspect.signature(getattr(est, name))) == "(data)"
    assert str(inspect.signature(est.dim_check)) == "(dim)"
    assert str(inspect.signature(est.get_params)) == "()"
    assert str(inspect.signature(est.cluster)) == "()"
    assert cls.partial_fit.__doc__ == "Stream a chunk (2-D float32/float64) of points into the fading micro-clusters."
    assert cls.fit.__doc__ == "Reset, stream `data`, and run the offline clustering."
    assert cls.fit_predict.__doc__ == "Reset, stream + cluster `data`, and return its labels."
    assert cls.get_params.__doc__.startswith("Construction params as a dict")
    assert cls.drift_.__doc__ == DRIFT_DOC
    for name in ("n_clusters_", "n_microclusters_", "microcluster_radii_", "microcluster_centers_",
                 "microcluster_weights_"):  # fmt: skip
        assert getattr(cls, name).__doc__ is None
    with pytest.raises(ValueError, match="^dim must be a non-negative integer, got -1$"):
        est.dim_check(-1)


# ----- validation -----


@pytest.mark.parametrize(
    "cls, kwargs, message",
    [
        ("DenStream", dict(eps=-1.0), "eps must be finite and > 0"),
        ("DenStream", dict(eps=1.0, decay=float("nan")), "lambda must be finite and > 0"),
        ("DenStream", dict(eps=1.0, beta=1.5), "beta must be finite and in (0, 1]"),
        ("DenStream", dict(eps=1.0, mu=float("inf")), "mu must be finite and > 0"),
        ("DenStream", dict(eps=0.5, beta=0.1, mu=10.0), "beta * mu must be > 1"),
        ("DbStream", dict(r=-1.0), "r must be finite and > 0"),
        ("DbStream", dict(r=float("inf")), "r must be finite and > 0"),
        ("DbStream", dict(r=-1.0, decay=0.0), "r must be finite and > 0"),  # the first failing check speaks
        ("DbStream", dict(decay=0.0), "lambda must be finite and > 0"),
        ("DbStream", dict(alpha=2.0), "alpha must be finite and in (0, 1]"),
        ("DbStream", dict(alpha=1.0000001), "alpha must be finite and in (0, 1]"),
        ("DbStream", dict(min_weight=float("nan")), "min_weight must be finite and > 0"),
    ],
)
def test_parameters_are_checked_by_the_first_chunk_and_every_later_attempt(cls, kwargs, message):
    est = getattr(core, cls)(**kwargs)
    X = np.zeros((3, 2))
    for call in (est.partial_fit, est.fit, est.fit_predict, est.partial_fit):
        with pytest.raises(ValueError) as info:
            call(X)
        assert str(info.value) == message
        assert est.n_microclusters_ == 0
    params = est.get_params()  # stored as given
    for key, value in kwargs.items():
        assert repr(params[key]) == repr(value)
    # An array error comes before the parameter check.
    with pytest.raises(ValueError, match="data must be a 2-D float32 or float64 array"):
        est.partial_fit([[1.0, 2.0]])


def test_a_new_object_holds_no_model(make):
    est = make()
    with pytest.raises(ValueError) as info:
        est.cluster()
    assert str(info.value) == CLUSTER_FIRST
    with pytest.raises(ValueError) as info:
        est.predict("not even an array")  # the state is checked before the data
    assert str(info.value) == PREDICT_FIRST
    for name in ("microcluster_centers_", "microcluster_weights_", "microcluster_radii_"):
        with pytest.raises(ValueError) as info:
            getattr(est, name)
        assert str(info.value) == NO_STATE
    assert est.drift_ == ZERO_DRIFT
    assert (est.n_clusters_, est.n_microclusters_) == (0, 0)
    assert est.dim_check(5) is None


@pytest.mark.parametrize(
    "data, message",
    [
        (np.zeros((0, 3)), "data must be a non-empty 2-D array"),
        (np.array([[0.0, np.nan, 1.0]]), "data contains NaN or infinite values"),
        (np.zeros((4, 3), dtype=np.int64), "data must be a 2-D float32 or float64 array"),
        (np.zeros(3), "data must be a 2-D float32 or float64 array"),
        (np.zeros((4, 4)), DIM_MISMATCH),
    ],
)
def test_a_refused_chunk_changes_nothing(make, two_blobs, data, message):
    X, _ = two_blobs(600)
    X = np.hstack([X, X[:, :1]])
    est = make()
    for chunk in np.array_split(X, 8):
        est.partial_fit(chunk)
    est.cluster()

    def snapshot():
        return est.microcluster_centers_, est.microcluster_weights_, est.predict(X), est.drift_

    before = snapshot()
    for call in (est.partial_fit, est.predict):
        with pytest.raises(ValueError) as info:
            call(data)
        assert str(info.value).split("; got ")[0] == message
    after = snapshot()
    for b, a in zip(before[:3], after[:3]):
        np.testing.assert_array_equal(b, a)
    assert before[3] == after[3]
    assert est.dim_check(3) is None
    with pytest.raises(ValueError, match=DIM_MISMATCH):
        est.dim_check(4)


def test_a_refused_fit_keeps_the_previous_model(make, two_blobs):
    X, _ = two_blobs(1000)
    est = make()
    est.fit(X)
    labels = est.predict(X)
    with pytest.raises(ValueError, match="data contains NaN or infinite values"):
        est.fit(np.full((5, 2), np.inf))
    with pytest.raises(ValueError, match="data must be a non-empty 2-D array"):
        est.fit_predict(np.zeros((0, 2)))
    np.testing.assert_array_equal(est.predict(X), labels)
    # A fit of another width replaces the model outright (rows enough to outweigh DenStream's mu, so not all noise).
    est.fit(np.zeros((20, 5)))
    assert est.microcluster_centers_.shape[1] == 5


# ----- fitting and labelling -----


def test_fit_resets_and_fit_predict_equals_fit_then_predict(make, two_blobs):
    X, _ = two_blobs(3000, seed=4)
    once = make()
    once.fit(X)
    twice = make()
    twice.partial_fit(X[::-1].copy())
    twice.fit(X)
    twice.fit(X)
    for name in ("microcluster_centers_", "microcluster_weights_", "microcluster_radii_"):
        np.testing.assert_array_equal(getattr(once, name), getattr(twice, name))
    assert once.drift_ == twice.drift_
    labels = make().fit_predict(X)
    np.testing.assert_array_equal(labels, once.predict(X))
    assert labels.dtype == np.int64 and labels.shape == (len(X),)
    assert (labels >= 0).any()


def test_float32_equals_the_same_values_in_float64(make, two_blobs):
    X32, _ = two_blobs(2000, dtype=np.float32)
    X64 = X32.astype(np.float64)
    a, b = make(), make()
    la, lb = a.fit_predict(X32), b.fit_predict(X64)
    np.testing.assert_array_equal(la, lb)
    np.testing.assert_array_equal(a.microcluster_centers_, b.microcluster_centers_)
    np.testing.assert_array_equal(a.predict(np.asfortranarray(X64)), b.predict(X32))
    assert a.drift_ == b.drift_


def test_prediction_across_the_parallel_threshold_equals_row_by_row(make, two_blobs):
    X, _ = two_blobs(3000, seed=2)
    est = make()
    est.fit(X)
    for n in (4095, 4096):
        Q = np.random.default_rng(n).normal(size=(n, 2)) * 4.0 + [3.0, 0.0]
        batch = est.predict(Q)
        single = np.concatenate([est.predict(Q[i : i + 1]) for i in range(n)])
        np.testing.assert_array_equal(batch, single)
        assert (batch >= 0).any() and (batch == -1).any()


# ----- borrows -----


def test_borrow_conflicts(make, borrow_errors):
    X = np.random.default_rng(3).uniform(-100, 100, size=(20_000, 2))
    est = make(0.05, 0.0001)
    est.partial_fit(X[:10])
    calls = {"get_params": est.get_params, "drift_": lambda: est.drift_, "cluster": est.cluster}
    assert borrow_errors(lambda: est.partial_fit(X), calls) == {
        "get_params": "Already mutably borrowed",
        "drift_": "Already mutably borrowed",
        "cluster": "Already borrowed",
    }
    # A running prediction holds a shared borrow: readers pass, a mutating call is refused. 3000 micro-clusters
    # of 12 rows each keep the labelling busy.
    grid = np.stack(np.meshgrid(np.arange(60.0), np.arange(50.0)), axis=-1).reshape(-1, 2)
    est = make(0.05, 1e-5)
    est.fit(np.repeat(grid, 12, axis=0))
    Q = np.random.default_rng(4).uniform(0.0, 60.0, size=(100_000, 2))
    calls = {"partial_fit": lambda: est.partial_fit(X[:1]), "n_clusters_": lambda: est.n_clusters_}
    assert borrow_errors(lambda: est.predict(Q), calls) == {"partial_fit": "Already borrowed"}


# ----- the warning when every row is noise -----

NOISE = {
    "DenStream": (
        r"^DenStream found every row noise: no potential micro-cluster is left, so predict labels every row -1\. At "
        r"decay=0\.25 all the rows streamed weigh less than 5\.29, below mu=10\.0, so no cluster can ever form\. "
        r"Lower decay \(currently 0\.25\): it counts per row"
    ),
    "DbStream": (
        r"^DbStream found every row noise: no micro-cluster reached min_weight=2\.0 \(the heaviest of \d+ weighs "
        r"[\d.]+\), so predict labels every row -1\. Lower decay \(currently 0\.01\) .* raise r \(currently 0\.3\)"
    ),
}


@pytest.mark.parametrize(
    "cls, kwargs, warns",
    [
        ("DenStream", dict(eps=1.0), True),  # the default decay fades every micro-cluster of a stationary stream
        ("DenStream", dict(eps=1.0, decay=0.001), False),
        ("DbStream", dict(r=0.3), True),  # micro-clusters too small to gather min_weight before they fade
        ("DbStream", dict(r=1.0), False),
    ],
)
def test_a_clustering_that_finds_every_row_noise_warns_once_and_changes_nothing(cls, kwargs, warns):
    X = blobs(6000)  # three blobs in turn: a stationary stream
    est = getattr(core, cls)(**kwargs)
    est.partial_fit(X)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        est.cluster()
    labels = est.predict(X)
    if warns:
        assert len(caught) == 1 and re.match(NOISE[cls], str(caught[0].message)), str(caught[0].message)
        assert (labels == -1).all()
    else:
        assert caught == [] and (labels >= 0).any()
    # fit_predict clusters a fresh state of the same rows: the same labels whatever the filters say, and a warning
    # turned into an error keeps the previous fit.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        np.testing.assert_array_equal(est.fit_predict(X), labels)
    fresh = getattr(core, cls)(**kwargs)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if warns:
            with pytest.raises(UserWarning, match=NOISE[cls]):
                fresh.fit_predict(X)
            with pytest.raises(ValueError, match=re.escape(PREDICT_FIRST)):
                fresh.predict(X)
        else:
            np.testing.assert_array_equal(fresh.fit_predict(X), labels)
