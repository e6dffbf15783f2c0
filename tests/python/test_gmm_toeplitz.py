"""The stationary-covariance mixture heads: Levinson against SciPy, log-densities against
multivariate_normal under the implied Toeplitz covariance, and AR(1) groups through fit_predict and Sorvan."""

import os
import subprocess
import sys

import numpy as np
import pytest
from scipy.linalg import solve_toeplitz, toeplitz
from scipy.stats import multivariate_normal
from sklearn.metrics import adjusted_rand_score

import _sorvan_testkit as tk
import sorvan_cluster._core as core
from mixture_checks import check_fitted_mixture_estimator

METHODS = ["gmm-toeplitz", "gmm-toeplitz-full", "gmm-toeplitz-gs"]
KINDS = {"gmm-toeplitz": 0, "gmm-toeplitz-full": 1, "gmm-toeplitz-gs": 2}


def ar1(rng, n, d, phi, level):
    """n stationary AR(1) series of length d, unit innovations, around `level`."""
    e = rng.normal(size=(n, d))
    x = np.empty((n, d))
    x[:, 0] = e[:, 0] / np.sqrt(1 - phi**2)
    for t in range(1, d):
        x[:, t] = phi * x[:, t - 1] + e[:, t]
    return x + level


def two_groups(n=2000, d=32, seed=0):
    rng = np.random.default_rng(seed)
    x = np.concatenate([ar1(rng, n, d, 0.8, 0.0), ar1(rng, n, d, -0.5, 3.0)])
    return x, np.repeat([0, 1], n)


def stable_lags(rng, count):
    """The autocovariance of a sum of AR(1) processes: positive definite at every order."""
    h = np.arange(count)
    rho = rng.uniform(-0.9, 0.9, size=3)
    scale = rng.uniform(0.5, 2.0, size=3)
    return (scale[:, None] * rho[:, None] ** h).sum(axis=0) + 0.2 * (h == 0)


def test_levinson_example():
    phi, v = tk.toeplitz_levinson([4.0, 2.0, 1.0], 2)
    np.testing.assert_array_equal(phi, [[0.0, 0.0], [0.5, 0.0], [0.5, 0.0]])
    np.testing.assert_array_equal(v, [4.0, 3.0, 3.0])


@pytest.mark.parametrize("seed", range(5))
def test_levinson_solves_the_yule_walker_equations(seed):
    rng = np.random.default_rng(seed)
    p = int(rng.integers(1, 17))
    r = stable_lags(rng, p + 1)
    phi, v = tk.toeplitz_levinson(r, p)
    for m in range(1, p + 1):
        a = solve_toeplitz(r[:m], r[1 : m + 1])
        np.testing.assert_allclose(phi[m, :m], a, rtol=0, atol=1e-12)
        np.testing.assert_allclose(v[m], r[0] - a @ r[1 : m + 1], rtol=1e-12)
    # step-up from the reflection coefficients gives the same predictors and variances, bit for bit.
    kappa = np.array([0.0] + [phi[m, m - 1] for m in range(1, p + 1)])
    up_phi, up_v = tk.toeplitz_step_up(kappa, p, r[0])
    np.testing.assert_array_equal(up_phi, phi)
    np.testing.assert_array_equal(up_v, v)


def ar_covariance(phi, v, d):
    """The covariance of the innovations model: (A^T D^-1 A)^-1, A unit lower triangular with the negated
    predictors of order min(t, p) in row t."""
    p = len(v) - 1
    a = np.eye(d)
    dv = np.empty(d)
    for t in range(d):
        j = min(t, p)
        dv[t] = v[j]
        a[t, t - j : t] = -phi[j, :j][::-1]
    return np.linalg.inv(a.T @ np.diag(1 / dv) @ a)


@pytest.mark.parametrize("d", [2, 6, 11])
def test_full_order_autoregression_is_the_toeplitz_gaussian(d):
    rng = np.random.default_rng(d)
    r = stable_lags(rng, d)
    phi, v = tk.toeplitz_levinson(r, d - 1)
    np.testing.assert_allclose(ar_covariance(phi, v, d), toeplitz(r), rtol=1e-10)
    rows = rng.normal(scale=1.5, size=(25, d))
    scores, _ = tk.mixture_scores("ar", np.ones(1), np.zeros(1), phi[None], v[None], rows)
    expected = multivariate_normal(mean=np.zeros(d), cov=toeplitz(r)).logpdf(rows)
    np.testing.assert_allclose(scores[:, 0], expected, rtol=1e-10, atol=0)


def leaf_moments(rows, leaf_of):
    """Per leaf: weight, mean and within-leaf trace (every feature kind keeps the trace exactly here: the sketch
    has room for every row)."""
    n_leaves = leaf_of.max() + 1
    w = np.bincount(leaf_of, minlength=n_leaves).astype(float)
    mean = np.stack([rows[leaf_of == i].mean(axis=0) for i in range(n_leaves)])
    trace = np.array([((rows[leaf_of == i] - mean[i]) ** 2).sum() / w[i] for i in range(n_leaves)])
    return w, mean, trace


@pytest.mark.parametrize("feature", ["diagonal", "full", "spherical", "fd"])
def test_lags_and_covariances_against_numpy(feature):
    rng = np.random.default_rng(3)
    d = 7
    rows = ar1(rng, 90, d, 0.5, 1.0)
    leaf_of = np.arange(90) // 3
    c = rng.uniform(0.0, 2.0, size=30)
    c[[2, 9]] = 0.0
    level = 0.8
    w, mean, trace = leaf_moments(rows, leaf_of)
    x = mean - level
    pos = c > 0
    sums = np.array([(c[pos] * (x[pos, : d - h] * x[pos, h:]).sum(axis=1)).sum() for h in range(d)])
    sums[0] += (c[pos] * trace[pos]).sum()
    mass = c[pos].sum()
    per_lag = sums / ((d - np.arange(d)) * mass)
    common = sums / (d * mass)
    np.testing.assert_allclose(tk.toeplitz_autocov(rows, leaf_of, c, level, p=d - 1, feature=feature), per_lag,
                               rtol=1e-12)
    np.testing.assert_allclose(tk.toeplitz_autocov(rows, leaf_of, c, level, feature=feature), common, rtol=1e-12)

    # The Toeplitz kind: the factor of T(lags) plus the first jitter; scores are its Gaussian log-densities.
    chol, logdet = tk.toeplitz_fit_cov(rows, leaf_of, c, level, 1, feature=feature)
    cov = toeplitz(common) + 1e-6 * common[0] * np.eye(d)
    np.testing.assert_allclose(chol @ chol.T, cov, rtol=1e-12, atol=1e-14)
    probe = rng.normal(size=(10, d)) + level
    scores, _ = tk.mixture_scores("toeplitz", np.ones(1), np.array([level]), chol[None], np.array([logdet]), probe)
    expected = multivariate_normal(mean=np.full(d, level), cov=cov).logpdf(probe)
    np.testing.assert_allclose(scores[:, 0], expected, rtol=1e-10, atol=0)

    # The autoregressive kinds: Levinson on the per-lag lags, scored as their own Gaussian.
    for kind in (0, 2):
        phi, v = tk.toeplitz_fit_cov(rows, leaf_of, c, level, kind, feature=feature)
        scores, _ = tk.mixture_scores("ar", np.ones(1), np.array([level]), phi[None], v[None], probe)
        expected = multivariate_normal(mean=np.full(d, level), cov=ar_covariance(phi, v, d)).logpdf(probe)
        np.testing.assert_allclose(scores[:, 0], expected, rtol=1e-10, atol=0)
    # Kind 0 picks an order; its predictors are Levinson's of that order.
    phi, v = tk.toeplitz_fit_cov(rows, leaf_of, c, level, 0, feature=feature)
    lev_phi, lev_v = tk.toeplitz_levinson(per_lag, d - 1)
    m = len(v) - 1
    np.testing.assert_allclose(phi[m, :m], lev_phi[m, :m], rtol=1e-10)
    np.testing.assert_allclose(v, lev_v[: m + 1], rtol=1e-10)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_two_autoregressive_groups(method, dtype):
    x, y = two_groups()
    x = x.astype(dtype)
    labels = core.fit_predict(x, method=method, n_clusters=2)
    assert adjusted_rand_score(y, labels) >= 0.95
    # With a summary of one row per leaf, the automatic search (bounded at 5 for time) chooses two components.
    labels = core.fit_predict(x, method=method, n_clusters=0, max_leaves=4000, auto_k_max=5)
    assert len(np.unique(labels)) == 2
    assert adjusted_rand_score(y, labels) >= 0.95


def white_groups():
    """Two groups of white noise, the second 2 higher in each of 48 coordinates (a leaf per row)."""
    rng = np.random.default_rng(0)
    y = rng.integers(0, 2, 6000)
    x = rng.normal(size=(6000, 48)) + y[:, None] * 2.0
    return x[:2000], y[:2000]


def ar1_levels():
    """Three groups of 150 AR(1) series of 8 values (phi 0.5) at levels 0, 6 and 12."""
    rng = np.random.default_rng(3)
    x = np.vstack([ar1(rng, 150, 8, 0.5, level) for level in (0, 6, 12)])
    return x, np.repeat([0, 1, 2], 150)


# Random soft responsibilities can leave every component at one place, where the run stops (in many dimensions the
# first change of the log-likelihood passes the stop test) or settles; the start from the k-means labels leaves it.
@pytest.mark.parametrize(
    "data, method, n_clusters",
    [
        (white_groups, "gmm-toeplitz", 2),
        (white_groups, "gmm-toeplitz-gs", 2),
        (ar1_levels, "gmm-toeplitz", 3),
        (ar1_levels, "gmm-toeplitz", 0),  # the automatic count
    ],
)
def test_fits_leave_the_symmetric_start(data, method, n_clusters):
    x, y = data()
    labels = core.fit_predict(x, method=method, n_clusters=n_clusters, auto_k_max=5)
    assert len(np.unique(labels)) == len(np.unique(y))
    assert adjusted_rand_score(y, labels) >= 0.99


@pytest.mark.parametrize("method", METHODS)
def test_estimator_predicts_and_gives_posteriors(method):
    x, y = two_groups(n=600, d=16, seed=1)
    est = core.Sorvan(n_clusters=2, method=method).fit(x)
    check_fitted_mixture_estimator(est, x, y, 2, 0.95)
    assert est.microcluster_proba_.shape[1] == 2


def test_head_dispatch_against_the_head():
    # fit_head with a given count is the restart head; with count 0, the search over k up to the bound.
    x, _ = two_groups(n=40, d=8, seed=2)
    leaf_of = np.arange(len(x))
    for method, kind in KINDS.items():
        head = tk.model_fit_head(x, leaf_of, "diagonal", method, 2, 50, 1, 5, 0, 2.0, 2)
        fit = tk.toeplitz_fit(x, leaf_of, 2, kind, max_iter=50, seed=5)
        np.testing.assert_array_equal(head["labels"], fit["labels"])
        np.testing.assert_array_equal(head["posteriors"], fit["responsibilities"])
        auto = tk.model_fit_head(x, leaf_of, "diagonal", method, 0, 50, 1, 5, 4, 2.0, 2)
        fit = tk.toeplitz_fit(x, leaf_of, 4, kind, max_iter=50, seed=5, mode="auto")
        np.testing.assert_array_equal(auto["labels"], fit["labels"])


_THREAD_SCRIPT = """
import hashlib, numpy as np, sorvan_cluster._core as core
rng = np.random.default_rng(9)
def ar1(n, d, phi, level):
    e = rng.normal(size=(n, d)); x = np.empty((n, d)); x[:, 0] = e[:, 0] / np.sqrt(1 - phi ** 2)
    for t in range(1, d): x[:, t] = phi * x[:, t - 1] + e[:, t]
    return x + level
x = np.concatenate([ar1(3000, 16, 0.8, 0.0), ar1(3000, 16, -0.5, 3.0)])
h = hashlib.sha256()
for dtype in (np.float64, np.float32):
    for method in ("gmm-toeplitz", "gmm-toeplitz-full", "gmm-toeplitz-gs"):
        for k in (2, 0):
            h.update(core.fit_predict(x.astype(dtype), method=method, n_clusters=k, auto_k_max=3).tobytes())
    est = core.Sorvan(n_clusters=3, method="gmm-toeplitz-gs").fit(x.astype(dtype))
    h.update(est.predict_proba(x).tobytes())
print(h.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count():
    digests = set()
    for threads in ("1", "8"):
        env = dict(os.environ, SORVAN_NUM_THREADS=threads, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        out = subprocess.run([sys.executable, "-c", _THREAD_SCRIPT], env=env, capture_output=True, text=True,
                             timeout=600)
        assert out.returncode == 0, out.stderr
        digests.add(out.stdout.strip())
    assert len(digests) == 1
