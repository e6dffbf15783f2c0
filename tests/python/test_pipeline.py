"""Point rules and cluster statistics against NumPy and SciPy."""

import numpy as np
import pytest
from scipy import stats

import _sorvan_testkit as tk


def _fuzzy_reference(rows, centers, m):
    d = ((rows[:, None, :] - centers[None, :, :]) ** 2).sum(axis=2)
    ratio = (d[:, :, None] / d[:, None, :]) ** (1.0 / (m - 1.0))
    return 1.0 / ratio.sum(axis=2)


@pytest.mark.parametrize("m", [1.5, 2.0, 3.0])
@pytest.mark.parametrize("single", [False, True])
def test_fuzzy_memberships_match_the_fuzzy_cmeans_formula(m, single):
    rng = np.random.default_rng(1)
    centers = rng.normal(size=(4, 3)) * 3
    rows = rng.normal(size=(5000, 3)) * 3  # from 4096 rows the rule runs in parallel
    if single:
        rows = rows.astype(np.float32).astype(np.float64)
    labels, proba = tk.rule_proba("fuzzy", np.array([3, 1, 0, 2]), centers, rows, m, single)
    expected = _fuzzy_reference(rows, centers, m)
    np.testing.assert_allclose(proba, expected, rtol=1e-12, atol=1e-15)
    np.testing.assert_array_equal(labels, np.array([3, 1, 0, 2])[np.argmin(
        ((rows[:, None, :] - centers[None]) ** 2).sum(axis=2), axis=1)])


@pytest.mark.parametrize("single", [False, True])
def test_posteriors_are_the_softmax_of_log_weight_plus_log_density(single):
    rng = np.random.default_rng(2)
    k, d = 3, 4
    weights = np.array([0.2, 0.5, 0.3])
    means = rng.normal(size=(k, d)) * 2
    variances = rng.uniform(0.3, 2.0, size=(k, d))
    rows = rng.normal(size=(4200, d)) * 2
    if single:
        rows = rows.astype(np.float32).astype(np.float64)
    labels, proba = tk.posterior_proba(weights, means, variances, rows, single)
    scores = np.stack([np.log(weights[c]) + stats.multivariate_normal(means[c], np.diag(variances[c])).logpdf(rows)
                       for c in range(k)], axis=1)
    expected = np.exp(scores - scores.max(axis=1, keepdims=True))
    expected /= expected.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(proba, expected, rtol=1e-9, atol=1e-12)
    np.testing.assert_array_equal(labels, np.argmax(scores, axis=1))


def test_center_rule_has_no_membership_table():
    labels, proba = tk.rule_proba("centers", np.array([5, 6]), np.array([0.0, 0.0, 2.0, 2.0]),
                                  np.array([[0.9, 0.9], [1.1, 1.1]]))
    assert proba is None
    np.testing.assert_array_equal(labels, [5, 6])


def _raw_rms(rows, labels, k):
    radii, centers = np.zeros(k), np.zeros((k, rows.shape[1]))
    for c in range(k):
        members = rows[labels == c]
        if len(members):
            centers[c] = members.mean(axis=0)
            radii[c] = np.sqrt(((members - centers[c]) ** 2).sum(axis=1).mean())
    return centers, radii


@pytest.mark.parametrize("single", [False, True])
def test_cluster_radii_are_the_rms_distance_of_the_raw_rows(single):
    rng = np.random.default_rng(3)
    rows = rng.normal(size=(300, 5)) * rng.uniform(0.5, 3, size=5)
    rows = rows.astype(np.float32).astype(np.float64)
    labels = rng.integers(-1, 4, size=300)  # -1 is noise; cluster 4 stays empty
    k = 5
    centers, radii, sizes = tk.cluster_stats(rows, np.ones(300), np.zeros(300), labels, k, single)
    want_centers, want_radii = _raw_rms(rows, labels, k)
    np.testing.assert_allclose(centers, want_centers, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(radii, want_radii, rtol=1e-12)
    np.testing.assert_array_equal(sizes, [np.sum(labels == c) for c in range(k)])
    assert radii[4] == 0 and sizes[4] == 0 and not centers[4].any()


def test_cluster_radii_from_leaves_that_hold_several_rows():
    rng = np.random.default_rng(4)
    rows = rng.normal(size=(400, 3)) * 2
    leaf_of = rng.integers(0, 40, size=400)
    means = np.stack([rows[leaf_of == i].mean(axis=0) for i in range(40)])
    weights = np.array([np.sum(leaf_of == i) for i in range(40)], dtype=np.float64)
    ssd = np.array([((rows[leaf_of == i] - means[i]) ** 2).sum() for i in range(40)])
    leaf_label = rng.integers(0, 3, size=40)
    centers, radii, sizes = tk.cluster_stats(means, weights, ssd, leaf_label, 3)
    want_centers, want_radii = _raw_rms(rows, leaf_label[leaf_of], 3)
    np.testing.assert_allclose(centers, want_centers, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(radii, want_radii, rtol=1e-10)
