"""The directional heads against scikit-learn's KMeans on L2-normalised rows.

Directions: 500,000 x 16 float64 rows around 8 random unit directions (noise 0.25 per coordinate), each row scaled
by a random positive magnitude, so only its direction carries the cluster. "spherical-kmeans" and "vmf" run on the
raw rows (they normalise them); KMeans gets the rows normalised first, the normalisation counted in its time.
Axes: 200,000 x 8 rows around 4 random axes with a random sign each; "watson" runs on the raw rows, the peer is
KMeans on the sign-free embedding x x^T of each normalised row (36 coordinates), built inside its time. Agreement
with the known groups is the adjusted Rand index; "vs KMeans" is the index between our labels and KMeans's.
"""

import time

import numpy as np
from sklearn.cluster import KMeans
from sklearn.metrics import adjusted_rand_score

import sorvan_cluster._core as core

SEED = 0


def clouds(n, d, k, axial):
    rng = np.random.default_rng(SEED)
    dirs = rng.normal(size=(k, d))
    dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
    y = rng.integers(0, k, size=n)
    x = dirs[y] + rng.normal(scale=0.25 if not axial else 0.15, size=(n, d))
    scale = rng.uniform(0.1, 100.0, size=(n, 1))
    if axial:
        scale *= rng.choice([-1.0, 1.0], size=(n, 1))
    return x * scale, y


def unit(x):
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def sign_free(x):
    u = unit(x)
    iu = np.triu_indices(x.shape[1])
    return (u[:, :, None] * u[:, None, :])[:, iu[0], iu[1]]


def timed(fn):
    start = time.perf_counter()
    labels = fn()
    return time.perf_counter() - start, labels


def kmeans_on(rows, k):
    return lambda: KMeans(n_clusters=k, n_init=1, random_state=SEED).fit_predict(rows())


def report(title, truth, contenders, ours, peer):
    """Runs each contender (name: callable returning labels) and prints its seconds, its ARI against the truth and
    against the peer's labels, then our speed against the peer's."""
    results = {name: timed(fn) for name, fn in contenders.items()}
    print(title)
    print(f"{'contender':<36}{'seconds':>10}{'ARI':>9}{'vs KMeans':>11}")
    for name, (seconds, labels) in results.items():
        agree = adjusted_rand_score(results[peer][1], labels)
        print(f"{name:<36}{seconds:>10.2f}{adjusted_rand_score(truth, labels):>9.4f}{agree:>11.4f}")
    print(f"{ours} speed against {results[peer][0] / results[ours][0]:.1f}x {peer}")
    print()


def main():
    k = 8
    x, y = clouds(500_000, 16, k, axial=False)
    report(
        f"{len(x)} x {x.shape[1]} float64 directions, k = {k}",
        y,
        {
            "sorvan spherical-kmeans": lambda: core.fit_predict(x, method="spherical-kmeans", n_clusters=k),
            "sorvan vmf": lambda: core.fit_predict(x, method="vmf", n_clusters=k),
            "sorvan vmf, automatic k": lambda: core.fit_predict(x, method="vmf", n_clusters=0, auto_k_max=12),
            "sklearn KMeans (unit rows)": kmeans_on(lambda: unit(x), k),
        },
        "sorvan spherical-kmeans",
        "sklearn KMeans (unit rows)",
    )

    k = 4
    a, ya = clouds(200_000, 8, k, axial=True)
    report(
        f"{len(a)} x {a.shape[1]} float64 axes with random signs, k = {k}",
        ya,
        {
            "sorvan watson": lambda: core.fit_predict(a, method="watson", n_clusters=k),
            "sorvan watson, automatic k": lambda: core.fit_predict(a, method="watson", n_clusters=0, auto_k_max=6),
            "sklearn KMeans (x x^T of unit rows)": kmeans_on(lambda: sign_free(a), k),
            "sklearn KMeans (unit rows, signed)": kmeans_on(lambda: unit(a), k),
        },
        "sorvan watson",
        "sklearn KMeans (x x^T of unit rows)",
    )


if __name__ == "__main__":
    main()
