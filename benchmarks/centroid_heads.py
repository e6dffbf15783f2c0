"""The centre heads without a peer of their own: "xmeans", "kmedoids", "fuzzy-cmeans" and "hyperbolic".

Blobs: 300,000 x 8 float64 rows around 6 centres (make_blobs, standard deviation 3), shared by the first three.
- "xmeans" (n_clusters = K_MAX, an upper bound) against scikit-learn's KMeans run for every k from 2 to K_MAX
  (n_init=1) with k chosen by the BIC of a spherical Gaussian model with one shared variance (the criterion x-means
  splits by), and by the silhouette on a 5,000-row sample; all the fits and scores are inside the peer's time.
- "kmedoids" against a NumPy alternating k-medoids (k-means++ seeds, then each cluster's medoid is the member with
  the least sum of squared distances to the others, until the medoids stop moving) on a sample of SAMPLE rows: it
  holds the sample's distance matrix, so it cannot see every row. scikit-learn's KMeans on all rows is the speed
  reference for a centre method that sees every row; it is not a medoid method.
- "fuzzy-cmeans" (fuzzifier 2) against a NumPy fuzzy c-means on all rows (the same fuzzifier, memberships from
  random centres drawn among the rows, stopped when no membership moves by more than 1e-5 or after 300
  iterations), hardened by the largest membership.
Hyperbolic: 300,000 rows in the Lorentz model of hyperbolic 4-space (5 columns) around 5 centres: wrapped normal
clouds (standard deviation 0.35 in the tangent space) at distance 1.5 to 3 from the origin. "hyperbolic" runs on
the Lorentz rows. No hyperbolic k-means is in the pinned environment; the closest peer is scikit-learn's KMeans on
the Poincare-ball coordinates (a conformal chart: right angles are kept, distances stretch towards the rim), built
inside its time; KMeans on the Lorentz rows themselves is shown too.

Printed for each group: seconds, the adjusted Rand index with the truth and with the peer's labels, the number of
clusters found where it is chosen, and our speed against the peer.
"""

import time

import numpy as np
from sklearn.cluster import KMeans
from sklearn.datasets import make_blobs
from sklearn.metrics import adjusted_rand_score, silhouette_score

import sorvan_cluster._core as core

N, D, K, SEED, SPREAD = 300_000, 8, 6, 0, 3.0
K_MAX = 12
SAMPLE = 4_000  # rows the NumPy k-medoids sees (its distance matrix is SAMPLE^2 doubles)
HYPERBOLIC_DIM, HYPERBOLIC_K = 4, 5


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def spherical_bic(x, labels, centers):
    """The log-likelihood of k spherical Gaussians with one shared variance, less (k (d + 1) / 2) ln n."""
    n, d = x.shape
    k = len(centers)
    counts = np.bincount(labels, minlength=k)
    residual = float(((x - centers[labels]) ** 2).sum())
    variance = max(residual / (d * max(n - k, 1)), 1e-12)
    used = counts[counts > 0]
    loglik = float((used * np.log(used / n)).sum()) - 0.5 * n * d * np.log(2 * np.pi * variance) - 0.5 * (n - k) * d
    return loglik - 0.5 * k * (d + 1) * np.log(n)


def kmeans_over_k(x):
    """KMeans for k = 2..K_MAX; returns (labels by BIC, k by BIC, labels by silhouette, k by silhouette)."""
    fits = {k: KMeans(n_clusters=k, n_init=1, random_state=SEED).fit(x) for k in range(2, K_MAX + 1)}
    bic = {k: spherical_bic(x, f.labels_, f.cluster_centers_) for k, f in fits.items()}
    sil = {k: silhouette_score(x, f.labels_, sample_size=5_000, random_state=SEED) for k, f in fits.items()}
    kb, ks = max(bic, key=bic.get), max(sil, key=sil.get)
    return fits[kb].labels_, kb, fits[ks].labels_, ks


def kmeanspp(x, k, rng):
    centers = [x[rng.integers(len(x))]]
    d2 = ((x - centers[0]) ** 2).sum(1)
    for _ in range(1, k):
        centers.append(x[rng.choice(len(x), p=d2 / d2.sum())])
        d2 = np.minimum(d2, ((x - centers[-1]) ** 2).sum(1))
    return np.array(centers)


def alternating_kmedoids(x, k, max_iter=100):
    """Medoid indices and labels of x under squared Euclidean dissimilarity."""
    rng = np.random.default_rng(SEED)
    sq = (x * x).sum(1)
    dist = np.maximum(sq[:, None] + sq[None, :] - 2.0 * x @ x.T, 0.0)
    seeds = kmeanspp(x, k, rng)
    medoids = np.array([int(np.argmin(((x - c) ** 2).sum(1))) for c in seeds])
    for _ in range(max_iter):
        labels = np.argmin(dist[:, medoids], axis=1)
        moved = medoids.copy()
        for j in range(k):
            members = np.flatnonzero(labels == j)
            if len(members):
                moved[j] = members[np.argmin(dist[np.ix_(members, members)].sum(1))]
        if np.array_equal(moved, medoids):
            break
        medoids = moved
    return medoids, np.argmin(dist[:, medoids], axis=1)


def fuzzy_cmeans(x, k, m=2.0, tol=1e-5, max_iter=300):
    rng = np.random.default_rng(SEED)
    centers = x[rng.choice(len(x), k, replace=False)]
    u = None
    for _ in range(max_iter):
        d2 = np.maximum(((x[:, None, :] - centers[None, :, :]) ** 2).sum(2), 1e-300)
        inv = d2 ** (-1.0 / (m - 1.0))
        new_u = inv / inv.sum(1, keepdims=True)
        um = new_u**m
        centers = (um.T @ x) / um.sum(0)[:, None]
        done = u is not None and np.abs(new_u - u).max() < tol
        u = new_u
        if done:
            break
    return u.argmax(1)


def hyperbolic_clouds():
    """Rows (x0, x1..xd) on the upper sheet of the hyperboloid -x0^2 + |x|^2 = -1, and their cloud."""
    rng = np.random.default_rng(SEED)
    d = HYPERBOLIC_DIM
    directions = rng.normal(size=(HYPERBOLIC_K, d))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    radii = rng.uniform(1.5, 3.0, size=HYPERBOLIC_K)
    mu = np.column_stack([np.cosh(radii), np.sinh(radii)[:, None] * directions])
    y = rng.integers(0, HYPERBOLIC_K, N)
    u = rng.normal(scale=0.35, size=(N, d))
    m = mu[y]
    # Transport the tangent vector (0, u) from the origin to m, then follow the geodesic from m along it.
    coef = (m[:, 1:] * u).sum(1) / (1.0 + m[:, 0])
    w = np.column_stack([coef * (1.0 + m[:, 0]), u + coef[:, None] * m[:, 1:]])
    r = np.linalg.norm(u, axis=1)[:, None]
    return np.cosh(r) * m + np.sinh(r) * w / np.maximum(r, 1e-300), y


def report(title, truth, rows, peer, ours, references=()):
    """rows: {name: (seconds, labels, k found or None, rows compared with the peer)}; our speed is printed against
    the peer and every reference."""
    print(title)
    print(f"{'contender':<46}{'seconds':>9}{'ARI':>9}{'vs peer':>9}{'k':>5}")
    for name, (seconds, labels, k, n) in rows.items():
        agree = adjusted_rand_score(rows[peer][1][:n], labels[:n]) if n else float("nan")
        k_text = "" if k is None else str(k)
        print(f"{name:<46}{seconds:>9.2f}{adjusted_rand_score(truth[: len(labels)], labels):>9.4f}{agree:>9.4f}"
              f"{k_text:>5}")
    for other in (peer, *references):
        print(f"{ours} speed against {rows[other][0] / rows[ours][0]:.1f}x {other}")
    print()


def main():
    x, y = make_blobs(n_samples=N, n_features=D, centers=K, cluster_std=SPREAD, random_state=SEED)
    print(f"blobs: {N} x {D} float64, {K} centres")
    print()

    t, labels = timed(lambda: core.fit_predict(x, method="xmeans", n_clusters=K_MAX))
    rows = {"sorvan xmeans": (t, labels, len(np.unique(labels)), N)}
    t, (by_bic, kb, by_sil, ks) = timed(lambda: kmeans_over_k(x))
    peer = f"sklearn KMeans k=2..{K_MAX}, BIC"
    rows[peer] = (t, by_bic, kb, N)
    rows["  the same fits, silhouette"] = (t, by_sil, ks, N)
    report(f"xmeans (k up to {K_MAX})", y, rows, peer, "sorvan xmeans")

    t, labels = timed(lambda: core.fit_predict(x, method="kmedoids", n_clusters=K))
    rows = {"sorvan kmedoids": (t, labels, None, SAMPLE)}
    t, (_, theirs) = timed(lambda: alternating_kmedoids(x[:SAMPLE], K))
    rows[f"NumPy alternating k-medoids ({SAMPLE} rows)"] = (t, theirs, None, SAMPLE)
    t, km = timed(lambda: KMeans(n_clusters=K, n_init=1, random_state=SEED).fit_predict(x))
    rows["sklearn KMeans (speed reference)"] = (t, km, None, SAMPLE)
    report(f"kmedoids (k = {K}; agreement on the first {SAMPLE} rows)", y, rows,
           f"NumPy alternating k-medoids ({SAMPLE} rows)", "sorvan kmedoids", ["sklearn KMeans (speed reference)"])

    t, labels = timed(lambda: core.fit_predict(x, method="fuzzy-cmeans", n_clusters=K))
    rows = {"sorvan fuzzy-cmeans": (t, labels, None, N)}
    t, theirs = timed(lambda: fuzzy_cmeans(x, K))
    rows["NumPy fuzzy c-means"] = (t, theirs, None, N)
    report(f"fuzzy-cmeans (k = {K}, fuzzifier 2)", y, rows, "NumPy fuzzy c-means", "sorvan fuzzy-cmeans")

    h, yh = hyperbolic_clouds()
    t, labels = timed(lambda: core.fit_predict(h, method="hyperbolic", n_clusters=HYPERBOLIC_K))
    rows = {"sorvan hyperbolic": (t, labels, None, N)}
    poincare = lambda: h[:, 1:] / (1.0 + h[:, :1])  # noqa: E731
    t, theirs = timed(lambda: KMeans(n_clusters=HYPERBOLIC_K, n_init=1, random_state=SEED).fit_predict(poincare()))
    rows["sklearn KMeans (Poincare ball)"] = (t, theirs, None, N)
    t, raw = timed(lambda: KMeans(n_clusters=HYPERBOLIC_K, n_init=1, random_state=SEED).fit_predict(h))
    rows["sklearn KMeans (Lorentz rows)"] = (t, raw, None, N)
    report(f"hyperbolic: {N} x {HYPERBOLIC_DIM + 1} Lorentz rows, k = {HYPERBOLIC_K}", yh, rows,
           "sklearn KMeans (Poincare ball)", "sorvan hyperbolic")


if __name__ == "__main__":
    main()
