import inspect

import numpy as np
import pytest

import sorvan_cluster._core as core

DenStream = core.DenStream

DIM_MISMATCH = "dimension mismatch with previously streamed data"
PREDICT_FIRST = "call fit() (or partial_fit() + cluster()) first"
CLUSTER_FIRST = "call partial_fit() or fit() before cluster()"
NO_STATE = "call partial_fit() or fit() first"
ZERO_DRIFT = {"alarms": 0, "last_alarm": None, "distance": 0.0, "window": 0}


def two_blobs(n=4000, outliers=40, seed=0, dtype=np.float64):
    """Two dense blobs and far scattered outliers, shuffled; labels 0/1 for the blobs, -1 for the outliers."""
    rng = np.random.default_rng(seed)
    a = rng.normal(0.0, 0.3, size=(n // 2, 2))
    b = rng.normal(0.0, 0.3, size=(n // 2, 2)) + [6.0, 0.0]
    far = rng.uniform(20.0, 40.0, size=(outliers, 2)) * rng.choice([-1.0, 1.0], size=(outliers, 2))
    X = np.vstack([a, b, far])
    y = np.repeat([0, 1, -1], [n // 2, n // 2, outliers])
    order = rng.permutation(len(X))
    return X[order].astype(dtype), y[order]


def streamed(X, chunks=8, **kwargs):
    est = DenStream(**{"eps": 1.0, "decay": 0.01, **kwargs})
    for chunk in np.array_split(X, chunks):
        est.partial_fit(chunk)
    return est


# ----- surface -----


def test_signatures_and_docstrings():
    assert DenStream.__module__ == "sorvan_cluster._core"
    assert core.__all__.index("DenStream") == core.__all__.index("Sorvan") + 1
    assert DenStream.__text_signature__ == "(eps, decay=0.25, beta=0.2, mu=10.0)"
    assert "micro-clusters" in DenStream.__doc__
    est = DenStream(1.0)
    for name in ("partial_fit", "fit", "predict", "fit_predict"):
        assert str(inspect.signature(getattr(est, name))) == "(data)"
    assert str(inspect.signature(est.dim_check)) == "(dim)"
    assert str(inspect.signature(est.get_params)) == "()"
    assert str(inspect.signature(est.cluster)) == "()"
    assert DenStream.predict.__doc__ == "Label `data` rows by their nearest potential micro-cluster (`-1` = noise)."
    assert DenStream.cluster.__doc__.endswith("micro-clusters → labels).")
    assert DenStream.drift_.__doc__.startswith("Drift diagnostic: how far incoming points")
    for name in ("n_clusters_", "n_microclusters_", "microcluster_radii_", "microcluster_centers_",
                 "microcluster_weights_"):  # fmt: skip
        assert getattr(DenStream, name).__doc__ is None


def test_get_params_and_argument_conversion():
    params = DenStream(1.5).get_params()
    assert list(params.items()) == [("eps", 1.5), ("decay", 0.25), ("beta", 0.2), ("mu", 10.0)]
    assert DenStream(eps=2, mu=3).get_params()["mu"] == 3.0
    with pytest.raises(TypeError, match="missing required argument 'eps'"):
        DenStream()
    for kwargs, name in ((dict(eps=None), "eps"), (dict(eps=1.0, decay=None), "decay"), (dict(eps=1.0, mu="a"), "mu")):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            DenStream(**kwargs)
    with pytest.raises(OverflowError, match="argument 'dim'"):
        DenStream(1.0).dim_check(-1)


# ----- validation -----


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(eps=-1.0), "eps must be finite and > 0"),
        (dict(eps=1.0, decay=float("nan")), "lambda must be finite and > 0"),
        (dict(eps=1.0, beta=1.5), "beta must be finite and in (0, 1]"),
        (dict(eps=1.0, mu=float("inf")), "mu must be finite and > 0"),
        (dict(eps=0.5, beta=0.1, mu=10.0), "beta * mu must be > 1"),
    ],
)
def test_parameters_are_checked_by_the_first_chunk_and_every_later_attempt(kwargs, message):
    est = DenStream(**kwargs)
    X = np.zeros((3, 2))
    for call in (est.partial_fit, est.fit, est.fit_predict, est.partial_fit):
        with pytest.raises(ValueError) as info:
            call(X)
        assert str(info.value) == message
        assert est.n_microclusters_ == 0
    # An array error comes before the parameter check.
    with pytest.raises(ValueError, match="data must be a 2-D float32 or float64 array"):
        est.partial_fit([[1.0, 2.0]])


def test_a_new_object_holds_no_model():
    est = DenStream(1.0)
    with pytest.raises(ValueError, match=CLUSTER_FIRST.replace("(", r"\(").replace(")", r"\)")):
        est.cluster()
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
def test_a_refused_chunk_changes_nothing(data, message):
    X, _ = two_blobs(600)
    X = np.hstack([X, X[:, :1]])
    est = streamed(X)
    est.cluster()

    def snapshot():
        return est.microcluster_centers_, est.microcluster_weights_, est.predict(X), est.drift_

    before = snapshot()
    for call in (est.partial_fit, est.predict):
        with pytest.raises(ValueError) as info:
            call(data)
        assert str(info.value) == message
    after = snapshot()
    for b, a in zip(before[:3], after[:3]):
        np.testing.assert_array_equal(b, a)
    assert before[3] == after[3]
    assert est.dim_check(3) is None
    with pytest.raises(ValueError, match=DIM_MISMATCH):
        est.dim_check(4)


def test_a_refused_fit_keeps_the_previous_model():
    X, _ = two_blobs(1000)
    est = DenStream(1.0, decay=0.01)
    est.fit(X)
    labels = est.predict(X)
    with pytest.raises(ValueError, match="data contains NaN or infinite values"):
        est.fit(np.full((5, 2), np.inf))
    with pytest.raises(ValueError, match="data must be a non-empty 2-D array"):
        est.fit_predict(np.zeros((0, 2)))
    np.testing.assert_array_equal(est.predict(X), labels)
    # A fit of another width replaces the model outright.
    est.fit(np.zeros((10, 5)))
    assert est.microcluster_centers_.shape[1] == 5


# ----- clustering -----


def test_two_blobs_and_far_outliers_streamed_in_chunks():
    X, y = two_blobs()
    est = streamed(X)
    assert est.n_clusters_ == 0
    assert (est.predict(X) == -1).all()  # no offline step yet
    est.cluster()
    labels = est.predict(X)
    assert est.n_clusters_ == 2
    assert (labels[y == -1] == -1).all()
    for blob in (0, 1):
        values, counts = np.unique(labels[y == blob], return_counts=True)
        assert values[np.argmax(counts)] >= 0 and counts.max() >= 0.99 * (y == blob).sum()
    assert labels[y == 0][0] != labels[y == 1][0]
    # One more chunk makes the labels stale again.
    est.partial_fit(X[:5])
    assert est.n_clusters_ == 0 and (est.predict(X) == -1).all()


def test_micro_cluster_attributes():
    X, _ = two_blobs(2000)
    est = streamed(X)
    k = est.n_microclusters_
    assert k >= 2
    centers, weights, radii = est.microcluster_centers_, est.microcluster_weights_, est.microcluster_radii_
    assert centers.shape == (k, 2) and weights.shape == (k,) and radii.shape == (k,)
    assert centers.dtype == weights.dtype == radii.dtype == np.float64
    assert (weights > 0).all() and (radii >= 0).all() and (radii <= 1.0).all()
    drift = est.drift_
    assert list(drift) == list(ZERO_DRIFT) and 0 < drift["window"] <= len(X)
    # A stream of far apart rows has outlier micro-clusters only.
    est = DenStream(0.1)
    est.partial_fit(np.arange(12.0).reshape(6, 2) * 10.0)
    assert est.microcluster_centers_.shape == (0, 2)
    assert est.microcluster_weights_.shape == est.microcluster_radii_.shape == (0,)


def test_fit_resets_and_fit_predict_equals_fit_then_predict():
    X, _ = two_blobs(3000, seed=4)
    once = DenStream(1.0, decay=0.01)
    once.fit(X)
    twice = DenStream(1.0, decay=0.01)
    twice.partial_fit(X[::-1].copy())
    twice.fit(X)
    twice.fit(X)
    for name in ("microcluster_centers_", "microcluster_weights_", "microcluster_radii_"):
        np.testing.assert_array_equal(getattr(once, name), getattr(twice, name))
    assert once.drift_ == twice.drift_
    labels = DenStream(1.0, decay=0.01).fit_predict(X)
    np.testing.assert_array_equal(labels, once.predict(X))
    assert labels.dtype == np.int64 and labels.shape == (len(X),)


def test_float32_equals_the_same_values_in_float64():
    X32, _ = two_blobs(2000, dtype=np.float32)
    X64 = X32.astype(np.float64)
    a, b = DenStream(1.0, decay=0.01), DenStream(1.0, decay=0.01)
    la, lb = a.fit_predict(X32), b.fit_predict(X64)
    np.testing.assert_array_equal(la, lb)
    np.testing.assert_array_equal(a.microcluster_centers_, b.microcluster_centers_)
    np.testing.assert_array_equal(a.predict(np.asfortranarray(X64)), b.predict(X32))
    assert a.drift_ == b.drift_


def test_prediction_across_the_parallel_threshold_equals_row_by_row():
    X, _ = two_blobs(3000, seed=2)
    est = DenStream(1.0, decay=0.01)
    est.fit(X)
    for n in (4095, 4096):
        Q = np.random.default_rng(n).normal(size=(n, 2)) * 4.0 + [3.0, 0.0]
        batch = est.predict(Q)
        single = np.concatenate([est.predict(Q[i : i + 1]) for i in range(n)])
        np.testing.assert_array_equal(batch, single)
        assert (batch >= 0).any() and (batch == -1).any()


def test_drift_reports_a_lasting_change_in_distances():
    # Rows that suddenly spread out land farther from the micro-clusters, row after row.
    rng = np.random.default_rng(9)
    est = DenStream(0.5, decay=0.05)
    est.partial_fit(rng.normal(0.0, 0.1, size=(3000, 2)))
    assert est.drift_["alarms"] == 0 and est.drift_["window"] == 2999  # the first row had nothing to measure
    est.partial_fit(rng.normal(0.0, 1.0, size=(3000, 2)))
    drift = est.drift_
    # Tests run at every 32nd observed row; the first row (time 0) observed nothing.
    assert drift["alarms"] >= 1 and 3000 <= drift["last_alarm"] < 6000 and drift["last_alarm"] % 32 == 0
    assert drift["window"] < 5999
    # A reset clears it.
    est.fit(rng.normal(0.0, 0.1, size=(100, 2)))
    assert est.drift_["alarms"] == 0


# ----- borrows -----


def test_borrow_conflicts_while_streaming(borrow_errors):
    X = np.random.default_rng(3).uniform(-100, 100, size=(60_000, 2))
    est = DenStream(0.05, decay=0.0001)
    est.partial_fit(X[:10])
    calls = {"get_params": est.get_params, "drift_": lambda: est.drift_, "cluster": est.cluster}
    assert borrow_errors(lambda: est.partial_fit(X), calls) == {
        "get_params": "Already mutably borrowed",
        "drift_": "Already mutably borrowed",
        "cluster": "Already borrowed",
    }
