"""The subspace absorption score of sketch entries against a dense NumPy solve of the same covariance."""

import numpy as np
import pytest

import _sorvan_testkit as kit


def _correlated_rows(rng, n, d, rank):
    # Rows near a low-dimensional plane, so the sketch keeps a few strong directions and shrinks away the rest.
    basis = rng.normal(size=(rank, d)) * rng.uniform(1.0, 4.0, size=(rank, 1))
    return rng.normal(size=(n, rank)) @ basis + 0.3 * rng.normal(size=(n, d)) + rng.normal(size=d)


@pytest.mark.parametrize(
    "n, d, rank, prior_scale",
    [
        (1, 3, 1, 1.0),
        (2, 2, 1, 0.5),
        (6, 7, 2, 2.0),
        (40, 7, 3, 1.0),  # d < 32: the sketch holds d rows and shrinks every few rows
        (33, 40, 3, 0.25),  # d > 32: the first shrink of 32 rows
        (200, 48, 5, 1.5),
    ],
)
def test_subspace_score_is_the_mahalanobis_norm_under_the_shrunk_low_rank_covariance(n, d, rank, prior_scale):
    rng = np.random.default_rng(1000 * n + d)
    rows = _correlated_rows(rng, n, d, rank)
    prior_count = d + 2.0
    for trial in range(5):
        x = rows[trial % n] + rng.normal(size=d) * (0.5 + trial)
        score, w, mean, view_rows, iso = kit.subspace_score(rows, x, prior_scale, prior_count)
        assert w == n
        assert view_rows.shape[0] >= 1
        np.testing.assert_allclose(mean, rows.mean(axis=0), rtol=1e-12, atol=1e-12)
        p = prior_count + w
        s2 = (iso * w + prior_scale * prior_count) / p
        sigma = (w / p) * (view_rows.T @ view_rows) + s2 * np.eye(d)
        e = x - mean
        want = e @ np.linalg.solve(sigma, e)
        assert score == pytest.approx(want, rel=1e-10)


def test_a_row_along_the_entry_scores_lower_than_one_across_it():
    rng = np.random.default_rng(5)
    direction = np.array([3.0, 4.0, 0.0, 0.0]) / 5.0
    rows = np.outer(rng.normal(size=60) * 5.0, direction) + 0.05 * rng.normal(size=(60, 4))
    mean = rows.mean(axis=0)
    along = kit.subspace_score(rows, mean + 2.0 * direction, 1.0, 6.0)[0]
    across = kit.subspace_score(rows, mean + 2.0 * np.array([0.0, 0.0, 1.0, 0.0]), 1.0, 6.0)[0]
    assert along < 0.1 * across
