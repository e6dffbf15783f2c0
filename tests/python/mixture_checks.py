"""Checks shared by the tests of the mixture heads."""

import os
import subprocess
import sys

import numpy as np
from scipy.special import logsumexp
from scipy.stats import multivariate_normal
from sklearn.metrics import adjusted_rand_score

from sample_data import low_rank_groups


def check_fitted_mixture_estimator(est, x, truth, k, min_ari, rows=50):
    """A fitted estimator of a mixture head predicts the truth to min_ari, and its posteriors of the first rows have
    k columns that sum to 1 and peak at the predicted label. Returns the labels of x."""
    labels = est.predict(x)
    assert adjusted_rand_score(truth, labels) >= min_ari
    proba = est.predict_proba(x[:rows])
    assert proba.shape == (rows, k)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_array_equal(np.argmax(proba, axis=1), labels[:rows])
    return labels


def check_thread_independence(script):
    """Runs `script`, which prints the pool size and a digest of its results, in a fresh interpreter with 1 and
    with 8 worker threads; the pool must have that size and the digests must agree."""
    digests = set()
    for threads in ("1", "8"):
        env = dict(os.environ, SORVAN_NUM_THREADS=threads, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
        size, digest = out.stdout.split()
        assert size == threads
        digests.add(digest)
    assert len(digests) == 1


def check_e_step_against_dense(fit, covariance, feature):
    """The first E-step of a low-rank head on leaves of one to four rows each, which carry a within-leaf covariance
    (a sketch of five rows holds four exactly): fit(rows, max_iter=..., feature=..., leaf_of_row=...) runs the
    testkit's single EM run and covariance(start, j) gives component j's dense covariance from the start's
    parameters. The log-likelihood must be sum_i w_i logsumexp_j(ln pi_j + ln N(m_i; mu_j, C_j) - tr(C_j^-1 S_i) / 2)
    to 1e-10 and the responsibilities its normalised terms, with S_i the covariance of leaf i's rows as the feature
    keeps it."""
    x, _ = low_rank_groups(40, 5, 2, 3)
    d = x.shape[1]
    leaf_of = np.repeat(np.arange(len(x)), 1 + np.arange(len(x)) % 4)[: len(x)]
    start = fit(x, max_iter=0, feature=feature, leaf_of_row=leaf_of)
    one = fit(x, max_iter=1, feature=feature, leaf_of_row=leaf_of)
    k = len(start["weights"])
    n_leaves = leaf_of.max() + 1
    scores = np.empty((n_leaves, k))
    weights = np.bincount(leaf_of).astype(float)
    for j in range(k):
        cov = covariance(start, j)
        inv = np.linalg.inv(cov)
        for i in range(n_leaves):
            rows = x[leaf_of == i]
            s = np.cov(rows.T, bias=True).reshape(d, d) if len(rows) > 1 else np.zeros((d, d))
            if feature == "diagonal":
                s = np.diag(np.diag(s))
            elif feature == "spherical":
                s = np.trace(s) / d * np.eye(d)
            density = multivariate_normal(start["means"][j], cov).logpdf(rows.mean(axis=0))
            scores[i, j] = np.log(start["weights"][j]) + density - 0.5 * np.trace(inv @ s)
    lse = logsumexp(scores, axis=1)
    expected = np.sum(weights * lse)
    assert abs(one["log_likelihood"] - expected) <= 1e-10 * abs(expected)
    np.testing.assert_allclose(one["responsibilities"], np.exp(scores - lse[:, None]), rtol=0, atol=1e-10)
