import numpy as np
import pytest

import sorvan_cluster._core as core

DenStream = core.DenStream

ZERO_DRIFT = {"alarms": 0, "last_alarm": None, "distance": 0.0, "window": 0}


def streamed(X, chunks=8, **kwargs):
    est = DenStream(**{"eps": 1.0, "decay": 0.01, **kwargs})
    for chunk in np.array_split(X, chunks):
        est.partial_fit(chunk)
    return est


# ----- surface -----


def test_signatures_and_docstrings():
    assert core.__all__.index("DenStream") == core.__all__.index("BregmanSorvan") + 1
    assert DenStream.__text_signature__ == "(eps, decay=0.25, beta=0.2, mu=10.0)"
    assert "micro-clusters" in DenStream.__doc__
    assert DenStream.predict.__doc__ == "Label `data` rows by their nearest potential micro-cluster (`-1` = noise)."
    assert DenStream.cluster.__doc__.endswith("micro-clusters → labels).")


def test_get_params_and_argument_conversion():
    params = DenStream(1.5).get_params()
    assert list(params.items()) == [("eps", 1.5), ("decay", 0.25), ("beta", 0.2), ("mu", 10.0)]
    assert DenStream(eps=2, mu=3).get_params()["mu"] == 3.0
    with pytest.raises(TypeError, match="missing required argument 'eps'"):
        DenStream()
    for kwargs, name in ((dict(eps=None), "eps"), (dict(eps=1.0, decay=None), "decay"), (dict(eps=1.0, mu="a"), "mu")):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            DenStream(**kwargs)


# ----- clustering -----


def test_two_blobs_and_far_outliers_streamed_in_chunks(two_blobs):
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


def test_micro_cluster_attributes(two_blobs):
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
