import inspect

import numpy as np
import pytest
from sklearn.metrics import calinski_harabasz_score
from sklearn.metrics.pairwise import rbf_kernel

import sorvan_cluster._core as core

Sorvan = core.Sorvan

UNFINALISED = "finalize first (fit / fit_predict / partial_fit with no args) before scoring clusters"
NOT_FINITE = "data contains NaN or infinite values"


def blobs(n, d=3, k=3, seed=0, spread=20.0, dtype=np.float64):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(k, d)) * spread
    return (centres[np.arange(n) % k] + rng.normal(size=(n, d))).astype(dtype)


def leaf_per_row(X, **kwargs):
    # Threshold 0 absorbs only duplicates: every distinct row keeps a leaf of its own.
    kwargs = dict(dict(n_clusters=3, method="kmeans", threshold=0.0, max_leaves=10_000), **kwargs)
    est = Sorvan(**kwargs).fit(X)
    leaves = est.microcluster_centers_
    # Well-separated blobs: every leaf carries the label of its nearest cluster centre.
    centres = est.cluster_centers_
    labels = ((leaves[:, None, :] - centres[None, :, :]) ** 2).sum(axis=2).argmin(axis=1)
    return est, leaves, labels


# ----- surface -----


def test_signatures_docstrings_and_table_order():
    est = Sorvan()
    assert str(inspect.signature(est.validity_)) == "()"
    assert str(inspect.signature(est.summary_mmd_)) == "(sample, bandwidth=None)"
    assert str(inspect.signature(est.export_coreset_)) == "(k, size, seed)"
    assert Sorvan.validity_.__doc__ == (
        "`(calinski_harabasz, davies_bouldin, medoid_silhouette)` over the leaf summary; requires a\n"
        "finalized clustering."
    )
    assert Sorvan.summary_mmd_.__doc__ == (
        "Gaussian-kernel MMD between the leaf summary and `sample`; requires a built tree only."
    )
    assert Sorvan.export_coreset_.__doc__ == (
        "`(points, weights, offset, reference_cost, total_sensitivity, n_leaves, radii)` for a\n"
        "sensitivity-sampling coreset of `size` leaves aimed at `k` centres."
    )
    names = list(Sorvan.__dict__)
    at = [names.index(n) for n in ("fit_predict", "validity_", "summary_mmd_", "export_coreset_", "outlier_scores")]
    assert at == sorted(at)


# ----- validity_ -----


def numpy_indices(leaves, labels):
    """Davies-Bouldin from RMS radii and both silhouettes of single-row leaves, brute force."""
    k = labels.max() + 1
    centroids = np.array([leaves[labels == c].mean(axis=0) for c in range(k)])
    radii = np.array([np.sqrt(((leaves[labels == c] - centroids[c]) ** 2).sum(axis=1).mean()) for c in range(k)])
    gaps = np.sqrt(((centroids[:, None] - centroids[None]) ** 2).sum(axis=2))
    np.fill_diagonal(gaps, np.inf)
    db = ((radii[:, None] + radii[None]) / gaps).max(axis=1).mean()

    def silhouette(representatives):
        d2 = ((leaves[:, None] - representatives[None]) ** 2).sum(axis=2)
        a = d2[np.arange(len(leaves)), labels]
        d2[np.arange(len(leaves)), labels] = np.inf
        return (1.0 - a / d2.min(axis=1)).mean()

    sq = ((leaves - centroids[labels]) ** 2).sum(axis=1)
    medoids = np.array([np.flatnonzero(labels == c)[np.argmin(sq[labels == c])] for c in range(k)])
    return db, silhouette(leaves[medoids]), silhouette(centroids)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_validity_equals_sklearn_and_numpy_with_one_leaf_per_row(dtype):
    X = blobs(450, d=4, seed=4, dtype=dtype)
    est, leaves, labels = leaf_per_row(X)
    assert est.n_leaves_ == len(X)
    scores = est.validity_()
    assert type(scores) is tuple and len(scores) == 4 and all(type(v) is float for v in scores)
    rtol = 1e-9 if dtype == np.float64 else 1e-4
    np.testing.assert_allclose(scores[0], calinski_harabasz_score(leaves, labels), rtol=rtol)
    np.testing.assert_allclose(scores[1:], numpy_indices(leaves, labels), rtol=rtol)
    assert est.validity_() == scores


def test_validity_needs_a_finalised_labelling():
    X = blobs(200)
    est = Sorvan(n_clusters=3, method="kmeans")
    for step in (lambda: None, lambda: est.partial_fit(X)):
        step()
        with pytest.raises(ValueError) as info:
            est.validity_()
        assert str(info.value) == UNFINALISED
    est.partial_fit()
    assert est.validity_()[0] > 0.0
    est.partial_fit(X[:10])  # a streamed chunk drops the labels again
    with pytest.raises(ValueError, match="finalize first"):
        est.validity_()
    with pytest.raises(TypeError):
        est.validity_(1)
    # One cluster: every index is 0.
    assert Sorvan(n_clusters=1, method="kmeans").fit(X).validity_() == (0.0, 0.0, 0.0, 0.0)


# ----- summary_mmd_ -----


def v_statistic(means, weights, Y, h2):
    p = weights / weights.sum()
    q = np.full(len(Y), 1.0 / len(Y))
    gamma = 1.0 / (2.0 * h2)
    ss = p @ rbf_kernel(means, means, gamma=gamma) @ p
    sx = p @ rbf_kernel(means, Y, gamma=gamma) @ q
    xx = q @ rbf_kernel(Y, Y, gamma=gamma) @ q
    return np.sqrt(max(ss - 2.0 * sx + xx, 0.0))


def median_h2(Y):
    head = Y[:1024]
    d2 = ((head[:, None] - head[None]) ** 2).sum(axis=2)[np.triu_indices(len(head), 1)]
    median = np.sort(d2)[len(d2) // 2]
    return 0.5 * median if median > 0 else 1.0


def test_mmd_of_point_leaves_is_the_v_statistic():
    rng = np.random.default_rng(2)
    base = rng.normal(size=(120, 3))
    X = np.repeat(base, rng.integers(1, 4, size=len(base)), axis=0)
    X = X[rng.permutation(len(X))]
    est = Sorvan(n_clusters=2, method="kmeans", threshold=0.0).fit(X)
    # Threshold 0 merges duplicates only: zero-variance leaves weighted by their multiplicity.
    np.testing.assert_array_equal(est.microcluster_radii_, 0.0)
    means, weights = est.microcluster_centers_, est.microcluster_weights_
    Y = rng.normal(size=(70, 3)) + 0.4
    np.testing.assert_allclose(est.summary_mmd_(Y), v_statistic(means, weights, Y, median_h2(Y)), rtol=1e-10)
    np.testing.assert_allclose(est.summary_mmd_(Y, 2.0), v_statistic(means, weights, Y, 4.0), rtol=1e-10)
    for width in (0.0, -1.0, float("nan"), None):
        assert est.summary_mmd_(Y, bandwidth=width) == est.summary_mmd_(Y)
    # The leaves stand exactly for the fitted rows.
    assert est.summary_mmd_(X) < 1e-6
    assert Sorvan(threshold=0.0, max_leaves=10_000).partial_fit(base).summary_mmd_(base) < 1e-6


def gaussian_expectation(mean, var, h2):
    """E exp(-Z^2 / (2 h2)) for Z ~ N(mean, var), by Gauss-Hermite quadrature."""
    x, w = np.polynomial.hermite_e.hermegauss(80)
    z = mean[..., None] + np.sqrt(var)[..., None] * x
    return (np.exp(-(z**2) / (2.0 * h2)) * w).sum(axis=-1) / np.sqrt(2.0 * np.pi)


def test_mmd_of_gaussian_leaves_against_quadrature():
    X = blobs(600, d=2, k=4, spread=3.0, seed=5)
    est = Sorvan(n_clusters=4, feature="spherical", method="kmeans", threshold=1.5).partial_fit(X)
    means, weights, radii = est.microcluster_centers_, est.microcluster_weights_, est.microcluster_radii_
    assert radii.max() > 0.1 and est.n_leaves_ < len(X) // 4
    d = X.shape[1]
    var = radii**2 / d  # the isotropic variance of each leaf
    Y = blobs(90, d=2, k=4, spread=3.0, seed=6)
    h2 = 1.7**2
    p, q = weights / weights.sum(), np.full(len(Y), 1.0 / len(Y))
    # Per coordinate the difference of two independent Gaussians is Gaussian; the kernel factorises.
    ss = gaussian_expectation(means[:, None] - means[None], (var[:, None] + var[None])[..., None], h2).prod(axis=2)
    sx = gaussian_expectation(means[:, None] - Y[None], np.repeat(var[:, None, None], len(Y), 1), h2).prod(axis=2)
    xx = np.exp(-((Y[:, None] - Y[None]) ** 2).sum(axis=2) / (2.0 * h2))
    want = np.sqrt(p @ ss @ p - 2.0 * p @ sx @ q + q @ xx @ q)
    np.testing.assert_allclose(est.summary_mmd_(Y, 1.7), want, rtol=1e-9)


def test_mmd_in_single_precision():
    X = blobs(300, seed=7, dtype=np.float32)
    est = Sorvan(n_clusters=3, method="kmeans", threshold=0.5).partial_fit(X)
    wide = Sorvan(n_clusters=3, method="kmeans", threshold=0.5).partial_fit(X.astype(np.float64))
    Y = blobs(50, seed=8)
    got = est.summary_mmd_(Y)
    assert type(got) is float and got == np.float32(got)
    np.testing.assert_allclose(got, wide.summary_mmd_(Y), rtol=1e-4)
    # A finite value beyond the single-precision range would turn every sum into NaN and report a perfect fit.
    Y[3, 1] = 1e39
    with pytest.raises(ValueError) as info:
        est.summary_mmd_(Y)
    assert str(info.value) == NOT_FINITE


def test_mmd_errors_in_their_order():
    X = blobs(100, d=4)
    fresh = Sorvan()
    fitted = Sorvan(n_clusters=2, method="kmeans").fit(X)
    fitted32 = Sorvan(n_clusters=2, method="kmeans").fit(X.astype(np.float32))
    bad = X[:5].copy()
    bad[2, 2] = np.nan
    for est in (fresh, fitted, fitted32):
        for sample in (X.astype(np.float32), X[:, 0], [[1.0, 2.0, 3.0, 4.0]], None):
            with pytest.raises(TypeError, match="sample"):
                est.summary_mmd_(sample)
        with pytest.raises(TypeError, match="bandwidth"):
            est.summary_mmd_(X, bandwidth="wide")
        for sample, message in ((bad, NOT_FINITE), (np.empty((0, 4)), "data must be a non-empty 2-D array")):
            with pytest.raises(ValueError) as info:
                est.summary_mmd_(sample)
            assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        fresh.summary_mmd_(X)
    assert str(info.value) == "not fitted"
    for est in (fitted, fitted32):
        with pytest.raises(ValueError) as info:
            est.summary_mmd_(X[:, :3])
        assert str(info.value) == "sample has 3 columns but the summary is 4-dimensional"
    # The sample is read wherever it lies in memory.
    F = np.asfortranarray(X)
    assert fitted.summary_mmd_(F) == fitted.summary_mmd_(X)
    assert fitted.summary_mmd_(X[::2]) == fitted.summary_mmd_(np.ascontiguousarray(X[::2]))


# ----- export_coreset_ -----


def test_coreset_with_every_leaf():
    X = blobs(3000, d=3, k=4, spread=10.0, seed=9)
    est = Sorvan(n_clusters=4, method="kmeans", threshold=1.0).fit(X)
    m = est.n_leaves_
    out = est.export_coreset_(4, m, 1)
    assert len(out) == 7
    points, weights, offset, reference_cost, total_sensitivity, n_leaves, radii = out
    assert (points.shape, weights.shape, radii.shape) == ((m, 3), (m,), (m,))
    assert points.dtype == weights.dtype == radii.dtype == np.float64
    assert type(offset) is type(reference_cost) is type(total_sensitivity) is float and type(n_leaves) is int
    np.testing.assert_array_equal(points, est.microcluster_centers_)
    np.testing.assert_array_equal(weights, est.microcluster_weights_)
    np.testing.assert_allclose(radii, est.microcluster_radii_, rtol=1e-15)
    assert n_leaves == m
    # Four reference clusters of positive weight.
    assert abs(total_sensitivity - 26.0) < 1e-9
    # Within-leaf scatter plus the weighted spread of the leaf means is the rows' total scatter.
    spread = (weights * ((points - X.mean(axis=0)) ** 2).sum(axis=1)).sum()
    np.testing.assert_allclose(offset + spread, ((X - X.mean(axis=0)) ** 2).sum(), rtol=1e-9)
    assert offset <= reference_cost <= offset + spread
    # More draws than leaves changes nothing.
    again = est.export_coreset_(k=4, size=10 * m, seed=2)
    for a, b in zip(out, again):
        np.testing.assert_array_equal(a, b)


def test_coreset_sampling_and_precision():
    X = blobs(2000, d=2, k=3, spread=10.0, seed=10, dtype=np.float32)
    est = Sorvan(n_clusters=3, method="kmeans", threshold=0.3).partial_fit(X)  # a built tree is enough
    leaves = est.microcluster_centers_
    points, weights, offset, _, total_sensitivity, n_leaves, radii = est.export_coreset_(3, 25, 0)
    assert 0 < len(points) <= 25 and n_leaves == len(leaves)
    # Each row is a leaf mean, once, in ascending leaf order.
    index = [int(np.flatnonzero((leaves == p).all(axis=1))[0]) for p in points]
    assert index == sorted(set(index))
    np.testing.assert_array_equal(radii, est.microcluster_radii_[index])
    assert np.array_equal(weights, weights.astype(np.float32)) and offset == np.float32(offset)
    assert abs(total_sensitivity - 22.0) < 1e-9
    # The same arguments give the same coreset; k 0 counts as 1.
    a, b = est.export_coreset_(0, 25, 5), est.export_coreset_(1, 25, 5)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    none = est.export_coreset_(3, 0, 0)
    assert none[0].shape == (0, 2) and none[1].shape == none[6].shape == (0,)


def test_coreset_errors():
    with pytest.raises(ValueError) as info:
        Sorvan().export_coreset_(2, 10, 0)
    assert str(info.value) == "not fitted"
    est = Sorvan(n_clusters=2, method="kmeans").fit(blobs(100))
    with pytest.raises(ValueError, match="^size must be a non-negative integer, got -1$"):
        est.export_coreset_(2, -1, 0)
    with pytest.raises(TypeError, match="seed"):
        est.export_coreset_(2, 10, "0")
    with pytest.raises(TypeError):
        est.export_coreset_(2, 10)


# ----- borrows -----


@pytest.mark.filterwarnings("ignore:the CF-tree summarized")
def test_readers_fail_during_a_long_fit(borrow_errors):
    # The Phase-4 sweeps run without the interpreter lock while the fit holds the object exclusively.
    X = np.random.default_rng(3).normal(size=(100_000, 8))
    est = Sorvan(n_clusters=60, method="kmeans", threshold=9.0, max_leaves=100_000, refine=300).fit(X[:2000])
    calls = {
        "validity_": est.validity_,
        "summary_mmd_": lambda: est.summary_mmd_(X[:5]),
        "export_coreset_": lambda: est.export_coreset_(2, 5, 0),
    }
    errors = borrow_errors(lambda: est.fit(X), calls)
    assert errors == {name: "Already mutably borrowed" for name in calls}
