"""The stationary-covariance heads against scikit-learn's GaussianMixture on two groups of AR(1) series, and the
heads' automatic number of components against one fit at the true count.

Fixed count: 200,000 series of length 32 (half with coefficient 0.8 at level 0, half with -0.5 at level 3). The
closest peer is a full-covariance Gaussian mixture on the raw rows: it can represent both stationary covariances, at
the cost of d(d + 1)/2 parameters per component against the heads' handful. Every contender gets two components,
the default settings and the same data; seconds cover the whole fit and the labelling of every row. Agreement is
the adjusted Rand index against the true groups and against the full-covariance peer.

Automatic count: 6,000 series of length 48 from the same two groups. Each head fits at the true count (2), best of
five runs, and with n_clusters=0, which fits every count from 1 to the default bound of 20 and keeps the smallest
BIC, best of two; the ratio of the two times is what the search costs. The target is a search within 60x of one fit
at the true count.

Every contender runs in a fresh process.

    PYTHONPATH=build/python python benchmarks/gmm_toeplitz.py [--auto-only] [--heads gmm-toeplitz-gs ...]
"""

import argparse
import functools
import os
import time

import numpy as np

from fresh import run_each

SEED = 0
HEADS = ["gmm-toeplitz", "gmm-toeplitz-full", "gmm-toeplitz-gs"]


def _ar1(rng, n, d, phi, level):
    e = rng.normal(size=(n, d))
    x = np.empty((n, d))
    x[:, 0] = e[:, 0] / np.sqrt(1 - phi**2)
    for t in range(1, d):
        x[:, t] = phi * x[:, t - 1] + e[:, t]
    return x + level


def two_groups(n, d):
    rng = np.random.default_rng(SEED)
    x = np.concatenate([_ar1(rng, n // 2, d, 0.8, 0.0), _ar1(rng, n // 2, d, -0.5, 3.0)])
    return x, np.repeat([0, 1], n // 2)


FIXED_N, FIXED_D = 200_000, 32
FIXED = ["sklearn GaussianMixture full", "sklearn GaussianMixture diag", *(f"sorvan {h}" for h in HEADS),
         "sorvan gmm-full"]  # fmt: skip


def _fixed(name, out):
    import sorvan_cluster._core as core

    x, _ = two_groups(FIXED_N, FIXED_D)
    if name.startswith("sklearn"):
        from sklearn.mixture import GaussianMixture

        kind = name.split()[-1]
        fit = lambda: GaussianMixture(n_components=2, covariance_type=kind, random_state=SEED).fit_predict(x)  # noqa
    else:
        fit = lambda: core.fit_predict(x, method=name.split()[-1], n_clusters=2)  # noqa: E731
    start = time.perf_counter()
    try:
        labels = fit()
    except ValueError as e:  # a head this build does not carry
        out.put((None, str(e)))
        return
    out.put((time.perf_counter() - start, labels))


def fixed_count():
    from sklearn.metrics import adjusted_rand_score

    load = os.getloadavg()
    results = run_each(FIXED, _fixed)
    _, truth = two_groups(FIXED_N, FIXED_D)
    peer = results["sklearn GaussianMixture full"]
    print(f"{FIXED_N} x {FIXED_D} float64 AR(1) series in two groups, 2 components; "
          f"load average {load[0]:.1f} {load[1]:.1f}")
    print(f"{'contender':<32}{'seconds':>9}{'ARI truth':>11}{'ARI peer':>10}{'speed vs peer':>15}")
    for name, (seconds, labels) in results.items():
        if seconds is None:
            print(f"{name}: {labels}")
            continue
        print(
            f"{name:<32}{seconds:>9.2f}{adjusted_rand_score(truth, labels):>11.4f}"
            f"{adjusted_rand_score(peer[1], labels):>10.4f}{peer[0] / seconds:>14.1f}x"
        )


AUTO_N, AUTO_D, TRUE_K = 6_000, 48, 2


def _auto(name, out):
    import sorvan_cluster._core as core

    head, k = name.rsplit(" ", 1)
    x, _ = two_groups(AUTO_N, AUTO_D)
    best = float("inf")
    for _ in range(5 if int(k) else 2):  # the best of a few runs: a short run is easily disturbed
        start = time.perf_counter()
        labels = core.fit_predict(x, method=head, n_clusters=int(k))
        best = min(best, time.perf_counter() - start)
    out.put((best, len(np.unique(labels)), labels))


def automatic_count(heads):
    from sklearn.metrics import adjusted_rand_score

    load = os.getloadavg()
    results = run_each([f"{h} {k}" for h in heads for k in (TRUE_K, 0)], _auto)
    after = os.getloadavg()
    _, truth = two_groups(AUTO_N, AUTO_D)
    print(f"{AUTO_N} x {AUTO_D} float64 AR(1) series in two groups; n_clusters={TRUE_K} against n_clusters=0 "
          f"(counts 1 to 20); load average {load[0]:.1f} {load[1]:.1f} before, {after[0]:.1f} after")
    print(f"{'head':<20}{'fixed s':>9}{'auto s':>9}{'auto / fixed':>14}{'chosen':>8}{'ARI fixed':>11}{'ARI auto':>10}")
    for h in heads:
        fs, _, fl = results[f"{h} {TRUE_K}"]
        a_s, chosen, al = results[f"{h} 0"]
        print(f"{h:<20}{fs:>9.2f}{a_s:>9.2f}{a_s / fs:>13.1f}x{chosen:>8}"
              f"{adjusted_rand_score(truth, fl):>11.4f}{adjusted_rand_score(truth, al):>10.4f}")
    print("target: auto / fixed at most 60x")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--auto-only", action="store_true")
    p.add_argument("--heads", nargs="+", choices=HEADS, default=HEADS)
    a = p.parse_args()
    if not a.auto_only:
        fixed_count()
        print()
    automatic_count(a.heads)


if __name__ == "__main__":
    main()
