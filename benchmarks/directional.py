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


def report(title, truth, results, reference):
    print(title)
    print(f"{'contender':<34}{'seconds':>10}{'ARI':>9}{'vs KMeans':>11}")
    for name, (seconds, labels) in results.items():
        agree = adjusted_rand_score(reference, labels)
        print(f"{name:<34}{seconds:>10.2f}{adjusted_rand_score(truth, labels):>9.4f}{agree:>11.4f}")


def main():
    k = 8
    x, y = clouds(500_000, 16, k, axial=False)
    results = {
        "sorvan spherical-kmeans": timed(lambda: core.fit_predict(x, method="spherical-kmeans", n_clusters=k)),
        "sorvan vmf": timed(lambda: core.fit_predict(x, method="vmf", n_clusters=k)),
        "sorvan vmf, automatic k": timed(lambda: core.fit_predict(x, method="vmf", n_clusters=0, auto_k_max=12)),
        "sklearn KMeans (unit rows)": timed(
            lambda: KMeans(n_clusters=k, n_init=1, random_state=SEED).fit_predict(unit(x))
        ),
    }
    report(f"{len(x)} x {x.shape[1]} float64 directions, k = {k}", y, results,
           results["sklearn KMeans (unit rows)"][1])
    mine = results["sorvan spherical-kmeans"][0]
    print(f"sorvan spherical-kmeans speed against {results['sklearn KMeans (unit rows)'][0] / mine:.1f}x KMeans")
    print()

    k = 4
    a, ya = clouds(200_000, 8, k, axial=True)
    results = {
        "sorvan watson": timed(lambda: core.fit_predict(a, method="watson", n_clusters=k)),
        "sorvan watson, automatic k": timed(
            lambda: core.fit_predict(a, method="watson", n_clusters=0, auto_k_max=6)
        ),
        "sklearn KMeans (x x^T of unit rows)": timed(
            lambda: KMeans(n_clusters=k, n_init=1, random_state=SEED).fit_predict(sign_free(a))
        ),
        "sklearn KMeans (unit rows, signed)": timed(
            lambda: KMeans(n_clusters=k, n_init=1, random_state=SEED).fit_predict(unit(a))
        ),
    }
    report(f"{len(a)} x {a.shape[1]} float64 axes with random signs, k = {k}", ya, results,
           results["sklearn KMeans (x x^T of unit rows)"][1])
    mine = results["sorvan watson"][0]
    print(f"sorvan watson speed against {results['sklearn KMeans (x x^T of unit rows)'][0] / mine:.1f}x KMeans (x x^T)")


if __name__ == "__main__":
    main()
