"""The density heads against scikit-learn's `HDBSCAN`.

Data: four Gaussian blobs of different spreads in 5 columns, 400,000 rows, plus 2% uniform noise over a box around
them. Ours clusters every row through `fit_predict` (CF-tree, HDBSCAN head on the weighted leaves, each row
labelled by its leaf; `min_cluster_size` counts rows, so it is the same number for both); scikit-learn runs on a
random sample of 20,000 rows, about what it takes in a few seconds. Agreement: the adjusted Rand index with the
truth on the blob rows (over all rows for ours, over the sample for scikit-learn), between the two on the sample's
blob rows, and the share of noise rows labelled -1.

Then the spanning tree at a larger leaf budget, exact against the kNN-graph tree (`graph_degree`), the dc-distance
heads (no peer in the pinned environment: our time and agreement only) and the reachability readout.
"""

import time

import numpy as np
from sklearn.cluster import HDBSCAN
from sklearn.metrics import adjusted_rand_score

import sorvan_cluster._core as core

ROWS, NOISE, SAMPLE, SEED, MIN_CLUSTER = 400_000, 0.02, 20_000, 0, 200


def data():
    rng = np.random.default_rng(SEED)
    centres = rng.uniform(-12.0, 12.0, size=(4, 5))
    spreads = np.array([0.6, 1.0, 1.4, 0.8])
    y = rng.integers(0, 4, ROWS)
    X = centres[y] + rng.normal(size=(ROWS, 5)) * spreads[y, None]
    noisy = rng.random(ROWS) < NOISE
    X[noisy] = rng.uniform(-18.0, 18.0, size=(noisy.sum(), 5))
    y[noisy] = -1
    return X, y


def timed(f):
    start = time.perf_counter()
    out = f()
    return time.perf_counter() - start, out


def agreement(y, labels):
    blob = y >= 0
    return adjusted_rand_score(y[blob], labels[blob]), np.mean(labels[~blob] == -1)


def main():
    X, y = data()
    sample = np.random.default_rng(SEED + 1).choice(ROWS, SAMPLE, replace=False)
    print(f"{'method':<36} {'rows':>8} {'leaves':>7} {'seconds':>8} {'ARI truth':>10} {'noise -1':>9} "
          f"{'ARI vs sklearn':>15}")

    sk = HDBSCAN(min_cluster_size=MIN_CLUSTER * SAMPLE // ROWS, copy=True)
    sk_s, theirs = timed(lambda: sk.fit_predict(X[sample]))
    ari, noise = agreement(y[sample], theirs)
    print(f"{'sklearn HDBSCAN':<36} {SAMPLE:>8} {'':>7} {sk_s:>8.2f} {ari:>10.4f} {noise:>9.3f}")

    blob = y[sample] >= 0
    for leaves, degree in ((2000, 0), (8000, 0), (8000, 10)):
        kw = dict(method="hdbscan", min_cluster_size=MIN_CLUSTER, max_leaves=leaves, graph_degree=degree, seed=SEED)
        s, ours = timed(lambda: core.fit_predict(X, **kw))
        ari, noise = agreement(y, ours)
        both = adjusted_rand_score(theirs[blob], ours[sample][blob])
        name = f"sorvan hdbscan" + (f" graph_degree={degree}" if degree else "")
        print(f"{name:<36} {ROWS:>8} {leaves:>7} {s:>8.2f} {ari:>10.4f} {noise:>9.3f} {both:>15.4f}")
        if leaves == 2000:
            print(f"{'time ratio sklearn/ours':<36} {'':>8} {'':>7} {sk_s / s:>8.1f}  (sklearn on "
                  f"{SAMPLE / ROWS:.0%} of the rows)")

    for method in ("dc-center", "dc-median"):
        s, ours = timed(lambda: core.fit_predict(X, method=method, n_clusters=4, max_leaves=2000, seed=SEED))
        ari, _ = agreement(y, ours)
        print(f"{'sorvan ' + method:<36} {ROWS:>8} {2000:>7} {s:>8.2f} {ari:>10.4f}")

    est = core.Sorvan(method="hdbscan", min_cluster_size=MIN_CLUSTER, max_leaves=2000).fit(X)
    s, r = timed(lambda: est.reachability(min_samples=10))
    print(f"{'sorvan reachability()':<36} {'':>8} {est.n_leaves_:>7} {s:>8.2f}  "
          f"({np.isinf(r['reachability']).sum()} component)")


if __name__ == "__main__":
    main()
