import inspect
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy.special import kl_div, rel_entr
from sklearn.cluster import AgglomerativeClustering
from sklearn.metrics import adjusted_rand_score

import _sorvan_testkit as tk
import sorvan_cluster._core as core

BregmanSorvan = core.BregmanSorvan

SIGNATURE = (
    "(n_clusters=8, divergence=..., method=..., beta=1.0, threshold=0.0, branching=50, leaf_cap=50, "
    "max_leaves=2048, max_iter=100, n_init=4, seed=0)"
)
DEFAULTS = {
    "n_clusters": 8, "divergence": "kl", "method": "kmeans", "beta": 1.0, "threshold": 0.0, "branching": 50,
    "leaf_cap": 50, "max_leaves": 2048, "max_iter": 100, "n_init": 4, "seed": 0,
}  # fmt: skip
ZERO_ITER = (
    "max_iter must be >= 1: a zero-iteration fit returns its own initialisation, which for the mixture heads is "
    "every point in cluster 0"
)
FIT_FIRST = "call fit_predict() first"


def dirichlet_multinomial(n=3000, d=8, seed=0):
    """Three groups of count rows (plus one, so every value is positive), each drawn from a multinomial whose
    probabilities come from a Dirichlet concentrated on the group's own three columns."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, n)
    alpha = np.ones((3, d))
    for g in range(3):
        alpha[g, 2 * g : 2 * g + 3] = 12.0
    X = np.array([rng.multinomial(150, rng.dirichlet(alpha[g])) for g in y], float) + 1.0
    return X, y


# ----- divergences -----


def test_divergences_equal_their_closed_forms_and_vanish_on_equal_arguments():
    rng = np.random.default_rng(3)
    x = rng.uniform(0.01, 0.99, (300, 5))
    y = rng.uniform(0.01, 0.99, (300, 5))
    counts = rng.integers(1, 500, (300, 5)).astype(float)
    spectra = rng.gamma(2.0, 3.0, (300, 5))
    # Ratios far below the precision of 1: ln(x / y) cannot come from log1p of the relative difference there.
    tiny = 10.0 ** rng.uniform(-300, -17, (300, 5))
    cases = [
        ("euclidean", x * 40 - 20, y * 40 - 20, lambda a, b: ((a - b) ** 2).sum(1)),
        ("kl", x, y, lambda a, b: kl_div(a, b).sum(1)),
        ("kl", counts, spectra, lambda a, b: kl_div(a, b).sum(1)),
        ("itakura-saito", spectra, counts, lambda a, b: (a / b - np.log(a / b) - 1).sum(1)),
        ("itakura-saito", x, y, lambda a, b: (a / b - np.log(a / b) - 1).sum(1)),
        ("logistic", x, y, lambda a, b: (rel_entr(a, b) + rel_entr(1 - a, 1 - b)).sum(1)),
        ("kl", tiny, x, lambda a, b: kl_div(a, b).sum(1)),
        ("itakura-saito", tiny, x, lambda a, b: (a / b - (np.log(a) - np.log(b)) - 1).sum(1)),
        ("logistic", tiny, x, lambda a, b: (rel_entr(a, b) + rel_entr(1 - a, 1 - b)).sum(1)),
    ]
    for kind, a, b, closed in cases:
        np.testing.assert_allclose(tk.bregman_divergence(kind, a, b), closed(a, b), rtol=1e-11, err_msg=kind)
        assert np.all(tk.bregman_divergence(kind, a, a) == 0.0), kind


# ----- the Ward head -----


def naive_ward(means, weights):
    """Every step scans all live pairs for the least w_a w_b / (w_a + w_b) |m_a - m_b|^2 and merges it: the merged
    member sets in merge order with their costs."""
    clusters = {i: (frozenset([i]), means[i].copy(), weights[i]) for i in range(len(means))}
    steps = []
    while len(clusters) > 1:
        best = None
        keys = sorted(clusters)
        for ia, a in enumerate(keys):
            for b in keys[ia + 1 :]:
                _, ma, wa = clusters[a]
                _, mb, wb = clusters[b]
                cost = wa * wb / (wa + wb) * ((ma - mb) ** 2).sum()
                if best is None or cost < best[0]:
                    best = (cost, a, b)
        cost, a, b = best
        sa, ma, wa = clusters.pop(a)
        sb, mb, wb = clusters.pop(b)
        clusters[a] = (sa | sb, (wa * ma + wb * mb) / (wa + wb), wa + wb)
        steps.append(({sa, sb}, cost))
    return steps


def test_ward_merge_list_equals_a_naive_cubic_reference():
    rng = np.random.default_rng(5)
    means = rng.normal(0.0, 1.0, (40, 3))
    weights = rng.integers(1, 6, 40).astype(float)
    a, b, heights = tk.bregman_ward_merges("euclidean", means, weights)
    members = {i: frozenset([i]) for i in range(len(means))}
    reference = naive_ward(means, weights)
    assert len(a) == len(reference) == 39
    for step, (ia, ib, h) in enumerate(zip(a, b, heights)):
        pair, cost = reference[step]
        assert {members[ia], members[ib]} == pair, step
        assert h == pytest.approx(cost, rel=1e-9)
        members[ia] = members[ia] | members.pop(ib)


@pytest.mark.parametrize("k", [2, 3, 7])
def test_ward_partition_equals_scikit_learn_on_tie_free_rows(k):
    X = np.random.default_rng(k).normal(0.0, 1.0, (300, 4))
    # With threshold 0 every distinct row is its own entry, and in one leaf every row is labelled by its own entry.
    est = BregmanSorvan(k, "euclidean", "ward", leaf_cap=300)
    ours = est.fit_predict(X)
    assert est.n_leaves == 300
    theirs = AgglomerativeClustering(n_clusters=k, linkage="ward").fit_predict(X)
    assert adjusted_rand_score(theirs, ours) == 1.0


# ----- fits -----


@pytest.mark.parametrize("method", ["kmeans", "mixture", "ward"])
def test_kl_clustering_recovers_dirichlet_multinomial_groups(method):
    X, y = dirichlet_multinomial()
    est = BregmanSorvan(3, "kl", method, max_leaves=512)
    labels = est.fit_predict(X)
    assert est.n_leaves <= 512
    assert adjusted_rand_score(y, labels) >= 0.95


@pytest.mark.parametrize("divergence", ["itakura-saito", "logistic", "euclidean"])
def test_each_divergence_separates_groups_in_its_domain(divergence):
    rng = np.random.default_rng(1)
    y = rng.integers(0, 3, 2000)
    centres = np.array([[0.15, 0.2], [0.5, 0.8], [0.85, 0.25]])
    X = np.clip(centres[y] + rng.normal(0.0, 0.03, (2000, 2)), 0.01, 0.99)
    assert adjusted_rand_score(y, BregmanSorvan(3, divergence, max_leaves=256).fit_predict(X)) >= 0.95


THREADED_FITS = """
import os, sys
import numpy as np
import sorvan_cluster._core as core

folder = sys.argv[1]
X = np.load(os.path.join(folder, "X.npy"))
for n in (4095, 4096):
    labels = core.BregmanSorvan(3, max_leaves=300).fit_predict(X[:n])
    np.save(os.path.join(folder, f"labels_{n}_{os.environ['SORVAN_NUM_THREADS']}.npy"), labels)
"""


def test_labels_at_4095_and_4096_rows_do_not_depend_on_the_thread_count(tmp_path):
    X, _ = dirichlet_multinomial(n=4096, seed=2)
    np.save(tmp_path / "X.npy", X)
    for threads in ("1", "4"):
        env = dict(os.environ, SORVAN_NUM_THREADS=threads, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        r = subprocess.run(
            [sys.executable, "-c", THREADED_FITS, str(tmp_path)], env=env, capture_output=True, text=True, timeout=300
        )
        assert r.returncode == 0, r.stderr
    for n in (4095, 4096):
        one, four = (np.load(tmp_path / f"labels_{n}_{t}.npy") for t in ("1", "4"))
        assert one.dtype == np.int64 and len(one) == n
        np.testing.assert_array_equal(one, four)
        np.testing.assert_array_equal(BregmanSorvan(3, max_leaves=300).fit_predict(X[:n]), one)


# ----- the class -----


def test_signature_docstrings_and_place_in_the_module():
    names = core.__all__
    assert names.index("BregmanSorvan") == names.index("Sorvan") + 1
    assert names.index("DenStream") == names.index("BregmanSorvan") + 1
    assert BregmanSorvan.__module__ == "sorvan_cluster._core"
    assert BregmanSorvan.__text_signature__ == SIGNATURE
    assert "whose natural geometry is a Bregman divergence" in BregmanSorvan.__doc__
    est = BregmanSorvan()
    assert str(inspect.signature(est.fit_predict)) == "(data)"
    assert str(inspect.signature(est.get_params)) == "()"
    assert BregmanSorvan.fit_predict.__doc__ == "Fit and return the training-row labels."
    assert BregmanSorvan.labels.__doc__ == "Training-row labels from the last fit."
    assert BregmanSorvan.n_leaves.__doc__ == "Leaf count of the fitted tree."


def test_get_params_and_argument_conversion():
    assert list(BregmanSorvan().get_params().items()) == list(DEFAULTS.items())
    given = BregmanSorvan(3, "KL?", "nope", 2, 1, 4, 5, 6, 7, 8, 2**64 - 1).get_params()
    assert list(given.values()) == [3, "KL?", "nope", 2.0, 1.0, 4, 5, 6, 7, 8, 2**64 - 1]
    for name in DEFAULTS:
        with pytest.raises(TypeError, match=name):
            BregmanSorvan(**{name: None})
    with pytest.raises(ValueError, match="^seed must be a non-negative integer, got -1$"):
        BregmanSorvan(seed=-1)
    with pytest.raises(TypeError, match="divergence"):
        BregmanSorvan(divergence=1)
    with pytest.raises(ValueError) as e:
        BregmanSorvan(max_iter=0)
    assert str(e.value) == ZERO_ITER
    BregmanSorvan(n_clusters=0, beta=float("nan"), branching=0)  # refused by the fit, not here


KL_ROWS = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 0.0], [7.0, 8.0]])
TREE_SIZES = "branching 1, leaf_cap 50, max_leaves 2048: an insert cannot terminate"


@pytest.mark.parametrize(
    "params, data, message",
    [
        # Each row breaks the check it names and every later one.
        (dict(divergence="KL", method="x", n_clusters=0), [[1.0]],
         'unknown divergence "KL": expected "euclidean", "kl", "itakura-saito" or "logistic"'),
        (dict(method='k"means', n_clusters=0), [[1.0]],
         'unknown method "k\\"means": expected "kmeans", "ward" or "mixture"'),
        (dict(divergence="kl\n" + "x" * 100_000), [[1.0]],
         'unknown divergence "kl\\n' + "x" * 18 + '...": expected "euclidean", "kl", "itakura-saito" or "logistic"'),
        (dict(n_clusters=0, beta=0.0), [[1.0]], "n_clusters must be >= 1"),
        (dict(beta=0.0, branching=1), [[1.0]], "beta must be positive and finite"),
        (dict(beta=-1.0), KL_ROWS, "beta must be positive and finite"),
        (dict(beta=float("nan"), method="ward"), KL_ROWS, "beta must be positive and finite"),
        (dict(beta=float("inf")), KL_ROWS, "beta must be positive and finite"),
        (dict(branching=1), [[1.0]], TREE_SIZES),
        (dict(n_clusters=9), [[1.0]], "data must be a 2-D float32 or float64 array"),
        (dict(n_clusters=9), np.ones(3), "data must be a 2-D float32 or float64 array"),
        (dict(n_clusters=9), np.ones((0, 2)), "data must be a non-empty 2-D array"),
        (dict(n_clusters=9), np.array([[np.nan, 0.0]]), "data contains NaN or infinite values"),
        (dict(n_clusters=5), KL_ROWS, "need at least n_clusters rows to fit"),
        (dict(n_clusters=2), KL_ROWS, "divergence requires every value > 0, but row 2 column 1 is 0"),
        (dict(divergence="logistic"), np.array([[0.5, 0.5], [0.5, 1.0]]),
         "divergence requires every value in (0, 1), but row 1 column 1 is 1"),
    ],
)  # fmt: skip
def test_fit_predict_checks_in_order(params, data, message):
    est = BregmanSorvan(**{"n_clusters": 2, **params})
    with pytest.raises(ValueError) as e:
        est.fit_predict(data)
    assert str(e.value).split("; got ")[0] == message
    assert est.n_leaves == 0
    with pytest.raises(ValueError, match=r"call fit_predict\(\) first"):
        est.labels


def test_a_failed_fit_keeps_the_previous_one():
    est = BregmanSorvan(2, "kl")
    first = est.fit_predict(KL_ROWS + 1.0)
    assert est.n_leaves == 4
    # Out of the domain, too few rows, and a program fault: all rows equal leave one entry for two clusters.
    for data in (KL_ROWS, KL_ROWS[:1], np.ones((3, 2))):
        with pytest.raises(BaseException):
            est.fit_predict(data)
        np.testing.assert_array_equal(est.labels, first)
        assert est.n_leaves == 4
    np.testing.assert_array_equal(est.fit_predict(KL_ROWS + 1.0), first)


def test_labels_are_copies_and_n_leaves_counts_entries():
    est = BregmanSorvan(2, "logistic")
    assert est.n_leaves == 0
    with pytest.raises(ValueError) as e:
        est.labels
    assert str(e.value) == FIT_FIRST
    X = np.array([[0.2, 0.3], [0.2, 0.3], [0.8, 0.7], [0.75, 0.7], [0.2, 0.3]])
    labels = est.fit_predict(X)
    assert labels.dtype == np.int64 and labels.shape == (5,)
    assert est.n_leaves == 3  # the duplicates join their twin's entry
    assert labels[0] == labels[1] == labels[4] != labels[2] == labels[3]
    kept = est.labels
    np.testing.assert_array_equal(kept, labels)
    labels[:] = 9
    kept[:] = 7
    np.testing.assert_array_equal(est.labels, [0, 0, 1, 1, 0])


def test_float32_rows_fit_in_double_precision():
    X, _ = dirichlet_multinomial(n=600, seed=4)
    X32 = (X / 151.0).astype(np.float32)
    est = BregmanSorvan(3, "kl", "mixture")
    np.testing.assert_array_equal(est.fit_predict(X32), est.fit_predict(X32.astype(np.float64)))
    # A Fortran-ordered and a strided view read the same rows.
    X64 = X32.astype(np.float64)
    np.testing.assert_array_equal(est.fit_predict(np.asfortranarray(X64)), est.labels)
    np.testing.assert_array_equal(est.fit_predict(np.repeat(X64, 2, axis=1)[:, ::2]), est.labels)


def test_too_few_entries_is_a_value_error_for_kmeans_and_mixture_only():
    X = np.full((10, 2), 0.5)
    for method in ("kmeans", "mixture"):
        est = BregmanSorvan(3, "logistic", method)
        with pytest.raises(ValueError) as e:
            est.fit_predict(X)
        assert str(e.value) == (
            "the tree holds 1 leaf entries, fewer than n_clusters=3; lower n_clusters or the threshold"
        )
        assert est.n_leaves == 0
    est = BregmanSorvan(3, "logistic", "ward")
    np.testing.assert_array_equal(est.fit_predict(X), np.zeros(10, np.int64))
    assert est.n_leaves == 1


def test_readers_fail_while_a_fit_holds_the_object(borrow_errors):
    X, _ = dirichlet_multinomial(n=20000, seed=6)
    est = BregmanSorvan(3, "kl", "ward", max_leaves=1500)
    est.fit_predict(X[:10])  # so that `labels` has something to read
    errors = borrow_errors(
        lambda: est.fit_predict(X),
        {
            "fit_predict": lambda: est.fit_predict(X[:10]),
            "get_params": est.get_params,
            "labels": lambda: est.labels,
            "n_leaves": lambda: est.n_leaves,
        },
        whole=True,
    )
    assert errors == {
        "fit_predict": "Already borrowed",
        "get_params": "Already mutably borrowed",
        "labels": "Already mutably borrowed",
        "n_leaves": "Already mutably borrowed",
    }
    assert len(est.labels) == len(X)
