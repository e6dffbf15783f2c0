"""How far from 1 the rows of the leaf posterior tables the heads write sum: the figure the loader's tolerance for
a row that needs no normalising must stay far above.

For every head that writes a leaf posterior table, in both precisions, the estimator's table is saved in the states
that strain it most: every feature kind on three blobs, many more clusters than groups (merged or empty
components), float32 streams whose oldest leaves decay below the precision, a projection, rows near the row bound,
tiny rows. Printed per head and precision: the largest |row sum - 1| (in double, index order, as the loader sums),
and the case that gave it. With --corpus DIR the images of benchmarks/image_corpus.py --save are measured too.

    PYTHONPATH=build/python python benchmarks/proba_row_sums.py [--corpus /tmp/corpus]

A few seconds.
"""

import argparse
import gzip
import itertools
import pathlib
import warnings

import cbor2
import numpy as np

from sorvan_cluster._core import Sorvan

warnings.simplefilter("ignore")

HEADS = ["gmm", "gmm-full", "mppca", "mfa", "vmf", "watson", "gmm-toeplitz", "gmm-toeplitz-full", "gmm-toeplitz-gs",
         "fuzzy-cmeans"]  # fmt: skip
DIRECTIONAL = {"vmf", "watson"}


def blobs(n, d, seed, scale=1.0):
    rng = np.random.default_rng(seed)
    centres = np.zeros((3, d))
    centres[np.arange(3), np.arange(3) % d] = 8.0
    return (centres[rng.integers(0, 3, size=n)] + rng.normal(size=(n, d))) * scale


def rows_for(head, n, d, seed, scale=1.0):
    x = blobs(n, d, seed, scale)
    if head in DIRECTIONAL:
        x = x / np.linalg.norm(x, axis=1, keepdims=True)
    return x


def states(head, dtype):
    """(name, estimator) in the states that strain a table."""
    base = dict(method=head, seed=1, max_iter=20)
    for feature in ["spherical", "diagonal", "full", "fd"]:
        if feature == "spherical" and head in ("gmm", "gmm-full", "mfa"):
            continue  # these heads read a per-dimension covariance
        yield f"{feature}", lambda f=feature: Sorvan(feature=f, n_clusters=3, max_leaves=60, **base).fit(
            rows_for(head, 600, 5, 3).astype(dtype))
    yield "n_clusters=40", lambda: Sorvan(n_clusters=40, max_leaves=80, **base).fit(
        rows_for(head, 600, 5, 4).astype(dtype))
    yield "n_clusters=0", lambda: Sorvan(n_clusters=0, max_leaves=80, **base).fit(
        rows_for(head, 600, 5, 5).astype(dtype))
    yield "svd projection", lambda: Sorvan(n_clusters=3, projection="svd", projection_dim=2, max_leaves=60, **base).fit(
        rows_for(head, 600, 5, 6).astype(dtype))

    def decayed():
        est = Sorvan(n_clusters=3, max_leaves=150, decay=0.1, **base)
        for i in range(60):
            est.partial_fit(rows_for(head, 100, 4, 4000 + i).astype(dtype))
            if (i + 1) % 12 == 0:
                est.partial_fit()
        return est

    yield "decayed stream", decayed

    def decayed_to_nothing():
        est = Sorvan(n_clusters=3, decay=0.0, **base)
        x = rows_for(head, 90, 5, 7)
        est.partial_fit(x.astype(dtype))
        for i in range(2):
            est.partial_fit(rows_for(head, 30, 5, 8 + i)[:30].astype(dtype))
        return est.partial_fit()

    yield "decay 0", decayed_to_nothing
    big = 2.0**44 if dtype == np.float32 else 2.0**492
    yield "rows near the row bound", lambda: Sorvan(n_clusters=3, max_leaves=60, **base).fit(
        (rows_for(head, 600, 4, 9) / 12.0 * big).astype(dtype))
    tiny = 1e-30 if dtype == np.float32 else 1e-150
    yield "tiny rows", lambda: Sorvan(n_clusters=3, max_leaves=60, **base).fit(
        (rows_for(head, 600, 4, 10) * tiny).astype(dtype))


def farthest(image):
    """The largest |row sum - 1| of the leaf posterior table of a saved image, or None without one."""
    record = cbor2.loads(gzip.decompress(image))[1]
    if not record.get("proba"):
        return None
    values, k = record["proba"]
    most = 0.0
    for row in range(len(values) // k if k else 0):
        s = 0.0
        for v in values[row * k:(row + 1) * k]:
            s += v
        most = max(most, abs(s - 1.0))
    return most


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--corpus", type=pathlib.Path)
    a = p.parse_args()
    print(f"{'head':18s} {'dtype':8s} {'largest |sum - 1|':>18s}  case")
    overall = 0.0
    for head, dtype in itertools.product(HEADS, [np.float64, np.float32]):
        worst, where = 0.0, "-"
        for name, make in states(head, dtype):
            try:
                est = make()
            except ValueError:
                continue
            f = farthest(est.__getstate__())
            if f is not None and f >= worst:
                worst, where = f, name
        overall = max(overall, worst)
        print(f"{head:18s} {np.dtype(dtype).name:8s} {worst:18.3g}  {where}")
    if a.corpus:
        worst, where = 0.0, "-"
        for path in sorted(a.corpus.glob("*.sorvan")):
            f = farthest(path.read_bytes())
            if f is not None and f >= worst:
                worst, where = f, path.name
        overall = max(overall, worst)
        print(f"{'corpus':18s} {'both':8s} {worst:18.3g}  {where}")
    print(f"largest of all: {overall:.3g}")


if __name__ == "__main__":
    main()
