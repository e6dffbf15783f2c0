"""How far from 1 the rows of the leaf posterior table (`microcluster_proba_`) lie, per head and precision: the
largest |row sum - 1| over fits on ordinary data, over streams whose decay leaves leaves behind, and over fits that
merge clusters. The sums are taken in double over the stored values, in column order, as the loader takes them.

    PYTHONPATH=build/python python benchmarks/posterior_rows.py
"""

import warnings

import numpy as np

from sorvan_cluster._core import Sorvan

warnings.simplefilter("ignore")  # small streams fit more clusters than leaves on purpose

HEADS = ["gmm", "gmm-full", "mppca", "mfa", "vmf", "watson", "fuzzy-cmeans", "gmm-toeplitz", "gmm-toeplitz-full",
         "gmm-toeplitz-gs"]  # fmt: skip


def ar_groups(rng, n, d, levels=(0.0, 6.0, 12.0)):
    """Three AR(1) groups (coefficients -0.7, 0, 0.7) around the given levels."""
    g = rng.integers(0, 3, n)
    coef = np.array([-0.7, 0.0, 0.7])[g]
    e = rng.normal(size=(n, d))
    x = np.empty((n, d))
    x[:, 0] = e[:, 0]
    for t in range(1, d):
        x[:, t] = coef * x[:, t - 1] + e[:, t]
    return x + np.array(levels)[g][:, None]


def blobs(rng, n, d):
    centres = rng.normal(scale=5.0, size=(3, d))
    return centres[rng.integers(0, 3, n)] + rng.normal(size=(n, d))


def deviation(est):
    p = est.microcluster_proba_
    return float(np.abs(p.astype(np.float64).sum(axis=1) - 1.0).max()) if p.size else 0.0


def ordinary(method, dtype):
    """Fits on ordinary data: blobs of 6 and 32 columns, AR series of 20 and 64 columns."""
    out = 0.0
    for make, n, d in [(blobs, 300, 6), (blobs, 900, 32), (ar_groups, 900, 20), (ar_groups, 900, 64)]:
        for seed in range(2):
            x = make(np.random.default_rng(seed), n, d)
            est = Sorvan(method=method, n_clusters=3, max_leaves=80, seed=seed).fit(x.astype(dtype))
            out = max(out, deviation(est))
    return out


def decayed(method, dtype):
    """Small streams: three rows fitted, then chunks of 2, 1 and 1 rows (and 3, 3), width 2 and 3, with the decays
    that leave earlier leaves far behind; and 60 chunks of 100 blob rows at decay 0.1."""
    out = 0.0
    for decay in [0.0, 1e-30, 1e-10, 1e-6, 1e-3]:
        for seed in range(6):
            for width, chunks in [(2, [2, 1, 1]), (3, [2, 1, 1]), (2, [3, 3]), (3, [1, 2])]:
                x = ar_groups(np.random.default_rng(seed), 3 + sum(chunks), width).astype(dtype)
                est = Sorvan(method=method, n_clusters=3, decay=decay, seed=seed).fit(x[:3])
                at = 3
                for size in chunks:
                    est.partial_fit(x[at : at + size])
                    at += size
                est.partial_fit()
                out = max(out, deviation(est))
    rng = np.random.default_rng(3)
    est = Sorvan(method=method, n_clusters=3, max_leaves=150, decay=0.1, seed=1)
    for _ in range(60):
        est.partial_fit(blobs(rng, 100, 4).astype(dtype))
    est.partial_fit()
    return max(out, deviation(est))


def merged(method, dtype):
    """More clusters asked than the leaves separate: 300 rows of three groups, n_clusters=1000, max_leaves=150."""
    rng = np.random.default_rng(0)
    x = 8.0 * np.eye(4)[rng.integers(0, 3, 300)] + rng.normal(size=(300, 4))
    try:
        est = Sorvan(method=method, n_clusters=1000, max_leaves=150, seed=0).fit(x.astype(dtype))
    except ValueError:  # a head that needs a component per leaf at least
        return float("nan")
    return deviation(est)


def main():
    print(f"{'head':18} {'dtype':8} {'ordinary':>10} {'decayed':>10} {'merged':>10}")
    for method in HEADS:
        for dtype in [np.float64, np.float32]:
            row = [f(method, dtype) for f in (ordinary, decayed, merged)]
            print(f"{method:18} {dtype.__name__:8} " + " ".join(f"{v:10.3g}" for v in row), flush=True)


if __name__ == "__main__":
    main()
