"""Streams whose oldest leaves decay below the working precision: a float32 tree's weights fall among and below
single precision's subnormal numbers, a float64 tree's among double's. Each such leaf is a leaf of (next to) no
weight; the fit on the live leaves finds the three groups, writes no NaN, and its model survives every load."""

import copy
import gzip
import pickle
import warnings

import numpy as np
import pytest
from sklearn.metrics import adjusted_rand_score

from sorvan_cluster._core import Sorvan

METHODS = ["watson", "mppca", "mfa"]

# (dtype, decay, chunks): the first float32 finalisations that fail without the guard come after about 50, 180
# and 900 chunks; in float64 the previous chunk's leaves sit among the subnormal numbers or at 0. The float64 streams
# run on full leaves, whose covariance takes the reciprocal of the weight (it overflows there); a diagonal leaf's
# quotient stays finite in float64.
CASES = [
    (np.float32, 0.1, 60),
    (np.float32, 0.5, 300),
    (np.float32, 0.8, 1500),
    (np.float64, 1e-310, 60),
    (np.float64, 5e-324, 60),
]

CENTRES = np.array([[0.0, 0.0, 0.0, 0.0], [12.0, 0.0, 0.0, 0.0], [0.0, 12.0, 0.0, 0.0]])


def rows(rng, method, n, dtype):
    """n rows of three well separated groups and their labels: blobs, or for Watson unit rows around three axes,
    each row's sign drawn at random (axial data)."""
    y = rng.integers(0, 3, n)
    if method == "watson":
        x = np.eye(4)[y] + rng.normal(scale=0.08, size=(n, 4))
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        x *= rng.choice([-1.0, 1.0], size=n)[:, None]
    else:
        x = CENTRES[y] + rng.normal(size=(n, 4))
    return x.astype(dtype), y


def bare(image):
    est = Sorvan()
    est.__setstate__(gzip.decompress(image))
    return est


LOADS = {
    "file": lambda est, image, path: Sorvan.load(path),
    "bare image": lambda est, image, path: bare(image),
    "pickle": lambda est, image, path: pickle.loads(pickle.dumps(est)),
    "pickle0": lambda est, image, path: pickle.loads(pickle.dumps(est, 0)),
    "deepcopy": lambda est, image, path: copy.deepcopy(est),
}


@pytest.mark.parametrize("dtype, decay, chunks", CASES, ids=lambda v: getattr(v, "__name__", str(v)))
@pytest.mark.parametrize("method", METHODS)
def test_leaves_decayed_below_the_precision_weigh_nothing(method, dtype, decay, chunks, tmp_path):
    rng = np.random.default_rng(3)
    feature = "full" if dtype == np.float64 else "diagonal"
    est = Sorvan(method=method, feature=feature, n_clusters=3, max_leaves=150, decay=decay, seed=1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for c in range(1, chunks + 1):
            est.partial_fit(rows(rng, method, 100, dtype)[0])
            if c % (chunks // 5) == 0:
                est.partial_fit()
    # No warning either: a decayed leaf's trace over its weight does not pass for rows off the unit sphere.
    assert [str(w.message) for w in caught] == []
    x, y = rows(np.random.default_rng(99), method, 600, dtype)
    labels = est.predict(x)
    proba = est.predict_proba(x)
    assert len(np.unique(labels)) == 3
    assert adjusted_rand_score(y, labels) >= 0.99
    assert not np.isnan(proba).any()
    assert not np.isnan(np.asarray(est.microcluster_proba_)).any()

    image = est.__getstate__()
    path = tmp_path / "model.sorvan"
    est.save(path)
    for route, load in LOADS.items():
        back = load(est, image, path)
        assert back.__getstate__() == image, route
        np.testing.assert_array_equal(back.predict(x), labels, err_msg=route)
        np.testing.assert_array_equal(back.predict_proba(x), proba, err_msg=route)
