"""Spectral clustering against scikit-learn's `SpectralClustering`, and the Leiden heads on the same data.

Two data sets: two concentric noisy rings in 2 columns (the classic case a centroid method cannot separate) and
five Gaussian blobs in 10 columns, 200,000 rows each. Ours clusters every row through `fit_predict` (CF-tree,
spectral head on the leaves, each row labelled by its leaf) with max_leaves=500; scikit-learn runs on a random
sample of 5,000 rows, about what its kNN graph and eigensolver take in a few seconds, with
affinity="nearest_neighbors" (its default RBF affinity cannot separate rings). Agreement is the adjusted Rand index
with the truth, over all rows for ours and over the sample for scikit-learn, and between the two on the sample.

No Leiden implementation is in the pinned environment, so the Leiden rows report our time and agreement only.
"""

import time
import warnings

import numpy as np
from sklearn.cluster import SpectralClustering
from sklearn.metrics import adjusted_rand_score

import sorvan_cluster._core as core

ROWS, SAMPLE, SEED = 200_000, 5_000, 0
OURS = dict(max_leaves=500)


def rings():
    rng = np.random.default_rng(SEED)
    y = rng.integers(0, 2, ROWS)
    t = rng.uniform(0.0, 2.0 * np.pi, ROWS)
    r = np.where(y == 0, 1.0, 3.0)
    X = np.c_[r * np.cos(t), r * np.sin(t)] + rng.normal(scale=0.1, size=(ROWS, 2))
    return X, y, 2


def blobs():
    rng = np.random.default_rng(SEED + 1)
    centers = rng.normal(scale=6.0, size=(5, 10))
    y = rng.integers(0, 5, ROWS)
    return centers[y] + rng.normal(size=(ROWS, 10)), y, 5


def timed(f):
    start = time.perf_counter()
    out = f()
    return time.perf_counter() - start, out


def main():
    # The sample's kNN graph is reported as not fully connected on the rings, which is the point of the data.
    warnings.filterwarnings("ignore", message="Graph is not fully connected")
    print(f"{'data':<7} {'method':<28} {'rows':>8} {'seconds':>8} {'ARI truth':>10} {'ARI vs sklearn':>15}")
    for name, make in (("rings", rings), ("blobs", blobs)):
        X, y, k = make()
        sample = np.random.default_rng(SEED + 2).choice(ROWS, SAMPLE, replace=False)
        ours_s, ours = timed(lambda: core.fit_predict(X, method="spectral", n_clusters=k, seed=SEED, **OURS))
        sk = SpectralClustering(k, affinity="nearest_neighbors", random_state=SEED)
        sk_s, theirs = timed(lambda: sk.fit_predict(X[sample]))
        both = adjusted_rand_score(theirs, ours[sample])
        print(f"{name:<7} {'sorvan spectral':<28} {ROWS:>8} {ours_s:>8.2f} {adjusted_rand_score(y, ours):>10.4f} "
              f"{both:>15.4f}")
        print(f"{name:<7} {'sklearn SpectralClustering':<28} {SAMPLE:>8} {sk_s:>8.2f} "
              f"{adjusted_rand_score(y[sample], theirs):>10.4f} {'':>15}")
        print(f"{name:<7} {'time ratio sklearn/ours':<28} {'':>8} {sk_s / ours_s:>8.1f}  (sklearn on "
              f"{SAMPLE / ROWS:.1%} of the rows)")
        for method, extra in (("leiden", {}), ("leiden-cpm", {"resolution": 0.05})):
            s, labels = timed(lambda: core.fit_predict(X, method=method, seed=SEED, max_leaves=60, **extra))
            print(f"{name:<7} {'sorvan ' + method + ' (60 leaves)':<28} {ROWS:>8} {s:>8.2f} "
                  f"{adjusted_rand_score(y, labels):>10.4f} {len(np.unique(labels)):>9} found")


if __name__ == "__main__":
    main()
