"""Checks shared by the tests of the mixture heads."""

import numpy as np
from sklearn.metrics import adjusted_rand_score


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
