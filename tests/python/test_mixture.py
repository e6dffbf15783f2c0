import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy.stats import multivariate_normal
from sklearn.metrics import adjusted_rand_score
from sklearn.mixture import GaussianMixture

import _sorvan_testkit as tk
from sorvan_cluster._core import Sorvan, fit_predict


def _spd(rng, d):
    a = rng.normal(size=(d, d))
    return a @ a.T + 0.5 * np.eye(d)


def _check(scores, weights, means, covs, rows):
    for c, (w, mu, cov) in enumerate(zip(weights, means, covs)):
        expected = multivariate_normal(mean=mu, cov=cov).logpdf(rows)
        np.testing.assert_allclose(scores[:, c] - np.log(w), expected, rtol=1e-10, atol=0)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_full_scores_are_gaussian_log_densities(seed):
    rng = np.random.default_rng(seed)
    k, d = 3, 5
    weights = rng.dirichlet(np.ones(k))
    means = rng.normal(size=(k, d))
    covs = [_spd(rng, d) for _ in range(k)]
    chol = np.array([np.linalg.cholesky(c) for c in covs])
    logdets = np.array([2 * np.log(np.diag(l)).sum() for l in chol])
    rows = rng.normal(scale=2.0, size=(20, d))
    scores, _ = tk.mixture_scores("full", weights, means, chol, logdets, rows)
    _check(scores, weights, means, covs, rows)


@pytest.mark.parametrize("q", [1, 3])
def test_low_rank_scores_are_gaussian_log_densities(q):
    rng = np.random.default_rng(10 + q)
    k, d = 3, 6
    weights = rng.dirichlet(np.ones(k))
    means = rng.normal(size=(k, d))
    loads = rng.normal(size=(k, q, d))
    noise = rng.uniform(0.2, 2.0, size=k)
    rows = rng.normal(scale=2.0, size=(20, d))
    scores, _ = tk.mixture_scores("low_rank", weights, means, loads, noise, rows)
    covs = [noise[c] * np.eye(d) + loads[c].T @ loads[c] for c in range(k)]
    _check(scores, weights, means, covs, rows)


@pytest.mark.parametrize("q", [1, 2])
def test_factor_analysis_scores_are_gaussian_log_densities(q):
    rng = np.random.default_rng(20 + q)
    k, d = 2, 5
    weights = rng.dirichlet(np.ones(k))
    means = rng.normal(size=(k, d))
    loads = rng.normal(size=(k, q, d))
    noise = rng.uniform(0.1, 3.0, size=(k, d))
    rows = rng.normal(scale=2.0, size=(20, d))
    scores, _ = tk.mixture_scores("factor_analysis", weights, means, loads, noise, rows)
    covs = [np.diag(noise[c]) + loads[c].T @ loads[c] for c in range(k)]
    _check(scores, weights, means, covs, rows)


def test_toeplitz_scores_are_gaussian_log_densities():
    rng = np.random.default_rng(30)
    k, d = 3, 7
    weights = rng.dirichlet(np.ones(k))
    levels = rng.normal(size=k)
    covs, chol = [], []
    for c in range(k):
        rho = rng.uniform(-0.8, 0.8)
        lags = rng.uniform(0.5, 2.0) * rho ** np.arange(d) + 0.1 * (np.arange(d) == 0)
        t = lags[np.abs(np.subtract.outer(np.arange(d), np.arange(d)))]
        covs.append(t)
        chol.append(np.linalg.cholesky(t))
    chol = np.array(chol)
    logdets = np.array([2 * np.log(np.diag(l)).sum() for l in chol])
    rows = rng.normal(scale=2.0, size=(20, d))
    scores, logw = tk.mixture_scores("toeplitz", weights, levels, chol, logdets, rows)
    np.testing.assert_array_equal(logw, np.log(weights))
    _check(scores, weights, [np.full(d, lv) for lv in levels], covs, rows)


@pytest.mark.parametrize("p", [0, 1, 3, 6])
def test_autoregressive_scores_are_gaussian_log_densities(p):
    # The innovations x_t - sum phi_j,h x_(t-h) with variances v_j are independent, so the covariance is
    # (A^T D^-1 A)^-1 with A unit lower triangular holding the negated predictors.
    rng = np.random.default_rng(40 + p)
    k, d = 2, 7
    weights = rng.dirichlet(np.ones(k))
    levels = rng.normal(size=k)
    phi = rng.uniform(-0.4, 0.4, size=(k, p + 1, max(p, 1)))
    v = rng.uniform(0.3, 2.0, size=(k, p + 1))
    covs = []
    for c in range(k):
        a = np.eye(d)
        dv = np.empty(d)
        for t in range(d):
            j = min(t, p)
            dv[t] = v[c, j]
            for h in range(1, j + 1):
                a[t, t - h] = -phi[c, j, h - 1]
        covs.append(np.linalg.inv(a.T @ np.diag(1 / dv) @ a))
    rows = rng.normal(scale=2.0, size=(20, d))
    scores, _ = tk.mixture_scores("ar", weights, levels, phi, v, rows)
    _check(scores, weights, [np.full(d, lv) for lv in levels], covs, rows)


def test_diagonal_scores_are_gaussian_log_densities():
    rng = np.random.default_rng(50)
    k, d = 3, 4
    weights = rng.dirichlet(np.ones(k))
    means = rng.normal(size=(k, d))
    var = rng.uniform(0.1, 3.0, size=(k, d))
    rows = rng.normal(scale=2.0, size=(20, d))
    scores, _ = tk.mixture_scores("diagonal", weights, means, var, np.zeros(0), rows)
    _check(scores, weights, means, [np.diag(v) for v in var], rows)


def _blobs(seed, n_per=150, d=4, k=4):
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-20, 20, size=(k, d))
    scales = rng.uniform(0.5, 1.5, size=(k, d))
    x = np.concatenate([c + s * rng.normal(size=(n_per, d)) for c, s in zip(centers, scales)])
    return x, np.repeat(np.arange(k), n_per)


@pytest.mark.parametrize("feature", ["diagonal", "full", "spherical", "fd"])
@pytest.mark.parametrize("single", [False, True])
def test_labels_agree_with_sklearn_diagonal_mixture(feature, single):
    x, _ = _blobs(3)
    ours = tk.gmm_diagonal(x, 4, max_iter=200, seed=5, feature=feature, single=single)
    theirs = GaussianMixture(n_components=4, covariance_type="diag", random_state=0).fit(x)
    assert adjusted_rand_score(theirs.predict(x), ours["labels"]) >= 0.99
    assert ours["responsibilities"].shape == (x.shape[0], 4)
    np.testing.assert_allclose(ours["responsibilities"].sum(axis=1), 1.0, rtol=1e-5)
    # The fitted parameters match too, component for component.
    order = [int(np.argmin(((theirs.means_ - m) ** 2).sum(axis=1))) for m in ours["means"]]
    assert sorted(order) == [0, 1, 2, 3]
    np.testing.assert_allclose(ours["means"], theirs.means_[order], rtol=0, atol=1e-3)
    np.testing.assert_allclose(ours["variances"], theirs.covariances_[order], rtol=1e-2)
    np.testing.assert_allclose(ours["weights"], theirs.weights_[order], rtol=1e-4)


# Three blobs at magnitudes far from 1, inside the row limit (2^46 for two float32 columns): float32 at 1e9 and
# 1e10 and float64 at 1e80, where a sketch leaf's within-leaf variance was formed through an overflowing product.
@pytest.mark.parametrize("dtype, scale", [(np.float32, 1e9), (np.float32, 1e10), (np.float64, 1e80)])
@pytest.mark.parametrize("method", ["gmm", "gmm-full", "kmeans", "ward"])
def test_sketch_leaves_of_large_rows_cluster_as_the_other_leaves_do(method, dtype, scale):
    rng = np.random.default_rng(0)
    n = 20_000 if dtype == np.float32 else 400
    truth = rng.integers(0, 3, n)
    x = ((np.array([[0, 0], [10, 0], [0, 10]])[truth] + rng.normal(size=(n, 2))) * scale).astype(dtype)
    found = {}
    for feature in ["diagonal", "fd"]:
        est = Sorvan(method=method, n_clusters=3, max_leaves=100, feature=feature).fit(x)
        found[feature] = adjusted_rand_score(truth, est.predict(x))
        if method.startswith("gmm"):
            assert np.isfinite(est.microcluster_proba_).all() and np.isfinite(est.predict_proba(x)).all()
    assert found["diagonal"] >= 0.99
    assert abs(found["fd"] - found["diagonal"]) <= 0.01


def test_restart_seeds_wrap_around():
    x, _ = _blobs(4, n_per=40)
    top = 2**64 - 1
    best = tk.gmm_diagonal(x, 6, max_iter=30, seed=top)
    runs = [tk.gmm_diagonal(x, 6, max_iter=30, seed=s, once=True) for s in (top, 0, 1, 2)]
    lls = [r["log_likelihood"] for r in runs]
    winner = runs[int(np.argmax(lls))]
    assert best["log_likelihood"] == max(lls)
    np.testing.assert_array_equal(best["labels"], winner["labels"])
    np.testing.assert_array_equal(best["means"], winner["means"])


_FIT_SCRIPT = """
import hashlib, numpy as np, _sorvan_testkit as tk
rng = np.random.default_rng(7)
x = np.concatenate([rng.normal(loc=c, size=(300, 5)) for c in (-6.0, 0.0, 6.0)])
h = hashlib.sha256()
for single in (False, True):
    r = tk.gmm_diagonal(x, 5, max_iter=80, seed=3, single=single)
    for key in sorted(r):
        h.update(np.asarray(r[key]).tobytes())
print(tk.pool_size(), h.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count():
    path = os.path.dirname(tk.__file__)
    digests = set()
    for threads in ("1", "8"):
        env = dict(os.environ, SORVAN_NUM_THREADS=threads, PYTHONPATH=path)
        out = subprocess.run([sys.executable, "-c", _FIT_SCRIPT], env=env, capture_output=True, text=True, check=True)
        size, digest = out.stdout.split()
        assert size == threads
        digests.add(digest)
    assert len(digests) == 1


def _three_blobs(scale, per=200, dtype=np.float64, constant_column=False):
    """The guide's three blobs (2-D, 10 apart, unit spread), times `scale`; a third column of ones on request."""
    rng = np.random.default_rng(9)
    y = np.repeat(np.arange(3), per)
    x = (np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]])[y] + rng.normal(size=(len(y), 2))) * scale
    if constant_column:
        x = np.column_stack([x, np.ones(len(y))])
    return x.astype(dtype), y


FLOOR = (r"^method='{}' gives every variance at least {}, more than {}the data's own variance \((\S+) per column{}\): "
         r".* Rescale the data, e.g. divide it by its standard deviation \((\S+)\)\.$")
# What each head compares with its floor: a tenth of the mean variance per column, or (mfa, whose noise is floored
# column by column) the geometric mean itself.
FLOOR_SHARE = {"gmm": ("a tenth of ", ""), "gmm-full": ("a tenth of ", ""), "mppca": ("a tenth of ", ""),
               "mfa": ("", ", a geometric mean over the columns")}


def _scaled(data, scale, **kwargs):
    if data == "blobs":
        return _three_blobs(scale, **kwargs)
    from sklearn.datasets import load_iris, load_wine
    x, y = {"iris": load_iris, "wine": load_wine}[data](return_X_y=True)
    return x * scale, y


def _column_variance(x, method):
    v = np.var(x.astype(np.float64), axis=0)
    return float(np.exp(np.log(v[v > 0]).mean())) if method == "mfa" else float(v.mean())


# gmm floors each variance at 1e-12 and up; gmm-full's jitter and the low-rank heads' noise floor come to 1e-18 once
# the data's variance is below 1e-12. Data of that size lie within one component's width. On real data sets the
# fit leaves its answer at unit scale about a decade of scale earlier, where the data's variance still exceeds the
# floor (iris and wine below: an earlier rule was silent there); just above that scale the answer holds and nothing
# warns.
@pytest.mark.parametrize(
    "method, data, scale, kwargs, floor",
    [("gmm", "blobs", 1e-7, {}, "1e-12"), ("gmm", "blobs", 1e-7, {"dtype": np.float32}, "1e-12"),
     ("gmm", "blobs", 1e-6, {}, None), ("gmm", "blobs", 1.0, {"constant_column": True}, None),
     ("gmm-full", "blobs", 1e-10, {}, "1e-18"), ("gmm-full", "blobs", 1e-7, {}, None),
     ("mppca", "blobs", 1e-10, {}, "1e-18"), ("mfa", "blobs", 1e-10, {}, "1e-18"), ("mfa", "blobs", 1.0, {}, None),
     ("gmm", "iris", 1e-6, {}, "1e-12"), ("gmm", "iris", 1e-5, {}, None),
     ("gmm-full", "iris", 1e-9, {}, "1e-18"), ("gmm-full", "iris", 1e-8, {}, None),
     ("mppca", "iris", 1e-9, {}, "1e-18"), ("mppca", "iris", 1e-8, {}, None),
     ("mfa", "wine", 10 ** -9.5, {}, "1e-18"), ("mfa", "wine", 1e-8, {}, None)],
)
@pytest.mark.parametrize("entry", ["fit_predict", "fit"])
def test_data_near_the_variance_floor_warns_to_rescale(method, data, scale, kwargs, floor, entry):
    def run(x):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if entry == "fit_predict":
                labels = fit_predict(x, method=method, n_clusters=3)
            else:
                labels = Sorvan(method=method, n_clusters=3).fit(x).predict(x)
        return labels, [str(w.message) for w in caught]

    x, y = _scaled(data, scale, **kwargs)
    labels, texts = run(x)
    # The answer the same rows give at unit scale, where no floor binds.
    unit = y if data == "blobs" else run(_scaled(data, 1.0)[0])[0]
    if floor is None:
        assert texts == []
        assert adjusted_rand_score(unit, labels) >= (1.0 if data == "blobs" else 0.9)
    else:
        share, mean = FLOOR_SHARE[method]
        match = re.match(FLOOR.format(method, floor, share, mean), texts[0]) if len(texts) == 1 else None
        assert match, texts
        # The figures as NumPy measures them, written in scientific form.
        variance = _column_variance(x, method)
        assert re.fullmatch(r"\d(\.\d\d?)?e-\d\d", match[1]) and float(match[1]) == pytest.approx(variance, rel=1e-2)
        assert float(match[2]) == pytest.approx(np.sqrt(variance), rel=1e-2)
        if data == "blobs":
            assert len(set(labels)) == 1  # the answer the warning is about: every row in one cluster
        else:
            assert adjusted_rand_score(unit, labels) < 0.9


@pytest.mark.parametrize("projection", ["svd", "weighted-nmf"])
@pytest.mark.parametrize("entry", ["fit_predict", "fit"])
def test_codes_near_the_variance_floor_warn_to_rescale(projection, entry):
    # A projection is unit-free but its codes keep the data's unit: three blobs at 1e-10 give codes whose variance
    # lies below gmm's floor, and the head puts every row in one cluster. The warning says so, and dividing the
    # data by the figure it names gives back the answer of unit scale.
    def run(x):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            kwargs = dict(method="gmm", n_clusters=3, projection=projection, projection_dim=2)
            if entry == "fit_predict":
                labels = fit_predict(x, **kwargs)
            else:
                labels = Sorvan(**kwargs).fit(x).predict(x)
        return labels, [str(w.message) for w in caught]

    x, y = _three_blobs(1.0)
    x = x - x.min(axis=0) + 1.0  # non-negative, for the NMF
    labels, texts = run(x)
    assert texts == [] and adjusted_rand_score(y, labels) == 1.0
    labels, texts = run(x * 1e-10)
    assert len(set(labels)) == 1
    match = re.fullmatch(r"method='gmm' gives every variance at least 1e-12, more than a tenth of the variance of the "
                         r"codes it clusters after the projection \((\S+) per column\): its components are about as "
                         r"wide as the codes or wider, and clusters closer than about 1e-06 merge\. Rescale the data, "
                         r"e\.g\. divide it by the codes' standard deviation \((\S+)\)\.", texts[0]) if texts else None
    assert match and len(texts) == 1, texts
    assert float(match[1]) < 1e-13 and float(match[2]) == pytest.approx(np.sqrt(float(match[1])), rel=1e-2)
    labels, texts = run(x * 1e-10 / float(match[2]))
    assert texts == [] and adjusted_rand_score(y, labels) == 1.0
