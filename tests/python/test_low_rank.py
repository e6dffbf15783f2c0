"""The low-rank mixture heads: mixtures of probabilistic PCA ("mppca") and of factor analysers ("mfa")."""

import numpy as np
import pytest
from scipy.stats import multivariate_normal
from sklearn.decomposition import FactorAnalysis
from sklearn.metrics import adjusted_rand_score
from threadpoolctl import threadpool_limits

import _sorvan_testkit as tk
from mixture_checks import check_e_step_against_dense, check_fitted_mixture_estimator, check_thread_independence
from sample_data import labelled_blobs, low_rank_groups
from sorvan_cluster._core import Sorvan, fit_predict

HEADS = ["mppca", "mfa"]


def _covariance(fit, j):
    """Component j's covariance: the loadings' outer products plus the noise, isotropic (mppca) or diagonal (mfa)."""
    load = fit["loadings"][j]
    noise = fit["noise"][j]
    return load.T @ load + (np.diag(noise) if np.ndim(noise) else noise * np.eye(load.shape[1]))


@pytest.mark.parametrize("feature", ["full", "diagonal", "spherical", "fd"])
@pytest.mark.parametrize("head", HEADS)
def test_e_step_log_likelihood_is_the_dense_expected_log_density(head, feature):
    fit = getattr(tk, head)
    check_e_step_against_dense(lambda x, **kw: fit(x, 3, rank=2, seed=4, once=True, **kw), _covariance, feature)


def test_one_ppca_component_converges_to_the_closed_form():
    # The maximum-likelihood model is the eigen-decomposition of the sample covariance, the noise the mean of the
    # discarded eigenvalues. With one principal variance far above the rest the start already finds its direction
    # and EM closes the rest before its stop rule (a relative change of the log-likelihood) fires. With several
    # large ones the loadings are still turning within their subspace when it fires: each iteration closes only
    # about 2 s2 / lambda of that gap.
    rng = np.random.default_rng(8)
    basis, _ = np.linalg.qr(rng.normal(size=(6, 6)))
    x = rng.normal(size=(20_000, 6)) * np.sqrt([400.0, 1.3, 1.1, 0.9, 0.7, 1.2]) @ basis.T + 5.0
    fit = tk.mppca(x, 1, rank=1, max_iter=10_000, seed=1, once=True)
    values, vectors = np.linalg.eigh(np.cov(x.T, bias=True))
    s2 = values[:-1].mean()
    expected = (values[-1] - s2) * np.outer(vectors[:, -1], vectors[:, -1])
    load = fit["loadings"][0]
    np.testing.assert_allclose(fit["noise"][0], s2, rtol=1e-6)
    np.testing.assert_allclose(load.T @ load, expected, rtol=0, atol=1e-6 * values[-1])
    np.testing.assert_allclose(fit["means"][0], x.mean(axis=0), rtol=0, atol=1e-9)


def test_one_factor_analyser_reaches_sklearn():
    # One row per leaf: the mixture is a factor analyser, and its log-likelihood per row is what scikit-learn's own
    # EM reaches.
    rng = np.random.default_rng(2)
    d, q = 8, 2
    noise = rng.normal(size=(5_000, d)) * rng.uniform(0.3, 2.0, size=d)
    x = rng.normal(size=(5_000, q)) @ rng.normal(size=(q, d)) + noise
    fit = tk.mfa(x, 1, rank=q, max_iter=10_000, seed=1, once=True)
    # scikit-learn needs some 2500 iterations here; BLAS threads only slow down its small products.
    with threadpool_limits(1):
        theirs = FactorAnalysis(n_components=q, tol=1e-10, max_iter=10_000).fit(x).score(x)
    assert abs(fit["log_likelihood"] / len(x) - theirs) <= 1e-4 * abs(theirs)


@pytest.mark.parametrize("head", HEADS)
def test_fitted_mixture_scores_each_component_as_its_gaussian(head):
    # The log-joint of component j is ln pi_j plus the log-density of the Gaussian of its parameters; the model the
    # testkit scores is the fit's own (the same log-weights).
    x, _ = low_rank_groups(2_000, 6, 2, 9, unequal_noise=True)
    for k in (1, 3):
        fit = getattr(tk, head)(x, k, rank=2, max_iter=200, seed=2)
        kind = "factor_analysis" if head == "mfa" else "low_rank"
        scores, logw = tk.mixture_scores(kind, fit["weights"], fit["means"], fit["loadings"], fit["noise"], x)
        np.testing.assert_array_equal(logw, fit["logw"])
        for j in range(k):
            density = multivariate_normal(fit["means"][j], _covariance(fit, j)).logpdf(x)
            expected = np.log(fit["weights"][j]) + density
            np.testing.assert_allclose(scores[:, j], expected, rtol=0, atol=1e-10 * np.abs(expected).max())


@pytest.mark.parametrize("feature", ["diagonal", "full", "fd"])
@pytest.mark.parametrize("head", HEADS)
def test_fit_predict_separates_groups_in_either_precision(head, feature):
    # Three factor-model groups in 20 dimensions; for "mfa" the noise differs between coordinates.
    x, truth = low_rank_groups(20_000, 20, 2, 12, unequal_noise=head == "mfa")
    labels = fit_predict(x, method=head, feature=feature, n_clusters=3, rank=2)
    assert adjusted_rand_score(truth, labels) >= 0.95
    single = fit_predict(x.astype(np.float32), method=head, feature=feature, n_clusters=3, rank=2)
    assert adjusted_rand_score(labels, single) == 1.0


@pytest.mark.parametrize("feature", ["diagonal", "full", "fd"])
def test_collinear_columns_in_single_precision_keep_every_restart_sound(feature):
    # The noise of the two collinear columns falls to its floor, and the q x q system of the loading update grows
    # too ill-conditioned to factor in single precision. Its stand-in factor once gave loadings of 1e10, then
    # infinite and NaN ones, a log-likelihood of +2e4 and every row in one cluster; the update is now skipped.
    rng = np.random.default_rng(0)
    truth = rng.integers(0, 2, 1000)
    x = rng.normal(size=(1000, 4)) + truth[:, None] * 6.0
    x = np.column_stack([x, 2.0 * x[:, 0]]).astype(np.float32)
    for seed in range(10):
        labels = fit_predict(x, method="mfa", feature=feature, n_clusters=2, seed=seed)
        assert adjusted_rand_score(truth, labels) == 1.0, seed
    fit = tk.mfa(x.astype(np.float64), 2, rank=2, seed=0, single=True, feature=feature)
    assert np.isfinite(fit["loadings"]).all() and np.isfinite(fit["noise"]).all()
    assert -1e4 < fit["log_likelihood"] < 0


# How the leaves are built and how many clusters are asked for: leaves of either summary that hold several rows,
# one leaf per row (threshold 0, room for every row), and the number chosen by BIC.
_UNIT_LAYOUTS = {
    "diagonal": {"feature": "diagonal", "n_clusters": 3, "max_leaves": 40},
    "full": {"feature": "full", "n_clusters": 3, "max_leaves": 40},
    "one leaf per row": {"feature": "diagonal", "n_clusters": 3, "threshold": 0.0, "max_leaves": 400},
    "automatic k": {"feature": "full", "n_clusters": 0, "auto_k_max": 5, "max_leaves": 40},
}


@pytest.mark.parametrize("scale", [1e4, 1e6, 1e10])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("layout", list(_UNIT_LAYOUTS))
def test_mfa_results_do_not_depend_on_the_unit(layout, dtype, scale):
    # The start once floored the excess of a whitened eigenvalue over 1, which has no unit, by a share of the
    # pooled variance, which has the data's squared unit: from values of about 1e4 on that floor made the start,
    # components ended empty and BIC asked for a fourth.
    x, truth = labelled_blobs(np.random.default_rng(3), np.eye(3) * 8.0, 300)
    kw = _UNIT_LAYOUTS[layout]
    at_unit = fit_predict(x.astype(dtype), method="mfa", **kw)
    labels = fit_predict((x * scale).astype(dtype), method="mfa", **kw)
    assert adjusted_rand_score(truth, labels) >= 0.99
    assert adjusted_rand_score(at_unit, labels) == 1.0


@pytest.mark.parametrize("head", HEADS)
def test_automatic_k_finds_the_groups(head):
    # Isotropic noise for "mppca": with noise that differs between coordinates its BIC rightly asks for more
    # components than groups.
    x, truth = low_rank_groups(5_000, 8, 2, 30, unequal_noise=head == "mfa")
    labels = fit_predict(x, method=head, feature="full", n_clusters=0, rank=2, auto_k_max=6)
    assert len(np.unique(labels)) == 3
    assert adjusted_rand_score(truth, labels) >= 0.95


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("head", HEADS)
def test_estimator_fits_predicts_and_gives_posteriors(head, dtype):
    x, truth = low_rank_groups(5_000, 10, 3, 5, unequal_noise=head == "mfa")
    x = x.astype(dtype)
    est = Sorvan(n_clusters=3, method=head, rank=3, feature="diagonal").fit(x)
    check_fitted_mixture_estimator(est, x, truth, 3, 0.95)


_FIT_SCRIPT = """
import hashlib, numpy as np, _sorvan_testkit as tk
from sorvan_cluster._core import fit_predict
rng = np.random.default_rng(7)
x = np.concatenate([rng.normal(size=(1500, 2)) @ rng.normal(size=(2, 6)) + c for c in (-5.0, 0.0, 5.0)])
x = x + rng.uniform(0.1, 0.5, size=6) * rng.normal(size=x.shape)
h = hashlib.sha256()
for head in ("mppca", "mfa"):
    for single in (False, True):
        r = getattr(tk, head)(x, 4, rank=2, max_iter=60, seed=3, single=single)
        for key in sorted(r):
            h.update(np.asarray(r[key]).tobytes())
        data = x.astype(np.float32 if single else np.float64)
        for n_clusters in (3, 0):
            labels = fit_predict(data, method=head, feature="full", n_clusters=n_clusters, rank=2, auto_k_max=5)
            h.update(labels.tobytes())
print(tk.pool_size(), h.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count():
    check_thread_independence(_FIT_SCRIPT)
