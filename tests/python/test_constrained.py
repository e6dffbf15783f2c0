import inspect

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.metrics import adjusted_rand_score

import sorvan_cluster._core as core

Sorvan = core.Sorvan

NONE = np.zeros((0, 2), dtype=np.int64)
AUTO_K = "constrained clustering requires n_clusters >= 1 (auto-k is not supported)"
NOT_KMEANS = "constraints are only supported with method='kmeans'"
SHAPE = "constraint arrays must have shape (m, 2)"
INFEASIBLE = "constraints are infeasible at this n_clusters: increase n_clusters or relax cannot-links"
CONTRADICTORY = "constraints are contradictory: a must-linked group is also cannot-linked"
DOC = (
    "Reset, build the tree from a dense `data`, and cluster its leaves under pairwise constraints\n"
    "(`must_link` / `cannot_link` are `(m, 2)` int arrays of *row* indices into `data`). COP-KMeans\n"
    'only; the wrapper enforces `method="kmeans"`. Returns `self`.'
)


def out_of_range(i, n):
    return f"constraint row index {i} is out of range for {n} samples"


def same_leaf(a, b):
    return (
        f"cannot-link ({a}, {b}) is infeasible: both points fall in the same microcluster at the current threshold; "
        "lower `threshold` to keep them separable"
    )


EQUAL_ROWS = (
    "cannot-link (3, 3) is infeasible: the two rows are equal, so they share a microcluster in any tree; drop the "
    "pair"
)
OUTGREW = (
    "cannot-link (0, 1) is infeasible: both points fall in the same microcluster although `threshold` is 0: the tree "
    "outgrew max_leaves=2 and raised its threshold; raise `max_leaves` to keep them separable"
)


def pairs(*rows):
    return np.array(rows, dtype=np.int64).reshape(-1, 2)


def three_blobs(n=900, seed=0, dtype=np.float64):
    """Blobs at (12, 0), (0, 12) and (-12, 0), rows in class order 0, 1, 2, 0, 1, 2, ..."""
    rng = np.random.default_rng(seed)
    truth = np.arange(n) % 3
    centres = np.array([[12.0, 0.0], [0.0, 12.0], [-12.0, 0.0]])
    return (centres[truth] + rng.normal(size=(n, 2))).astype(dtype), truth


def estimator(**kwargs):
    return Sorvan(**{"n_clusters": 3, "method": "kmeans", "threshold": 0.5, **kwargs})


def test_surface():
    assert Sorvan.fit_constrained.__text_signature__ == "($self, data, must_link, cannot_link)"
    assert Sorvan.fit_constrained.__doc__ == DOC
    assert str(inspect.signature(Sorvan().fit_constrained)) == "(data, must_link, cannot_link)"
    names = list(vars(Sorvan))
    assert names.index("fit_constrained") == names.index("fit_predict") + 1
    X, _ = three_blobs(60)
    est = estimator()
    assert est.fit_constrained(X, NONE, NONE) is est
    assert est.fit_constrained(data=X, cannot_link=NONE, must_link=NONE) is est
    with pytest.raises(TypeError):
        est.fit_constrained(X, NONE)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_without_pairs_it_is_weighted_kmeans_of_the_leaves(dtype):
    X, truth = three_blobs(dtype=dtype)
    est = estimator().fit_constrained(X, NONE, NONE)
    labels = est.predict(X)
    reference = KMeans(3, n_init=4, random_state=0).fit_predict(X)
    assert adjusted_rand_score(truth, labels) == 1.0
    assert adjusted_rand_score(reference, labels) == 1.0
    assert est.n_clusters_ == 3


@pytest.mark.parametrize(
    "dtype, kwargs",
    [
        (np.float64, {}),
        (np.float32, {}),
        (np.float64, {"feature": "full", "normalize": True, "threshold": 0.01}),
        (np.float32, {"feature": "spherical", "canonical_order": True, "route_beam": 3}),
        (np.float64, {"feature": "fd", "n_init": 2, "max_iter": 5}),
    ],
)
def test_feasible_constraints_are_honoured_by_predict(dtype, kwargs):
    X, truth = three_blobs(dtype=dtype, seed=4)
    rng = np.random.default_rng(5)
    # Must-links that join blob 1 to blob 2, and cannot-links that split blob 0 in two by the sign of y.
    ones, twos = np.flatnonzero(truth == 1), np.flatnonzero(truth == 2)
    must = np.column_stack([rng.choice(ones, 30), rng.choice(twos, 30)])
    below = np.flatnonzero((truth == 0) & (X[:, 1] < -0.5))
    above = np.flatnonzero((truth == 0) & (X[:, 1] > 0.5))
    cannot = np.column_stack([rng.choice(below, 30), rng.choice(above, 30)])
    est = estimator(**kwargs)
    labels = est.fit_constrained(X, must, cannot).predict(X)
    # predict routes rows greedily or by beam; the constrained rows' own leaves carry the labels either way here.
    np.testing.assert_array_equal(labels[must[:, 0]], labels[must[:, 1]])
    assert np.all(labels[cannot[:, 0]] != labels[cannot[:, 1]])
    # The same seed gives the same labels, on this object and on a new one.
    np.testing.assert_array_equal(est.fit_constrained(X, must, cannot).predict(X), labels)
    np.testing.assert_array_equal(estimator(**kwargs).fit_constrained(X, must, cannot).predict(X), labels)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_precision_follows_the_data(dtype):
    X, _ = three_blobs(300, seed=2)
    est = estimator().fit_constrained(X.astype(dtype), pairs([0, 1]), pairs([0, 2]))
    centres = est.microcluster_centers_
    # A single-precision tree holds float32 means; a double one does not.
    assert np.array_equal(centres, centres.astype(np.float32)) == (dtype == np.float32)


def test_success_leaves_a_fit_without_rule_or_posteriors():
    X, _ = three_blobs(300)
    est = estimator().fit(X)
    before = est.predict(X)
    est.fit_constrained(X, pairs([0, 1]), NONE)
    labels = est.predict(X)
    assert labels[0] == labels[1] and before[0] != before[1]
    assert est.cluster_centers_.shape == (est.n_clusters_, 2)
    with pytest.raises(ValueError, match="predict_proba is only available"):
        est.predict_proba(X)
    # A later finalisation clusters the same tree again without constraints.
    est.partial_fit()
    np.testing.assert_array_equal(est.predict(X) == est.predict(X)[0], before == before[0])


def test_pairs_go_to_the_leaves_the_prepared_rows_route_to():
    # Unit rows make leaves on the circle; unprepared rows of small radius would route elsewhere.
    rng = np.random.default_rng(0)
    angle, radius = rng.uniform(0, 2 * np.pi, 600), np.exp(rng.uniform(np.log(0.01), np.log(100), 600))
    X = np.column_stack([np.cos(angle), np.sin(angle)]) * radius[:, None]
    est = Sorvan(n_clusters=40, method="kmeans", threshold=0.3, normalize=True)
    leaves = est.fit_constrained(X, NONE, NONE).assign_microclusters(X)
    candidates = np.arange(600).reshape(-1, 2)
    apart = leaves[candidates[:, 0]] != leaves[candidates[:, 1]]
    assert apart.sum() >= 10 and (~apart).sum() >= 10
    # Every leaf can take a centre of its own, so cannot-links across leaves always succeed.
    labels = est.fit_constrained(X, NONE, candidates[apart]).predict(X)
    assert np.all(labels[candidates[apart, 0]] != labels[candidates[apart, 1]])
    for a, b in candidates[~apart][:10]:
        with pytest.raises(ValueError) as info:
            est.fit_constrained(X, NONE, pairs([a, b]))
        assert str(info.value) == same_leaf(a, b)


def test_a_must_link_inside_one_leaf_is_dropped():
    X = np.array([[0.0, 0.0], [0.01, 0.0], [10.0, 0.0], [10.01, 0.0]])
    est = Sorvan(n_clusters=2, method="kmeans", threshold=1.0)
    labels = est.fit_constrained(X, pairs([0, 1], [2, 2]), NONE).predict(X)
    assert est.n_leaves_ == 2 and labels[0] == labels[1] != labels[2] == labels[3]


X_SMALL = np.array([[0.0, 0.0], [0.01, 0.0], [5.0, 0.0], [10.0, 0.0], [15.0, 0.0]])


@pytest.mark.parametrize(
    "kwargs, data, must, cannot, error, message",
    [
        # Arrays are converted first, must_link before cannot_link.
        (dict(n_clusters=0), X_SMALL, NONE.astype(np.int32), NONE, TypeError, "must_link"),
        (dict(), X_SMALL, NONE, [[0, 1]], TypeError, "cannot_link"),
        (dict(), X_SMALL, np.zeros(2, dtype=np.int64), NONE, TypeError, "must_link"),
        # Automatic k is refused before the method, both before the shape.
        (dict(n_clusters=0, method="gmm"), X_SMALL, np.zeros((1, 3), np.int64), NONE, ValueError, AUTO_K),
        (dict(method="gmm"), X_SMALL, np.zeros((1, 3), np.int64), NONE, ValueError, NOT_KMEANS),
        (dict(), X_SMALL, NONE, np.zeros((2, 1), np.int64), ValueError, SHAPE),
        # The data as fit takes it.
        (dict(), X_SMALL.astype(np.int64), NONE, NONE, ValueError, "data must be a 2-D float32 or float64 array"),
        (dict(), np.zeros((0, 2)), NONE, NONE, ValueError, "data must be a non-empty 2-D array"),
        (dict(), np.array([[0.0, np.nan]]), NONE, NONE, ValueError, "data contains NaN or infinite values"),
        # Row indices: every must-link before the first cannot-link.
        (dict(), X_SMALL, pairs([0, 2], [-1, 0]), NONE, ValueError, out_of_range(-1, 5)),
        (dict(), X_SMALL, pairs([4, 5]), pairs([-3, 0]), ValueError, out_of_range(5, 5)),
        (dict(), X_SMALL, pairs([0, 0]), pairs([2, 3], [0, 7]), ValueError, out_of_range(7, 5)),
        (dict(), X_SMALL, NONE, pairs([2, 3], [1, 0], [9, 9]), ValueError, same_leaf(1, 0)),
        (dict(), X_SMALL, NONE, pairs([3, 3]), ValueError, same_leaf(3, 3)),
        # At threshold 0 lowering it cannot help: the message says what can.
        (dict(threshold=0.0), X_SMALL, NONE, pairs([3, 3]), ValueError, EQUAL_ROWS),
        (dict(threshold=0.0, max_leaves=2), X_SMALL, NONE, pairs([0, 1]), ValueError, OUTGREW),
        # What the constrained k-means finds.
        (dict(n_clusters=2), X_SMALL, NONE, pairs([0, 2], [2, 3], [3, 0]), ValueError, INFEASIBLE),
        (dict(n_clusters=9), X_SMALL, pairs([0, 2], [2, 4]), pairs([4, 1]), ValueError, CONTRADICTORY),
    ],
)
@pytest.mark.filterwarnings("ignore:the CF-tree summarized", "ignore:n_clusters=0 selected")
def test_failures_in_order_keep_the_previous_fit(kwargs, data, must, cannot, error, message):
    est = Sorvan(**{"n_clusters": 3, "method": "kmeans", "threshold": 0.1, **kwargs})
    est.fit(X_SMALL)
    params = est.get_params()
    before = est.predict(X_SMALL), est.microcluster_centers_, est.cluster_centers_
    with pytest.raises(error) as info:
        est.fit_constrained(data, must, cannot)
    if error is TypeError:
        assert message in str(info.value)
    else:
        assert str(info.value).split("; got ")[0] == message
    after = est.predict(X_SMALL), est.microcluster_centers_, est.cluster_centers_
    for old, new in zip(before, after):
        np.testing.assert_array_equal(old, new)
    assert est.get_params() == params


def test_a_failure_after_an_earlier_constrained_fit_keeps_it():
    X, _ = three_blobs(300)
    est = estimator().fit_constrained(X, pairs([0, 1]), pairs([0, 2]))
    labels = est.predict(X)
    with pytest.raises(ValueError, match="out of range"):
        est.fit_constrained(X, pairs([0, 300]), NONE)
    np.testing.assert_array_equal(est.predict(X), labels)


def test_refused_while_another_call_holds_the_estimator(borrow_errors):
    X = np.random.default_rng(1).normal(size=(3_000_000, 4))
    est = estimator().fit(X[:5000])
    # predict labels with the lock released under the shared borrow.
    errors = borrow_errors(lambda: est.predict(X), {"fit_constrained": lambda: est.fit_constrained(X[:50], NONE, NONE)})
    assert errors == {"fit_constrained": "Already borrowed"}
