import inspect
import os
import re
import threading
import time
import warnings

import numpy as np
import pytest

import sorvan_cluster._core as core
from sample_data import AT_THE_BOUND, four_groups, labelled_blobs

if not hasattr(core, "fit_predict"):
    pytest.skip("fit_predict is not part of this build", allow_module_level=True)

fit_predict = core.fit_predict

NOT_FLOAT = "data must be a 2-D float32 or float64 array"
EMPTY = "data must be a non-empty 2-D array"
NOT_FINITE = "data contains NaN or infinite values"
COMBINED = (
    "n_shards cannot be combined with canonical_order=True: there the shard count is derived from the row count, "
    "because the shards are the partition and a caller-set count would make the ordering guarantee depend on it"
)
# The refusal echoes what it received: an int as such, a text quoted, at most 24 characters of it, with escapes.
MIN_SAMPLES = (
    'min_samples must be an integer >= 1 (a point count), or "auto" / None to take it from the leaf mass, got {}'
)
BALANCE = (
    'balance must be a number > 0 (multiple of the n / max_leaves ideal), "auto" to let the tree decide, or None '
    "to disable"
)
MAX_ITER = (
    "max_iter must be >= 1: a zero-iteration fit returns its own initialisation, which for the mixture heads is "
    "every point in cluster 0"
)
LEAF_CAP_ONE = (
    "leaf_cap 1 leaves no sibling entries to merge, so the tree cannot keep within max_leaves 2000 and every further "
    "insert refolds the whole tree; the fit time grows with the square of the rows (measured 2.8 s at n=10000 and "
    "15 s at n=20000 against 6 ms with leaf_cap 2): use leaf_cap 2 or more"
)
NONNEGATIVE = (
    "projection='weighted-nmf' requires nonnegative data (X >= 0) \u2014 NMF is undefined for signed values. For "
    "signed embeddings use method='vmf'/'spherical-kmeans' or reduce with PCA / TruncatedSVD first."
)
INFINITE_WEIGHT = (
    "{} is infinite, so leaves whose terms agree would lie at no distance at all (0 times infinity); give a finite "
    "weight"
)
METHODS = (
    "method must be 'kmeans', 'xmeans', 'kmedoids', 'fuzzy-cmeans', 'gmm', 'gmm-full', 'mppca', 'mfa', 'ward', "
    "'average', 'weighted', 'centroid', 'median', 'spectral', 'leiden', 'leiden-cpm', 'spherical-kmeans', 'vmf', "
    "'watson', 'hyperbolic', 'gmm-toeplitz', 'gmm-toeplitz-full', 'gmm-toeplitz-gs', 'hdbscan', 'dc-center', "
    "'dc-median' or 'scale-space'"
)
CHOOSING_K = (
    "'kmeans', 'xmeans', 'kmedoids', 'fuzzy-cmeans', 'gmm', 'gmm-full', 'mppca', 'mfa', 'ward', 'average', "
    "'weighted', 'centroid', 'median', 'spherical-kmeans', 'vmf', 'watson', 'gmm-toeplitz', 'gmm-toeplitz-full' or "
    "'gmm-toeplitz-gs'"
)


def auto_k_message(method):
    return (
        f"n_clusters=0 asks the head to choose the number of clusters, and method='{method}' has no way to choose it: "
        f"pass n_clusters >= 1, or a method that chooses it: {CHOOSING_K}"
    )


def head_message(keyword, method, readers):
    return (
        f"{keyword} has no effect on method='{method}': it is read only by {readers}. Drop it, or name a head that "
        "reads it \u2014 a keyword the fit ignores is a question the answer was never going to address."
    )


def n_init_message(method):
    return (
        f"n_init has no effect on method='{method}': it is the restart count of the heads whose labels come from "
        "an inertia-selected k-means ('kmeans', 'spherical-kmeans', 'spectral'). The EM heads keep their own restart "
        "count."
    )


def spherical_message(method):
    return (
        f'method="{method}" reads a per-component covariance off the leaf summary, and feature="spherical" carries '
        "only a scalar within-leaf scatter \u2014 the same number is added to every dimension, which distorts each "
        "component's log-determinant and with it the posterior the labels come from. Measured on digits at x2.0 "
        'compression that is ARI 0.0097 against 0.4343 for feature="diagonal". Pass feature="diagonal" (or "full", '
        'or "fd" in high dimension). feature="spherical" stays right for the centroid heads, for the gmm-toeplitz '
        'family, and for method="mppca", whose own isotropic noise term absorbs the addition.'
    )


SIGNATURE = (
    "(data, n_clusters=8, feature='diagonal', method='gmm', threshold=0.0, branching=32, leaf_cap=32, "
    "max_leaves=2000, max_iter=100, n_init=None, min_samples=None, min_cluster_size=Ellipsis, seed=0, "
    "distance='euclidean', absorb='euclidean', chi2_p=0.95, chi2_scale=0.0, n_shards=None, normalize=False, "
    "resolution=Ellipsis, covariance_weight=Ellipsis, tangent_weight=Ellipsis, tangent_rank=Ellipsis, "
    "projection='none', projection_dim=64, projection_max_iter=100, refine=0, rank=Ellipsis, graph_degree=0, "
    "balance=None, auto_k_max=0, fuzzifier=Ellipsis, leaf_refit=0, canonical_order=False)"
)


def test_signature_shows_every_parameter_with_its_default():
    sig = inspect.signature(fit_predict)
    assert str(sig) == SIGNATURE
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert fit_predict.__doc__.startswith(
        "Cluster the rows of a 2-D float32 or float64 array and return one int64 label per row."
    )
    assert fit_predict.__module__ == "sorvan_cluster._core"
    assert core.__all__.index("fit_predict") < core.__all__.index("canonical_pilot_rows")


def test_n_clusters_zero_is_chosen_ignored_or_refused_and_the_docstring_names_the_choosers():
    x, _ = labelled_blobs(np.random.default_rng(4), [[0.0, 0.0, 0.0], [9.0, 0.0, 0.0]], 60, 0.5)
    choosers = [m.strip("'") for m in CHOOSING_K.replace(" or ", ", ").split(", ")]
    own_count = ["leiden", "leiden-cpm", "hdbscan", "scale-space"]
    every = [m.strip("'") for m in METHODS.removeprefix("method must be ").replace(" or ", ", ").split(", ")]
    for method in every:
        if method in choosers or method in own_count:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                # A bound of 8 keeps the directional heads' searches short (every count up to it, with restarts).
                assert len(fit_predict(x, method=method, n_clusters=0, auto_k_max=8)) == len(x)
        else:
            with pytest.raises(ValueError) as info:
                fit_predict(x, method=method, n_clusters=0)
            assert str(info.value) == auto_k_message(method)
    doc = " ".join(fit_predict.__doc__.split())
    assert CHOOSING_K.replace(" or ", " and ") in doc


# Keyword errors, each reported before the data is looked at (data=None would fail intake).
THRESHOLD = (
    "threshold must be a finite number >= 0: it is the starting absorption threshold of the tree, in the units of "
    "the absorb criterion (0.0 absorbs only exact duplicates)"
)
KEYWORD_ERRORS = [
    ({"canonical_order": True, "n_shards": 1}, COMBINED),
    ({"canonical_order": True, "n_shards": 0}, COMBINED),
    ({"n_shards": 0}, "n_shards must be at least 1"),
    ({"min_samples": 0}, MIN_SAMPLES.format("0")),
    ({"min_samples": -3}, MIN_SAMPLES.format("-3")),
    ({"min_samples": 2.5}, MIN_SAMPLES.format("2.5")),
    ({"min_samples": "AUTO"}, MIN_SAMPLES.format('"AUTO"')),
    ({"min_samples": "none"}, MIN_SAMPLES.format('"none"')),
    ({"min_samples": "auto\n" + "x" * 100_000}, MIN_SAMPLES.format('"auto\\n' + "x" * 16 + '..."')),
    ({"min_samples": 2**64}, MIN_SAMPLES.format("1.84e+19")),
    ({"min_samples": -(10**400)}, MIN_SAMPLES.format("-1e+400")),
    ({"min_samples": [1] * 1000}, MIN_SAMPLES.format("[1, 1, 1, 1, 1, 1, 1,...")),
    ({"min_samples": 5, "method": "kmeans"}, head_message("min_samples", "kmeans", "'hdbscan' / 'dc-center' / 'dc-median'")),
    ({"min_samples": 5, "rank": 3, "method": "kmeans"}, head_message("min_samples", "kmeans", "'hdbscan' / 'dc-center' / 'dc-median'")),
    ({"rank": 3}, head_message("rank", "gmm", "'mppca' / 'mfa'")),
    ({"covariance_weight": float("nan"), "method": "kmeans"}, head_message("covariance_weight", "kmeans", "'leiden' / 'leiden-cpm'")),
    ({"min_cluster_size": 4, "method": "dc-center"}, head_message("min_cluster_size", "dc-center", "'hdbscan'")),
    ({"fuzzifier": 3.0, "method": "KMeans"}, head_message("fuzzifier", "KMeans", "'fuzzy-cmeans'")),
    ({"method": "KMeans"}, METHODS + ', got "KMeans"'),
    ({"method": " kmeans"}, METHODS + ', got " kmeans"'),
    ({"method": "spectral", "n_clusters": 0}, auto_k_message("spectral")),
    ({"method": "dc-center", "n_clusters": 0}, auto_k_message("dc-center")),
    ({"method": "dc-median", "n_clusters": 0}, auto_k_message("dc-median")),
    ({"method": "hyperbolic", "n_clusters": 0}, auto_k_message("hyperbolic")),
    ({"method": "fuzzy-cmeans", "fuzzifier": 1.0}, "fuzzifier must be finite and > 1 (2.0 is the default; m -> 1 is k-means)"),
    ({"method": "fuzzy-cmeans", "fuzzifier": float("inf")}, "fuzzifier must be finite and > 1 (2.0 is the default; m -> 1 is k-means)"),
    ({"method": "fuzzy-cmeans", "fuzzifier": float("nan")}, "fuzzifier must be finite and > 1 (2.0 is the default; m -> 1 is k-means)"),
    ({"method": "leiden", "covariance_weight": float("inf")}, INFINITE_WEIGHT.format("covariance_weight")),
    ({"method": "leiden-cpm", "tangent_weight": float("inf")}, INFINITE_WEIGHT.format("tangent_weight")),
    ({"projection": "pca"}, "projection must be 'none', 'weighted-nmf', 'weighted-nmf-kl' or 'svd', got \"pca\""),
    ({"projection": "svd", "projection_dim": 0}, "projection_dim must be > 0 for a projection"),
    ({"projection": "weighted-nmf-kl", "projection_max_iter": 0}, "projection_max_iter must be > 0 for a 'weighted-nmf' projection"),
    ({"n_init": 0, "method": "gmm"}, "n_init must be >= 1"),
    ({"n_init": 3, "method": "gmm"}, n_init_message("gmm")),
    ({"n_init": 3, "method": "hdbscan"}, n_init_message("hdbscan")),
    ({"max_iter": 0}, MAX_ITER),
    ({"feature": "spherical", "method": "gmm"}, spherical_message("gmm")),
    ({"feature": "spherical", "method": "gmm-full"}, spherical_message("gmm-full")),
    ({"feature": "spherical", "method": "mfa"}, spherical_message("mfa")),
    ({"balance": 0}, BALANCE),
    ({"balance": -1}, BALANCE),
    ({"threshold": -1.0}, THRESHOLD),
    ({"threshold": float("inf"), "absorb": "chi2", "chi2_scale": 1.0}, THRESHOLD),
    ({"balance": float("nan")}, BALANCE),
    ({"balance": "Auto"}, BALANCE),
    ({"balance": [4]}, BALANCE),
    ({"branching": 1}, "branching 1, leaf_cap 32, max_leaves 2000: an insert cannot terminate"),
    ({"leaf_cap": 0}, "branching 32, leaf_cap 0, max_leaves 2000: an insert cannot terminate"),
    ({"max_leaves": 0}, "branching 32, leaf_cap 32, max_leaves 0: an insert cannot terminate"),
    ({"leaf_cap": 1}, LEAF_CAP_ONE),
    # The order of the checks: each of these pairs reports the earlier one.
    ({"n_shards": 0, "min_samples": 0}, "n_shards must be at least 1"),
    ({"min_samples": 0, "method": "nope"}, MIN_SAMPLES.format("0")),
    ({"method": "nope", "projection": "pca"}, METHODS + ', got "nope"'),
    ({"method": "spectral", "n_clusters": 0, "projection": "pca"}, auto_k_message("spectral")),
    ({"projection": "pca", "n_init": 0}, "projection must be 'none', 'weighted-nmf', 'weighted-nmf-kl' or 'svd', got \"pca\""),
    ({"n_init": 0, "max_iter": 0}, "n_init must be >= 1"),
    ({"max_iter": 0, "threshold": -1.0}, MAX_ITER),
    ({"threshold": float("nan"), "feature": "spherical"}, THRESHOLD),
    ({"feature": "spherical", "balance": 0}, spherical_message("gmm")),
    ({"balance": 0, "branching": 0}, BALANCE),
]


@pytest.mark.parametrize("kwargs, message", KEYWORD_ERRORS)
@pytest.mark.parametrize("data", [None, np.zeros((3, 2), dtype=np.int64), np.array([[np.nan]])])
def test_keyword_errors_win_over_bad_data(kwargs, message, data):
    with pytest.raises(ValueError) as info:
        fit_predict(data, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"n_clusters": "3"}, TypeError, "argument 'n_clusters': 'str' object cannot be interpreted as an integer"),
        ({"n_clusters": -1}, ValueError, "n_clusters must be a non-negative integer, got -1"),
        ({"feature": None}, TypeError, "argument 'feature'"),
        ({"method": 3}, TypeError, "argument 'method'"),
        ({"threshold": "x"}, TypeError, "argument 'threshold'"),
        ({"normalize": 1}, TypeError, "argument 'normalize'"),
        ({"canonical_order": None}, TypeError, "argument 'canonical_order'"),
        ({"resolution": None}, TypeError, "argument 'resolution'"),
        ({"n_init": 1.5}, TypeError, "argument 'n_init'"),
        ({"seed": -1}, ValueError, "seed must be a non-negative integer, got -1"),
        # Conversion happens before any validation.
        ({"n_shards": 0, "leaf_refit": "1"}, TypeError, "argument 'leaf_refit'"),
        ({"bogus": 1}, TypeError, "fit_predict() got an unexpected keyword argument 'bogus'"),
    ],
)
def test_conversion_errors_name_the_argument(kwargs, error, message):
    with pytest.raises(error) as info:
        fit_predict(None, **kwargs)
    assert str(info.value).startswith(message)


ACCEPTED_KEYWORDS = [
    {"canonical_order": True},
    {"canonical_order": True, "n_shards": None},
    {"min_samples": "auto", "method": "kmeans"},
    {"min_samples": None, "method": "kmeans"},
    {"covariance_weight": -0.0, "method": "kmeans"},
    {"rank": 2, "method": "kmeans"},
    {"resolution": float("nan"), "method": "leiden"},
    {"min_samples": 1, "min_cluster_size": 1, "graph_degree": 4, "method": "hdbscan"},
    {"min_samples": 3, "graph_degree": 2, "method": "dc-median"},
    {"method": "fuzzy-cmeans", "fuzzifier": 1.5},
    {"projection": ""},
    {"projection": "none", "projection_dim": 0, "projection_max_iter": 0},
    {"projection": "svd", "projection_max_iter": 0},
    {"n_init": 3, "method": "spectral"},
    {"n_init": 1, "method": "spherical-kmeans"},
    {"n_init": None, "method": "gmm"},
    {"feature": "spherical", "method": "mppca"},
    {"feature": "spherical", "method": "gmm-toeplitz"},
    {"feature": "spherical", "method": "kmeans"},
    {"balance": "auto"},
    {"balance": 4},
    {"balance": 0.5},
    {"balance": None},
    {"branching": 2, "leaf_cap": 2, "max_leaves": 1},
    {"tangent_rank": 5, "tangent_weight": 0.5, "method": "leiden-cpm"},
]


@pytest.mark.parametrize("kwargs", ACCEPTED_KEYWORDS)
def test_accepted_keywords_go_on_to_the_data(kwargs):
    # Accepted keywords reach the data, whose refusal shows the keyword checks passed.
    with pytest.raises(ValueError) as info:
        fit_predict([[1.0, 2.0]], **kwargs)
    assert str(info.value).startswith(NOT_FLOAT + "; got list")


@pytest.mark.parametrize(
    "data, message",
    [
        ([[1.0, 2.0], [3.0, 4.0]], NOT_FLOAT),
        (np.zeros(4), NOT_FLOAT),
        (np.zeros((2, 2, 2)), NOT_FLOAT),
        (np.zeros((3, 2), dtype=np.int64), NOT_FLOAT),
        (np.zeros((3, 2), dtype=np.float16), NOT_FLOAT),
        (np.zeros((0, 3)), EMPTY),
        (np.zeros((3, 0), dtype=np.float32), EMPTY),
        (np.array([[1.0, np.inf]]), NOT_FINITE),
        (np.array([[np.nan, 1.0]], dtype=np.float32), NOT_FINITE),
    ],
)
def test_intake_refusals(data, message):
    with pytest.raises(ValueError) as info:
        fit_predict(data, method="kmeans", n_clusters=2)
    # A dtype or shape refusal goes on with what it received.
    assert str(info.value).split("; got ")[0] == message


def test_hyperbolic_on_one_column_is_refused_before_any_value_is_read():
    with pytest.raises(ValueError) as info:
        fit_predict(np.array([[1.0], [2.0], [np.nan]]), method="hyperbolic", n_clusters=2)
    assert str(info.value).startswith("method='hyperbolic' needs at least two columns: ")


# ASan's operator new ends the process where the plain one throws bad_alloc.
_SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize(
    "n_init",
    [*(pytest.param(n, marks=pytest.mark.skipif(_SANITIZED, reason="bad_alloc")) for n in (2**40, 2**45)), 2**62, 2**63,
     2**64 - 1],
)
def test_restarts_that_cannot_be_allocated_are_a_memory_error(n_init):
    # Beyond a vector's largest size the standard library throws length_error instead of bad_alloc; either way the
    # message names the count.
    with pytest.raises(MemoryError, match=rf"^n_init={n_init} is more restarts than memory holds: .* Lower n_init\.$"):
        fit_predict(_three_blobs(n=50)[0], method="kmeans", n_clusters=2, n_init=n_init)


def _signed(dtype=np.float64):
    return np.array([[1.0, 2.0], [0.5, -1e-300 if dtype == np.float64 else -1e-30], [3.0, 4.0]], dtype=dtype)


# Checks made after the rows were taken in, in their order: non-negativity, distance, gate, feature.
AFTER_INTAKE = [
    ({"projection": "weighted-nmf"}, NONNEGATIVE),
    ({"projection": "weighted-nmf-kl", "distance": "cosine"}, NONNEGATIVE),
    ({"distance": "cosine"}, "distance must be 'euclidean', 'manhattan', 'ward' or 'average', got \"cosine\""),
    ({"distance": "cosine", "absorb": "x"}, "distance must be 'euclidean', 'manhattan', 'ward' or 'average', got \"cosine\""),
    (
        {"absorb": "Euclidean", "feature": "x"},
        "absorb must be 'euclidean', 'manhattan', 'average', 'diameter', 'ward', 'radius', 'chi2' or 'subspace', "
        'got "Euclidean"',
    ),
    ({"absorb": "chi2"}, "absorb='chi2' requires chi2_scale > 0 (the within-cluster variance scale)"),
    (
        {"absorb": "subspace", "chi2_scale": float("nan")},
        "absorb='subspace' requires chi2_scale > 0 (the within-cluster variance scale)",
    ),
    ({"absorb": "chi2", "chi2_scale": 1.0, "chi2_p": 1.0}, "chi2_p must lie strictly between 0 and 1"),
    ({"absorb": "subspace", "chi2_scale": 1.0, "chi2_p": 0.0}, "chi2_p must lie strictly between 0 and 1"),
    ({"absorb": "chi2", "chi2_scale": 1.0, "chi2_p": float("nan")}, "chi2_p must lie strictly between 0 and 1"),
    ({"feature": "Diagonal"}, "feature must be 'spherical', 'diagonal', 'full' or 'fd', got \"Diagonal\""),
]


@pytest.mark.parametrize("kwargs, message", AFTER_INTAKE)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_checks_after_intake(kwargs, message, dtype):
    with pytest.raises(ValueError) as info:
        fit_predict(_signed(dtype), method="kmeans", n_clusters=2, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_nonnegativity_looks_at_the_prepared_rows_only_for_nmf(dtype):
    # "svd" accepts signed values, and zeros of either sign pass the NMF check; both reach the feature check.
    zeros = np.array([[0.0, -0.0], [-0.0, 0.0]], dtype=dtype)
    for data, projection in ((_signed(dtype), "svd"), (zeros, "weighted-nmf")):
        with pytest.raises(ValueError) as info:
            fit_predict(data, method="kmeans", n_clusters=2, projection=projection, feature="?")
        assert str(info.value) == "feature must be 'spherical', 'diagonal', 'full' or 'fd', got \"?\""


def test_input_borrow_is_released_after_an_error():
    import _sorvan_testkit as kit

    data = _signed()
    with pytest.raises(ValueError):
        fit_predict(data, method="kmeans", feature="?")
    assert kit.borrow_count(data) == 0


# ---- with the one-shot driver ---------------------------------------------------------------------------------


def _three_blobs(n=600, dtype=np.float64, seed=0):
    centers = [[0.0, 0.0, 0.0], [10.0, 10.0, 0.0], [-10.0, 10.0, 5.0]]
    rows, truth = labelled_blobs(np.random.default_rng(seed), centers, n, scale=0.5)
    return rows.astype(dtype), truth


def _ari(a, b):
    from sklearn.metrics import adjusted_rand_score

    return adjusted_rand_score(a, b)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_three_blobs(dtype):
    import _sorvan_testkit as kit

    x, truth = _three_blobs(dtype=dtype)
    labels = fit_predict(x, method="kmeans", n_clusters=3)
    assert labels.dtype == np.int64 and labels.shape == (len(x),)
    assert _ari(labels, truth) >= 0.99
    # The labels own their buffer; the input is neither copied into them nor kept.
    assert labels.base is None or not np.shares_memory(labels, x)
    assert kit.borrow_count(x) == 0


@pytest.mark.parametrize(
    "layout",
    [
        lambda a: np.frombuffer(a.tobytes(), dtype=a.dtype).reshape(a.shape),
        np.asfortranarray,
        lambda a: np.repeat(a, 2, axis=0)[::2],
        lambda a: a[::-1],
        lambda a: a.astype(a.dtype.newbyteorder()),
        lambda a: np.asfortranarray(a.astype(a.dtype.newbyteorder())),
    ],
    ids=["read-only", "fortran", "strided", "negative-stride", "byte-swapped", "byte-swapped-fortran"],
)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_any_layout_gives_the_labels_of_the_c_ordered_array(layout, dtype):
    x, _ = _three_blobs(dtype=dtype)
    view = layout(x.copy())
    native = np.ascontiguousarray(view, dtype=dtype)
    assert native.dtype.isnative
    np.testing.assert_array_equal(
        fit_predict(view, method="kmeans", n_clusters=3), fit_predict(native, method="kmeans", n_clusters=3)
    )


def test_canonical_order_makes_labels_follow_a_permutation():
    x, _ = _three_blobs(n=900)
    perm = np.random.default_rng(3).permutation(len(x))
    a = fit_predict(x, method="kmeans", n_clusters=3, canonical_order=True, max_leaves=50)
    b = fit_predict(x[perm], method="kmeans", n_clusters=3, canonical_order=True, max_leaves=50)
    np.testing.assert_array_equal(a[perm], b)


def test_under_resolved_tree_warns():
    x, _ = _three_blobs()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=r"leaves but n_clusters=40 was requested"):
            fit_predict(x, method="kmeans", n_clusters=40, threshold=50.0)


@pytest.mark.parametrize("n, warns", [(5000, True), (4999, False)])
def test_no_compression_warning(n, warns):
    x = np.random.default_rng(1).normal(size=(n, 2))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if warns:
            with pytest.raises(UserWarning, match="one per point, so nothing was compressed"):
                fit_predict(x, method="kmeans", n_clusters=2, threshold=0.0, max_leaves=5000)
        else:
            fit_predict(x, method="kmeans", n_clusters=2, threshold=0.0, max_leaves=5000)


def _three_blob_rows():
    return _three_blobs()[0]


def _fewer_three_blob_rows():
    # The k-means search up to the leaf count costs about k^3: at 600 leaves a run takes 20 s on two cores.
    return _three_blobs(150)[0]


def _thirty_tight_groups():
    rng = np.random.default_rng(5)
    centres = rng.uniform(-100.0, 100.0, size=(30, 2))
    return centres[np.arange(600) % 30] + rng.normal(scale=0.3, size=(600, 2))


def _one_gaussian_in_16_columns():
    return np.random.default_rng(1).normal(size=(20_000, 16))


ONE_PER_LEAF = r"^method='([\w-]+)' chose (\d+) clusters from (\d+) leaves \([\d.]+ leaves per cluster\)\. Below 2 the "


@pytest.mark.parametrize(
    "data, kwargs, remedy",
    [
        (_three_blob_rows, dict(method="leiden-cpm"), r"Lower resolution \(currently 1\.0\) below the graph's edge"),
        (_three_blob_rows, dict(method="leiden-cpm", resolution=0.001), None),
        (_three_blob_rows, dict(method="ward", n_clusters=0, auto_k_max=1000), r"Set n_clusters, or keep auto_k_max "),
        (_three_blob_rows, dict(method="ward", n_clusters=0), None),
        # At the leaf count the search has hit its ceiling too: one warning, not a second one to raise the bound.
        (_fewer_three_blob_rows, dict(method="kmeans", n_clusters=0, auto_k_max=1000), r"Set n_clusters, or keep "),
        # Thirty real groups, summarised into fewer than two leaves each; more leaves let the count stand.
        (_thirty_tight_groups, dict(method="scale-space", max_leaves=60), r"Raise max_leaves \(currently 60\)"),
        (_thirty_tight_groups, dict(method="scale-space", max_leaves=100), None),
        # One group shattered at about one cluster per leaf: HDBSCAN names the setting it tried that gathers it,
        # min_cluster_size at the rows a leaf holds.
        (_one_gaussian_in_16_columns, dict(method="hdbscan", max_leaves=600),
         r"data\. Tried on these leaves, min_cluster_size=34 gathers \d+ clusters of this answer into 1 cluster "
         r"\(about [\d.e+]+ rows\)\. Set min_cluster_size=34 \(the 33\.9 rows a leaf holds, rounded up\)\."),
    ],
)
@pytest.mark.parametrize("entry", ["fit_predict", "fit", "partial_fit"])
def test_a_head_choosing_more_clusters_than_half_its_leaves_warns_once_and_changes_nothing(data, kwargs, remedy, entry):
    rows = data()

    def run():
        if entry == "fit_predict":
            return fit_predict(rows, **kwargs), None
        est = core.Sorvan(**kwargs)
        if entry == "fit":
            est.fit(rows)
        else:
            est.partial_fit(rows)
            est.partial_fit()
        return est.predict(rows), est

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels, est = run()
    texts = [str(w.message) for w in caught]
    if remedy is None:
        assert texts == []
    else:
        assert len(texts) == 1 and re.search(remedy, texts[0]), texts
        said = re.match(ONE_PER_LEAF, texts[0])
        assert said[1] == kwargs["method"]
        if est is not None:
            # HDBSCAN counts the clusters of the labels the rows receive, or, with no rows labelled, of the leaves.
            counted = est.n_clusters_ if kwargs["method"] != "hdbscan" or entry == "partial_fit" else \
                len(set(labels[labels >= 0].tolist()))
            assert (int(said[2]), int(said[3])) == (counted, est.n_leaves_)
            assert est.n_clusters_ > max(20, est.n_leaves_ / 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        np.testing.assert_array_equal(run()[0], labels)
    if remedy is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning, match=ONE_PER_LEAF):
                run()


@pytest.mark.parametrize(
    "kwargs",
    [{"method": method} for method in re.findall(r"'([\w-]+)'", CHOOSING_K)]
    + [{"method": "kmeans", "projection": "svd", "projection_dim": 3},
       {"method": "gmm", "projection": "weighted-nmf", "projection_dim": 3}],  # fmt: skip
)
def test_an_automatic_count_at_its_bound_warns_as_the_estimator_does(kwargs):
    x = four_groups()
    # fit_predict scales the rows of a directional head to unit length; the estimator does so when asked.
    unit = kwargs["method"] in ("spherical-kmeans", "vmf", "watson")
    for bound, said in ((2, [AT_THE_BOUND]), (6, [])):
        given = dict(kwargs, n_clusters=0, auto_k_max=bound)
        with warnings.catch_warnings(record=True) as one_shot:
            warnings.simplefilter("always")
            fit_predict(x, **given)
        with warnings.catch_warnings(record=True) as fitted:
            warnings.simplefilter("always")
            core.Sorvan(normalize=unit, **given).fit(x)
        assert [str(w.message) for w in one_shot] == said
        assert [str(w.message) for w in fitted] == said


def test_other_threads_run_during_a_long_fit():
    x = np.random.default_rng(2).normal(size=(400_000, 8))
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=count)
    t.start()
    try:
        time.sleep(0.01)
        before = len(ticks)
        start = time.perf_counter()
        fit_predict(x, method="kmeans", n_clusters=5)
        elapsed = time.perf_counter() - start
        during = len(ticks) - before
    finally:
        done.set()
        t.join()
    assert elapsed > 0.05
    assert during >= 5


def _fit_or_skip(x, **kw):
    """fit_predict, skipping the test when this build does not carry the head or projection asked for."""
    try:
        return fit_predict(x, **kw)
    except ValueError as e:
        if "is not available in this build" in str(e):
            pytest.skip(str(e))
        raise


def _overlapping_blobs(n=3000, seed=4):
    # Overlapping blobs, so the leaf-level centres are not yet a fixed point over the rows.
    centers = [[0.0, 0.0], [3.0, 0.0], [0.0, 3.0], [3.0, 3.0]]
    return labelled_blobs(np.random.default_rng(seed), centers, n)[0]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_refine_reaches_a_lloyd_fixed_point(dtype):
    x = _overlapping_blobs().astype(dtype)
    labels = fit_predict(x, method="kmeans", n_clusters=4, threshold=0.5, max_leaves=60, refine=500)
    present = np.unique(labels)
    means = np.stack([x[labels == c].astype(np.float64).mean(axis=0) for c in present])
    d2 = ((x.astype(np.float64)[:, None, :] - means[None, :, :]) ** 2).sum(axis=2)
    np.testing.assert_array_equal(present[np.argmin(d2, axis=1)], labels)
    # Without the sweeps the leaf-level centres are not that fixed point on this data.
    plain = fit_predict(x, method="kmeans", n_clusters=4, threshold=0.5, max_leaves=60)
    assert (plain != labels).any()


@pytest.mark.parametrize(
    "kw",
    [
        dict(method="kmedoids"),
        dict(method="fuzzy-cmeans"),
        dict(method="gmm"),
        dict(method="hyperbolic"),
        dict(method="ward"),
        dict(method="hdbscan"),
        dict(method="kmeans", projection="svd", projection_dim=1),
    ],
    ids=lambda kw: "-".join(str(v) for v in kw.values()),
)
def test_refine_changes_nothing_outside_the_plain_mean_heads(kw):
    x = _overlapping_blobs(n=1200)
    base = dict(n_clusters=4, threshold=0.5, max_leaves=60, **kw)
    np.testing.assert_array_equal(_fit_or_skip(x, refine=50, **base), _fit_or_skip(x, **base))


@pytest.mark.parametrize(
    "rows, leaves",
    [
        ([[1.0, 2.0]], 1),  # rebuilt, still one leaf
        ([[1.0, 2.0], [3.0, 4.0]], 2),  # exactly half each: kept
        ([[1.0, 2.0], [1.0, 2.0], [3.0, 4.0]], 2),  # two thirds in one leaf: rebuilt
    ],
)
def test_auto_balance_keeps_every_row_labelled(rows, leaves):
    x = np.array(rows)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = fit_predict(x, method="kmeans", n_clusters=2, balance="auto")
    assert labels.shape == (len(x),) and labels.min() >= 0
    # The leaf-budget warning counts the leaves, and a single row by itself.
    said = "there is only 1 row" if len(x) == 1 else f"into {leaves} leaves"
    assert any(said in str(w.message) for w in caught)


def test_leaf_refits_may_only_shrink_the_leaf_count():
    x = _overlapping_blobs(n=2000)

    def leaves(refits):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fit_predict(x, method="kmeans", n_clusters=600, threshold=0.2, max_leaves=5000, leaf_refit=refits)
        (msg,) = [str(w.message) for w in caught if "leaves but n_clusters" in str(w.message)]
        return int(msg.split("into ")[1].split(" leaves")[0])

    counts = [leaves(r) for r in (0, 1, 3)]
    assert counts[0] >= counts[1] >= counts[2] >= 1



THREAD_SCRIPT = r"""
import hashlib, numpy as np, sorvan_cluster._core as core
rng = np.random.default_rng(6)
x = rng.normal(size=(12000, 4)) + (np.arange(12000) % 5)[:, None] * 3.0
parts = []
for kw in (dict(method="kmeans", refine=3), dict(method="gmm"), dict(method="fuzzy-cmeans"),
           dict(method="kmeans", n_shards=4, leaf_refit=2), dict(method="hyperbolic")):
    for n in (4095, 4096, 12000):
        parts.append(core.fit_predict(x[:n], n_clusters=5, threshold=0.5, **kw))
print(hashlib.sha256(np.concatenate(parts).tobytes()).hexdigest())
"""


def test_labels_do_not_depend_on_the_thread_count(thread_outputs):
    one, eight = thread_outputs(THREAD_SCRIPT)
    assert one == eight
