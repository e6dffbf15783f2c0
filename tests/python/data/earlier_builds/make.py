"""Writes the saved-model fixtures of this folder with the build they stand for.

Each file is a model that an earlier build saved and then refused to load, or loaded without its clustering. The
build of 2351167 (before a loaded clustering holding a value no fit writes was dropped rather than refused, before
heads kept leaves of subnormal weight and `fd` leaves at large magnitudes out of NaN, and before a float32 tree
clamped a threshold past its range) wrote the files of NaN in their clustering results over a sound tree, and the
float32 tree threshold of +inf. The build of 786591a wrote the `fuzzy_*` files: fuzzy c-means fits whose centres
merged, whose leaf rows kept the memberships of the surviving clusters only and so summed to less than 1, and which
that build loaded without their clustering. The build of eca8c8e wrote the `linkage_*` files: the agglomerative
linkages asked to choose their count with auto_k_max=1, which that build cut into two clusters, past the one the
setting allows, and loaded without their clustering. They were made by running this script with the build named on the path,
from this folder, naming the files that build wrote:

    PYTHONPATH=<earlier build>/python python make.py [names]

It prints, per file, its size and what the running build does when it loads the file back.
"""

import functools
import sys
import warnings

import numpy as np

from sorvan_cluster._core import Sorvan

CENTRES = np.array([[8.0, 0.0, 0.0, 0.0], [0.0, 8.0, 0.0, 0.0], [0.0, 0.0, 8.0, 0.0]])


def blobs(n, seed, scale=1.0, dim=4):
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, 3, size=n)
    return (CENTRES[labels, :dim] + rng.normal(size=(n, dim))) * scale, labels


def axes(n, seed):
    """Unit rows about three axes, each row's sign drawn at random (axial data)."""
    x, labels = blobs(n, seed)
    x = x / np.linalg.norm(x, axis=1, keepdims=True)
    return x * np.where(np.random.default_rng(seed + 1).random(n) < 0.5, -1.0, 1.0)[:, None], labels


def streamed(method, rows=blobs, chunks=60, every=12):
    """float32 chunks of 100 rows x 4 under a decay of 0.1, finalised every `every` chunks: by chunk 60 the oldest
    leaves weigh less than single precision holds."""
    est = Sorvan(method=method, n_clusters=3, max_leaves=150, decay=0.1)
    for i in range(chunks):
        est.partial_fit(rows(100, 4000 + i)[0].astype(np.float32))
        if (i + 1) % every == 0:
            est.partial_fit()
    return est


def fd_at_scale():
    """float32 blobs of two columns at 1e10 under `gmm` on `fd` leaves."""
    x, _ = blobs(200_000, 7, scale=1e10, dim=2)
    return Sorvan(method="gmm", feature="fd", n_clusters=3, max_leaves=100).fit(x.astype(np.float32))


def threshold_past_float32():
    """A float32 fit given threshold=1e300, which that build stored as a tree threshold of +inf."""
    rng = np.random.default_rng(3)
    rows = np.concatenate([c + rng.normal(size=(20, 3)) for c in ([0, 0, 0], [10, 0, 0], [0, 10, 0])])
    est = Sorvan(method="kmeans", n_clusters=1, threshold=1e300, seed=0).fit(rows.astype(np.float32))
    assert est.threshold_ == float("inf")
    return est


def merged_fuzzy(n, n_clusters, dtype):
    """Fuzzy c-means asked for more clusters than the three blobs hold, on at most 30 leaves: centres merge."""
    x, _ = blobs(n, 5)
    return Sorvan(method="fuzzy-cmeans", n_clusters=n_clusters, max_leaves=30).fit(x.astype(dtype))


def decayed_fuzzy():
    """Three blobs in five columns, then two chunks of the first blob alone under decay=0: the leaves of the
    others weigh nothing, and of the eight centres asked for, six survive."""
    rng = np.random.default_rng(0)
    centres = np.eye(5)[:3] * 8.0
    est = Sorvan(method="fuzzy-cmeans", n_clusters=8, decay=0.0, max_leaves=30)
    est.partial_fit(np.concatenate([c + rng.normal(size=(30, 5)) for c in centres]))
    for _ in range(2):
        est.partial_fit(centres[0] + rng.normal(size=(30, 5)))
    return est.partial_fit()


def linkage_of_one(method):
    """Three groups of 200 rows in four columns (means 0, 6 and 12, unit noise) on at most 40 leaves, the count
    chosen with auto_k_max=1."""
    rng = np.random.default_rng(0)
    x = np.concatenate([m + rng.normal(size=(200, 4)) for m in (0.0, 6.0, 12.0)])
    return Sorvan(method=method, n_clusters=0, auto_k_max=1, max_leaves=40).fit(x)


# The same streams in float64 under decays of 1e-310 and 5e-324 (mppca, mfa, gmm-full; finalised every chunk or
# every twelfth, with every blob in each chunk or one blob per chunk) gave that build no NaN: they load as saved.
STATES = {
    "decayed_float32_gmm": lambda: streamed("gmm"),
    "decayed_float32_gmm_full": lambda: streamed("gmm-full"),
    "decayed_float32_watson": lambda: streamed("watson", rows=axes),
    "fd_float32_gmm_1e10": fd_at_scale,
    "float32_threshold_1e300": threshold_past_float32,
    "fuzzy_merged": lambda: merged_fuzzy(300, 20, np.float64),
    "fuzzy_merged_float32": lambda: merged_fuzzy(200, 1000, np.float32),
    "fuzzy_decayed": decayed_fuzzy,
    **{f"linkage_{m}": functools.partial(linkage_of_one, m) for m in ("average", "weighted", "centroid", "median")},
}


def main():
    names = sys.argv[1:] or list(STATES)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in names:
            path = f"{name}.sorvan"
            STATES[name]().save(path)
            try:
                with warnings.catch_warnings(record=True) as heard:
                    warnings.simplefilter("always")
                    Sorvan.load(path)
                verdict = "; ".join(str(w.message) for w in heard) or "loads"
            except ValueError as e:
                verdict = str(e)
            with open(path, "rb") as f:
                size = len(f.read())
            print(f"{path}: {size} bytes; {verdict}")


if __name__ == "__main__":
    main()
