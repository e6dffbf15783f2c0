"""The "scale-space" head against scikit-learn's MeanShift: both find the modes of a kernel density and need no
cluster count. Each contender runs in a fresh process on the same data.

Two cases:
- 3,000 x 2 float64 rows of three blobs (make_blobs, random_state 0), both at their default settings: every row is
  its own leaf (3,000 leaves); MeanShift estimates its bandwidth itself, inside its time.
- 200,000 x 3 float64 rows from 5 Gaussian blobs of different spreads (standard deviations 0.5 to 1.5, centres drawn
  in a box of side 24): ours on all rows at the leaf budgets in MAX_LEAVES; MeanShift, which cannot take all rows,
  on a random sample of SAMPLE rows with its bandwidth from estimate_bandwidth on that sample (inside its time).
Printed per case: rows, seconds, the number of clusters found, the adjusted Rand index with the blobs (over the
sample for MeanShift) and between ours and MeanShift on MeanShift's rows; then our speed against MeanShift. The load
average before and after is printed too: ours runs on every core, MeanShift on one, so a busy machine slows ours
more.
"""

import os

import numpy as np
from sklearn.metrics import adjusted_rand_score

from fresh import run_each

SMALL = dict(n_samples=3000, centers=3, random_state=0)
N, D, K, SEED = 200_000, 3, 5, 0
MAX_LEAVES = (100, 300)
SAMPLE = 5_000


def small_data():
    from sklearn.datasets import make_blobs

    return make_blobs(**SMALL)


def large_data():
    rng = np.random.default_rng(SEED)
    centres = rng.uniform(-12.0, 12.0, size=(K, D))
    spreads = np.linspace(0.5, 1.5, K)
    y = rng.integers(0, K, N)
    return centres[y] + rng.normal(size=(N, D)) * spreads[y, None], y


def large_sample():
    return np.random.default_rng(SEED + 1).choice(N, SAMPLE, replace=False)


def _run(contender, out):
    """contender = (case, name, max_leaves or None): puts (seconds, labels) on the queue."""
    import time

    from sklearn.cluster import MeanShift, estimate_bandwidth

    import sorvan_cluster._core as core

    case, name, leaves = contender
    x = small_data()[0] if case == "small" else large_data()[0]
    if name == "sklearn":
        if case == "small":
            fit = lambda v: MeanShift().fit_predict(v)  # noqa: E731
        else:
            x = x[large_sample()]
            fit = lambda v: MeanShift(  # noqa: E731
                bandwidth=estimate_bandwidth(v, quantile=0.2, random_state=SEED)).fit_predict(v)
    else:
        settings = {} if leaves is None else dict(max_leaves=leaves)
        fit = lambda v: core.fit_predict(v, method="scale-space", **settings)  # noqa: E731
    start = time.perf_counter()
    labels = fit(x)
    out.put((time.perf_counter() - start, np.asarray(labels)))


def name_of(key):
    _, who, leaves = key
    if who == "sklearn":
        return "sklearn MeanShift"
    return "sorvan scale-space" + ("" if leaves is None else f", max_leaves={leaves}")


def report(title, results, truth, peer, peer_rows):
    """results[key] = (seconds, labels); peer_rows: the rows MeanShift saw (None: all of them)."""
    pick = (lambda v: v) if peer_rows is None else (lambda v: v[peer_rows])
    peer_seconds, peer_labels = results[peer]
    print(title)
    print(f"{'contender':<36}{'rows':>8}{'seconds':>9}{'clusters':>10}{'ARI truth':>11}{'ARI MeanShift':>15}")
    for key, (seconds, labels) in results.items():
        ours = key != peer
        found = len(np.unique(labels[labels >= 0]))
        ari = adjusted_rand_score(truth if ours else pick(truth), labels)
        agree = adjusted_rand_score(peer_labels, pick(labels) if ours else labels)
        print(f"{name_of(key):<36}{len(labels):>8}{seconds:>9.2f}{found:>10}{ari:>11.4f}{agree:>15.4f}")
    for key, (seconds, _) in results.items():
        if key != peer:
            print(f"{name_of(key)}: {peer_seconds / seconds:.1f}x the speed of MeanShift")
    print()


def main():
    print(f"load average before: {' '.join(f'{v:.1f}' for v in os.getloadavg())} ({os.cpu_count()} processors)")
    small = [("small", "sorvan", None), ("small", "sklearn", None)]
    large = [("large", "sorvan", leaves) for leaves in MAX_LEAVES] + [("large", "sklearn", None)]
    results = run_each(small + large, _run)
    print(f"load average after: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")

    print()
    report(f"{SMALL['n_samples']} x 2 float64 rows, {SMALL['centers']} blobs, default settings",
           {key: results[key] for key in small}, small_data()[1], small[-1], None)
    report(f"{N} x {D} float64 rows, {K} blobs; MeanShift on a sample of {SAMPLE} rows",
           {key: results[key] for key in large}, large_data()[1], large[-1], large_sample())


if __name__ == "__main__":
    main()
