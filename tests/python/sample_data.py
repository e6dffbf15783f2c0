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


def low_rank_groups(n_per, d, rank, seed, spread=6.0, noise=0.3, unequal_noise=False):
    """Three far-apart Gaussians in d dimensions, each mostly within its own random rank-`rank` subspace, plus
    noise of standard deviation `noise` (with unequal_noise, per coordinate uniform in [0.1 noise, 3 noise] and
    drawn anew for each group). Returns the rows and their groups."""
    rng = np.random.default_rng(seed)
    parts, truth = [], []
    for g in range(3):
        basis = rng.normal(size=(rank, d))
        centre = rng.normal(scale=spread, size=d)
        scale = rng.uniform(0.1 * noise, 3.0 * noise, size=d) if unequal_noise else noise
        parts.append(centre + rng.normal(size=(n_per, rank)) @ basis + scale * rng.normal(size=(n_per, d)))
        truth.append(np.full(n_per, g))
    return np.concatenate(parts), np.concatenate(truth)


def four_groups():
    """Four groups of 30 rows in 8 dimensions, apart in direction and in level, all values positive: every head that
    chooses its count finds three or four of them, more than 2 and fewer than 6."""
    rng = np.random.default_rng(0)
    centres = 10.0 * np.eye(4, 8) + 6.0 * np.arange(4)[:, None]
    return np.abs(centres[np.arange(120) % 4] + rng.normal(size=(120, 8)))


# The warning of an automatic count that stopped at its bound of 2 on four_groups.
AT_THE_BOUND = (
    "n_clusters=0 selected k=2, which is the ceiling the search was bounded by, so the true count may be higher "
    "\u2014 the score never turned over. Raise auto_k_max (currently 2, 0 = the default), set n_clusters explicitly, "
    "or use method='xmeans', whose stopping rule is a split test rather than a cost guard."
)
