"""How far from 1 the rows of the leaf posterior table (`microcluster_proba_`) lie, per head and precision: the
largest |row sum - 1| over fits on ordinary data, over streams whose decay leaves leaves behind, over many small
such streams, over rows along one direction far off the unit sphere, over fits that merge clusters, and over fits
that strain a table otherwise (every feature kind, an automatic count, a projection, rows near the row bound, tiny
rows). The sums are taken in double over the stored values, in column order, as the loader takes them: the loader
leaves rows within its tolerance as written, which must stay far above every figure here. The last column counts the
states of all the others that do not load whole: saved, loaded with a warning, or saved again to other bytes. With
--corpus DIR the images of benchmarks/image_corpus.py --save are measured too, as written.

    PYTHONPATH=build/python python benchmarks/posterior_rows.py [--corpus /tmp/corpus]
"""

import argparse
import gzip
import itertools
import os
import pathlib
import tempfile
import warnings

import cbor2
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


LOST = [0]  # states that did not load whole, over the columns of one head and precision


def measured(est):
    """The state's deviation; a state that does not load whole (estimator save, load, save) counts in LOST."""
    with tempfile.TemporaryDirectory() as folder:
        first, second = os.path.join(folder, "a.sorvan"), os.path.join(folder, "b.sorvan")
        est.save(first)
        with warnings.catch_warnings(record=True) as heard:
            warnings.simplefilter("always")
            back = Sorvan.load(first)
        back.save(second)
        with open(first, "rb") as a, open(second, "rb") as b:
            LOST[0] += bool(heard) or a.read() != b.read()
    return deviation(est)


def streamed(method, x, decay, seed, chunks):
    """Three rows fitted, then the chunks streamed and the tree clustered."""
    est = Sorvan(method=method, n_clusters=3, decay=decay, seed=seed).fit(x[:3])
    at = 3
    for size in chunks:
        est.partial_fit(x[at : at + size])
        at += size
    est.partial_fit()
    return est


def ordinary(method, dtype):
    """Fits on ordinary data: blobs of 6 and 32 columns, AR series of 20 and 64 columns."""
    out = 0.0
    for make, n, d in [(blobs, 300, 6), (blobs, 900, 32), (ar_groups, 900, 20), (ar_groups, 900, 64)]:
        for seed in range(2):
            x = make(np.random.default_rng(seed), n, d)
            est = Sorvan(method=method, n_clusters=3, max_leaves=80, seed=seed).fit(x.astype(dtype))
            out = max(out, measured(est))
    return out


def decayed(method, dtype):
    """Small streams: three rows fitted, then chunks of 2, 1 and 1 rows (and 3, 3), width 2 and 3, with the decays
    that leave earlier leaves far behind; and 60 chunks of 100 blob rows at decay 0.1."""
    out = 0.0
    for decay in [0.0, 1e-30, 1e-10, 1e-6, 1e-3]:
        for seed in range(6):
            for width, chunks in [(2, [2, 1, 1]), (3, [2, 1, 1]), (2, [3, 3]), (3, [1, 2])]:
                x = ar_groups(np.random.default_rng(seed), 3 + sum(chunks), width).astype(dtype)
                out = max(out, measured(streamed(method, x, decay, seed, chunks)))
    rng = np.random.default_rng(3)
    est = Sorvan(method=method, n_clusters=3, max_leaves=150, decay=0.1, seed=1)
    for _ in range(60):
        est.partial_fit(blobs(rng, 100, 4).astype(dtype))
    est.partial_fit()
    return max(out, measured(est))


def small(method, dtype):
    """Many small streams: seeds 0 to 19, AR groups and blobs of width 2 and 3, three rows fitted and every split of
    0 to 3 more rows into chunks, at decay 0 and 1e-30."""
    splits = [[], [1], [2], [1, 1], [3], [2, 1], [1, 2], [1, 1, 1]]
    out = 0.0
    for decay, seed, make, width, chunks in itertools.product([0.0, 1e-30], range(20), [ar_groups, blobs], [2, 3],
                                                              splits):  # fmt: skip
        x = make(np.random.default_rng(seed), 3 + sum(chunks), width).astype(dtype)
        out = max(out, measured(streamed(method, x, decay, seed, chunks)))
    return out


def far(method, dtype):
    """Three rows along one direction of four columns, at lengths 1 to 1e30 (1e12 in float32): rows far off the
    unit sphere, where the directional heads' components coincide."""
    out = 0.0
    for e in range(0, 13 if dtype == np.float32 else 31):
        x = 10.0**e * np.array([[1.0], [2.0], [3.0]]) * np.array([1.0, 2.0, 3.0, 4.0])
        try:
            est = Sorvan(method=method, n_clusters=3, seed=0).fit(x.astype(dtype))
        except ValueError:  # a head that refuses rows of that size
            continue
        out = max(out, measured(est))
    return out


def merged(method, dtype):
    """More clusters asked than the leaves separate: 300 rows of three groups, n_clusters=1000, max_leaves=150."""
    rng = np.random.default_rng(0)
    x = 8.0 * np.eye(4)[rng.integers(0, 3, 300)] + rng.normal(size=(300, 4))
    try:
        est = Sorvan(method=method, n_clusters=1000, max_leaves=150, seed=0).fit(x.astype(dtype))
    except ValueError:  # a head that needs a component per leaf at least
        return float("nan")
    return measured(est)


def strained(method, dtype):
    """Three blobs of 600 rows on every feature kind the head reads, with 40 clusters asked, with an automatic count,
    through an SVD projection, near the row bound and at tiny values."""
    rng = np.random.default_rng(3)
    x = 8.0 * np.eye(5)[rng.integers(0, 3, 600)] + rng.normal(size=(600, 5))
    if method in ("vmf", "watson"):
        x = x / np.linalg.norm(x, axis=1, keepdims=True)
    base = dict(method=method, seed=1, max_iter=20, max_leaves=60)
    fits = [dict(feature=f, n_clusters=3) for f in ["spherical", "diagonal", "full", "fd"]]
    fits += [dict(n_clusters=40, max_leaves=80), dict(n_clusters=0, max_leaves=80),
             dict(n_clusters=3, projection="svd", projection_dim=2)]  # fmt: skip
    out = 0.0
    for kw in fits:
        try:
            est = Sorvan(**{**base, **kw}).fit(x.astype(dtype))
        except ValueError:  # a head that reads no such feature, or needs a component per leaf
            continue
        out = max(out, measured(est))
    big = 2.0**44 if dtype == np.float32 else 2.0**492
    tiny = 1e-30 if dtype == np.float32 else 1e-150
    for scale in [big / 12.0, tiny]:
        out = max(out, measured(Sorvan(n_clusters=3, **base).fit((x[:, :4] * scale).astype(dtype))))
    return out


def written(image):
    """The largest |row sum - 1| of the leaf posterior table of a saved image as written, or None without one."""
    record = cbor2.loads(gzip.decompress(image))[1]
    if not record.get("proba"):
        return None
    values, k = record["proba"]
    most = 0.0
    for row in range(len(values) // k if k else 0):
        s = 0.0
        for v in values[row * k : (row + 1) * k]:
            s += v
        most = max(most, abs(s - 1.0))
    return most


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--corpus", type=pathlib.Path)
    a = p.parse_args()
    columns = (ordinary, decayed, small, far, merged, strained)
    print(f"{'head':18} {'dtype':8} " + " ".join(f"{f.__name__:>10}" for f in columns) + f" {'lost':>6}")
    for method in HEADS:
        for dtype in [np.float64, np.float32]:
            LOST[0] = 0
            row = " ".join(f"{f(method, dtype):10.3g}" for f in columns)
            print(f"{method:18} {dtype.__name__:8} {row} {LOST[0]:6}", flush=True)
    if a.corpus:
        figures = [(written(path.read_bytes()), path.name) for path in sorted(a.corpus.glob("*.sorvan"))]
        worst, where = max(((f, name) for f, name in figures if f is not None), default=(0.0, "-"))
        print(f"corpus: largest |row sum - 1| {worst:.3g} ({where})")


if __name__ == "__main__":
    main()
