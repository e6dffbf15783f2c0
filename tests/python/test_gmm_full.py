import os
import subprocess
import sys

import numpy as np
import pytest
from sklearn.datasets import make_blobs
from sklearn.metrics import adjusted_rand_score
from sklearn.mixture import GaussianMixture

import _sorvan_testkit as tk
from mixture_checks import check_fitted_mixture_estimator
from sorvan_cluster._core import Sorvan, fit_predict


def _anisotropic(n, seed, d=2, k=3):
    """Gaussian blobs times a random linear map, with their true labels."""
    x, truth = make_blobs(n_samples=n, n_features=d, centers=k, random_state=seed)
    return x @ np.random.default_rng(seed).normal(size=(d, d)), truth


@pytest.mark.parametrize("feature", ["full", "diagonal", "spherical", "fd"])
@pytest.mark.parametrize("single", [False, True])
def test_pooled_covariance_of_one_row_per_leaf_is_the_covariance_of_the_rows(feature, single):
    x, _ = _anisotropic(5000, 2, d=4)
    pooled = tk.pooled_covariance(x, feature=feature, single=single)
    expected = np.cov(x.T, bias=True)
    np.testing.assert_allclose(pooled, expected, rtol=0, atol=(2e-5 if single else 1e-12) * np.abs(expected).max())


def test_covariances_agree_with_sklearn_from_the_same_start():
    # One row per leaf carries no within-leaf term, so the run is sklearn's EM but for the prior mass of 0.001
    # towards the pooled covariance and the jitter, which cannot move a responsibility between blobs this far apart.
    centers = [[0.0, 0.0, 0.0], [12.0, 0.0, 0.0], [0.0, 12.0, 4.0]]
    x, _ = make_blobs(n_samples=300_000, centers=centers, random_state=5)
    q, _ = np.linalg.qr(np.random.default_rng(5).normal(size=(3, 3)))
    x = x @ (q * [1.0, 2.0, 3.0])
    start = tk.gmm_full(x, 3, max_iter=0, seed=1, once=True)
    ours = tk.gmm_full(x, 3, max_iter=1000, seed=1, once=True)
    theirs = GaussianMixture(
        3,
        covariance_type="full",
        weights_init=start["weights"],
        means_init=start["means"],
        precisions_init=np.linalg.inv(start["covariances"]),
        reg_covar=0.0,
        tol=1e-12,
        max_iter=1000,
    ).fit(x)
    scale = np.abs(theirs.covariances_).max(axis=(1, 2), keepdims=True)
    np.testing.assert_allclose(ours["covariances"] / scale, theirs.covariances_ / scale, rtol=0, atol=1e-6)
    # With the prior applied to sklearn's covariances, what remains is rounding.
    mass = (theirs.weights_ * len(x))[:, None, None]
    shrunk = (1e-3 * tk.pooled_covariance(x) + mass * theirs.covariances_) / (mass + 1e-3)
    np.testing.assert_allclose(ours["covariances"] / scale, shrunk / scale, rtol=0, atol=1e-11)
    np.testing.assert_allclose(ours["means"], theirs.means_, rtol=0, atol=1e-9 * np.abs(x).max())
    np.testing.assert_allclose(ours["weights"], theirs.weights_, rtol=1e-9)


@pytest.mark.parametrize("feature", ["full", "diagonal", "spherical", "fd"])
@pytest.mark.parametrize("single", [False, True])
def test_restart_head_agrees_with_sklearn_full_mixture(feature, single):
    x, _ = _anisotropic(1500, 11, d=3, k=4)
    ours = tk.gmm_full(x, 4, max_iter=200, seed=5, feature=feature, single=single)
    theirs = GaussianMixture(n_components=4, covariance_type="full", n_init=4, random_state=0).fit(x)
    assert adjusted_rand_score(theirs.predict(x), ours["labels"]) >= 0.99
    np.testing.assert_allclose(ours["responsibilities"].sum(axis=1), 1.0, rtol=1e-5)
    order = [int(np.argmin(((theirs.means_ - m) ** 2).sum(axis=1))) for m in ours["means"]]
    assert sorted(order) == [0, 1, 2, 3]
    np.testing.assert_allclose(ours["covariances"], theirs.covariances_[order], rtol=1e-2, atol=1e-3)
    np.testing.assert_allclose(ours["weights"], theirs.weights_[order], rtol=1e-3)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_fit_predict_reaches_sklearn_on_anisotropic_blobs(dtype):
    x, truth = _anisotropic(300_000, 170)
    theirs = adjusted_rand_score(truth, GaussianMixture(3, covariance_type="full", random_state=0).fit_predict(x))
    x = x.astype(dtype)
    ours = fit_predict(x, method="gmm-full", feature="full", n_clusters=3)
    assert adjusted_rand_score(truth, ours) >= theirs - 0.02
    automatic = fit_predict(x, method="gmm-full", feature="full", n_clusters=0)
    assert len(np.unique(automatic)) == 3


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_estimator_fits_predicts_and_gives_posteriors(dtype):
    x, truth = _anisotropic(20_000, 3)
    x = x.astype(dtype)
    est = Sorvan(n_clusters=3, method="gmm-full", feature="full").fit(x)
    check_fitted_mixture_estimator(est, x, truth, 3, 0.98)


_FIT_SCRIPT = """
import hashlib, numpy as np, _sorvan_testkit as tk
from sorvan_cluster._core import fit_predict
rng = np.random.default_rng(7)
x = np.concatenate([rng.normal(loc=c, size=(1500, 4)) for c in (-4.0, 0.0, 4.0)]) @ rng.normal(size=(4, 4))
h = hashlib.sha256()
for single in (False, True):
    r = tk.gmm_full(x, 5, max_iter=60, seed=3, single=single)
    for key in sorted(r):
        h.update(np.asarray(r[key]).tobytes())
    data = x.astype(np.float32 if single else np.float64)
    for n_clusters in (3, 0):
        labels = fit_predict(data, method="gmm-full", feature="full", n_clusters=n_clusters, auto_k_max=5)
        h.update(labels.tobytes())
print(tk.pool_size(), h.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count():
    digests = set()
    for threads in ("1", "8"):
        env = dict(os.environ, SORVAN_NUM_THREADS=threads, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        out = subprocess.run([sys.executable, "-c", _FIT_SCRIPT], env=env, capture_output=True, text=True, check=True)
        size, digest = out.stdout.split()
        assert size == threads
        digests.add(digest)
    assert len(digests) == 1
