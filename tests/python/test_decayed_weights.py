"""Leaves whose weight decay took below the working precision count as leaves of no weight: the mixture heads
still find the clusters of the rows that carry the weight, and nothing they write is NaN."""

import warnings

import numpy as np
import pytest
from sklearn.metrics import adjusted_rand_score

import sorvan_cluster._core as core
from sample_data import blobs, labelled_blobs
from test_persistence import ROUTES, answers, assert_same, fitted_record, image_of, the_tree

Sorvan = core.Sorvan

METHODS = ["gmm", "gmm-full"]
CENTRES = [[0.0, 0.0, 0.0, 0.0], [10.0, 0.0, 10.0, 0.0], [0.0, 10.0, 0.0, 10.0]]

# (dtype, decay, chunks): the weights of leaves that no longer take rows fall among and below the subnormals of
# single precision within the first four fifths of each float32 stream, and of double precision at once.
STREAMS = [
    (np.float32, 0.1, 60),
    (np.float32, 0.5, 300),
    (np.float32, 0.8, 1500),
    (np.float64, 1e-310, 60),
    (np.float64, 5e-324, 60),
]


@pytest.mark.parametrize("dtype, decay, chunks", STREAMS)
@pytest.mark.parametrize("method", METHODS)
def test_a_stream_whose_old_leaves_decay_to_nothing_still_fits_the_blobs(method, dtype, decay, chunks, tmp_path):
    rng = np.random.default_rng(3)
    est = Sorvan(method=method, n_clusters=3, max_leaves=150, decay=decay, feature="full", seed=1)
    fresh, truth = labelled_blobs(rng, CENTRES, 600)
    fresh = fresh.astype(dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i in range(chunks):
            est.partial_fit(labelled_blobs(rng, CENTRES, 100)[0].astype(dtype))
            if (i + 1) % (chunks // 5) == 0:
                est.partial_fit()
                # Every finalisation, not only the last: a later one may hold no leaf of negligible weight.
                assert est.n_clusters_ == 3, i
                assert not np.isnan(est.microcluster_proba_).any(), i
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
@pytest.mark.parametrize("method", ["gmm", "gmm-full", "fuzzy-cmeans"])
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
