import numpy as np
import pytest
from scipy.special import logsumexp
from scipy.stats import multivariate_normal
from sklearn.metrics import adjusted_rand_score

import _sorvan_testkit as tk
from mixture_checks import check_fitted_mixture_estimator, check_thread_independence
from sorvan_cluster._core import Sorvan, fit_predict


def low_rank_groups(n_per, d, rank, seed, spread=6.0, noise=0.3):
    """Three Gaussians in d dimensions, each mostly within its own random rank-`rank` subspace, far apart."""
    rng = np.random.default_rng(seed)
    parts, truth = [], []
    for g in range(3):
        basis = rng.normal(size=(rank, d))
        centre = rng.normal(scale=spread, size=d)
        parts.append(centre + rng.normal(size=(n_per, rank)) @ basis + noise * rng.normal(size=(n_per, d)))
        truth.append(np.full(n_per, g))
    return np.concatenate(parts), np.concatenate(truth)


def leaf_moments(x, leaf_of, feature):
    """Per leaf: weight, mean and the within-leaf covariance as the feature kind keeps it."""
    d = x.shape[1]
    weights, means, covs = [], [], []
    for leaf in range(leaf_of.max() + 1):
        rows = x[leaf_of == leaf]
        s = np.cov(rows.T, bias=True).reshape(d, d) if len(rows) > 1 else np.zeros((d, d))
        if feature == "diagonal":
            s = np.diag(np.diag(s))
        elif feature == "spherical":
            s = np.trace(s) / d * np.eye(d)
        weights.append(len(rows))
        means.append(rows.mean(axis=0))
        covs.append(s)
    return np.array(weights, dtype=float), np.array(means), np.array(covs)


@pytest.mark.parametrize("feature", ["full", "diagonal", "spherical", "fd"])
def test_e_step_log_likelihood_is_the_dense_expected_log_density(feature):
    # Leaves of one to four rows carry a within-leaf covariance (a sketch of five rows holds four exactly).
    x, _ = low_rank_groups(40, 5, 2, 3)
    leaf_of = np.repeat(np.arange(len(x)), 1 + np.arange(len(x)) % 4)[: len(x)]
    start = tk.mppca(x, 3, rank=2, max_iter=0, seed=4, feature=feature, once=True, leaf_of_row=leaf_of)
    one = tk.mppca(x, 3, rank=2, max_iter=1, seed=4, feature=feature, once=True, leaf_of_row=leaf_of)
    w, m, s = leaf_moments(x, leaf_of, feature)
    scores = np.empty((len(w), 3))
    for j in range(3):
        load = start["loadings"][j]
        cov = load.T @ load + start["noise"][j] * np.eye(x.shape[1])
        inv = np.linalg.inv(cov)
        trace = np.einsum("ab,iba->i", inv, s)
        scores[:, j] = (np.log(start["weights"][j]) + multivariate_normal(start["means"][j], cov).logpdf(m)
                        - 0.5 * trace)
    lse = logsumexp(scores, axis=1)
    expected = np.sum(w * lse)
    assert abs(one["log_likelihood"] - expected) <= 1e-10 * abs(expected)
    np.testing.assert_allclose(one["responsibilities"], np.exp(scores - lse[:, None]), rtol=0, atol=1e-10)


def test_one_component_converges_to_closed_form_ppca():
    # The maximum-likelihood model is the eigen-decomposition of the sample covariance, the noise the mean of the
    # discarded eigenvalues. One principal variance far above the rest lets EM get there before its stop rule
    # (a relative change of the log-likelihood) fires: with several principal variances far above the noise, EM
    # turns the loadings within their subspace at a rate near 1 - 2 s2 / lambda.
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


@pytest.mark.parametrize("feature", ["diagonal", "full", "fd"])
def test_fit_predict_separates_low_rank_groups_in_either_precision(feature):
    x, truth = low_rank_groups(20_000, 20, 2, 12)
    labels = fit_predict(x, method="mppca", feature=feature, n_clusters=3, rank=2)
    assert adjusted_rand_score(truth, labels) >= 0.95
    single = fit_predict(x.astype(np.float32), method="mppca", feature=feature, n_clusters=3, rank=2)
    assert adjusted_rand_score(labels, single) == 1.0


def test_automatic_k_finds_the_groups():
    x, truth = low_rank_groups(5_000, 8, 2, 30)
    labels = fit_predict(x, method="mppca", feature="full", n_clusters=0, rank=2, auto_k_max=6)
    assert len(np.unique(labels)) == 3
    assert adjusted_rand_score(truth, labels) >= 0.95


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_estimator_fits_predicts_and_gives_posteriors(dtype):
    x, truth = low_rank_groups(5_000, 10, 3, 5)
    x = x.astype(dtype)
    est = Sorvan(n_clusters=3, method="mppca", rank=3, feature="diagonal").fit(x)
    check_fitted_mixture_estimator(est, x, truth, 3, 0.95)


_FIT_SCRIPT = """
import hashlib, numpy as np, _sorvan_testkit as tk
from sorvan_cluster._core import fit_predict
rng = np.random.default_rng(7)
x = np.concatenate([rng.normal(size=(1500, 2)) @ rng.normal(size=(2, 6)) + c for c in (-5.0, 0.0, 5.0)])
x = x + 0.2 * rng.normal(size=x.shape)
h = hashlib.sha256()
for single in (False, True):
    r = tk.mppca(x, 4, rank=2, max_iter=60, seed=3, single=single)
    for key in sorted(r):
        h.update(np.asarray(r[key]).tobytes())
    data = x.astype(np.float32 if single else np.float64)
    for n_clusters in (3, 0):
        labels = fit_predict(data, method="mppca", feature="full", n_clusters=n_clusters, rank=2, auto_k_max=5)
        h.update(labels.tobytes())
print(tk.pool_size(), h.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count():
    check_thread_independence(_FIT_SCRIPT)
