import inspect
import pickle
import re
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.cluster import MiniBatchKMeans
from sklearn.metrics import adjusted_rand_score

import sorvan_cluster._core as core
from sample_data import AT_THE_BOUND, four_groups

CAP = (
    "n_features 1073741825 exceeds the sparse-native cap 1073741824: this path materialises a dense centroid per "
    "micro-cluster, so reduce dimensionality first (e.g. TruncatedSVD)"
)
UNSORTED = (
    "canonical_order needs CSR indices sorted and unique within each row; call" + " " * 18
    + "X.sort_indices() (or pass X.sorted_indices()) before fitting"
)
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
HYPERBOLIC = "method='hyperbolic' needs dense rows: the sheet projection fills column 0 in every row"
SPARSE_METHODS = (
    "method must be 'kmeans', 'xmeans', 'gmm', 'gmm-full', 'ward', 'average', 'weighted', 'centroid', 'median', "
    "'spherical-kmeans' or 'vmf' for sparse input"
)


def parts(X):
    """The four CSR arguments of a matrix, in the dtypes the module takes."""
    X = sp.csr_matrix(X)
    return X.data.astype(np.float64), X.indices.astype(np.int64), X.indptr.astype(np.int64), X.shape[1]


def grouped_rows(n, d, groups, per_row, seed):
    """Rows whose stored columns come from their group's own run of d // groups columns, with positive values; the
    group of each row is returned beside the CSR matrix."""
    rng = np.random.default_rng(seed)
    width = d // groups
    truth = rng.integers(0, groups, size=n)
    cols = np.stack([rng.choice(width, size=per_row, replace=False) for _ in range(n)]) + (truth * width)[:, None]
    cols.sort(axis=1)
    values = rng.uniform(0.5, 1.5, size=(n, per_row))
    indptr = np.arange(0, n * per_row + 1, per_row)
    return sp.csr_matrix((values.ravel(), cols.ravel(), indptr), shape=(n, d)), truth


# ----- fit_predict_sparse -----


@pytest.mark.parametrize("n", [4095, 4096])
def test_kmeans_rows_take_the_nearest_mean_of_their_label(n):
    # One micro-cluster per row; the rows are labelled on one thread below 4096 rows and on the pool from 4096 on.
    X, _ = grouped_rows(n, 60, 4, 5, seed=n)
    labels = core.fit_predict_sparse(*parts(X), n_clusters=4, method="kmeans", threshold=0.0, max_leaves=n)
    assert labels.dtype == np.int64 and labels.shape == (n,)
    dense = X.toarray()
    present = np.unique(labels)
    means = np.stack([dense[labels == c].mean(axis=0) for c in present])
    d2 = ((dense[:, None, :] - means[None, :, :]) ** 2).sum(axis=-1)
    np.testing.assert_array_equal(labels, present[d2.argmin(axis=1)])


def test_known_groups_at_least_as_well_as_minibatch_kmeans():
    X, truth = grouped_rows(6000, 5000, 5, 50, seed=1)  # 1% of the columns stored in every row
    ours = core.fit_predict_sparse(*parts(X), n_clusters=5, method="kmeans")
    theirs = MiniBatchKMeans(n_clusters=5, random_state=0, n_init=3).fit_predict(X)
    assert adjusted_rand_score(truth, ours) >= adjusted_rand_score(truth, theirs)


def test_directional_heads_read_rows_at_unit_length():
    X, _ = grouped_rows(500, 40, 4, 6, seed=3)
    scaled = sp.diags(np.random.default_rng(4).uniform(0.1, 10.0, size=500)) @ X
    for method in ["spherical-kmeans", "vmf"]:
        a = core.fit_predict_sparse(*parts(X), n_clusters=4, method=method, max_leaves=100)
        b = core.fit_predict_sparse(*parts(scaled), n_clusters=4, method=method, max_leaves=100)
        np.testing.assert_array_equal(a, b, err_msg=method)


def test_every_sparse_head_labels_every_row():
    X, truth = grouped_rows(800, 60, 3, 8, seed=5)
    methods = ["kmeans", "xmeans", "gmm", "gmm-full", "ward", "average", "weighted", "centroid", "median",
               "spherical-kmeans", "vmf"]
    for method in methods:
        labels = core.fit_predict_sparse(*parts(X), n_clusters=3, method=method, max_leaves=200)
        assert labels.shape == (800,) and labels.min() >= 0, method
        if method != "centroid":  # centroid linkage is not monotone and chains these groups into one
            assert adjusted_rand_score(truth, labels) > 0.9, method


def test_a_repeated_column_counts_with_its_sum():
    X, _ = grouped_rows(300, 30, 3, 4, seed=6)
    data, indices, indptr, d = parts(X)
    # Every stored value split in two entries of the same column, the halves of a row stored in reverse.
    split_data = np.concatenate([np.concatenate([data[a:b] * 0.25, data[a:b] * 0.75][::-1]) for a, b in
                                 zip(indptr[:-1], indptr[1:])])
    split_indices = np.concatenate([np.concatenate([indices[a:b], indices[a:b]]) for a, b in
                                    zip(indptr[:-1], indptr[1:])])
    split = (split_data, split_indices, indptr * 2, d)
    for method in ["kmeans", "gmm", "ward"]:
        np.testing.assert_array_equal(
            core.fit_predict_sparse(*split, n_clusters=3, method=method, max_leaves=50),
            core.fit_predict_sparse(data, indices, indptr, d, n_clusters=3, method=method, max_leaves=50),
            err_msg=method,
        )
    for make in [lambda: core.Sorvan(method="kmeans", n_clusters=3), lambda: core.Sorvan(n_clusters=3)]:
        a, b = make(), make()
        a.fit_csr(*split)
        b.fit(X.toarray())
        assert a.n_leaves_ == b.n_leaves_
        np.testing.assert_allclose(a.microcluster_centers_, b.microcluster_centers_, rtol=1e-12, atol=1e-12)
        np.testing.assert_array_equal(a.predict_csr(*split), b.predict(X.toarray()))


def test_intake_messages():
    X, _ = grouped_rows(20, 10, 2, 3, seed=7)
    data, indices, indptr, d = parts(X)
    unsorted = indices.copy()
    unsorted[:2] = unsorted[1::-1]
    cases = [
        ("int32 indices", (data, indices.astype(np.int32), indptr, d), TypeError,
         "argument 'indices': expected a 1-D NumPy array of dtype int64"),
        ("int32 indptr", (data, indices, indptr.astype(np.int32), d), TypeError,
         "argument 'indptr': expected a 1-D NumPy array of dtype int64"),
        ("float32 data", (data.astype(np.float32), indices, indptr, d), TypeError,
         "argument 'data': expected a 1-D NumPy array of dtype float64"),
        ("strided data", (np.repeat(data, 2)[::2], indices, indptr, d), TypeError, NOT_CONTIGUOUS),
        ("negative n_features", (data, indices, indptr, -1), ValueError,
         "n_features must be a non-negative integer, got -1"),  # fmt: skip
        ("no columns", (data, indices, indptr, 0), ValueError, "n_features must be > 0"),
        ("n_features cap", (data, indices, indptr, 2**30 + 1), ValueError, CAP),
        ("empty indptr", (data, indices, indptr[:0], d), ValueError, "CSR indptr must start at 0 and end at nnz"),
        ("column out of range", (data, indices, indptr, 5), ValueError, "CSR column index out of range"),
        ("infinite value", (np.where(np.arange(data.size) == 3, np.inf, data), indices, indptr, d), ValueError,
         "data contains NaN or infinite values"),
    ]
    estimator = core.Sorvan(method="kmeans", n_clusters=2, canonical_order=True)
    for name, args, error, message in cases:
        for call in [lambda: core.fit_predict_sparse(*args), lambda: estimator.fit_csr(*args)]:
            with pytest.raises(error) as e:
                call()
            if message is not None:
                assert str(e.value).split("; got ")[0] == message, name
    # Unsorted columns: fine for the one-shot road and for a stream chunk, refused by a canonical whole batch.
    core.fit_predict_sparse(data, unsorted, indptr, d, n_clusters=2)
    estimator.partial_fit_csr(data, unsorted, indptr, d)
    with pytest.raises(ValueError) as e:
        estimator.fit_csr(data, unsorted, indptr, d)
    assert str(e.value) == UNSORTED
    with pytest.raises(ValueError, match="^data must have at least one row$"):
        core.fit_predict_sparse(data[:0], indices[:0], indptr[:1], d)


@pytest.mark.parametrize("big", [1e160, 1e300, -1e200])
def test_values_whose_squares_overflow_are_refused_as_dense_rows_are(big):
    X, _ = grouped_rows(40, 20, 2, 3, seed=3)
    data, indices, indptr, d = parts(X)
    fitted = core.Sorvan(method="kmeans", n_clusters=2)
    fitted.fit_csr(data, indices, indptr, d)
    data = data.copy()
    data[7] = big
    dense = X.toarray()
    dense[np.nonzero(dense)[0][7], indices[7]] = big
    with pytest.raises(ValueError) as e:
        core.fit_predict(dense)
    message = str(e.value)
    assert "scale the data down" in message
    calls = {
        "fit_predict_sparse": lambda *a: core.fit_predict_sparse(*a),
        "fit_csr": lambda *a: core.Sorvan(method="kmeans").fit_csr(*a),
        "fit_predict_csr": lambda *a: core.Sorvan(method="kmeans").fit_predict_csr(*a),
        "partial_fit_csr": lambda *a: core.Sorvan(method="kmeans").partial_fit_csr(*a),
        "predict_csr": fitted.predict_csr,
    }
    for name, call in calls.items():
        with pytest.raises(ValueError) as e:
            call(data, indices, indptr, d)
        assert str(e.value) == message, name


def test_keyword_checks():
    X, _ = grouped_rows(20, 10, 2, 3, seed=8)
    args = parts(X)
    n_init_gmm = (
        "n_init has no effect on method='gmm': it is the restart count of the heads whose labels come from an "
        "inertia-selected k-means ('kmeans', 'spherical-kmeans', 'spectral'). The EM heads keep their own restart "
        "count."
    )
    cases = [
        ({"method": "spectral"}, SPARSE_METHODS + ', got "spectral"'),
        ({"method": "KMeans"}, SPARSE_METHODS + ', got "KMeans"'),
        ({"n_init": 0, "method": "gmm"}, "n_init must be >= 1"),
        ({"n_init": 3, "method": "gmm"}, n_init_gmm),
        ({"max_iter": 0}, "max_iter must be >= 1: a zero-iteration fit returns its own initialisation, which for "
                          "the mixture heads is every point in cluster 0"),
        ({"projection": "pca"}, "projection must be 'none', 'weighted-nmf', 'weighted-nmf-kl' or 'svd', got \"pca\""),
        ({"projection": "svd", "projection_dim": 0}, "projection_dim must be > 0 for a projection"),
        ({"projection": "weighted-nmf", "projection_max_iter": 0},
         "projection_max_iter must be > 0 for a 'weighted-nmf' projection"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            core.fit_predict_sparse(*args, **kwargs)
        assert str(e.value) == message, kwargs
    core.fit_predict_sparse(*args, n_clusters=2, n_init=3, method="kmeans")


@pytest.mark.parametrize("auto_k_max, warns", [(1000, True), (0, False)])
def test_a_search_choosing_more_clusters_than_half_the_micro_clusters_warns(auto_k_max, warns):
    # One micro-cluster per row: unbounded, the Calinski-Harabasz search cuts the dendrogram near one per leaf.
    args = parts(grouped_rows(300, 40, 4, 5, seed=3)[0])
    kwargs = dict(method="ward", n_clusters=0, auto_k_max=auto_k_max)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        quiet = core.fit_predict_sparse(*args, **kwargs)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if warns:
            with pytest.raises(UserWarning, match=r"^method='ward' chose 299 clusters from 300 leaves .* Set n_clus"):
                core.fit_predict_sparse(*args, **kwargs)
            assert len(np.unique(quiet)) == 299
        else:
            np.testing.assert_array_equal(core.fit_predict_sparse(*args, **kwargs), quiet)


@pytest.mark.parametrize(
    "kwargs",
    [{"method": method} for method in re.findall(r"'([\w-]+)'", SPARSE_METHODS)]
    + [{"method": "kmeans", "projection": "svd", "projection_dim": 3}],
)
def test_an_automatic_count_at_its_bound_warns(kwargs):
    args = parts(four_groups())
    for bound, said in ((2, [AT_THE_BOUND]), (6, [])):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            core.fit_predict_sparse(*args, **kwargs, n_clusters=0, auto_k_max=bound)
        assert [str(w.message) for w in caught] == said


def test_signatures():
    assert str(inspect.signature(core.fit_predict_sparse)) == (
        "(data, indices, indptr, n_features, n_clusters=8, method='kmeans', threshold=0.0, max_leaves=2048, "
        "max_iter=100, n_init=None, seed=0, projection='none', projection_dim=64, projection_max_iter=100, "
        "auto_k_max=0)"
    )
    est = core.Sorvan()
    for name in ["partial_fit_csr", "fit_csr", "fit_predict_csr", "predict_csr"]:
        assert str(inspect.signature(getattr(est, name))) == "(data, indices, indptr, n_features)"


# ----- the estimator's CSR methods -----


@pytest.mark.parametrize(
    "settings",
    [
        {"method": "kmeans", "n_clusters": 3},  # a centre rule
        {"n_clusters": 3},  # a mixture's posterior rule
        {"method": "ward", "n_clusters": 3, "route_beam": 3},  # no rule: the rows route to their leaf
    ],
)
def test_fit_csr_builds_the_tree_fit_builds(settings):
    rng = np.random.default_rng(9)
    dense = rng.normal(size=(700, 12)) * (rng.uniform(size=(700, 12)) < 0.3)
    dense[:, 0] += np.repeat([0.0, 4.0, 8.0], [300, 200, 200])
    test = dense[::7] + 0.1
    a, b = core.Sorvan(max_leaves=80, **settings), core.Sorvan(max_leaves=80, **settings)
    a.fit(dense)
    assert b.fit_csr(*parts(dense)) is None
    assert a.n_leaves_ == b.n_leaves_
    np.testing.assert_array_equal(a.microcluster_centers_, b.microcluster_centers_)
    np.testing.assert_array_equal(a.predict(test), b.predict_csr(*parts(test)))
    np.testing.assert_array_equal(b.fit_predict_csr(*parts(dense)), b.predict_csr(*parts(dense)))
    restored = pickle.loads(pickle.dumps(b))
    np.testing.assert_array_equal(restored.predict_csr(*parts(test)), b.predict_csr(*parts(test)))


def test_canonical_order_makes_the_tree_independent_of_the_row_order():
    X, _ = grouped_rows(900, 40, 4, 5, seed=10)
    perm = np.random.default_rng(11).permutation(900)
    a = core.Sorvan(method="kmeans", n_clusters=4, max_leaves=60, canonical_order=True)
    b = core.Sorvan(method="kmeans", n_clusters=4, max_leaves=60, canonical_order=True)
    a.fit_csr(*parts(X))
    b.fit_csr(*parts(X[perm]))
    assert a.n_leaves_ == b.n_leaves_
    np.testing.assert_array_equal(a.microcluster_centers_, b.microcluster_centers_)
    plain = core.Sorvan(method="kmeans", n_clusters=4, max_leaves=60)
    plain.fit_csr(*parts(X[perm]))
    assert not np.array_equal(plain.microcluster_centers_, b.microcluster_centers_)


def test_streaming_and_the_precision_of_the_tree():
    X, _ = grouped_rows(400, 20, 2, 4, seed=12)
    dense = X.toarray()
    est = core.Sorvan(method="kmeans", n_clusters=2)
    est.partial_fit_csr(*parts(X[:200]))
    with pytest.raises(ValueError, match=r"^call fit\(\) / fit_predict\(\) / partial_fit\(\) \(finalize\) first$"):
        est.predict_csr(*parts(X))
    est.partial_fit(dense[200:])  # dense rows join the same float64 tree
    est.partial_fit()
    streamed = core.Sorvan(method="kmeans", n_clusters=2)
    streamed.partial_fit(dense)
    streamed.partial_fit()
    np.testing.assert_array_equal(est.microcluster_centers_, streamed.microcluster_centers_)
    np.testing.assert_array_equal(est.predict_csr(*parts(X)), streamed.predict(dense))
    with pytest.raises(ValueError, match="^dimension mismatch with previously fitted data$"):
        est.partial_fit_csr(*parts(X[:, :10]))

    single = core.Sorvan(method="kmeans", n_clusters=2)
    single.fit(dense.astype(np.float32))
    with pytest.raises(ValueError, match="^sparse \\(CSR\\) input is float64-only; this estimator was already fit on "
                                         "float32 data$"):
        single.partial_fit_csr(*parts(X))
    with pytest.raises(ValueError, match="^no fitted float64 tree for sparse predict$"):
        single.predict_csr(*parts(X))
    single.fit_csr(*parts(X))  # clears the float32 fit first
    assert single.predict_csr(*parts(X)).shape == (400,)

    # No rows: a chunk grows an empty tree, which cannot be clustered; a whole batch is refused.
    no_rows = (np.zeros(0), np.zeros(0, np.int64), np.zeros(1, np.int64), 7)
    for method in ["kmeans", "ward"]:
        empty = core.Sorvan(method=method)
        empty.partial_fit_csr(*no_rows)
        assert empty.n_leaves_ == 0
        with pytest.raises(ValueError, match="^dimension mismatch with previously fitted data$"):
            empty.partial_fit(np.ones((2, 3)))
        with pytest.raises(ValueError, match=r"^partial_fit\(\) with no data before any rows were added$"):
            empty.partial_fit()
        for call in [empty.fit_csr, empty.fit_predict_csr]:
            with pytest.raises(ValueError, match="^data must have at least one row$"):
                call(*no_rows)


def test_hyperbolic_refuses_csr_rows():
    X, _ = grouped_rows(100, 10, 2, 3, seed=13)
    est = core.Sorvan(method="hyperbolic", n_clusters=2)
    for call in [est.partial_fit_csr, est.fit_csr]:
        with pytest.raises(ValueError) as e:
            call(*parts(X))
        assert str(e.value) == HYPERBOLIC
    est.fit(X.toarray())
    with pytest.raises(ValueError) as e:
        est.predict_csr(*parts(X))
    assert str(e.value) == HYPERBOLIC


def test_a_failed_fit_csr_keeps_the_fit_it_had():
    X, _ = grouped_rows(100, 10, 2, 3, seed=14)
    data, indices, indptr, d = parts(X)
    est = core.Sorvan(method="kmeans", n_clusters=2)
    est.fit(X.toarray())
    saved, labels = est.__getstate__(), est.predict(X.toarray())
    for call in [est.fit_predict_csr, est.fit_csr]:
        with pytest.raises(TypeError):
            call(np.repeat(data, 2)[::2], indices, indptr, d)
        assert est.__getstate__() == saved
    np.testing.assert_array_equal(est.predict(X.toarray()), labels)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        est.fit_csr(data, indices, indptr, d)


# ----- leaves that memory cannot hold -----

# How every refusal of wide leaves ends.
REDUCE = "reduce n_features first (e.g. TruncatedSVD, then for tf-idf text method='spherical-kmeans' on the codes)"

ROOM_SCRIPT = r"""
import re, warnings
import numpy as np
import sorvan_cluster._core as core

warnings.simplefilter("ignore")
n, d, per = 400, 100_000, 20
rng = np.random.default_rng(0)
indices = np.concatenate([np.sort(rng.choice(d, per, replace=False)) for _ in range(n)]).astype(np.int64)
data = rng.uniform(0.5, 1.5, n * per)
indptr = np.arange(0, n * per + 1, per, dtype=np.int64)
old = core.Sorvan(method="kmeans", n_clusters=2).fit(rng.random((5000, 2)))  # the pool starts before the limit
probe = rng.random((10, 2))
before = old.predict(probe)
# A model holding 40 leaves of d columns, streamed before the limit.
held = core.Sorvan(method="kmeans")
held.partial_fit_csr(data[: 40 * per], indices[: 40 * per], indptr[:41], d)
limit_address_space(300_000_000)
calls = {
    "fit_predict_sparse": lambda **kw: core.fit_predict_sparse(data, indices, indptr, d, **kw),
    "fit_predict_csr": lambda **kw: core.Sorvan(method="kmeans", **kw).fit_predict_csr(data, indices, indptr, d),
}
for name, call in calls.items():
    try:
        call()
        print(name, "clustered at the defaults")
        continue
    except MemoryError as e:
        print(e)
        advised = int(re.search(r"pass max_leaves=(\d+) or fewer", str(e)).group(1))
    print(name, len(call(max_leaves=advised)))
# A refused fit keeps the fit the estimator had.
try:
    old.fit_csr(data, indices, indptr, d)
except MemoryError:
    print("kept", (old.predict(probe) == before).all())
# A d x d matrix per leaf and per component: refused at once, whatever max_leaves.
try:
    core.fit_predict_sparse(data, indices, indptr, d, method="gmm-full", max_leaves=4)
except MemoryError as e:
    print(e)
# The held leaves' clustering beyond the room: refused saying what fits; their weights and radii need no table of
# their width; with the room back, the same model clusters and saves.
limit_address_space(60_000_000)
try:
    held.partial_fit()
except MemoryError as e:
    print(e)
print("weights", held.microcluster_weights_.sum(), len(held.microcluster_radii_))
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
held.partial_fit()
print("clustered", held.n_leaves_, len(held.cluster_centers_))
# A stream keeps the leaves it took before a refusal: each refusal speaks of the leaves its model then holds.
limit_address_space(300_000_000)
stream = core.Sorvan(method="kmeans")
for a in (0, 100):
    try:
        stream.partial_fit_csr(data[a * per : (a + 100) * per], indices[a * per : (a + 100) * per], indptr[:101], d)
    except MemoryError as e:
        print("stream", stream.n_leaves_, e)
"""

_BYTES = {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12, "PB": 1e15}


def _bytes(text):
    value, unit = text.split()
    return float(value) * _BYTES[unit]


def test_leaves_that_cannot_fit_are_refused_naming_their_peak_and_what_fits(limited_child):
    # 400 rows of 100,000 columns under an address-space limit 300 MB above what the process maps: at the default
    # max_leaves the leaves and their clustering would take far more, in fit_predict_sparse and in the estimator's
    # tree; each refusal states a peak above the room it had, and the max_leaves it advises clusters.
    lines = limited_child(ROOM_SCRIPT)
    size = r"(\d+(?:\.\d+)? [kMGTP]?B)"
    for line, max_leaves in ((lines[0], 2048), (lines[2], 2000)):
        found = re.fullmatch(
            rf"the leaves do not fit in memory: with n_features=100000 and max_leaves={max_leaves} they and their "
            rf"clustering take about {size} at their peak, and this process may take {size} more; pass "
            r"max_leaves=\d+ or fewer, or " + re.escape(REDUCE), line)
        assert found, line
        assert _bytes(found.group(1)) > _bytes(found.group(2)), line
    assert lines[1] == "fit_predict_sparse 400"
    assert lines[3] == "fit_predict_csr 400"
    assert lines[4] == "kept True"
    assert lines[5].endswith(
        "no max_leaves fits: method='gmm-full' keeps a 100000 x 100000 matrix per leaf or per component; choose a "
        "diagonal head (method='gmm') or a projection (projection='svd'), or " + REDUCE), lines[5]
    held = re.fullmatch(
        rf"the clustering of the (\d+) leaves this model holds does not fit in memory: with n_features=100000, "
        rf"method='kmeans' takes about {size} at its peak, and this process may take {size} more; max_leaves "
        rf"cannot shrink the \1 leaves this model holds: give the process {size} more, fit a new model in its "
        r"place with max_leaves=(\d+)( and n_clusters=\5 or fewer \(no max_leaves that fits holds n_clusters=8\)| or "
        r"fewer), or " + re.escape(REDUCE), lines[6])
    assert held, lines[6]
    assert _bytes(held.group(2)) > _bytes(held.group(3)), lines[6]
    # A new model of fewer leaves than the 8 clusters asked is advised with the count it can give.
    assert (int(held.group(5)) < 8) == held.group(6).startswith(" and"), lines[6]
    assert lines[7] == f"weights 40.0 {held.group(1)}"
    assert lines[8] == f"clustered {held.group(1)} 8"
    kept = 0
    for line in lines[9:11]:
        stream = re.fullmatch(
            rf"stream (\d+) the leaves do not fit in memory: with n_features=100000 and max_leaves=2000 they and their "
            rf"clustering take about {size} at their peak, and this process may take {size} more; max_leaves cannot "
            rf"shrink the \1 leaves this model holds: give the process at least {size} more, (?:fit a new model in its "
            r"place with max_leaves=(\d+)(?: and n_clusters=\5 or fewer \(no max_leaves that fits holds n_clusters=8\)| or "
            r"fewer), )?or " + re.escape(REDUCE), line)
        assert stream, line
        assert int(stream.group(1)) >= max(kept, 1) and int(stream.group(5) or 0) < 2000, line
        kept = int(stream.group(1))
