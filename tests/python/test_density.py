"""Density heads against independent references: SciPy's minimum spanning tree of the mutual-reachability matrix
built in NumPy, a brute force over all centre sets with SciPy's single-linkage cophenetic distances for the
dc-distance objectives, and scikit-learn's HDBSCAN for labels; then "hdbscan", "dc-center" and "dc-median" end to
end, the reachability readout, and their independence of the thread count."""

import inspect
import itertools
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy.cluster.hierarchy import cophenet, linkage
from scipy.sparse.csgraph import minimum_spanning_tree
from scipy.spatial.distance import squareform
from sklearn.cluster import HDBSCAN
from sklearn.datasets import make_blobs, make_moons
from sklearn.metrics import adjusted_rand_score

import _sorvan_testkit as tk
from sorvan_cluster._core import Sorvan, fit_predict


def mutual_reachability_matrix(X, w, min_samples):
    """Weighted core distances (the point itself first, then by distance, until the weights reach m) and
    max(core_i, core_j, d_ij)."""
    m = max(min_samples, 1)
    D = np.sqrt(((X[:, None, :] - X[None, :, :]) ** 2).sum(-1))
    order = np.argsort(D, axis=1, kind="stable")
    reached = np.cumsum(w[order], axis=1) >= m
    at = np.where(reached.any(1), reached.argmax(1), len(X) - 1)
    core = np.take_along_axis(D, order, 1)[np.arange(len(X)), at]
    M = np.maximum(np.maximum(core[:, None], core[None, :]), D)
    np.fill_diagonal(M, 0.0)
    return M, core


def weighted_points(n, d, seed, low=1, high=5):
    rng = np.random.default_rng(seed)
    return rng.random((n, d)) * 10.0, rng.integers(low, high, n).astype(np.float64)


# ----- spanning tree -----


@pytest.mark.parametrize(
    "n, d, min_samples, heavy",
    [(60, 3, 4, True), (80, 2, 7, False), (40, 20, 5, False), (600, 3, 6, False)],
    ids=["weights-reach-m", "weighted-cores", "vector-kernel", "pool"],
)
def test_spanning_tree_weight_matches_scipy(n, d, min_samples, heavy):
    X, w = weighted_points(n, d, n + d)
    if heavy:
        w += min_samples  # every leaf reaches m alone: the Euclidean tree
    edges, core = tk.mutual_reachability(X, w, min_samples, 0, 0)
    M, want_core = mutual_reachability_matrix(X, w, min_samples)
    np.testing.assert_allclose(core, want_core, rtol=1e-14, atol=0)
    assert len(edges) == n - 1
    assert abs(edges[:, 0].sum() - minimum_spanning_tree(M).sum()) <= 1e-12 * max(1.0, edges[:, 0].sum())
    assert (not heavy) or np.all(core == 0.0)


def test_knn_graph_tree_spans_and_weighs_no_less():
    X, w = weighted_points(300, 3, 9)
    exact, _ = tk.mutual_reachability(X, w, 6, 0, 0)
    for degree in (1, 8):
        edges, _ = tk.mutual_reachability(X, w, 6, degree, 3)
        assert len(edges) == 299
        # Core distances over fewer neighbours can only grow: no tree is lighter than the exact one.
        assert edges[:, 0].sum() >= exact[:, 0].sum() - 1e-9
        assert np.all(np.diff(edges[:, 0]) >= 0)


# ----- dc-distance objectives -----


def dc_distances(X, w, min_samples):
    M, _ = mutual_reachability_matrix(X, w, min_samples)
    return squareform(cophenet(linkage(squareform(M, checks=False), "single")))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_dc_objectives_equal_a_brute_force_over_every_centre_set(seed):
    n = 12 if seed == 1 else 9
    X, w = weighted_points(n, 2, seed)
    DC = dc_distances(X, w, 3)
    for k in range(1, n):
        best_median = best_center = np.inf
        for centres in itertools.combinations(range(n), k):
            near = DC[:, centres].min(1)
            best_median = min(best_median, float(w @ near))
            best_center = min(best_center, float(near.max()))
        labels, centres, cost = tk.dc_clustering(X, w, k, "median", 3, 0, 0)
        assert cost == pytest.approx(best_median, rel=1e-12, abs=1e-12)
        assert len(centres) == k and np.all(np.diff(centres) > 0)
        assert float(w @ DC[np.arange(n), centres[labels]]) == pytest.approx(cost, rel=1e-12, abs=1e-12)
        labels, centres, cost = tk.dc_clustering(X, w, k, "center", 3, 0, 0)
        assert cost == pytest.approx(best_center, rel=1e-12)
        assert len(set(labels)) == k
        assert DC[np.arange(n), centres[labels]].max() == pytest.approx(cost, rel=1e-12)


# ----- the heads end to end -----


def blobs_and_noise(seed, dtype=np.float64):
    """Two separated blobs of 2000 rows and 100 rows of sparse uniform noise around them, shuffled; labels 0/1
    for the blobs and -1 for the noise."""
    rng = np.random.default_rng(seed)
    X = np.vstack(
        [rng.normal(0.0, 0.5, (2000, 2)), rng.normal(0.0, 0.5, (2000, 2)) + [6.0, 0.0],
         rng.uniform([-20.0, -20.0], [26.0, 20.0], (100, 2))]
    )
    y = np.repeat([0, 1, -1], [2000, 2000, 100])
    order = rng.permutation(len(X))
    return X[order].astype(dtype), y[order]


@pytest.mark.parametrize("seed", [0, 1])
def test_hdbscan_finds_both_blobs_labels_the_noise_and_agrees_with_scikit_learn(seed):
    X, y = blobs_and_noise(seed)
    ours = fit_predict(X, method="hdbscan", min_cluster_size=50)
    theirs = HDBSCAN(min_cluster_size=50, copy=True).fit_predict(X)
    assert set(ours) == {-1, 0, 1}
    blob = y >= 0
    assert adjusted_rand_score(theirs[blob], ours[blob]) >= 0.9
    assert adjusted_rand_score(y[blob], ours[blob]) >= 0.99
    assert np.mean(ours[~blob] == -1) >= 0.85


@pytest.mark.parametrize("method", ["dc-center", "dc-median"])
def test_dc_heads_split_far_blobs(method):
    X, y = blobs_and_noise(2)
    labels = fit_predict(X[y >= 0], method=method, n_clusters=2)
    assert adjusted_rand_score(y[y >= 0], labels) == 1.0


def test_the_estimator_keeps_noise_leaves_as_noise():
    X, y = blobs_and_noise(3, np.float32)
    est = Sorvan(method="hdbscan", min_cluster_size=50, feature="full").fit(X)
    labels = est.predict(X)
    assert est.n_clusters_ == 2
    assert set(labels) == {-1, 0, 1}
    assert np.all(np.isinf(est.outlier_scores(X)[labels == -1]))
    assert est.cluster_centers_.shape == (2, 2)


def three_blobs(per, seed=0):
    """Three blobs of `per` rows in 2-D, 10 apart; labels 0, 1, 2."""
    rng = np.random.default_rng(seed)
    y = np.repeat(np.arange(3), per)
    return np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]])[y] + rng.normal(size=(len(y), 2)), y


SINGLE_LEAF = r"^method='hdbscan' let (\d+) of its (\d+) clusters stand on a single leaf: min_cluster_size=5 counts rows, "
ON_LEAVES = " These counts are of the rows the leaves hold: no rows were labelled."
SPLINTERS = (r"and a leaf holds 49.6 of the 12000 rows on average\. Tried on these leaves, min_cluster_size=12 gathers "
             r"(\d+) clusters of this answer into 2 clusters \(about 8000 rows\)\. Set min_cluster_size=12 "
             r"\(n / 1,000\); min_samples=24 \(below the 49\.6 rows a leaf holds\) also mends it\.")
HEAVY_LEAVES = (r"and a leaf holds 33.3 of the 600 rows on average\. Tried on these leaves, min_samples=16 parts 1 "
                r"cluster of this answer \(about (\d+) rows\) into 3 clusters and gathers \d clusters of this answer "
                r"into 2 clusters \(about 400 rows\)\. Set min_samples=16 \(below the 33\.3 rows a leaf holds\)\.")
SETTING = r"Set (min_cluster_size|min_samples)=(\d+)"
SECOND = r"; (min_cluster_size|min_samples)=(\d+) \(.*\) also mends it"
# The clusters of the answer a warning counts: "let S of its C", "gave C", "chose C".
ANSWER = r"^method='hdbscan' (?:let \d+ of its|gave|chose) (\d+) clusters?"


def returned(labels):
    return len(set(labels[labels >= 0].tolist()))


def fitted_with_warnings(X, entry, kwargs):
    """Labels of every row, the estimator (None for fit_predict) and the warnings' texts."""
    est = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if entry == "fit_predict":
            labels = fit_predict(X, method="hdbscan", **kwargs)
        else:
            est = Sorvan(method="hdbscan", **kwargs)
            if entry == "Sorvan.fit_predict":
                labels = est.fit_predict(X)
            elif entry == "fit":
                labels = est.fit(X).predict(X)
            else:
                est.partial_fit(X)
                est.partial_fit()
                labels = est.predict(X)
    return labels, est, [str(w.message) for w in caught]


# 12,000 rows in 250 leaves of about 50 rows: at the default min_cluster_size of 5 single leaves pass for clusters,
# as 300,000 rows do at the default leaf budget, and 30 of them are splinters of two blobs that min_cluster_size=12
# (n / 1,000) gathers. In 20 leaves of 33 rows the automatic min_samples (333) reaches past the blobs of 200 rows,
# and a min_samples below a leaf's rows parts them. With more, lighter leaves no single leaf stands. The counts are
# those of the labels each entry returns, and where no rows were labelled (partial_fit() clusters the leaves alone)
# those of the leaves, which the text says.
@pytest.mark.parametrize(
    "per, kwargs, remedy",
    [(4000, {"max_leaves": 250}, SPLINTERS), (4000, {"max_leaves": 250, "min_cluster_size": 12}, None),
     (4000, {"max_leaves": 250, "min_cluster_size": 120}, None), (200, {"max_leaves": 20}, HEAVY_LEAVES),
     (200, {"max_leaves": 40}, None)],
)
@pytest.mark.parametrize("entry", ["fit_predict", "Sorvan.fit_predict", "fit", "partial_fit"])
def test_single_leaves_standing_as_clusters_warn_with_the_setting_that_mends_them(per, kwargs, remedy, entry):
    X, y = three_blobs(per)
    labels, est, texts = fitted_with_warnings(X, entry, kwargs)
    if remedy is None:
        assert texts == []
        assert len(set(labels[labels >= 0])) == 3 and adjusted_rand_score(y, labels) > 0.999
        return
    on_leaves = re.escape(ON_LEAVES) if entry == "partial_fit" else ""
    assert len(texts) == 1 and re.match(SINGLE_LEAF + remedy + on_leaves + "$", texts[0]), texts
    single, clusters = map(int, re.match(SINGLE_LEAF, texts[0]).groups())
    # The counts are what the caller gets: the labels returned, or, without labelled rows, the clusters of the leaves.
    assert clusters == (est.n_clusters_ if entry == "partial_fit" else returned(labels))
    assert clusters > 3 and single > clusters / 2
    found = int(re.search(remedy, texts[0]).group(1))
    if remedy == SPLINTERS:
        # It gathers every cluster of the answer but the blob it leaves whole.
        assert found == clusters - 1
    else:
        # The cluster it parts holds the two blobs (400 rows) and more.
        assert 400 < found < len(X)
    # The setting named first, followed, finds the three blobs in silence.
    name, value = re.search(SETTING, texts[0]).groups()
    mended, _, again = fitted_with_warnings(X, entry, dict(kwargs, **{name: int(value)}))
    assert again == [] and returned(mended) == 3 and adjusted_rand_score(y, mended) > 0.999
    # A second setting is named only where it mends too.
    second = re.search(SECOND, texts[0])
    if second:
        also, _, _ = fitted_with_warnings(X, entry, dict(kwargs, **{second[1]: int(second[2])}))
        assert adjusted_rand_score(y, also) > adjusted_rand_score(y, labels) + 0.05


def moons(n):
    return make_moons(n, noise=0.08, random_state=1)


def stretched(n, seed):
    """Three blobs through one linear map, as scikit-learn's anisotropic example draws them."""
    X, y = make_blobs(n, random_state=seed)
    return X @ np.array([[0.6, -0.6], [-0.4, 0.8]]), y


def groups_apart(groups, dim, seed=5):
    """`groups` groups of 50 to 149 rows of unit deviation, scattered far apart in `dim` columns."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0.0, 30.0 * groups ** (1 / dim), size=(groups, dim))
    y = np.repeat(np.arange(groups), rng.integers(50, 150, groups))
    return centres[y] + rng.normal(size=(len(y), dim)), y


def lattice(groups, per=100, gap=20.0, seed=12):
    """`groups` groups of `per` rows of unit deviation, `gap` apart on a square lattice."""
    rng = np.random.default_rng(seed)
    side = int(np.ceil(np.sqrt(groups)))
    centres = gap * np.column_stack([np.arange(groups) % side, np.arange(groups) // side]).astype(float)
    truth = np.repeat(np.arange(groups), per)
    return centres[truth] + rng.normal(size=(len(truth), 2)), truth


def groups_spread(seed=5):
    """1,000 groups of 20 to 199 rows of unit deviation, far apart in 2 columns at spreads that vary by group."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0.0, 3000.0, size=(1000, 2)) * rng.uniform(0.2, 1.0, size=(1000, 1))
    y = np.repeat(np.arange(1000), rng.integers(20, 200, 1000))
    return centres[y] + rng.normal(size=(len(y), 2)), y


def bridged(n=10_000, bridge=400, seed=2):
    """Two groups of n rows 8 deviations apart in 3 columns, in order, then a thin bridge of rows (label 2) between."""
    rng = np.random.default_rng(seed)
    u = rng.normal(size=3)
    u /= np.linalg.norm(u)
    along = rng.uniform(0.0, 1.0, size=(bridge, 1))
    X = np.vstack([rng.normal(size=(n, 3)), 8.0 * u + rng.normal(size=(n, 3)),
                   along * 8.0 * u + 0.3 * rng.normal(size=(bridge, 3))])
    return X, np.repeat(np.arange(3), [n, n, bridge])


def two_groups(gap, n=20_000, seed=2, dim=2, first=0.5):
    """Two Gaussian groups `gap` deviations apart, the first of `first` of the n rows, shuffled."""
    rng = np.random.default_rng(seed)
    u = rng.normal(size=dim)
    u /= np.linalg.norm(u)
    y = rng.permutation((np.arange(n) >= round(first * n)).astype(int))
    return rng.normal(size=(n, dim)) + gap * y[:, None] * u, y


def many_small(n, groups, dim, seed=1):
    """`groups` tight groups (deviation 0.05) of about n / groups rows, scattered in a box of side 200."""
    return make_blobs(n, centers=groups, n_features=dim, cluster_std=0.05, center_box=(-100, 100), random_state=seed)


def half_a_leaf(X, kwargs):
    """Half the rows a leaf of the tree holds: the min_samples the head tries."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return max(int(len(X) / Sorvan(method="hdbscan", **kwargs).fit(X).n_leaves_ / 2), 1)


FOUND = r"Tried on these leaves, (min_cluster_size|min_samples)=(\d+) (?:parts|gathers|finds) "


# Answers HDBSCAN gets wrong, and the setting named first, which mends each. Two moons of 200,000 rows in one
# cluster want a larger min_cluster_size; a thousand small groups apart (one cluster beside one group of 113 rows) a
# min_samples below a leaf's rows, as do 300 groups of 100 rows on a lattice, merged by an automatic min_samples of
# 159, two moons of 6,000 rows in 200 leaves, where min_cluster_size=60 leaves them at ARI 0.928, and tight groups of
# 100 and 750 rows in 100 and 60 leaves, each 0.1 to 2.5 % of the rows, merged into a few clusters (the setting is
# the one builds before named, half the rows a leaf holds). Most clusters splinters of one leaf in groups of 20 to 199
# rows want a min_samples below a leaf's rows, where min_cluster_size=n/1,000 drops groups. Two groups joined by a
# thin bridge, and a group of 1,000 rows 6 deviations beside one of 20,000 stand in one cluster that a larger
# min_cluster_size parts; so do two of three blobs stretched by one linear map, which fall in one mode along the line
# between their means and in two along the line that best separates them. Two moons of 120,000 rows at noise 0.07,
# one whole and the other in hundreds of clusters of a leaf, want a larger min_cluster_size that gathers them: the
# bent moon falls in two modes along its chord, but its leaves hold as many rows between them.
@pytest.mark.parametrize(
    "data, kwargs, setting, after",
    [(lambda: moons(200_000), {}, "min_cluster_size", 0.95), (lambda: groups_apart(1000, 5), {}, "min_samples", 0.8),
     (lambda: lattice(300), {}, "min_samples", 0.65), (groups_spread, {"max_leaves": 4000}, "min_samples", 0.8),
     (lambda: moons(6000), {"max_leaves": 200}, "min_samples", 0.95),
     (lambda: many_small(6000, 60, 4), {"max_leaves": 100}, "min_samples", 0.85),
     (lambda: many_small(30_000, 40, 8), {"max_leaves": 60}, "min_samples", 0.85),
     (bridged, {"max_leaves": 500}, "min_cluster_size", 0.9),
     (lambda: two_groups(6.0, 21_000, 1, 4, 20 / 21), {}, "min_cluster_size", 0.85),
     (lambda: stretched(20_000, 507), {}, "min_cluster_size", 0.9),
     (lambda: make_moons(120_000, noise=0.07, random_state=504), {}, "min_cluster_size", 0.95)],
)
def test_answers_hdbscan_gets_wrong_warn_with_the_setting_that_mends_them(data, kwargs, setting, after):
    X, y = data()
    labels, _, texts = fitted_with_warnings(X, "fit_predict", kwargs)
    assert len(texts) == 1 and int(re.match(ANSWER, texts[0])[1]) == returned(labels), texts
    before = adjusted_rand_score(y, labels)
    found = re.search(FOUND, texts[0])
    assert found and found.group(1) == setting, texts[0]
    assert re.search(SETTING, texts[0]).groups() == found.groups()[:2]
    if setting == "min_samples":
        assert int(found.group(2)) == half_a_leaf(X, kwargs)
    mended, _, again = fitted_with_warnings(X, "fit_predict", dict(kwargs, **{setting: int(found.group(2))}))
    assert adjusted_rand_score(y, mended) >= max(after, before)
    assert not [text for text in again if "stand on a single leaf" in text]
    if setting == "min_samples" and len(X) > 10_000:
        # The other setting would not mend these groups.
        other, _, _ = fitted_with_warnings(X, "fit_predict", dict(kwargs, min_cluster_size=len(X) // 1000))
        assert adjusted_rand_score(y, other) < after


# Two Gaussian groups in one cluster that a min_samples below a leaf's rows keeps together (one cluster of 99 % of
# the rows and more): the warning names the min_cluster_size that parts them, alone or beside that min_samples, or
# tells it at its price where it calls 10 % more of the rows noise; never that min_samples alone.
@pytest.mark.parametrize("gap, n, seed, dim, max_leaves", [(4.0, 30_000, 4, 16, 600)])
def test_advice_never_merges_two_groups(gap, n, seed, dim, max_leaves):
    X, y = two_groups(gap, n, seed, dim)
    kwargs = {"max_leaves": max_leaves}
    joined, _, _ = fitted_with_warnings(X, "fit_predict", dict(kwargs, min_samples=half_a_leaf(X, kwargs)))
    assert np.bincount(joined[joined >= 0]).max() >= 0.99 * n
    labels, _, texts = fitted_with_warnings(X, "fit_predict", kwargs)
    assert adjusted_rand_score(y, labels) < 0.01
    assert len(texts) == 1, texts
    named = re.search(SETTING + r"(?: \([^)]*\) with min_cluster_size=(\d+))?", texts[0])
    if named is None:
        advice = {"min_cluster_size": int(re.search(PRICE, texts[0])[1])}
    elif named[1] == "min_samples":
        assert named[3] is not None, texts[0]
        advice = {"min_samples": int(named[2]), "min_cluster_size": int(named[3])}
    else:
        advice = {"min_cluster_size": int(named[2])}
    assert "; min_samples=" not in texts[0]
    mended = fit_predict(X, method="hdbscan", **kwargs, **advice)
    assert returned(mended) >= 2 and adjusted_rand_score(y, mended) > 0.5
    if named is not None:
        assert np.mean(mended < 0) - np.mean(labels < 0) <= 0.1


# A group of 1 % of the rows beside the rest, in one cluster with it: only min_samples below a leaf's rows with a
# larger min_cluster_size parts it. 5.5 deviations apart in 5 columns, it parts it into pieces of a leaf or so and
# noise, each too light to be read as a part alone; 5 apart in 3 columns, the leaves astride the valley fill it to
# less than the mass reading takes, but hold fewer rows there than about the small group's peak. The warning names
# that pair, and the pair followed parts the group at little noise.
@pytest.mark.parametrize("gap, n, seed, dim, kwargs, after",
                         [(5.5, 60_000, 4, 5, {"max_leaves": 1000}, 0.8), (5.0, 50_000, 2, 3, {}, 0.7)])
def test_a_small_group_parted_only_by_a_pair_is_named(gap, n, seed, dim, kwargs, after):
    X, y = two_groups(gap, n, seed, dim, 100 / 101)
    labels, _, texts = fitted_with_warnings(X, "fit_predict", kwargs)
    assert adjusted_rand_score(y, labels) < 0.15
    assert len(texts) == 1, texts
    named = re.search(SETTING + r" \([^)]*\) with min_cluster_size=(\d+)", texts[0])
    assert named and named[1] == "min_samples" and int(named[2]) == half_a_leaf(X, kwargs), texts[0]
    mended = fit_predict(X, method="hdbscan", **kwargs, min_samples=int(named[2]), min_cluster_size=int(named[3]))
    assert adjusted_rand_score(y, mended) > after
    assert np.mean(mended < 0) - np.mean(labels < 0) <= 0.02


PRICE = (r"Tried on these leaves, min_cluster_size=(\d+) parts 1 cluster of this answer \(about \d+ rows\) into \d+ "
         r"clusters?, but calls about (\d+) rows noise where this answer calls about \d+ rows: no setting tried mends "
         r"it and keeps its rows\.$")


# Two Gaussian groups in one cluster that only a setting calling a fifth of the rows noise or more parts: the warning
# says what that setting shows and at what price, and advises nothing.
@pytest.mark.parametrize("data", [lambda: two_groups(4.0), lambda: two_groups(5.0, 20_000, 3, 8)])
def test_a_setting_that_parts_groups_but_drops_rows_is_never_advised(data):
    X, y = data()
    labels, _, texts = fitted_with_warnings(X, "fit_predict", {"max_leaves": 400})
    assert len(texts) == 1 and re.search(SETTING, texts[0]) is None, texts
    found = re.search(PRICE, texts[0])
    assert found, texts[0]
    tried = fit_predict(X, method="hdbscan", max_leaves=400, min_cluster_size=int(found[1]))
    assert abs(np.sum(tried < 0) - int(found[2])) < 0.02 * len(X)
    assert np.mean(tried < 0) > np.mean(labels < 0) + 0.2
    assert adjusted_rand_score(y, tried) > adjusted_rand_score(y, labels) + 0.3


def beside(n, dim, seed=0, small=(30, 50, 80), far=(12.0, 13.5, 15.0)):
    """One group of n rows beside tight groups of `small` rows, `far` deviations away in random directions."""
    rng = np.random.default_rng(seed)
    parts, y = [rng.normal(size=(n, dim))], [np.zeros(n, int)]
    for i, (rows, away) in enumerate(zip(small, far)):
        u = rng.normal(size=dim)
        parts.append(away * u / np.linalg.norm(u) + 0.2 * rng.normal(size=(rows, dim)))
        y.append(np.full(rows, i + 1))
    return np.vstack(parts), np.concatenate(y)


def ring(n, seed, noise=0.04):
    rng = np.random.default_rng(seed)
    angle = rng.uniform(0, 2 * np.pi, n)
    return np.c_[np.cos(angle), np.sin(angle)] + noise * rng.normal(size=(n, 2)), np.zeros(n, int)


# Right answers beside clusters of one leaf: one Gaussian group in 100 leaves (one cluster of 99 % of the rows beside
# specks of one leaf), one group beside tight groups of 30, 50 and 80 rows, each a cluster of one leaf, and one ring.
# No setting tried finds anything these answers lack (a lower min_samples splits the group, a larger
# min_cluster_size drops the small groups or cuts the ring into arcs and noise, which along a line across it fall in
# two modes but hold as many rows a leaf between them), so nothing is said.
@pytest.mark.parametrize(
    "data, kwargs",
    [(lambda: (np.random.default_rng(1).normal(size=(4000, 4)), np.zeros(4000, int)), {"max_leaves": 100}),
     (lambda: (np.random.default_rng(1).normal(size=(6000, 8)), np.zeros(6000, int)), {"max_leaves": 100}),
     (lambda: beside(4000, 8), {"max_leaves": 100}), (lambda: beside(6000, 4, seed=1), {"max_leaves": 200}),
     (lambda: ring(20_000, 1), {})],
)
@pytest.mark.parametrize("entry", ["fit_predict", "fit"])
def test_one_group_alone_or_beside_small_groups_stays_silent(data, kwargs, entry):
    X, y = data()
    labels, _, texts = fitted_with_warnings(X, entry, kwargs)
    assert texts == []
    sizes = np.bincount(labels[labels >= 0])
    assert sizes.max() >= 0.95 * len(X) and (len(set(y)) == 1 or adjusted_rand_score(y, labels) > 0.999)


# One Gaussian group shattered into about one cluster per leaf: the setting named, if any, keeps it whole (at most
# 10 clusters, one of 90 % of the rows or more): min_cluster_size at the rows a leaf holds in 2 columns, a min_samples
# below them in 16 columns on one draw; on another nothing tried keeps it whole, and no setting is named.
@pytest.mark.parametrize("n, dim, seed", [(200_000, 2, 1), (50_000, 16, 1), (50_000, 16, 2)])
def test_one_group_shattered_gets_a_setting_that_keeps_it_whole_or_none(n, dim, seed):
    X = np.random.default_rng(seed).normal(size=(n, dim))
    labels, _, texts = fitted_with_warnings(X, "fit_predict", {})
    assert returned(labels) > 1000 and len(texts) == 1 and " leaves per cluster)" in texts[0], texts
    assert int(re.match(ANSWER, texts[0])[1]) == returned(labels)
    named = re.search(SETTING, texts[0])
    if named is None:
        assert seed == 2 and texts[0].endswith(", tried on these leaves, mends it.")
        return
    kept = fit_predict(X, method="hdbscan", **{named[1]: int(named[2])})
    assert returned(kept) <= 10 and np.bincount(kept[kept >= 0]).max() >= 0.9 * n


# A min_cluster_size that leaves no split with two clusters that large calls every row noise, and the warning says
# why: above half the rows no split can; at 100 to 750 of 1,500 rows of one group none does.
@pytest.mark.parametrize("entry", ["fit_predict", "fit"])
def test_a_min_cluster_size_that_calls_every_row_noise_warns_at_any_value(entry):
    X = np.random.default_rng(4).normal(size=(1500, 3))
    for size in (10**9, 751):
        labels, _, texts = fitted_with_warnings(X, entry, {"min_cluster_size": size})
        assert np.all(labels == -1)
        assert texts == [f"method='hdbscan' called every row noise: min_cluster_size={size} is more than half the "
                         "1500 rows, and a cluster is kept only where it splits from another that large. Set "
                         "min_cluster_size below half the rows: it counts rows, and n / 1,000 to n / 100 is the "
                         "guide's range."]
    for size in (750, 100):
        labels, _, texts = fitted_with_warnings(X, entry, {"min_cluster_size": size})
        assert np.all(labels == -1)
        assert texts == [f"method='hdbscan' called every row noise: at min_cluster_size={size} no split of the 1500 "
                         f"rows leaves two clusters of {size} rows or more, and a cluster is kept only where it splits "
                         "from another that large. The rows may hold one group, or groups smaller than that: "
                         "min_cluster_size counts rows, and n / 1,000 to n / 100 is the guide's range."]


def mixture(n, seed=3, dim=10):
    """Seven far-apart Gaussian classes of n rows in all, six of them large (at least 2 % of the rows)."""
    rng = np.random.default_rng(seed)
    weights = np.array([0.365, 0.488, 0.0615, 0.0047, 0.0163, 0.0299, 0.0353])
    y = rng.choice(7, n, p=weights / weights.sum())
    centres = rng.normal(scale=12.0, size=(7, dim))
    return centres[y] + rng.normal(size=(n, dim)) * rng.uniform(0.7, 1.5, 7)[y, None], y


# Right answers with clusters of one leaf stay silent: 300 groups of 100 rows where 8 of 297 clusters are groups on
# one leaf each; seven classes whose clusters of one leaf (27 of 33) are specks of 0.5 % of the rows in all.
@pytest.mark.parametrize(
    "data, entry, kwargs, least",
    [(lambda: lattice(300), "Sorvan", {"min_samples": 5, "route_beam": 4}, 0.98),
     (lambda: mixture(120_000), "fit_predict", {}, 0.999)],
)
def test_right_answers_with_clusters_of_one_leaf_stay_silent(data, entry, kwargs, least):
    X, y = data()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if entry == "fit_predict":
            labels = fit_predict(X, method="hdbscan", **kwargs)
        else:
            labels = Sorvan(method="hdbscan", **kwargs).fit(X).predict(X)
    assert [str(w.message) for w in caught] == []
    assert adjusted_rand_score(y, labels) >= least


def test_reachability_walks_the_spanning_tree_of_the_leaves():
    X, _ = blobs_and_noise(4)
    est = Sorvan(method="kmeans", n_clusters=2, max_leaves=300).fit(X)
    r = est.reachability(min_samples=7)
    assert list(r) == ["order", "reachability", "core_distances", "weights"]
    n = est.n_leaves_
    assert r["order"].dtype == np.int64 and np.array_equal(np.sort(r["order"]), np.arange(n))
    reach = r["reachability"]
    assert reach[0] == np.inf and np.all(np.isfinite(reach[1:]))
    np.testing.assert_array_equal(r["weights"], est.microcluster_weights_)
    M, core = mutual_reachability_matrix(est.microcluster_centers_, r["weights"], 7)
    np.testing.assert_allclose(r["core_distances"], core, rtol=1e-12, atol=0)
    tree = minimum_spanning_tree(M).data
    np.testing.assert_allclose(np.sort(reach[1:]), np.sort(tree), rtol=1e-12, atol=0)
    # Nothing is cached, and graph_degree 0 does not read the seed.
    again = Sorvan(method="kmeans", n_clusters=2, max_leaves=300, seed=5).fit(X).reachability(7)
    for key in r:
        np.testing.assert_array_equal(again[key], r[key])


def test_reachability_needs_a_tree_but_no_finalisation():
    est = Sorvan(method="hdbscan")
    with pytest.raises(ValueError, match=r"^call fit\(\) or partial_fit\(\) before reachability\(\)$"):
        est.reachability()
    est.partial_fit(np.array([[1.0, 2.0], [1.0, 2.0]], dtype=np.float32))
    one = est.reachability(0, 3)
    assert [a.tolist() for a in one.values()] == [[0], [np.inf], [0.0], [2.0]]


def test_reachability_weights_of_a_float32_tree_are_rounded_to_float32():
    X = np.random.default_rng(8).normal(size=(500, 3)).astype(np.float32)
    est = Sorvan(method="kmeans", threshold=0.3, decay=0.3).fit(X)
    est.partial_fit(X[:100])  # decay makes weights that float32 rounds
    w = est.reachability()["weights"]
    np.testing.assert_array_equal(w, w.astype(np.float32).astype(np.float64))
    assert not np.all(w == np.round(w))


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None,), TypeError, "min_samples"),
        (("auto",), TypeError, "min_samples"),
        ((-1,), ValueError, "^min_samples must be a non-negative integer, got -1$"),
        ((5, 1.5), TypeError, "graph_degree"),
    ],
)
def test_reachability_takes_non_negative_integers_only(args, error, message):
    est = Sorvan().fit(np.random.default_rng(0).normal(size=(50, 2)))
    with pytest.raises(error, match=message):
        est.reachability(*args)


def test_reachability_signature():
    assert str(inspect.signature(Sorvan.reachability)) == "(self, /, min_samples=5, graph_degree=0)"


THREAD_SCRIPT = """
import sys
import numpy as np
from sorvan_cluster._core import Sorvan, fit_predict
rng = np.random.default_rng(5)
X = np.vstack([rng.normal(0, 0.5, (3000, 3)), rng.normal(0, 0.5, (3000, 3)) + 5, rng.uniform(-9, 14, (300, 3))])
out = {}
for method in ("hdbscan", "dc-center", "dc-median"):
    out[method] = fit_predict(X, method=method, n_clusters=3, threshold=0.05, max_leaves=1500)
est = Sorvan(method="hdbscan", threshold=0.05, max_leaves=1500).fit(X)
assert est.n_leaves_ >= 512, est.n_leaves_
out["estimator"] = est.predict(X)
for key, value in est.reachability(9).items():
    out["reachability_" + key] = value
out["knn"] = fit_predict(X, method="hdbscan", graph_degree=6, threshold=0.05, max_leaves=1500)
np.savez(sys.argv[1], **out)
"""


def test_results_do_not_depend_on_the_thread_count(tmp_path):
    results = []
    for threads in ("1", "3", "8"):
        path = tmp_path / f"density{threads}.npz"
        env = dict(os.environ, SORVAN_NUM_THREADS=threads, PYTHONPATH=os.pathsep.join(sys.path))
        subprocess.run([sys.executable, "-c", THREAD_SCRIPT, str(path)], check=True, env=env)
        with np.load(path) as f:
            results.append({name: f[name] for name in f.files})
    assert len(set(results[0]["hdbscan"])) >= 2
    for other in results[1:]:
        assert other.keys() == results[0].keys()
        for name in other:
            np.testing.assert_array_equal(other[name], results[0][name], err_msg=name)


DEGREE_ROOM_SCRIPT = """
import numpy as np
from sorvan_cluster._core import Sorvan
rng = np.random.default_rng(3)
X = rng.normal(size=(6000, 3))
est = Sorvan(method="hdbscan", threshold=0.01, max_leaves=2000).fit(X)
limit_address_space(150_000_000)
for call in (lambda: Sorvan(method="hdbscan", graph_degree=2**63 - 1, threshold=0.01, max_leaves=2000).fit(X),
             lambda: est.reachability(graph_degree=2**63 - 1)):
    try:
        call()
    except MemoryError as e:
        print(e)
print(est.n_leaves_, len(est.reachability(graph_degree=8)["order"]))
"""


def test_a_graph_degree_whose_lists_cannot_be_held_is_refused_naming_it(limited_child):
    # The degree is capped at the leaves less one: about 2,000 leaves each listing all the others take 300 MB and
    # more, refused before they are allocated under a limit 150 MB above what the process maps; a small degree
    # still runs there. A fit is refused before its tree grows, naming the degree beside the leaves that fit; the
    # reachability of a model's leaves, by the head.
    fit_refusal, reachability_refusal, last = limited_child(DEGREE_ROOM_SCRIPT)
    leaves, ordered = map(int, last.split())
    assert ordered == leaves > 1500
    assert re.fullmatch(r"the leaves do not fit in memory: with n_features=3 and max_leaves=2000 .*; pass "
                        r"max_leaves=\d+ or fewer, set graph_degree below 9223372036854775807 \(0: the exact tree "
                        r"over every pair\), or give the process at least \S+ MB more", fit_refusal), fit_refusal
    assert re.fullmatch(rf"graph_degree=9223372036854775807 links each of the {leaves} leaves to {leaves - 1} "
                        r"neighbours, whose lists would take \S+ MB, more than the \S+ MB this process may take\. "
                        r"Lower graph_degree, or set graph_degree=0 for the exact tree over every pair\.",
                        reachability_refusal), reachability_refusal
