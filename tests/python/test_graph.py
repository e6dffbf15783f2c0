"""Graph heads against independent references: NumPy's eigh for the spectral embedding, SciPy's cKDTree and a
plain replay of the construction for the approximate kNN search, a NumPy brute force for the exact affinity, and
scikit-learn for labels; then "spectral", "leiden" and "leiden-cpm" end to end, and their independence of the
thread count."""

import heapq
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy.spatial import cKDTree
from sklearn.cluster import SpectralClustering
from sklearn.metrics import adjusted_rand_score
from threadpoolctl import threadpool_limits

import _sorvan_testkit as tk
from sorvan_cluster._core import Sorvan, fit_predict


def eigh(matrix):
    # One BLAS thread: on a busy machine a threaded eigh of a few hundred rows spins for seconds.
    with threadpool_limits(1):
        return np.linalg.eigh(matrix)


def normalised(points, seed=None):
    """The affinity of the points and its D^-1/2 W D^-1/2, as lists (offsets, neighbours, weights) and dense."""
    offsets, neighbours, weights = tk.graph_affinity(points, seed)
    n = len(points)
    rows = np.repeat(np.arange(n), np.diff(offsets).astype(np.int64))
    cols = neighbours.astype(np.int64)
    degree = np.bincount(rows, weights=weights, minlength=n)
    r = 1.0 / np.sqrt(np.maximum(degree, 1e-12))
    s = weights * r[rows] * r[cols]
    dense = np.zeros((n, n))
    dense[rows, cols] = s
    return (offsets, neighbours, s), dense


def uniform(n, d, seed):
    return np.random.default_rng(seed).random((n, d))


def blobs(n_per, centers, spread, seed, dtype=np.float64):
    rng = np.random.default_rng(seed)
    X = np.vstack([rng.normal(c, spread, size=(n_per, len(c))) for c in centers])
    y = np.repeat(np.arange(len(centers)), n_per)
    order = rng.permutation(len(X))
    return X[order].astype(dtype), y[order]


def rings(n, seed):
    rng = np.random.default_rng(seed)
    t = rng.uniform(0, 2 * np.pi, n)
    y = (np.arange(n) >= n // 2).astype(int)
    r = np.where(y == 0, 1.0, 3.0)
    return np.c_[r * np.cos(t), r * np.sin(t)] + rng.normal(scale=0.05, size=(n, 2)), y


# ----- spectral embedding -----


@pytest.mark.parametrize("n, seed", [(256, None), (300, 5)], ids=["dense", "chebyshev"])
def test_embedding_spans_the_top_eigenvectors_of_numpy_eigh(n, seed):
    # Uniform points give a connected graph whose leading eigenvalues are distinct, so the vectors are defined.
    graph, S = normalised(uniform(n, 4, n))
    lam, V = eigh(S)
    k = 4
    top, vectors = lam[::-1][:k], V[:, ::-1][:, :k]
    E, iterations, residual = tk.spectral_embedding(*graph, k, seed)
    tol = 1e-12 if seed is None else 1e-8
    np.testing.assert_allclose(np.einsum("ij,ij->j", E, S @ E), top, rtol=0, atol=tol)
    np.testing.assert_allclose(np.abs(np.einsum("ij,ij->j", E, vectors)), 1.0, rtol=0, atol=tol)
    assert (iterations == 0) == (seed is None)
    assert seed is None or residual <= 1e-8


def test_single_precision_chebyshev_embedding():
    graph, S = normalised(uniform(300, 4, 1))
    offsets, neighbours, weights = graph
    E, _, _ = tk.spectral_embedding(offsets, neighbours, weights.astype(np.float32), 3, 2)
    V = eigh(S)[1][:, ::-1][:, :3]
    np.testing.assert_allclose(np.abs(np.einsum("ij,ij->j", E, V)), 1.0, atol=1e-4)


@pytest.mark.filterwarnings("ignore:Graph is not fully connected")
def test_spectral_labels_agree_with_scikit_learn():
    X, y = blobs(200, [(0, 0, 0), (6, 0, 0), (0, 6, 0)], 0.7, 3)
    ours = tk.spectral_labels(X, 3, 100, 4, 0)
    theirs = SpectralClustering(3, affinity="nearest_neighbors", random_state=0).fit_predict(X)
    assert adjusted_rand_score(y, ours) == 1.0
    assert adjusted_rand_score(theirs, ours) == 1.0


# ----- approximate kNN search -----


def replay_build(points, k, seed):
    """The construction replayed plainly: SplitMix64 draws, heap-based beam search, capped sorted near lists."""
    mask = (1 << 64) - 1
    state = seed

    def draw():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        return z ^ (z >> 31)

    def dist(a, b):
        return float(np.sqrt(np.sum((points[a] - points[b]) ** 2)))

    n = len(points)
    ef = min(2 * k, n)
    near = [[] for _ in range(n)]
    links = [[] for _ in range(n)]

    def insert(a, j, d):
        if any(x == j for x, _ in near[a]):
            return
        p = sum(1 for _, e in near[a] if e < d)
        if p < k:
            near[a].insert(p, (j, d))
            del near[a][k:]

    for q in range(1, n):
        entry = draw() % q
        seen, cand, res = set(), [], []
        for e in (0, entry):
            if e not in seen:
                seen.add(e)
                d = dist(q, e)
                heapq.heappush(cand, (d, e))
                heapq.heappush(res, (-d, -e))
        expansions = 0
        while cand:
            dc, c = heapq.heappop(cand)
            if len(res) >= ef and dc > -res[0][0]:
                break
            if expansions == 64:
                break
            expansions += 1
            for v in [x for x, _ in near[c]] + links[c]:
                if v in seen:
                    continue
                seen.add(v)
                d = dist(q, v)
                if len(res) < ef or d < -res[0][0]:
                    heapq.heappush(cand, (d, v))
                    heapq.heappush(res, (-d, -v))
                    if len(res) > ef:
                        heapq.heappop(res)
        for d, j in sorted((-a, -b) for a, b in res)[:k]:
            insert(q, j, d)
            insert(j, q, d)
        for _ in range(3):
            r = draw() % q
            links[q].append(r)
            links[r].append(q)
    return [near[a] + [(r, dist(a, r)) for r in links[a]] for a in range(n)]


def lists(result):
    offsets, idx, dist = result
    return [(idx[a:b].tolist(), dist[a:b]) for a, b in zip(offsets[:-1], offsets[1:])]


def test_build_equals_a_plain_replay_of_the_construction():
    X = uniform(400, 8, 3)
    ours = lists(tk.knn_neighbours(X, 10, 11, False))
    for a, ref in enumerate(replay_build(X, 10, 11)):
        assert ours[a][0] == [j for j, _ in ref], a
        np.testing.assert_allclose(ours[a][1], [d for _, d in ref], rtol=1e-14)


def test_approximate_ten_nearest_recall_against_ckdtree():
    X = uniform(5000, 8, 0)
    truth = cKDTree(X).query(X, 11)[1][:, 1:]
    result = tk.knn_neighbours(X, 10, 7, True)
    found = lists(result)
    recall = np.mean([len(set(idx[:10]) & set(t)) / 10 for (idx, _), t in zip(found, truth)])
    # The construction is fixed (beam 20, 64 expansions); on this data it recalls 0.888 of the true neighbours.
    assert recall >= 0.88
    again = tk.knn_neighbours(X, 10, 7, True)
    for a, b in zip(result, again):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(tk.knn_neighbours(X, 10, 8, True)[1], result[1])


# ----- exact affinity -----


def brute_affinity(points, covs=None, cov_weight=0.0, bases=None, tangent_weight=0.0):
    n = len(points)
    D = ((points[:, None, :] - points[None, :, :]) ** 2).sum(axis=2)
    if covs is not None:
        D = D + ((covs[:, None] - covs[None, :]) ** 2).sum(axis=(2, 3)) * cov_weight
    if bases is not None:
        r = bases.shape[2]
        overlap = (np.einsum("ayp,byq->abpq", bases, bases) ** 2).sum(axis=(2, 3))
        D = D + np.maximum(r - overlap, 0.0) * tangent_weight
    k = min(10, max(4, n // 10), n - 1)
    s = min(n - 1, 7)
    linked = np.zeros((n, n), dtype=bool)
    sigma = np.empty(n)
    for i in range(n):
        others = [j for j in range(n) if j != i]
        order = sorted(others, key=lambda j: (D[i, j], j))
        sigma[i] = max(np.sqrt(D[i, order[s - 1]]), 1e-12)
        linked[i, order[:k]] = linked[order[:k], i] = True
    W = np.where(linked, np.exp(-D / np.outer(sigma, sigma)), 0.0)
    return linked, W


def dense_of(result, n):
    offsets, neighbours, weights = result
    rows = np.repeat(np.arange(n), np.diff(offsets).astype(np.int64))
    cols = neighbours.astype(np.int64)
    assert all(np.all(np.diff(cols[a:b]) > 0) for a, b in zip(offsets[:-1], offsets[1:]))
    linked = np.zeros((n, n), dtype=bool)
    W = np.zeros((n, n))
    linked[rows, cols] = True
    W[rows, cols] = weights
    return linked, W


@pytest.mark.parametrize("n", [6, 30, 64])
def test_exact_affinity_equals_a_numpy_brute_force(n):
    rng = np.random.default_rng(n)
    # Integer grid points: many equal distances, so ties must go to the lower index.
    grid = rng.integers(0, 6, size=(n, 2)).astype(float)
    linked, W = dense_of(tk.graph_affinity(grid, None), n)
    want_linked, want_W = brute_affinity(grid)
    np.testing.assert_array_equal(linked, want_linked)
    np.testing.assert_allclose(W, want_W, rtol=1e-13, atol=0)

    # 20 columns take the vector kernel where the processor has it.
    wide = rng.normal(size=(n, 20))
    linked, W = dense_of(tk.graph_affinity(wide, None), n)
    want_linked, want_W = brute_affinity(wide)
    np.testing.assert_array_equal(linked, want_linked)
    np.testing.assert_allclose(W, want_W, rtol=1e-12, atol=0)

    d, r = 3, 2
    points = rng.normal(size=(n, d))
    a = rng.normal(size=(n, d, d))
    covs = a + a.transpose(0, 2, 1)
    bases = np.linalg.qr(rng.normal(size=(n, d, r)))[0]
    linked, W = dense_of(tk.graph_affinity_terms(points, covs, 0.3, bases, 2.0), n)
    want_linked, want_W = brute_affinity(points, covs, 0.3, bases, 2.0)
    np.testing.assert_array_equal(linked, want_linked)
    np.testing.assert_allclose(W, want_W, rtol=1e-12, atol=0)


# ----- the heads end to end -----


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_spectral_separates_two_rings(dtype):
    X, y = rings(6000, 1)
    X = X.astype(dtype)
    assert adjusted_rand_score(y, fit_predict(X, method="spectral", n_clusters=2, max_leaves=400)) == 1.0
    est = Sorvan(method="spectral", n_clusters=2, max_leaves=400).fit(X)
    assert adjusted_rand_score(y, est.predict(X)) == 1.0


@pytest.mark.parametrize("method, extra", [("leiden", {}), ("leiden-cpm", {"resolution": 0.05})])
def test_leiden_finds_three_blobs_whatever_n_clusters_says(method, extra):
    X, y = blobs(2000, [(0, 0, 0), (10, 0, 0), (0, 10, 0)], 0.5, 2)
    for n_clusters in (0, 2, 3, 9):
        labels = fit_predict(X, method=method, n_clusters=n_clusters, max_leaves=60, **extra)
        assert adjusted_rand_score(y, labels) == 1.0, n_clusters
    est = Sorvan(method=method, n_clusters=5, max_leaves=60, **extra).fit(X)
    assert adjusted_rand_score(y, est.predict(X)) == 1.0


THREAD_SCRIPT = """
import sys
import numpy as np
from sorvan_cluster._core import fit_predict
import _sorvan_testkit as tk

rng = np.random.default_rng(0)
X = np.vstack([rng.normal(c, 0.6, size=(1500, 4)) for c in np.eye(4) * 8.0])
# Grid points and terms: many equal distances, whose order must not depend on which thread ranks them.
grid = rng.integers(0, 4, size=(900, 3)).astype(float)
covs, bases = rng.integers(0, 3, size=(900, 3, 3)) * 0.5, rng.integers(0, 3, size=(900, 3, 2)) * 0.15
out = [
    fit_predict(X, method="spectral", n_clusters=4, max_leaves=700),
    fit_predict(X.astype(np.float32), method="spectral", n_clusters=4, max_leaves=700),
    fit_predict(X, method="spectral", n_clusters=4, threshold=0.0, max_leaves=10000),
    fit_predict(X, method="leiden", max_leaves=400, covariance_weight=0.5, tangent_weight=1.0, feature="full"),
    tk.graph_affinity(X[:600], None)[2],
    *tk.graph_affinity_terms(grid, covs, 0.3, bases, 2.0),
]
np.savez(sys.argv[1], *out)
"""


def test_results_do_not_depend_on_the_thread_count(tmp_path):
    results = []
    for threads in ("1", "2", "8"):
        path = tmp_path / f"graph{threads}.npz"
        env = dict(os.environ, SORVAN_NUM_THREADS=threads, PYTHONPATH=os.pathsep.join(sys.path))
        subprocess.run([sys.executable, "-c", THREAD_SCRIPT, str(path)], check=True, env=env)
        with np.load(path) as f:
            results.append([f[name] for name in sorted(f.files)])
    for other in results[1:]:
        for a, b in zip(results[0], other):
            np.testing.assert_array_equal(a, b)
