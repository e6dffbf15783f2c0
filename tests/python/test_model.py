"""scikit-learn cross-checks of the head dispatch: the Calinski-Harabasz index of a leaf labelling, Phase-4
refinement, the BIC parameter counts and the result parts of fit_head."""

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.metrics import calinski_harabasz_score
from sklearn.mixture import GaussianMixture

import _sorvan_testkit as tk
from sample_data import blobs_in_turn

KINDS = ["spherical", "diagonal", "full", "fd"]


# ---------------------------------------------------------------------------------------------------------------
# Calinski-Harabasz index
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("d", [3, 20])
def test_calinski_harabasz_of_leaves_equals_the_index_of_their_rows(kind, d):
    # Rows grouped into leaves of unequal size; every row of a leaf takes the leaf's label, so the weighted index
    # over leaf summaries is the index over the raw rows.
    rng = np.random.default_rng(d)
    rows, _ = blobs_in_turn(rng, rng.normal(scale=4.0, size=(4, d)), 60, 1.0)
    n_leaves = 37
    leaf_of_row = rng.integers(0, n_leaves, size=len(rows))
    leaf_of_row[:n_leaves] = np.arange(n_leaves)  # every leaf holds a row
    leaf_labels = rng.integers(0, 5, size=n_leaves).astype(np.uint64)
    leaf_labels[:5] = np.arange(5)
    got = tk.model_calinski_harabasz(rows, leaf_of_row, leaf_labels, 5, kind)
    want = calinski_harabasz_score(rows, leaf_labels[leaf_of_row].astype(np.int64))
    assert got == pytest.approx(want, rel=1e-9)


def test_calinski_harabasz_single_precision_stays_close():
    rng = np.random.default_rng(4)
    rows, _ = blobs_in_turn(rng, [[0.0, 0.0], [6.0, 1.0], [1.0, 7.0]], 50, 1.0)
    leaf_of_row = np.arange(len(rows)) // 3
    leaf_labels = (np.arange(50) // 17).astype(np.uint64)
    want = calinski_harabasz_score(rows, leaf_labels[leaf_of_row].astype(np.int64))
    got = tk.model_calinski_harabasz(rows.astype(np.float32), leaf_of_row, leaf_labels, 3, "diagonal")
    assert got == pytest.approx(want, rel=1e-4)


# ---------------------------------------------------------------------------------------------------------------
# Phase-4 refinement
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("sweeps", [1, 2, 5, 50])
@pytest.mark.parametrize("d", [2, 17])
@pytest.mark.parametrize("per", [80, 1300])  # 5200 rows take the parallel assignment
def test_refine_centers_equals_lloyd_from_fixed_centers(sweeps, d, per):
    rng = np.random.default_rng(100 + d)
    truth = rng.normal(scale=6.0, size=(4, d))
    rows, _ = blobs_in_turn(rng, truth, per, 1.5)
    init = truth + rng.normal(scale=1.0, size=truth.shape)
    km = KMeans(n_clusters=4, init=init, n_init=1, max_iter=sweeps, tol=0, algorithm="lloyd").fit(rows)
    assert np.bincount(km.labels_, minlength=4).min() > 0  # no cluster empties
    got = tk.model_refine_centers(init, rows, sweeps, False)
    np.testing.assert_allclose(got, km.cluster_centers_, rtol=1e-12, atol=1e-12)


def test_refine_centers_single_precision_and_unit_norm():
    rng = np.random.default_rng(8)
    rows, _ = blobs_in_turn(rng, [[3.0, 0.0, 0.0], [0.0, 3.0, 0.0]], 40, 0.3)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    init = np.array([[1.0, 0.2, 0.0], [0.1, 1.0, 0.1]])
    got = tk.model_refine_centers(init.astype(np.float32), rows.astype(np.float32), 10, True)
    assert got.dtype == np.float32
    np.testing.assert_allclose(np.linalg.norm(got, axis=1), 1.0, rtol=1e-6)
    labels = np.argmin(((rows[:, None, :] - got[None, :, :].astype(np.float64)) ** 2).sum(-1), axis=1)
    for c in range(2):
        m = rows[labels == c].mean(axis=0)
        np.testing.assert_allclose(got[c], m / np.linalg.norm(m), rtol=1e-5, atol=1e-6)


# ---------------------------------------------------------------------------------------------------------------
# BIC parameter counts
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("covariance_type,method", [("diag", "gmm"), ("full", "gmm-full")])
@pytest.mark.parametrize("d", [1, 2, 3, 7])
@pytest.mark.parametrize("k", [1, 2, 5])
def test_parameter_counts_match_gaussian_mixture(covariance_type, method, d, k):
    gm = GaussianMixture(n_components=k, covariance_type=covariance_type)
    gm.means_ = np.zeros((k, d))
    p = tk.model_component_parameters(method, d, 0)
    assert k * (p + 1) - 1 == gm._n_parameters()


# ---------------------------------------------------------------------------------------------------------------
# fit_head
# ---------------------------------------------------------------------------------------------------------------


def fit_head(rows, method, n_clusters, kind="diagonal", leaf_of_row=None, auto_k_max=0, seed=3):
    if leaf_of_row is None:
        leaf_of_row = np.arange(len(rows))
    return tk.model_fit_head(rows, leaf_of_row, kind, method, n_clusters, 100, 0, seed, auto_k_max, 2.0, 2)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("method", ["kmeans", "gmm", "gmm-full"])
def test_automatic_k_on_three_blobs(method, dtype):
    rng = np.random.default_rng(21)
    rows = blobs_in_turn(rng, [[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]], 40, 0.8)[0].astype(dtype)
    r = fit_head(rows, method, 0)
    truth = np.repeat(np.arange(3), 40)
    assert len(np.unique(r["labels"])) == 3
    # The same partition as the truth, up to numbering.
    assert len({(a, b) for a, b in zip(truth, r["labels"])}) == 3


def test_result_parts_and_unavailable_heads():
    rng = np.random.default_rng(5)
    rows, _ = blobs_in_turn(rng, [[0.0, 0.0], [8.0, 0.0]], 20, 0.5)
    gmm = fit_head(rows, "gmm", 2)
    assert gmm["posteriors"].shape == (40, 2) and gmm["logw"].shape == (2,) and gmm["centers"] is None
    np.testing.assert_allclose(gmm["posteriors"].sum(axis=1), 1.0, rtol=1e-12)
    fuzzy = fit_head(rows, "fuzzy-cmeans", 2)
    assert list(fuzzy["center_labels"]) == [0, 1] and fuzzy["posteriors"].shape == (40, 2)
    medoids = fit_head(rows, "kmedoids", 2)
    # A medoid centre is the mean of one leaf: here a row.
    for c in medoids["centers"]:
        assert np.any(np.all(rows == c, axis=1))
    km = fit_head(rows, "kmeans", 2)
    assert km["posteriors"] is None and km["centers"] is None and km["logw"] is None


METHODS = ["kmeans", "xmeans", "gmm", "gmm-full", "ward", "average", "weighted", "centroid", "median", "spectral",
           "leiden", "leiden-cpm", "kmedoids", "fuzzy-cmeans", "spherical-kmeans", "vmf", "watson", "gmm-toeplitz",
           "gmm-toeplitz-full", "gmm-toeplitz-gs", "mppca", "mfa"]


@pytest.mark.parametrize("method", METHODS)
def test_every_method_fits_or_names_itself_as_unavailable(method):
    rng = np.random.default_rng(6)
    rows, _ = blobs_in_turn(rng, [[0.0, 0.0, 0.0], [8.0, 0.0, 1.0]], 15, 0.5)
    try:
        r = fit_head(rows, method, 2)
    except ValueError as e:
        assert str(e) == f"method '{method}' is not available in this build"
    else:
        assert r["labels"].shape == (30,)
