"""NumPy cross-checks of the centroid heads: x-means, fuzzy c-means, k-medoids and the hyperbolic steps."""

import math

import numpy as np
import pytest
from sklearn.metrics import adjusted_rand_score

import _sorvan_testkit as tk
from sample_data import blobs_in_turn


def leaf_summary(rng, n, d, spread=True):
    means = rng.normal(size=(n, d)) * 3.0
    weights = rng.integers(1, 6, size=n).astype(np.float64)
    traces = rng.uniform(0.0, 2.0, size=n) * weights if spread else np.zeros(n)
    return means, weights, traces


# ---------------------------------------------------------------------------------------------------------------
# X-means
# ---------------------------------------------------------------------------------------------------------------


def numpy_bic(means, weights, traces, labels, centers):
    k, d = centers.shape
    n_j = np.bincount(labels, weights=weights, minlength=k)
    sse = np.sum(traces) + np.sum(weights * np.sum((means - centers[labels]) ** 2, axis=1))
    n = n_j.sum()
    var = max(sse / max(n - k, 1.0) / d, 1e-12)
    ll = 0.0
    for nj in n_j[n_j > 0]:
        ll += nj * math.log(nj) - nj * math.log(n) - nj * 0.5 * d * math.log(2 * math.pi * var) - (nj - 1) * 0.5 * d
    return ll - 0.5 * k * (d + 1) * math.log(n)


@pytest.mark.parametrize(
    "n, d, k, spread",
    [(30, 2, 3, True), (50, 5, 4, False), (12, 17, 2, True), (8, 3, 5, True), (3, 2, 2, False)],
)
def test_xmeans_bic_matches_numpy(n, d, k, spread):
    rng = np.random.default_rng(n * 100 + d)
    means, weights, traces = leaf_summary(rng, n, d, spread)
    labels = rng.integers(0, k, size=n).astype(np.uint64)
    labels[labels == k - 1] = 0  # one empty cluster: skipped in the likelihood, counted in k
    centers = rng.normal(size=(k, d))
    got = tk.xmeans_bic(means, weights, traces, labels, centers)
    want = numpy_bic(means, weights, traces, labels.astype(np.int64), centers)
    assert got == pytest.approx(want, rel=1e-12, abs=1e-9)


@pytest.mark.parametrize("seed", [0, 1, 2024])
def test_xmeans_automatic_mode_finds_four_blobs(seed):
    rng = np.random.default_rng(seed)
    blob_centers = [[0.0, 0.0], [30.0, 0.0], [0.0, 30.0], [30.0, 30.0]]
    rows, truth = blobs_in_turn(rng, blob_centers, 25, 0.5, uniform=True)
    n = len(rows)
    ones, zeros = np.ones(n), np.zeros(n)
    labels, centers, _ = tk.xmeans(rows, ones, zeros, 2, n, 100, seed)
    assert centers.shape == (4, 2)
    assert adjusted_rand_score(truth, labels) == 1.0
    again, _, _ = tk.xmeans(rows, ones, zeros, 2, n, 100, seed)
    np.testing.assert_array_equal(again, labels)


# ---------------------------------------------------------------------------------------------------------------
# Fuzzy c-means
# ---------------------------------------------------------------------------------------------------------------


def numpy_memberships(means, spreads, centers, m):
    dist = np.sum((means[:, None, :] - centers[None, :, :]) ** 2, axis=2) + spreads[:, None]
    u = np.empty_like(dist)
    share = np.empty(len(means))
    for i, row in enumerate(dist):
        d_min = row.min()
        if d_min <= 0:
            zero = row <= 0
            u[i] = zero / zero.sum()
            share[i] = 0.0
        else:
            r = (d_min / row) ** (1.0 / (m - 1.0))
            u[i] = r / r.sum()
            share[i] = np.sum(u[i] ** m * row)
    return u, share


def numpy_fcm(means, weights, traces, centers, max_iter, m):
    spreads = np.where(weights > 0, traces / np.where(weights > 0, weights, 1.0), 0.0)
    centers = centers.copy()
    j_prev = math.inf
    for p in range(1, max_iter + 1):
        u, share = numpy_memberships(means, spreads, centers, m)
        j = float(np.sum(weights * share))
        v = u**m * weights[:, None]
        den = v.sum(axis=0)
        ok = den > 0
        centers[ok] = (v.T @ means)[ok] / den[ok, None]
        if p >= 2 and abs(j_prev - j) <= 1e-12 * abs(j_prev):
            break
        j_prev = j
    u, share = numpy_memberships(means, spreads, centers, m)
    return u, centers, float(np.sum(weights * share))


@pytest.mark.parametrize("m", [2.0, 1.5, 3.0])
@pytest.mark.parametrize("max_iter", [1, 4, 200])
@pytest.mark.parametrize("d", [3, 20])
def test_fuzzy_passes_match_numpy(m, max_iter, d):
    rng = np.random.default_rng(d * 7 + max_iter)
    means, weights, traces = leaf_summary(rng, 40, d)
    weights[3] = 0.0  # a leaf without weight: memberships like any other, no pull on the centres
    start = means[[0, 10, 20, 30]].copy()
    u, centers, objective = tk.fuzzy_fcm_from(means, weights, traces, start, max_iter, m)
    u_np, centers_np, objective_np = numpy_fcm(means, weights, traces, start, max_iter, m)
    np.testing.assert_allclose(u, u_np, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(centers, centers_np, rtol=1e-12, atol=1e-12)
    assert objective == pytest.approx(objective_np, rel=1e-12)


@pytest.mark.parametrize(
    "fuzzifier, m", [(math.nan, 2.0), (math.inf, 2.0), (-math.inf, 2.0), (1.0, 1.000001), (1.5, 1.5)]
)
def test_fuzzifier_rule(fuzzifier, m):
    means, weights, traces = leaf_summary(np.random.default_rng(1), 10, 2)
    assert tk.fuzzy_cmeans(means, weights, traces, 3, 20, 0, fuzzifier)[4] == m


@pytest.mark.parametrize("k", [0, 1])
def test_fuzzy_one_cluster_is_the_weighted_mean(k):
    means, weights, traces = leaf_summary(np.random.default_rng(5), 25, 4)
    labels, u, centers, objective, _ = tk.fuzzy_cmeans(means, weights, traces, k, 10, 3, 2.0)
    np.testing.assert_array_equal(labels, 0)
    np.testing.assert_array_equal(u, 1.0)
    np.testing.assert_allclose(centers[0], weights @ means / weights.sum(), rtol=1e-12)
    sq = np.sum((means - centers[0]) ** 2, axis=1)
    assert objective == pytest.approx(np.sum(weights * sq + traces), rel=1e-12)


def test_fuzzy_head_is_the_best_restart_hardened():
    rng = np.random.default_rng(8)
    rows, truth = blobs_in_turn(rng, [[0.0, 0.0], [10.0, 0.0], [5.0, 9.0]], 20, 0.5, uniform=True)
    n = len(rows)
    labels, u, centers, objective, m = tk.fuzzy_cmeans(rows, np.ones(n), np.zeros(n), 3, 300, 4, 2.0)
    assert adjusted_rand_score(truth, labels) == 1.0
    np.testing.assert_array_equal(labels, np.argmax(u, axis=1))
    # The memberships and objective are those of the returned centres.
    u_np, share = numpy_memberships(rows, np.zeros(n), centers, m)
    np.testing.assert_allclose(u, u_np, rtol=1e-10, atol=1e-12)
    assert objective == pytest.approx(share.sum(), rel=1e-10)


def test_fuzzy_memberships_after_dropped_clusters_are_over_the_centres_returned():
    # Six clusters on three points of four leaves each: the seeding runs out of points, centres coincide, and each
    # copy after the first is no leaf's strongest and is dropped. Each leaf shared its membership among the copies.
    means = np.repeat([[0.0, 0.0], [10.0, 0.0], [5.0, 9.0]], 4, axis=0)
    labels, u, centers, _, m = tk.fuzzy_cmeans(means, np.ones(12), np.zeros(12), 6, 100, 0, 2.0)
    assert centers.shape == (3, 2)
    u_np, _ = numpy_memberships(means, np.zeros(12), centers, m)
    np.testing.assert_array_equal(u, u_np)
    np.testing.assert_array_equal(labels, np.argmax(u, axis=1))


# ---------------------------------------------------------------------------------------------------------------
# K-medoids
# ---------------------------------------------------------------------------------------------------------------


def dissimilarities(means, weights, traces):
    spreads = np.where(weights > 0, traces / np.where(weights > 0, weights, 1.0), 0.0)
    return np.sum((means[:, None, :] - means[None, :, :]) ** 2, axis=2) + spreads[:, None]


def medoid_cost(dis, weights, medoids):
    return float(np.sum(weights * dis[:, medoids].min(axis=1)))


@pytest.mark.parametrize("k", [1, 2, 3, 6])
@pytest.mark.parametrize("seed", [0, 17])
def test_kmedoids_no_single_swap_improves(k, seed):
    rng = np.random.default_rng(seed + 3)
    means, weights, traces = leaf_summary(rng, 30, 3)
    labels, medoids, cost = tk.medoid_fit_k(means, weights, traces, k, 100, seed)
    medoids = medoids.astype(np.int64)
    dis = dissimilarities(means, weights, traces)
    assert len(set(medoids)) == len(medoids) <= k
    assert cost == pytest.approx(medoid_cost(dis, weights, medoids), rel=1e-12)
    np.testing.assert_array_equal(medoids[labels.astype(np.int64)], medoids[np.argmin(dis[:, medoids], axis=1)])
    tolerance = 1e-12 * abs(cost)
    for j in range(len(medoids)):
        for x in range(len(means)):
            if x in medoids:
                continue
            swapped = medoids.copy()
            swapped[j] = x
            assert medoid_cost(dis, weights, swapped) >= cost - tolerance


def test_kmedoids_k_equal_n_makes_every_leaf_a_medoid():
    means, weights, traces = leaf_summary(np.random.default_rng(2), 9, 2)
    labels, medoids, cost = tk.medoid_fit_k(means, weights, traces, 9, 10, 1)
    np.testing.assert_array_equal(np.sort(medoids), np.arange(9))
    np.testing.assert_array_equal(medoids[labels.astype(np.int64)], np.arange(9))
    assert cost == pytest.approx(traces.sum(), rel=1e-12)


def silhouette_loss(dis, weights, medoids):
    d = np.sort(dis[:, medoids], axis=1)
    ratio = np.where(d[:, 1] > 0, d[:, 0] / np.where(d[:, 1] > 0, d[:, 1], 1.0), 1.0)
    return float(np.sum(weights * ratio))


@pytest.mark.parametrize("seed", [0, 5, 9])
def test_kmedoids_automatic_k(seed):
    rng = np.random.default_rng(seed)
    rows, truth = blobs_in_turn(rng, [[0.0, 0.0], [12.0, 0.0], [0.0, 12.0]], 12, 0.5, uniform=True)
    n = len(rows)
    weights = rng.integers(1, 4, size=n).astype(np.float64)
    traces = rng.uniform(0.0, 0.3, size=n) * weights
    labels, medoids, silhouette = tk.medoid_fit_auto(rows, weights, traces, 8, 100, seed)
    medoids = medoids.astype(np.int64)
    assert len(medoids) == 3
    assert adjusted_rand_score(truth, labels) == 1.0
    dis = dissimilarities(rows, weights, traces)
    loss = silhouette_loss(dis, weights, medoids)
    assert silhouette == pytest.approx(1.0 - loss / weights.sum(), rel=1e-12)
    # The kept configuration is a local optimum of the silhouette loss for its k.
    for j in range(len(medoids)):
        for x in set(range(n)) - set(medoids):
            swapped = medoids.copy()
            swapped[j] = x
            assert silhouette_loss(dis, weights, swapped) >= loss - 1e-9


@pytest.mark.parametrize("exponent", [-30, 20])
@pytest.mark.parametrize("head", ["kmedoids", "fuzzy-cmeans"])
def test_medoids_and_memberships_do_not_depend_on_the_unit(head, exponent):
    # The swap margin and the stop test are relative to a cost in the data's squared unit. A floor of 1 on that
    # cost made them absolute below it: in small units every swap was refused, or the passes stopped at the second.
    # A power of two scales every dissimilarity exactly, so the fits must agree bit for bit.
    means, weights, traces = leaf_summary(np.random.default_rng(4), 40, 3)
    unit = 2.0**exponent
    if head == "kmedoids":
        labels, medoids, cost = tk.medoid_fit_k(means, weights, traces, 4, 100, 0)
        labels_s, medoids_s, cost_s = tk.medoid_fit_k(means * unit, weights, traces * unit**2, 4, 100, 0)
        np.testing.assert_array_equal(medoids_s, medoids)
    else:
        labels, u, centers, cost, _ = tk.fuzzy_cmeans(means, weights, traces, 4, 300, 0, 2.0)
        labels_s, u_s, centers_s, cost_s, _ = tk.fuzzy_cmeans(means * unit, weights, traces * unit**2, 4, 300, 0, 2.0)
        np.testing.assert_array_equal(u_s, u)
        np.testing.assert_array_equal(centers_s, centers * unit)
    np.testing.assert_array_equal(labels_s, labels)
    assert cost_s == cost * unit**2


# ---------------------------------------------------------------------------------------------------------------
# Hyperbolic k-means steps
# ---------------------------------------------------------------------------------------------------------------


def lift(x):
    return np.hstack([np.sqrt(1.0 + np.sum(x**2, axis=1, keepdims=True)), x])


def lorentz(a, b):
    return -a[..., 0] * b[..., 0] + np.sum(a[..., 1:] * b[..., 1:], axis=-1)


@pytest.mark.parametrize("d, k", [(2, 3), (5, 4), (16, 2)])
def test_hyperbolic_update_is_the_lorentzian_centroid(d, k):
    rng = np.random.default_rng(d)
    x = lift(rng.normal(size=(40, d)))
    weights = rng.integers(1, 5, size=40).astype(np.float64)
    labels = rng.integers(0, k, size=40).astype(np.uint64)
    previous = lift(rng.normal(size=(k, d)))
    centers, cost = tk.hyperbolic_update(weights[:, None] * x, weights, labels, k, previous)
    want_cost = 0.0
    for j in range(k):
        s = (weights[:, None] * x)[labels == j].sum(axis=0)
        np.testing.assert_allclose(centers[j], s / np.sqrt(-lorentz(s, s)), rtol=1e-12)
        members = x[labels == j]
        want_cost += np.sum(weights[labels == j] * np.maximum(-2.0 - 2.0 * lorentz(members, centers[j]), 0.0))
    assert cost == pytest.approx(want_cost, rel=1e-9)


@pytest.mark.parametrize("k", [1, 3, 7])
def test_hyperbolic_seeding_takes_exactly_k_draws(k):
    rng = np.random.default_rng(k)
    x = lift(rng.normal(size=(6, 3)))
    centers = tk.hyperbolic_seed(x, np.zeros(6), k, 99)
    draws = tk.splitmix(99, k)
    np.testing.assert_array_equal(centers, x[(draws % np.uint64(6)).astype(np.int64)])
    # With weights, every centre is still one of the points.
    weighted = tk.hyperbolic_seed(x, np.ones(6), k, 99)
    assert all(any(np.array_equal(c, p) for p in x) for c in weighted)
    np.testing.assert_array_equal(weighted[0], centers[0])
