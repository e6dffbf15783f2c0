"""SciPy and scikit-learn cross-checks of the hierarchical heads: Ward, the agglomerative linkages and scale-space."""

import hashlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.cluster.hierarchy as sch
from sklearn.metrics import adjusted_rand_score, calinski_harabasz_score

import _sorvan_testkit as tk
import sorvan_cluster._core as core
from sample_data import blobs_in_turn

KINDS = ["spherical", "diagonal", "full", "fd"]
LINKAGES = ["average", "weighted", "centroid", "median"]


def dendrogram(rows, method, kind="spherical", leaf_of=None):
    leaf_of = np.arange(len(rows)) if leaf_of is None else leaf_of
    return tk.model_dendrogram(rows, leaf_of, kind, method)


def fit_head(rows, method, n_clusters, kind="spherical", leaf_of=None):
    leaf_of = np.arange(len(rows)) if leaf_of is None else leaf_of
    return tk.model_fit_head(rows, leaf_of, kind, method, n_clusters, 100, 0, 0, 0, 2.0, 2)["labels"]


def cut(n, a, b, count):
    """The first `count` merges applied to n singletons; groups numbered by their lowest leaf."""
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            x = parent[x]
        return x

    for i in range(min(count, len(a))):
        ra, rb = find(int(a[i])), find(int(b[i]))
        if ra != rb:
            parent[rb] = ra
    number = {}
    return np.array([number.setdefault(find(i), len(number)) for i in range(n)])


def groups_by_step(n, a, b):
    """The leaves of the cluster each record forms, in list order."""
    members = {i: frozenset([i]) for i in range(n)}
    out = []
    for x, y in zip(a, b):
        members[int(x)] = members[int(x)] | members.pop(int(y))
        out.append(members[int(x)])
    return out


def scipy_groups(z, n):
    members = {i: frozenset([i]) for i in range(n)}
    out = []
    for i, (x, y) in enumerate(z[:, :2].astype(int)):
        members[n + i] = members.pop(x) | members.pop(y)
        out.append(members[n + i])
    return out


def scipy_linkage(rows, method):
    """SciPy's linkage with heights in our units: Ward's cost is height^2 / 2, "average" and "weighted" run on
    squared Euclidean distances, "centroid" and "median" on the rows (height = distance, ours its square)."""
    if method == "ward":
        z = sch.linkage(rows, "ward")
        return z, z[:, 2] ** 2 / 2
    if method in ("average", "weighted"):
        z = sch.linkage(rows, method, metric="sqeuclidean")
        return z, z[:, 2]
    z = sch.linkage(rows, method)
    return z, z[:, 2] ** 2


@pytest.fixture(scope="module")
def tie_free():
    return np.random.default_rng(1).normal(size=(60, 3))


# ---------------------------------------------------------------------------------------------------------------
# Merge lists against SciPy, one row per leaf
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["ward"] + LINKAGES)
@pytest.mark.parametrize("kind", KINDS)
def test_merge_list_equals_scipy_step_by_step(tie_free, method, kind):
    n = len(tie_free)
    a, b, h = dendrogram(tie_free, method, kind)
    z, heights = scipy_linkage(tie_free, method)
    assert len(a) == n - 1
    assert groups_by_step(n, a, b) == scipy_groups(z, n)
    np.testing.assert_allclose(h, heights, rtol=1e-12)
    if method in ("centroid", "median"):
        assert np.any(np.diff(h) < 0)  # the fixture shows the inversions these linkages can have


@pytest.mark.parametrize("method", ["ward", "average", "weighted"])
@pytest.mark.parametrize("k", [2, 3, 5, 8])
def test_fixed_count_is_scipys_maxclust_partition(tie_free, method, k):
    z, _ = scipy_linkage(tie_free, method)
    want = sch.fcluster(z, k, "maxclust")
    assert adjusted_rand_score(want, fit_head(tie_free, method, k)) == 1.0


@pytest.mark.parametrize("method", ["centroid", "median"])
@pytest.mark.parametrize("k", [2, 3, 5, 8])
def test_fixed_count_with_inversions_applies_the_first_merges(tie_free, method, k):
    # With inversions a height threshold is not a merge count, so fcluster does not apply; the partition after the
    # first n - k merges of SciPy's list does. Each SciPy cluster stands for one of its leaves.
    n = len(tie_free)
    z, _ = scipy_linkage(tie_free, method)
    some_leaf = list(range(n)) + [min(g) for g in scipy_groups(z, n)]
    a = [some_leaf[int(x)] for x in z[:, 0]]
    b = [some_leaf[int(y)] for y in z[:, 1]]
    np.testing.assert_array_equal(fit_head(tie_free, method, k), cut(n, a, b, n - k))


def test_single_precision_ward_follows_the_same_merges(tie_free):
    rows = tie_free.astype(np.float32)
    a, b, h = dendrogram(rows, "ward")
    z, heights = scipy_linkage(rows.astype(np.float64), "ward")
    assert groups_by_step(len(rows), a, b) == scipy_groups(z, len(rows))
    np.testing.assert_allclose(h, heights, rtol=1e-5)


# ---------------------------------------------------------------------------------------------------------------
# Automatic k by the Calinski-Harabasz index
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["ward", "average", "centroid"])
@pytest.mark.parametrize("kind", ["diagonal", "full"])
def test_automatic_k_maximises_the_index_of_the_rows(method, kind):
    # Leaves of several rows; every row of a leaf shares its label, so the leaf-weighted index is scikit-learn's
    # index over the rows.
    rng = np.random.default_rng(7)
    centers = rng.normal(scale=5.0, size=(4, 3))
    rows = np.concatenate([c + rng.normal(size=(40, 3)) for c in centers])
    n_leaves = 30
    leaf_of = rng.integers(0, n_leaves, size=len(rows))
    leaf_of[:n_leaves] = np.arange(n_leaves)
    a, b, _ = dendrogram(rows, method, kind, leaf_of)
    scores = []
    for k in range(2, n_leaves + 1):
        leaf_labels = cut(n_leaves, a, b, n_leaves - k)
        scores.append(calinski_harabasz_score(rows, leaf_labels[leaf_of]))
        got = tk.model_calinski_harabasz(rows, leaf_of, leaf_labels.astype(np.uint64), k, kind)
        assert got == pytest.approx(scores[-1], rel=1e-9)
    best = 2 + int(np.argmax(scores))
    want = cut(n_leaves, a, b, n_leaves - best)
    np.testing.assert_array_equal(fit_head(rows, method, 0, kind, leaf_of), want)


# ---------------------------------------------------------------------------------------------------------------
# Thread count
# ---------------------------------------------------------------------------------------------------------------

_MERGES_SCRIPT = textwrap.dedent(
    """
    import hashlib, sys
    sys.path[:0] = {paths!r}
    import numpy as np
    import _sorvan_testkit as tk
    import sorvan_cluster._core as core
    rng = np.random.default_rng(3)
    rows = rng.normal(size=(2500, 16))
    a, b, h = tk.model_dendrogram(rows, np.arange(len(rows)), "spherical", "ward")
    blobs = np.concatenate([c + rng.normal(size=(1500, 16)) for c in rng.normal(scale=4.0, size=(3, 16))])
    labels = core.fit_predict(blobs, method="ward", n_clusters=0, threshold=0.5, max_leaves=3000)
    print(hashlib.sha256(a.tobytes() + b.tobytes() + h.tobytes() + labels.tobytes()).hexdigest())
    """
)


def test_ward_merge_list_does_not_depend_on_the_thread_count():
    # 2500 leaves of 16 values: the nearest-active search starts on the pool (2500 x 16 >= 32768).
    paths = [os.path.dirname(tk.__file__), os.path.dirname(os.path.dirname(core.__file__))]
    script = _MERGES_SCRIPT.format(paths=paths)
    digests = []
    for threads in ("1", "8"):
        env = dict(os.environ, SORVAN_NUM_THREADS=threads)
        done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
        digests.append(done.stdout.strip())
    assert digests[0] == digests[1]
    assert len(digests[0]) == len(hashlib.sha256().hexdigest())


# ---------------------------------------------------------------------------------------------------------------
# End to end: fit_predict and Sorvan
# ---------------------------------------------------------------------------------------------------------------


def three_blobs(dtype=np.float64, per=400, seed=2):
    centers = [[0.0, 0.0, 0.0], [8.0, 0.0, 0.0], [0.0, 8.0, 0.0]]
    rows, truth = blobs_in_turn(np.random.default_rng(seed), centers, per, 0.7)
    return rows.astype(dtype), truth


@pytest.mark.parametrize("method", ["ward"] + LINKAGES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("settings", [{}, {"projection": "svd", "projection_dim": 2}])
def test_automatic_count_at_default_settings_finds_three_blobs(method, dtype, settings):
    # One leaf per row: the Calinski-Harabasz index grows as the cut nears one cluster per leaf, so only the
    # search's bound keeps it from picking hundreds of clusters.
    x, truth = three_blobs(dtype, per=200)
    labels = core.fit_predict(x, method=method, n_clusters=0, **settings)
    assert adjusted_rand_score(truth, labels) == 1.0
    est = core.Sorvan(method=method, n_clusters=0, **settings).fit(x)
    assert est.n_clusters_ == 3
    assert adjusted_rand_score(truth, est.predict(x)) == 1.0


@pytest.mark.parametrize("method", ["ward"] + LINKAGES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_one_shot_and_estimator_run_the_heads(method, dtype):
    x, truth = three_blobs(dtype)
    for n_clusters in (3, 0):
        labels = core.fit_predict(x, method=method, n_clusters=n_clusters, threshold=1.0)
        assert adjusted_rand_score(truth, labels) == 1.0, n_clusters
        est = core.Sorvan(method=method, n_clusters=n_clusters, threshold=1.0).fit(x)
        assert adjusted_rand_score(truth, est.predict(x)) == 1.0, n_clusters


@pytest.mark.parametrize("method", ["ward", "average", "weighted"])
@pytest.mark.parametrize("feature", KINDS)
def test_one_shot_with_one_row_per_leaf_is_scipys_partition(tie_free, method, feature):
    # Threshold 0 keeps every row in its own leaf, and a single leaf node routes each row to its own leaf.
    labels = core.fit_predict(tie_free, method=method, n_clusters=4, threshold=0.0, leaf_cap=64, branching=64,
                              feature=feature)
    z, _ = scipy_linkage(tie_free, method)
    assert adjusted_rand_score(sch.fcluster(z, 4, "maxclust"), labels) == 1.0


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("feature", KINDS)
def test_scale_space_finds_three_blobs_without_a_count(dtype, feature):
    x, truth = three_blobs(dtype)
    labels = core.fit_predict(x, method="scale-space", threshold=1.0, feature=feature)
    assert adjusted_rand_score(truth, labels) == 1.0
    est = core.Sorvan(method="scale-space", threshold=1.0, feature=feature).fit(x)
    assert adjusted_rand_score(truth, est.predict(x)) == 1.0
