"""Density heads against independent references: SciPy's minimum spanning tree of the mutual-reachability matrix
built in NumPy, a brute force over all centre sets with SciPy's single-linkage cophenetic distances for the
dc-distance objectives, and scikit-learn's HDBSCAN for labels; then "hdbscan", "dc-center" and "dc-median" end to
end, the reachability readout, and their independence of the thread count."""

import itertools
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy.cluster.hierarchy import cophenet, linkage
from scipy.sparse.csgraph import minimum_spanning_tree
from scipy.spatial.distance import squareform
from sklearn.cluster import HDBSCAN
from sklearn.metrics import adjusted_rand_score

import _sorvan_testkit as tk
from sorvan_cluster._core import Sorvan, fit_predict


def mutual_reachability_matrix(X, w, min_samples):
    """Weighted core distances (the point itself first, then by distance, until the weights reach m) and
    max(core_i, core_j, d_ij)."""
    m = max(min_samples, 1)
    D = np.sqrt(((X[:, None, :] - X[None, :, :]) ** 2).sum(-1))
    order = np.argsort(D, axis=1, kind="stable")
    reached = np.cumsum(w[order], axis=1) >= m
    at = np.where(reached.any(1), reached.argmax(1), len(X) - 1)
    core = np.take_along_axis(D, order, 1)[np.arange(len(X)), at]
    M = np.maximum(np.maximum(core[:, None], core[None, :]), D)
    np.fill_diagonal(M, 0.0)
    return M, core


def weighted_points(n, d, seed, low=1, high=5):
    rng = np.random.default_rng(seed)
    return rng.random((n, d)) * 10.0, rng.integers(low, high, n).astype(np.float64)


# ----- spanning tree -----


@pytest.mark.parametrize(
    "n, d, min_samples, heavy",
    [(60, 3, 4, True), (80, 2, 7, False), (40, 20, 5, False), (600, 3, 6, False)],
    ids=["weights-reach-m", "weighted-cores", "vector-kernel", "pool"],
)
def test_spanning_tree_weight_matches_scipy(n, d, min_samples, heavy):
    X, w = weighted_points(n, d, n + d)
    if heavy:
        w += min_samples  # every leaf reaches m alone: the Euclidean tree
    edges, core = tk.mutual_reachability(X, w, min_samples, 0, 0)
    M, want_core = mutual_reachability_matrix(X, w, min_samples)
    np.testing.assert_allclose(core, want_core, rtol=1e-14, atol=0)
    assert len(edges) == n - 1
    assert abs(edges[:, 0].sum() - minimum_spanning_tree(M).sum()) <= 1e-12 * max(1.0, edges[:, 0].sum())
    assert (not heavy) or np.all(core == 0.0)


def test_knn_graph_tree_spans_and_weighs_no_less():
    X, w = weighted_points(300, 3, 9)
    exact, _ = tk.mutual_reachability(X, w, 6, 0, 0)
    for degree in (1, 8):
        edges, _ = tk.mutual_reachability(X, w, 6, degree, 3)
        assert len(edges) == 299
        # Core distances over fewer neighbours can only grow: no tree is lighter than the exact one.
        assert edges[:, 0].sum() >= exact[:, 0].sum() - 1e-9
        assert np.all(np.diff(edges[:, 0]) >= 0)


# ----- dc-distance objectives -----


def dc_distances(X, w, min_samples):
    M, _ = mutual_reachability_matrix(X, w, min_samples)
    return squareform(cophenet(linkage(squareform(M, checks=False), "single")))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_dc_objectives_equal_a_brute_force_over_every_centre_set(seed):
    n = 12 if seed == 1 else 9
    X, w = weighted_points(n, 2, seed)
    DC = dc_distances(X, w, 3)
    for k in range(1, n):
        best_median = best_center = np.inf
        for centres in itertools.combinations(range(n), k):
            near = DC[:, centres].min(1)
            best_median = min(best_median, float(w @ near))
            best_center = min(best_center, float(near.max()))
        labels, centres, cost = tk.dc_clustering(X, w, k, "median", 3, 0, 0)
        assert cost == pytest.approx(best_median, rel=1e-12, abs=1e-12)
        assert len(centres) == k and np.all(np.diff(centres) > 0)
        assert float(w @ DC[np.arange(n), centres[labels]]) == pytest.approx(cost, rel=1e-12, abs=1e-12)
        labels, centres, cost = tk.dc_clustering(X, w, k, "center", 3, 0, 0)
        assert cost == pytest.approx(best_center, rel=1e-12)
        assert len(set(labels)) == k
        assert DC[np.arange(n), centres[labels]].max() == pytest.approx(cost, rel=1e-12)
