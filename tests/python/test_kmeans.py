import numpy as np
import pytest
from sklearn.cluster import KMeans

import _sorvan_testkit as kit


def weighted_blobs(n, dim, blobs, seed):
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-10.0, 10.0, size=(blobs, dim))
    means = centers[rng.integers(0, blobs, size=n)] + rng.normal(0.0, 1.5, size=(n, dim))
    weights = rng.uniform(0.5, 3.0, size=n)
    return means, weights, rng


@pytest.mark.parametrize(
    "n, dim, k, traces",
    [
        (300, 2, 5, "zero"),
        (1000, 5, 12, "random"),
        (600, 20, 8, "random"),
        (6000, 3, 30, "zero"),
    ],
)
def test_lloyd_matches_scikit_learn(n, dim, k, traces):
    means, weights, rng = weighted_blobs(n, dim, k, seed=n + k)
    costs = np.zeros(n) if traces == "zero" else rng.uniform(0.0, 4.0, size=n)
    init = means[rng.choice(n, size=k, replace=False)].copy()

    labels, centers, inertia, _ = kit.kmeans_lloyd(means, weights, costs, init, 300)

    ref = KMeans(n_clusters=k, init=init, n_init=1, algorithm="lloyd", tol=0, max_iter=300).fit(
        means, sample_weight=weights
    )
    np.testing.assert_array_equal(labels, ref.labels_)
    np.testing.assert_allclose(centers, ref.cluster_centers_, rtol=0, atol=1e-12)
    assert inertia == pytest.approx(ref.inertia_ + costs.sum(), rel=1e-12)


def test_bounds_skip_most_distances():
    means, weights, rng = weighted_blobs(8000, 4, 40, seed=3)
    init = means[rng.choice(8000, size=40, replace=False)].copy()
    _, _, _, evaluations = kit.kmeans_lloyd(means, weights, np.zeros(8000), init, 100)
    # The first scan measures every pair; the passes after it skip most of them on average.
    assert evaluations[0] == 8000 * 40
    assert len(evaluations) > 5
    assert np.mean(evaluations[1:]) < 0.5 * 8000 * 40
    assert evaluations[-1] < 0.1 * 8000 * 40


def test_one_cluster_per_leaf_leaves_only_the_traces():
    means, weights, rng = weighted_blobs(40, 3, 40, seed=8)
    costs = rng.uniform(0.0, 1.0, size=40)
    labels, centers, inertia, _ = kit.kmeans_fit(means, weights, costs, 40, 100, 2, 11)
    assert sorted(labels) == list(range(40))
    np.testing.assert_allclose(centers[labels], means, rtol=1e-15, atol=0)
    assert inertia == pytest.approx(costs.sum(), rel=1e-12)
