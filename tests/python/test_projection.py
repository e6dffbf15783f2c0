"""Leaf projection: the randomized SVD against numpy.linalg.svd, the weighted factorisations against scikit-learn's
NMF from the same start, and the projection roads of fit_predict and Sorvan."""

import warnings

import _sorvan_testkit as tk
import numpy as np
import pytest
from sklearn.decomposition import NMF, PCA
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import adjusted_rand_score

from sample_data import labelled_blobs
from sorvan_cluster._core import Sorvan, fit_predict


def _with_spectrum(n, d, spectrum, seed):
    """An n x d matrix with the given leading singular values (the rest zero) and random singular vectors."""
    rng = np.random.default_rng(seed)
    k = len(spectrum)
    u, _ = np.linalg.qr(rng.normal(size=(n, k)))
    v, _ = np.linalg.qr(rng.normal(size=(d, k)))
    return (u * spectrum) @ v.T


@pytest.mark.parametrize(
    "n, d, r",
    [
        (40, 12, 5),  # tall, r + 10 >= d
        (9, 30, 4),  # wide
        (25, 25, 40),  # more asked than the matrix has
    ],
)
def test_randomized_svd_matches_numpy_when_the_sketch_spans_the_range(n, d, r):
    m = min(n, d)
    x = _with_spectrum(n, d, np.geomspace(20.0, 0.05, m), seed=n + d)
    values, left, right = tk.randomized_svd(x, r, 7)
    u, s, vt = np.linalg.svd(x)
    k = min(r, m)
    assert values.shape == (k,) and left.shape == (k, n) and right.shape == (k, d)
    np.testing.assert_allclose(values, s[:k], rtol=0, atol=1e-10)
    for t in range(k):
        sign = np.sign(right[t] @ vt[t])
        np.testing.assert_allclose(sign * right[t], vt[t], rtol=0, atol=1e-8)
        np.testing.assert_allclose(sign * left[t], u[:, t], rtol=0, atol=1e-8)


def test_randomized_svd_in_single_precision():
    x = _with_spectrum(30, 10, np.geomspace(10.0, 0.5, 10), seed=1).astype(np.float32)
    values, left, right = tk.randomized_svd(x, 4, 3)
    assert values.dtype == np.float32 and right.dtype == np.float32
    s = np.linalg.svd(x.astype(np.float64), compute_uv=False)
    np.testing.assert_allclose(values, s[:4], rtol=1e-5)


def _canonical(w, h):
    """scikit-learn's factors in the canonical form: unit rows of H, components by descending energy."""
    norms = np.linalg.norm(h, axis=1)
    w, h = w * norms, h / norms[:, None]
    order = np.argsort(-(w**2).sum(axis=0), kind="stable")
    return w[:, order], h[order]


def _relative(a, b):
    return np.linalg.norm(a - b) / np.linalg.norm(b)


@pytest.mark.parametrize(
    "kl, iters, tolerance, sklearn_kw",
    [
        (False, 12, 1e-6, dict(solver="cd", shuffle=False)),
        (True, 20, 1e-4, dict(solver="mu", beta_loss="kullback-leibler")),
    ],
    ids=["frobenius-hals", "kl-multiplicative"],
)
def test_unit_weight_nmf_tracks_sklearn_from_the_same_start(kl, iters, tolerance, sklearn_kw):
    rng = np.random.default_rng(5)
    x = rng.gamma(2.0, 1.0, size=(80, 12)) @ rng.uniform(size=(12, 15))
    x = x / 2.0 ** np.floor(np.log2(x.max()))  # at unit scale, where the factorisations take their start
    rank, seed = 4, 11
    w0, h0 = tk.nndsvdar(x, rank, seed)
    codes, h = tk.weighted_nmf(x, np.ones(len(x)), rank, iters, seed, kl)
    model = NMF(n_components=rank, init="custom", tol=0.0, max_iter=iters, **sklearn_kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        w_ref = model.fit_transform(x, W=w0.copy(), H=h0.copy())
    w_ref, h_ref = _canonical(w_ref, model.components_)
    assert _relative(codes, w_ref) < tolerance
    assert _relative(h, h_ref) < tolerance


def test_weighted_frobenius_nmf_is_the_plain_fit_of_sqrt_w_scaled_rows():
    rng = np.random.default_rng(8)
    x = rng.uniform(size=(70, 9))
    w = rng.uniform(0.2, 5.0, size=70)
    s = np.sqrt(w)
    codes_w, h_w = tk.weighted_nmf(x, w, 3, 40, 2, False)
    codes_1, h_1 = tk.weighted_nmf(x * s[:, None], np.ones(70), 3, 40, 2, False)
    np.testing.assert_array_equal(h_w, h_1)
    np.testing.assert_allclose(codes_w * s[:, None], codes_1, rtol=1e-13, atol=0)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("kl", [False, True], ids=["frobenius", "kl"])
def test_nmf_codes_keep_the_data_unit_and_parts_have_none(kl, dtype):
    rng = np.random.default_rng(6)
    x = (rng.gamma(2.0, 1.0, size=(60, 8)) * 1000.0).astype(dtype)
    w = rng.uniform(0.5, 9.0, size=60).astype(dtype)
    codes, h = tk.weighted_nmf(x, w, 3, 30, 4, kl)
    for exponent in (-40, 25):
        scale = dtype(2.0**exponent)
        scaled_codes, scaled_h = tk.weighted_nmf(x * scale, w, 3, 30, 4, kl)
        np.testing.assert_array_equal(scaled_h, h)
        np.testing.assert_array_equal(scaled_codes, codes * scale)


def test_residual_is_the_squared_frobenius_error():
    rng = np.random.default_rng(3)
    x, w, h = rng.normal(size=(30, 6)), rng.uniform(size=(30, 2)), rng.uniform(size=(2, 6))
    assert tk.nmf_residual(x, w, h) == pytest.approx(np.sum((x - w @ h) ** 2), rel=1e-12)


def test_svd_error_with_one_row_per_leaf_is_the_unexplained_pca_share():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(400, 10)) * np.linspace(3.0, 0.2, 10)
    r = 3
    est = Sorvan(n_clusters=3, method="kmeans", feature="spherical", threshold=0.0, max_leaves=1000,
                 projection="svd", projection_dim=r)
    est.fit(x)
    assert est.n_leaves_ == len(x)
    expected = np.sqrt(1.0 - PCA(r).fit(x).explained_variance_ratio_.sum())
    assert est.reconstruction_err_ == pytest.approx(expected, rel=1e-9)
    components = est.components_
    assert components.shape == (r, 10)
    np.testing.assert_allclose(np.abs(components @ PCA(r).fit(x).components_.T), np.eye(r), atol=1e-8)


def test_kmeans_on_svd_codes_finds_blobs_of_a_subspace():
    rng = np.random.default_rng(1)
    basis, _ = np.linalg.qr(rng.normal(size=(100, 8)))
    codes, truth = labelled_blobs(rng, rng.normal(scale=6.0, size=(6, 8)), 6000)
    x = codes @ basis.T
    labels = fit_predict(x, method="kmeans", n_clusters=6, projection="svd", projection_dim=8)
    assert adjusted_rand_score(truth, labels) >= 0.99


def test_hyperbolic_head_on_one_projected_coordinate_is_refused():
    x = np.abs(np.random.default_rng(2).normal(size=(300, 6)))
    message = "method 'hyperbolic' needs at least two projected coordinates; raise projection_dim"
    for fit in (
        lambda: fit_predict(x, method="hyperbolic", n_clusters=2, projection="svd", projection_dim=1),
        lambda: Sorvan(method="hyperbolic", n_clusters=2, projection="weighted-nmf", projection_dim=1).fit(x),
    ):
        with pytest.raises(ValueError) as e:
            fit()
        assert str(e.value) == message
    assert len(np.unique(fit_predict(x, method="hyperbolic", n_clusters=2, projection="svd", projection_dim=2))) <= 2


@pytest.mark.parametrize("projection", ["weighted-nmf", "weighted-nmf-kl", "svd"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_fitted_projection_attributes(projection, dtype):
    rng = np.random.default_rng(2)
    x = rng.gamma(2.0, 1.0, size=(3000, 6)).astype(dtype)
    est = Sorvan(n_clusters=4, method="kmeans", projection=projection, projection_dim=3).fit(x)
    h = est.components_
    assert h.dtype == np.float64 and h.shape == (3, 6)
    if projection != "svd":
        # Unit rows of non-negative parts, in descending energy.
        assert (h >= 0).all()
        np.testing.assert_allclose(np.linalg.norm(h, axis=1), 1.0, rtol=1e-5)
    assert 0.0 <= est.reconstruction_err_ <= 1.0
    labels = est.predict(x)
    assert labels.shape == (len(x),) and labels.min() >= 0 and labels.max() < 4


@pytest.mark.parametrize("projection", ["weighted-nmf", "weighted-nmf-kl"])
def test_estimator_refuses_negative_data_under_nmf_as_fit_predict_does(projection):
    x = np.random.default_rng(4).gamma(2.0, 1.0, size=(200, 4))
    x[17, 2] = -0.5
    with pytest.raises(ValueError) as expected:
        fit_predict(x, n_clusters=2, method="kmeans", projection=projection)
    csr = (x.ravel(), np.tile(np.arange(4, dtype=np.int64), 200), np.arange(0, 801, 4, dtype=np.int64), 4)
    est = Sorvan(n_clusters=2, method="kmeans", projection=projection)
    for call in (lambda: est.fit(x), lambda: est.partial_fit(x), lambda: est.fit_csr(*csr),
                 lambda: est.partial_fit_csr(*csr)):
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == str(expected.value)
    # Data without a negative value fits; an svd projection takes signed data.
    est.fit(np.abs(x))
    Sorvan(n_clusters=2, method="kmeans", projection="svd").fit(x)


def _overlapping_groups(dtype):
    """Three groups of non-negative rows in 5 columns that overlap a little: the partition rests on every detail of
    the fit."""
    rng = np.random.default_rng(1)
    centres = rng.uniform(0.0, 6.0, size=(3, 5))
    return np.abs(centres[np.repeat(np.arange(3), 100)] + rng.normal(size=(300, 5))).astype(dtype)


def _projected_fit(x, projection, method):
    kw = dict(method=method, n_clusters=3, projection=projection, projection_dim=3)
    est = Sorvan(**kw).fit(x)
    return fit_predict(x, **kw), est.predict(x), est.components_, est.reconstruction_err_


@pytest.mark.parametrize(
    "dtype, exponent",
    [(np.float64, -100), (np.float64, -33), (np.float64, 27), (np.float64, 60), (np.float64, 489),
     (np.float32, -33), (np.float32, 27), (np.float32, 41)],
    ids=["f64-100", "f64-33", "f64+27", "f64+60", "f64-row-limit", "f32-33", "f32+27", "f32-row-limit"],
)  # fmt: skip
@pytest.mark.parametrize("method", ["kmeans", "fuzzy-cmeans", "ward"])
@pytest.mark.parametrize("projection", ["svd", "weighted-nmf", "weighted-nmf-kl"])
def test_projected_fits_do_not_depend_on_a_power_of_two_scale(projection, method, dtype, exponent):
    # The row-limit cases put the largest value just below the magnitude the intake accepts.
    x = _overlapping_groups(dtype)
    scaled = x * np.asarray(2.0**exponent, dtype=dtype)
    assert np.isfinite(scaled).all() and (scaled[x > 0] != 0).all()
    unit = _projected_fit(x, projection, method)
    at_scale = _projected_fit(scaled, projection, method)
    np.testing.assert_array_equal(at_scale[0], unit[0])  # fit_predict
    np.testing.assert_array_equal(at_scale[1], unit[1])  # Sorvan's predict
    np.testing.assert_array_equal(at_scale[2], unit[2])  # components carry no unit
    assert at_scale[3] == unit[3]  # nor does the relative error


@pytest.mark.parametrize("projection", ["svd", "weighted-nmf", "weighted-nmf-kl"])
def test_separated_groups_of_tiny_values_are_found(projection):
    rng = np.random.default_rng(0)
    truth = np.repeat(np.arange(3), 100)
    x = np.abs(8.0 * np.eye(5)[truth] + rng.normal(size=(300, 5))) * 1e-10
    kw = dict(method="kmeans", n_clusters=3, projection=projection, projection_dim=3)
    assert adjusted_rand_score(truth, fit_predict(x, **kw)) == 1.0
    est = Sorvan(**kw).fit(x)
    assert adjusted_rand_score(truth, est.predict(x)) == 1.0
    np.testing.assert_allclose(np.linalg.norm(est.components_, axis=1), 1.0, rtol=1e-12)
    assert est.reconstruction_err_ < 0.2


THREAD_SCRIPT = """
import hashlib, numpy as np
from sample_data import labelled_blobs
from sorvan_cluster._core import Sorvan, fit_predict
rng = np.random.default_rng(3)
x = rng.gamma(2.0, 1.0, size=(20000, 12))
h = hashlib.sha256()
for projection in ("svd", "weighted-nmf", "weighted-nmf-kl"):
    h.update(fit_predict(x, method="gmm", n_clusters=5, projection=projection, projection_dim=4).tobytes())
    est = Sorvan(n_clusters=5, method="kmeans", projection=projection, projection_dim=4).fit(x)
    h.update(est.components_.tobytes())
    h.update(np.float64(est.reconstruction_err_).tobytes())
    h.update(est.predict(x).tobytes())
print(h.hexdigest())
"""


def test_projected_fits_do_not_depend_on_the_thread_count(thread_outputs):
    one, eight = thread_outputs(THREAD_SCRIPT)
    assert one == eight
