"""Streams whose oldest leaves decay below the working precision: a float32 tree's weights fall among and below
single precision's subnormal numbers, a float64 tree's among double's. Each such leaf is a leaf of (next to) no
weight: the heads still find the groups of the rows that carry the weight, nothing they write is NaN, and the model
survives every load."""

import warnings

import numpy as np
import pytest
from sklearn.metrics import adjusted_rand_score

import sorvan_cluster._core as core
from sample_data import blobs, labelled_blobs
from test_persistence import ROUTES, answers, assert_same, fitted_record, image_of, the_tree

Sorvan = core.Sorvan

METHODS = ["gmm", "gmm-full", "watson", "mppca", "mfa"]
CENTRES = [[0.0, 0.0, 0.0, 0.0], [10.0, 0.0, 10.0, 0.0], [0.0, 10.0, 0.0, 10.0]]

# (dtype, decay, chunks): the first float32 finalisations that fail without the guard come after about 50, 180
# and 900 chunks; in float64 the previous chunk's leaves sit among the subnormal numbers or at 0. The float64 streams
# run on full leaves, whose covariance takes the reciprocal of the weight (it overflows there); a diagonal leaf's
# quotient stays finite in float64.
STREAMS = [
    (np.float32, 0.1, 60),
    (np.float32, 0.5, 300),
    (np.float32, 0.8, 1500),
    (np.float64, 1e-310, 60),
    (np.float64, 5e-324, 60),
]


def rows(rng, method, n, dtype):
    """n rows of three well separated groups and their labels: blobs, or for Watson unit rows around three axes,
    each row's sign drawn at random (axial data)."""
    if method != "watson":
        x, y = labelled_blobs(rng, CENTRES, n)
        return x.astype(dtype), y
    y = rng.integers(0, 3, n)
    x = np.eye(4)[y] + rng.normal(scale=0.08, size=(n, 4))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    x *= rng.choice([-1.0, 1.0], size=n)[:, None]
    return x.astype(dtype), y


@pytest.mark.parametrize("dtype, decay, chunks", STREAMS, ids=lambda v: getattr(v, "__name__", str(v)))
@pytest.mark.parametrize("method", METHODS)
def test_a_stream_whose_old_leaves_decay_to_nothing_still_fits_the_groups(method, dtype, decay, chunks, tmp_path):
    rng = np.random.default_rng(3)
    feature = "full" if dtype == np.float64 else "diagonal"
    est = Sorvan(method=method, feature=feature, n_clusters=3, max_leaves=150, decay=decay, seed=1)
    fresh, truth = rows(np.random.default_rng(99), method, 600, dtype)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for i in range(chunks):
            est.partial_fit(rows(rng, method, 100, dtype)[0])
            if (i + 1) % (chunks // 5) == 0:
                est.partial_fit()
                # Every finalisation, not only the last: a later one may hold no leaf of negligible weight.
                assert est.n_clusters_ == 3, i
                assert not np.isnan(est.microcluster_proba_).any(), i
    # No warning either: a decayed leaf's trace over its weight does not pass for rows off the unit sphere.
    assert [str(w.message) for w in caught] == []
    assert adjusted_rand_score(truth, est.predict(fresh)) >= 0.99
    assert not np.isnan(est.predict_proba(fresh)).any()
    before = answers(est, fresh)
    image = est.__getstate__()
    for name, route in ROUTES.items():
        back = route(est, tmp_path)
        assert_same(answers(back, fresh), before, name)
        assert back.__getstate__() == image, name


# A weight a record may hold that the head cannot divide by: subnormal in float64, zero once rounded to float32.
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("feature", ["diagonal", "full", "fd"])
@pytest.mark.parametrize("method", ["gmm", "gmm-full", "fuzzy-cmeans", "watson", "mppca", "mfa"])
def test_a_loaded_leaf_of_subnormal_weight_finalises_as_a_leaf_of_no_weight(method, feature, dtype):
    record = fitted_record(dtype, method=method, feature=feature)
    x = blobs(300, d=4, k=3, seed=5, dtype=dtype)
    fitted = Sorvan()
    fitted.__setstate__(image_of(2, record))
    the_tree(record)["entries"][0]["w"] = 1e-310
    est = Sorvan()
    est.__setstate__(image_of(2, record))
    est.partial_fit()
    proba = est.microcluster_proba_
    assert np.isfinite(proba).all()
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-6)
    # The other leaves, and so the rows, keep the clusters they had.
    assert adjusted_rand_score(fitted.predict(x), est.predict(x)) == 1.0
    assert np.isfinite(est.predict_proba(x)).all()
    # What the finalisation wrote loads again.
    assert ROUTES["deepcopy"](est, None).__getstate__() == est.__getstate__()


def test_leaves_of_negligible_weight_do_not_make_unit_rows_look_short():
    # A float32 leaf that decay took below the subnormals keeps its mean but has lost its scatter to rounding.
    rng = np.random.default_rng(3)
    est = Sorvan(method="vmf", n_clusters=3, max_leaves=150, decay=0.1, seed=1)
    for i in range(60):
        x = labelled_blobs(rng, np.array(CENTRES) + 1.0, 100)[0]
        est.partial_fit((x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32))
        if (i + 1) % 12 == 0:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                est.partial_fit()
            assert not [w for w in caught if "expects unit rows" in str(w.message)], i
