"""The "scale-space" head against scikit-learn's MeanShift: both find the modes of a kernel density and need no
cluster count.

Data: 200,000 x 3 float64 rows from 5 Gaussian blobs of different spreads (standard deviations 0.5 to 1.5, centres
drawn in a box of side 24). Scale-space sweeps a series of bandwidths and runs mean shift over every leaf at each,
so its time grows quickly with the leaf budget: it runs at the modest budgets in MAX_LEAVES, not at the default
2,000. scikit-learn's MeanShift runs on a random sample of SAMPLE rows (tens of seconds on a shared machine),
with its bandwidth from estimate_bandwidth on that sample (inside its time); on all rows it is out of reach.
Printed: rows, seconds, the number of clusters found, the adjusted Rand index with the blobs (over all rows for
ours, over the sample for MeanShift) and between the two on the sample; then our speed against MeanShift.
"""

import time

import numpy as np
from sklearn.cluster import MeanShift, estimate_bandwidth
from sklearn.metrics import adjusted_rand_score

import sorvan_cluster._core as core

N, D, K, SEED = 200_000, 3, 5, 0
MAX_LEAVES = (100, 300)
SAMPLE = 5_000


def data():
    rng = np.random.default_rng(SEED)
    centres = rng.uniform(-12.0, 12.0, size=(K, D))
    spreads = np.linspace(0.5, 1.5, K)
    y = rng.integers(0, K, N)
    return centres[y] + rng.normal(size=(N, D)) * spreads[y, None], y


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def mean_shift(x):
    bandwidth = estimate_bandwidth(x, quantile=0.2, random_state=SEED)
    return MeanShift(bandwidth=bandwidth).fit_predict(x)


def main():
    x, y = data()
    sample = np.random.default_rng(SEED + 1).choice(N, SAMPLE, replace=False)
    results = {}
    for leaves in MAX_LEAVES:
        results[(f"sorvan scale-space, max_leaves={leaves}", N)] = timed(
            lambda: core.fit_predict(x, method="scale-space", max_leaves=leaves))
    peer = ("sklearn MeanShift", SAMPLE)
    results[peer] = timed(lambda: mean_shift(x[sample]))

    print(f"{N} x {D} float64 rows, {K} blobs; MeanShift on a sample of {SAMPLE} rows")
    print(f"{'contender':<36}{'rows':>8}{'seconds':>9}{'clusters':>10}{'ARI truth':>11}{'ARI vs MeanShift':>18}")
    for (name, rows), (seconds, labels) in results.items():
        truth = y if rows == N else y[sample]
        on_sample = labels[sample] if rows == N else labels
        agree = adjusted_rand_score(results[peer][1], on_sample)
        found = len(np.unique(labels[labels >= 0]))
        print(f"{name:<36}{rows:>8}{seconds:>9.2f}{found:>10}{adjusted_rand_score(truth, labels):>11.4f}"
              f"{agree:>18.4f}")
    for (name, rows), (seconds, _) in results.items():
        if rows == N:
            print(f"{name} on all {N} rows: {results[peer][0] / seconds:.1f}x the speed of MeanShift on {SAMPLE}")


if __name__ == "__main__":
    main()
