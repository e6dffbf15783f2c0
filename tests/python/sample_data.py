"""Sample data for the tests: rows around given or random centres, seeded, so every head's tests can share them."""

import numpy as np


def blobs(n, d=3, k=3, seed=0, spread=8.0, dtype=np.float64):
    """n rows of d columns around k random centres (spread `spread`), row i around centre i mod k, unit noise."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(k, d)) * spread
    labels = np.arange(n) % k
    return (centers[labels] + rng.normal(size=(n, d))).astype(dtype)


def labelled_blobs(rng, centers, n, scale=1.0):
    """n rows, each around a centre drawn at random, with normal noise of deviation `scale`; and the drawn centres."""
    centers = np.asarray(centers, dtype=np.float64)
    truth = rng.integers(0, len(centers), size=n)
    return centers[truth] + rng.normal(scale=scale, size=(n, centers.shape[1])), truth


def blobs_in_turn(rng, centers, per, scale, uniform=False):
    """`per` rows around each centre in turn, with normal noise of deviation `scale` (or uniform noise in +-scale);
    and the centre of every row."""
    centers = np.asarray(centers, dtype=np.float64)
    size = (per, centers.shape[1])
    noise = (lambda: rng.uniform(-scale, scale, size=size)) if uniform else (lambda: rng.normal(scale=scale, size=size))
    rows = np.concatenate([c + noise() for c in centers])
    return rows, np.repeat(np.arange(len(centers)), per)
