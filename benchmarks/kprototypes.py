"""KPrototypes against kmodes' `kprototypes.KPrototypes` on the same mixed rows.

20,000 rows: four numeric blobs in three columns (centres 6 apart, standard deviation 1.2) and two categorical
columns in which each group prefers its own code (probability 0.7, else any of six codes). Both run with their
default settings apart from the cluster count (ours: 2,048 micro-clusters, 4 restarts; kmodes: Cao initialisation,
10 restarts, the same default gamma of half the mean numeric standard deviation). Time covers the fit and the labels
of every row; agreement with the known groups is the adjusted Rand index.
"""

import time

import numpy as np
from sklearn.metrics import adjusted_rand_score

import sorvan_cluster._core as core

ROWS, SEED, K = 20_000, 0, 4
CATEGORICAL = [1, 4]


def mixed_rows():
    rng = np.random.default_rng(SEED)
    centers = np.array([[0, 0, 0], [6, 0, 0], [0, 6, 0], [6, 6, 0]], float)
    groups = rng.integers(0, K, ROWS)
    num = centers[groups] + rng.normal(0.0, 1.2, (ROWS, 3))
    preferred = np.array([[0, 1], [1, 2], [2, 3], [3, 0]])
    cats = np.where(rng.random((ROWS, 2)) < 0.7, preferred[groups], rng.integers(0, 6, (ROWS, 2)))
    X = np.column_stack([num[:, 0], cats[:, 0], num[:, 1], num[:, 2], cats[:, 1]]).astype(float)
    return X, groups


def timed(fn):
    start = time.perf_counter()
    labels = fn()
    return time.perf_counter() - start, labels


def main():
    from kmodes.kprototypes import KPrototypes

    X, groups = mixed_rows()
    ours_seconds, ours = timed(lambda: core.KPrototypes(K, categorical=CATEGORICAL).fit_predict(X))
    theirs_seconds, theirs = timed(
        lambda: KPrototypes(n_clusters=K, random_state=SEED).fit_predict(X, categorical=CATEGORICAL)
    )
    ours_ari = adjusted_rand_score(groups, ours)
    theirs_ari = adjusted_rand_score(groups, theirs)

    print(f"{ROWS} rows x {X.shape[1]} columns: 4 numeric blobs, 2 categorical columns drawn per group")
    print(f"{'contender':<26}{'seconds':>10}{'ARI':>9}")
    print(f"{'sorvan KPrototypes':<26}{ours_seconds:>10.3f}{ours_ari:>9.4f}")
    print(f"{'kmodes KPrototypes':<26}{theirs_seconds:>10.3f}{theirs_ari:>9.4f}")
    print(f"speed: {theirs_seconds / ours_seconds:.1f}x kmodes; ARI: {ours_ari - theirs_ari:+.4f} against kmodes")


if __name__ == "__main__":
    main()
