"""Writes the saved-model fixtures of this folder with the build they stand for.

Each file is a model that the earlier build (main at 2351167, before a loaded clustering holding a value no fit
writes was dropped rather than refused, before heads kept leaves of subnormal weight and `fd` leaves at large
magnitudes out of NaN, and before a float32 tree clamped a threshold past its range) saved and then refused to load:
NaN in its clustering results while its tree was sound, or a float32 tree threshold of +inf. They were made by running this script with that build on the path, from this folder:

    PYTHONPATH=<earlier build>/python python make.py

It prints, per file, its size and the refusal the running build gives when it loads the file back.
"""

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


# The same streams in float64 under decays of 1e-310 and 5e-324 (mppca, mfa, gmm-full; finalised every chunk or
# every twelfth, with every blob in each chunk or one blob per chunk) gave that build no NaN: they load as saved.
STATES = {
    "decayed_float32_gmm": lambda: streamed("gmm"),
    "decayed_float32_gmm_full": lambda: streamed("gmm-full"),
    "decayed_float32_watson": lambda: streamed("watson", rows=axes),
    "fd_float32_gmm_1e10": fd_at_scale,
    "float32_threshold_1e300": threshold_past_float32,
}


def main():
    names = sys.argv[1:] or list(STATES)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in names:
            path = f"{name}.sorvan"
            STATES[name]().save(path)
            try:
                Sorvan.load(path)
                verdict = "loads"
            except ValueError as e:
                verdict = str(e)
            with open(path, "rb") as f:
                size = len(f.read())
            print(f"{path}: {size} bytes; {verdict}")


if __name__ == "__main__":
    main()
