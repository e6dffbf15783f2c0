"""Leaf posterior tables as the heads write them: every row sums to 1, so the model loads whole by every route, with
its bytes, where the loader checks the rows: fuzzy c-means after it merged centres, the Gaussian heads on leaves
that decay left far from the live ones, and the directional heads on rows far off the unit sphere."""

import warnings

import numpy as np
import pytest

from sorvan_cluster._core import Sorvan
from test_persistence import ROUTES


def three_groups(rng, groups, d):
    """One row per entry of `groups`: group g at 8 times unit vector g, unit noise."""
    return 8.0 * np.eye(d)[groups] + rng.normal(size=(len(groups), d))


def assert_rows_sum_to_one(est, room, rows=slice(None)):
    sums = est.microcluster_proba_.astype(np.float64)[rows].sum(axis=1)
    assert np.abs(sums - 1.0).max(initial=0.0) <= room, sums


def assert_loads_whole(est, tmp_path):
    image = est.__getstate__()
    for name, route in ROUTES.items():
        with warnings.catch_warnings(record=True) as heard:
            warnings.simplefilter("always")
            back = route(est, tmp_path)
        assert [str(w.message) for w in heard] == [], name
        assert back.__getstate__() == image, name
        np.testing.assert_array_equal(back.microcluster_proba_, est.microcluster_proba_)


def merged_by_count(dtype):
    """More clusters asked than the leaves separate (the tree warns of it): centres run together and merge."""
    x = three_groups(np.random.default_rng(0), np.random.default_rng(0).integers(0, 3, 300), 4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return Sorvan(method="fuzzy-cmeans", n_clusters=1000, max_leaves=150).fit(x.astype(dtype)), 1000


def merged_by_decay(dtype):
    """Three groups, then two single rows of group 0 with decay 0: eight centres on the one live row and the
    weightless leaves; copies of one centre merge."""
    rng = np.random.default_rng(0)
    est = Sorvan(method="fuzzy-cmeans", n_clusters=8, decay=0.0)
    for groups in [np.repeat([0, 1, 2], 10), [0], [0]]:
        est.partial_fit(three_groups(rng, groups, 5).astype(dtype))
    est.partial_fit()
    return est, 8


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("fitted", [merged_by_count, merged_by_decay])
def test_fuzzy_rows_after_merged_centres_sum_to_one_and_load_whole(fitted, dtype, tmp_path):
    est, asked = fitted(dtype)
    assert est.n_clusters_ < asked
    assert_rows_sum_to_one(est, 1e-6)
    assert_loads_whole(est, tmp_path)


def ar_groups(rng, n, d):
    """n rows of width d from three AR(1) groups (coefficients -0.7, 0, 0.7) around the levels 0, 6 and 12."""
    g = rng.integers(0, 3, n)
    coef = np.array([-0.7, 0.0, 0.7])[g]
    e = rng.normal(size=(n, d))
    x = np.empty((n, d))
    x[:, 0] = e[:, 0]
    for t in range(1, d):
        x[:, t] = coef * x[:, t - 1] + e[:, t]
    return x + np.array([0.0, 6.0, 12.0])[g][:, None]


# (width, chunks): three rows fitted, then chunks streamed, for seeds 0 to 3. Each state before the fix held a row
# of a stationary head off 1 by 2e-2 to 1.
STREAMS = [(2, [2, 1, 1]), (2, [1, 1, 1]), (3, [2, 1, 1]), (3, [1, 2]), (2, [3, 3]), (3, [2, 2, 2])]
# (seed, width, chunks): streams on which the other Gaussian heads wrote a row summing to 2 (two components on the
# one live leaf, ln 2 lost against the scores of a leaf left behind), in float64 too.
FAR = [(6, 2, [1]), (9, 2, [1, 1]), (11, 2, [1, 1]), (0, 3, [1, 1])]
STATIONARY = ["gmm-toeplitz", "gmm-toeplitz-full", "gmm-toeplitz-gs"]


@pytest.mark.parametrize(
    "method, dtype, decay",
    [(m, np.float32, decay) for m in STATIONARY for decay in (0.0, 1e-30)]
    + [(m, np.float32, 1e-30) for m in ("gmm", "gmm-full", "mppca", "mfa")]
    + [(m, np.float64, 1e-30) for m in ("mppca", "mfa")],
)
def test_small_decayed_streams_write_probability_rows(method, dtype, decay, tmp_path):
    for seed, width, chunks in [(seed, *stream) for seed in range(4) for stream in STREAMS] + FAR:
        x = ar_groups(np.random.default_rng(seed), 3 + sum(chunks), width).astype(dtype)
        est = Sorvan(method=method, n_clusters=3, decay=decay, seed=seed)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # three clusters on three leaves: the tree says so
            est.fit(x[:3])
            at = 3
            for size in chunks:
                est.partial_fit(x[at : at + size])
                at += size
            est.partial_fit()
        # The leaves the stream left behind, whose weight the total cannot hold, are scored far out: their rows are
        # exact. The live leaves' rows are off 1 by what rounding the normaliser costs, a few 1e-6 in float32.
        w = est.microcluster_weights_
        total = dtype(w.sum())
        assert_rows_sum_to_one(est, 1e-6, total + w.astype(dtype) == total)
        assert_rows_sum_to_one(est, 1e-4)
        assert_loads_whole(est, tmp_path)


@pytest.mark.parametrize(
    "method, dtype, length", [("vmf", np.float32, 1e9), ("vmf", np.float64, 1e22), ("watson", np.float32, 1e6),
                              ("watson", np.float64, 1e6)]  # fmt: skip
)
def test_directional_rows_far_off_the_unit_sphere_write_probability_rows(method, dtype, length, tmp_path):
    # Three rows along one direction: components coincide, and every score is of the size of the rows times the
    # concentration, against which ln 2 or ln 3 is lost (rows summing to 0.74, 2 or 3 before the fix).
    x = length * np.array([[1.0], [2.0], [3.0]]) * np.array([1.0, 2.0, 3.0, 4.0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # rows that are not unit vectors: the estimator says so
        est = Sorvan(method=method, n_clusters=3, seed=0).fit(x.astype(dtype))
    assert_rows_sum_to_one(est, 1e-4)
    assert_loads_whole(est, tmp_path)
