import inspect
import warnings

import numpy as np
import pytest
from sklearn.metrics import adjusted_rand_score

import sorvan_cluster._core as core

KPrototypes = core.KPrototypes

FIT_FIRST = "call fit() or fit_predict() first"
DIM_MISMATCH = "dimension mismatch with previously fitted data"
BAD_CODES = "categorical columns must hold non-negative integer codes"
SIGNATURE = (
    "(n_clusters=8, categorical=..., directional=..., gamma=None, gamma_dir=None, threshold=0.0, max_leaves=2048, "
    "max_iter=100, n_init=4, seed=0)"
)
DEFAULTS = {
    "n_clusters": 8, "categorical": [], "directional": [], "gamma": None, "gamma_dir": None, "threshold": 0.0,
    "max_leaves": 2048, "max_iter": 100, "n_init": 4, "seed": 0,
}  # fmt: skip


def mixed_groups(n=1500, seed=0, sd=1.2):
    """Four numeric blobs in 3 columns plus 2 categorical columns in which each group prefers its own code (0.7,
    else any of 6), interleaved as num, cat, num, num, cat; returns X, the groups and the categorical indices."""
    rng = np.random.default_rng(seed)
    centers = np.array([[0, 0, 0], [6, 0, 0], [0, 6, 0], [6, 6, 0]], float)
    y = rng.integers(0, 4, n)
    num = centers[y] + rng.normal(0.0, sd, (n, 3))
    preferred = np.array([[0, 1], [1, 2], [2, 3], [3, 0]])
    cats = np.where(rng.random((n, 2)) < 0.7, preferred[y], rng.integers(0, 6, (n, 2)))
    X = np.column_stack([num[:, 0], cats[:, 0], num[:, 1], num[:, 2], cats[:, 1]]).astype(float)
    return X, y, [1, 4]


def directional_groups(n=1200, seed=0):
    """Three groups told apart only by a direction in columns 2-4 (scaled arbitrarily per row); the numeric column
    and the categorical column are noise shared by all groups."""
    rng = np.random.default_rng(seed)
    axes = np.eye(3)
    y = rng.integers(0, 3, n)
    d = axes[y] + rng.normal(0.0, 0.15, (n, 3))
    d *= rng.uniform(0.5, 20.0, (n, 1))
    X = np.column_stack([rng.normal(0.0, 0.3, n), rng.integers(0, 3, n), d])
    return X, y


# ----- surface -----


def test_signatures_docstrings_and_place_in_the_module():
    names = core.__all__
    assert names.index("KPrototypes") == names.index("DbStream") + 1
    assert names.index("KllSketch") == names.index("KPrototypes") + 1
    assert KPrototypes.__module__ == "sorvan_cluster._core"
    assert KPrototypes.__text_signature__ == SIGNATURE
    assert KPrototypes.__doc__.startswith("K-prototypes clustering for mixed numeric, categorical and directional")
    est = KPrototypes()
    for name in ("fit", "fit_predict", "predict"):
        assert str(inspect.signature(getattr(est, name))) == "(data)"
    assert str(inspect.signature(est.get_params)) == "()"
    assert KPrototypes.predict.__doc__ == "Label the rows of `data` by their nearest mixed micro-cluster."
    assert KPrototypes.cluster_directions_.__doc__.startswith("Directional cluster prototypes")
    assert KPrototypes.n_clusters_.__doc__ is None


def test_get_params_and_argument_conversion():
    assert list(KPrototypes().get_params().items()) == list(DEFAULTS.items())
    params = KPrototypes(3, (0, 1), [4, 5], gamma=2, threshold=1, seed=9).get_params()
    assert params["categorical"] == [0, 1] and params["directional"] == [4, 5]
    assert (params["gamma"], params["gamma_dir"], params["threshold"], params["seed"]) == (2.0, None, 1.0, 9)
    assert KPrototypes(gamma=None, gamma_dir=None).get_params()["gamma"] is None
    KPrototypes(n_clusters=0)  # refused by the fit, not here
    for kwargs, error, match in [
        (dict(categorical="01"), TypeError, "argument 'categorical'"),
        (dict(directional=3), TypeError, "argument 'directional'"),
        (dict(categorical=None), TypeError, "argument 'categorical'"),
        (dict(categorical=[0, -1]), ValueError, "^categorical must hold non-negative integers, got -1$"),
        (dict(directional=[0.5]), TypeError, "argument 'directional'"),
        (dict(threshold=None), TypeError, "argument 'threshold'"),
        (dict(gamma="x"), TypeError, "argument 'gamma'"),
        (dict(n_clusters=-1), ValueError, "^n_clusters must be a non-negative integer, got -1$"),
        (dict(seed=2**64), OverflowError, "argument 'seed'"),
        (dict(max_leaves=None), TypeError, "argument 'max_leaves'"),
        # Conversion runs in parameter order: the first bad argument is named.
        (dict(n_init="a", max_leaves="b"), TypeError, "argument 'max_leaves'"),
    ]:
        with pytest.raises(error, match=match):
            KPrototypes(**kwargs)
    with pytest.raises(ValueError) as info:
        KPrototypes(max_iter=0)
    assert str(info.value) == (
        "max_iter must be >= 1: a zero-iteration fit returns its own initialisation, which for the mixture heads "
        "is every point in cluster 0"
    )


@pytest.mark.parametrize("name", ["gamma", "gamma_dir"])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), -0.5])
def test_weights_must_be_finite_and_not_negative(name, value):
    with pytest.raises(ValueError, match=f"^{name} must be a finite number >= 0$"):
        KPrototypes(**{name: value})


def test_gamma_zero_ignores_the_categories():
    X, _, cat = mixed_groups(600)
    noisy = X.copy()
    noisy[:, cat] = np.random.default_rng(1).integers(0, 6, (len(X), len(cat)))
    a = KPrototypes(4, categorical=cat, gamma=0.0, seed=2).fit_predict(X)
    b = KPrototypes(4, categorical=cat, gamma=0.0, seed=2).fit_predict(noisy)
    np.testing.assert_array_equal(a, b)


def test_a_new_object_holds_no_model():
    est = KPrototypes(categorical=[1])
    assert est.n_clusters_ == 0
    with pytest.raises(ValueError) as info:
        est.predict("not even an array")  # the model is checked before the data
    assert str(info.value) == FIT_FIRST
    for name in ("cluster_centroids_", "cluster_modes_", "cluster_directions_"):
        with pytest.raises(ValueError) as info:
            getattr(est, name)
        assert str(info.value) == FIT_FIRST


# ----- the checks of a fit, in order -----

GOOD = np.array([[0.0, 1.0, 2.0, 0.5], [1.0, 0.0, 3.0, 0.5]])


@pytest.mark.parametrize(
    "kwargs, data, message",
    [
        (dict(n_clusters=0, categorical=[9]), "not an array", "KPrototypes requires n_clusters >= 1"),
        (dict(categorical=[9]), np.zeros((2, 4), dtype=np.int32), "data must be a 2-D float32 or float64 array"),
        (dict(categorical=[9]), np.zeros((0, 4)), "data must be a non-empty 2-D array"),
        (dict(categorical=[9]), np.array([[0.0, np.inf, 1.0, 1.0]]), "data contains NaN or infinite values"),
        (dict(categorical=[5]), GOOD, "categorical column index 5 is out of range for 4 features"),
        (dict(categorical=[2, 2]), GOOD, "column 2 is listed in more than one block"),
        (dict(categorical=[2], directional=[2, 3]), GOOD, "column 2 is listed in more than one block"),
        (dict(categorical=[0, 1], directional=[2, 3]), GOOD,
         "KPrototypes needs at least one numeric column (pure k-modes is not supported)"),
        (dict(), GOOD,
         "KPrototypes needs at least one categorical or directional column (otherwise use Sorvan(method='kmeans'))"),
        (dict(directional=[3]), GOOD,
         "a directional block needs at least two columns: a direction in one dimension is a sign, which belongs in "
         "`categorical`"),
        (dict(categorical=[3]), GOOD, BAD_CODES),
        (dict(categorical=[1]), np.array([[0.0, -1.0]]), BAD_CODES),
        (dict(categorical=[1]), np.array([[0.0, 2.0], [1.0, 2.5]]), BAD_CODES),
    ],
)  # fmt: skip
def test_fit_checks_come_in_order(kwargs, data, message):
    for call in ("fit", "fit_predict"):
        with pytest.raises(ValueError) as info:
            getattr(KPrototypes(**kwargs), call)(data)
        assert str(info.value).split("; got ")[0] == message


def test_codes_too_large_for_count_lists_are_refused():
    X = np.array([[0.0, 3.0e8], [1.0, 1.0]])
    with pytest.raises(ValueError, match="categorical code 300000000 is too large: .* or lower max_leaves$"):
        KPrototypes(2, categorical=[1]).fit(X)


# ----- fitting and predicting -----


def test_mixed_groups_are_recovered_at_least_as_well_as_by_kmodes():
    from kmodes.kprototypes import KPrototypes as Reference

    X, y, categorical = mixed_groups(n=1000)
    ours = KPrototypes(4, categorical=categorical).fit_predict(X)
    theirs = Reference(n_clusters=4, random_state=0).fit_predict(X, categorical=categorical)
    ours_ari, theirs_ari = adjusted_rand_score(y, ours), adjusted_rand_score(y, theirs)
    assert ours_ari >= 0.95
    assert ours_ari >= theirs_ari


def test_directions_separate_groups_whatever_the_row_scale():
    X, y = directional_groups()
    # The default gamma_dir is the numeric variance, here pure noise: the direction is given its own weight.
    est = KPrototypes(3, categorical=[1], directional=[2, 3, 4], gamma_dir=1.0)
    assert adjusted_rand_score(y, est.fit_predict(X)) >= 0.95
    directions = est.cluster_directions_
    assert directions.shape == (3, 3) and directions.dtype == np.float64
    np.testing.assert_allclose(np.linalg.norm(directions, axis=1), 1.0)
    # Each prototype points along one of the axes.
    assert sorted(np.argmax(directions, axis=1)) == [0, 1, 2]


def test_fit_returns_self_and_fit_predict_equals_fit_then_predict():
    X, _, categorical = mixed_groups(n=900, seed=3)
    est = KPrototypes(4, categorical=categorical, max_leaves=200)
    assert est.fit(X) is est
    labels = est.predict(X)
    assert labels.dtype == np.int64 and labels.shape == (len(X),)
    np.testing.assert_array_equal(KPrototypes(4, categorical=categorical, max_leaves=200).fit_predict(X), labels)
    np.testing.assert_array_equal(est.fit_predict(X), labels)
    assert est.n_clusters_ == 4


def test_attributes_are_rebuilt_on_every_read():
    X, _, categorical = mixed_groups(n=600, seed=1)
    est = KPrototypes(4, categorical=categorical).fit(X)
    a, b = est.cluster_centroids_, est.cluster_centroids_
    assert a is not b
    np.testing.assert_array_equal(a, b)
    assert a.shape == (4, 3) and a.dtype == np.float64
    modes = est.cluster_modes_
    assert modes.shape == (4, 2) and modes.dtype == np.int64
    assert est.cluster_directions_.shape == (4, 0)
    # Each blob's centroid sits near one of the true centres, and its modes are that group's codes.
    centers = {(0, 0): (0, 1), (6, 0): (1, 2), (0, 6): (2, 3), (6, 6): (3, 0)}
    for centroid, mode in zip(a, modes):
        key = tuple(int(round(v / 6.0)) * 6 for v in centroid[:2])
        assert tuple(mode) == centers[key]


def test_float32_is_labelled_like_float64():
    X, _, categorical = mixed_groups(n=800, seed=2)
    X32 = X.astype(np.float32)
    est = KPrototypes(4, categorical=categorical).fit(X32.astype(np.float64))
    np.testing.assert_array_equal(est.predict(X32), est.predict(X32.astype(np.float64)))
    np.testing.assert_array_equal(KPrototypes(4, categorical=categorical).fit_predict(X32), est.predict(X32))


def test_prediction_reads_other_layouts_and_counts_unseen_codes_as_mismatches():
    X, _, categorical = mixed_groups(n=500, seed=4)
    est = KPrototypes(4, categorical=categorical).fit(X)
    np.testing.assert_array_equal(est.predict(np.asfortranarray(X)), est.predict(X))
    np.testing.assert_array_equal(est.predict(X[::-1]), est.predict(X)[::-1])
    unseen = X.copy()
    unseen[:, categorical] = 99.0
    assert set(est.predict(unseen)) <= {0, 1, 2, 3}


@pytest.mark.parametrize(
    "data, message",
    [
        (np.zeros((3, 4)), DIM_MISMATCH),
        (np.zeros((3, 4), dtype=np.int64), "data must be a 2-D float32 or float64 array"),
        (np.zeros((0, 5)), "data must be a non-empty 2-D array"),
        (np.full((2, 5), 0.5), BAD_CODES),
    ],
)
def test_refused_predictions_and_fits_keep_the_model(data, message):
    X, _, categorical = mixed_groups(n=400, seed=5)
    est = KPrototypes(4, categorical=categorical).fit(X)
    before = est.predict(X), est.cluster_centroids_
    calls = (est.predict, est.fit, est.fit_predict) if message != DIM_MISMATCH else (est.predict,)
    for call in calls:
        with pytest.raises(ValueError) as info:
            call(data)
        assert str(info.value).split("; got ")[0] == message
    np.testing.assert_array_equal(est.predict(X), before[0])
    np.testing.assert_array_equal(est.cluster_centroids_, before[1])


def test_a_failed_second_fit_leaves_the_first_model_in_use():
    X, _, categorical = mixed_groups(n=400, seed=6)
    est = KPrototypes(4, categorical=categorical).fit(X)
    labels = est.predict(X)
    bad = X.copy()
    bad[7, 0] = np.nan
    with pytest.raises(ValueError, match="data contains NaN or infinite values"):
        est.fit(bad)
    np.testing.assert_array_equal(est.predict(X), labels)
    assert est.n_clusters_ == 4


# ----- the leaf-budget warning -----

SIX_ROWS = np.column_stack([np.arange(6.0), np.zeros(6)])


def test_too_few_leaves_warn():
    with pytest.warns(UserWarning) as record:
        KPrototypes(5, categorical=[1]).fit(SIX_ROWS)
    assert [str(w.message) for w in record] == [
        "the CF-tree summarized the data into 6 leaves but n_clusters=5 was requested (1.20 leaves per cluster). "
        "Below 2 the summary cannot separate that many clusters and the partition degrades. Raise max_leaves "
        "(currently 2048), lower threshold, or lower n_clusters."
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        KPrototypes(1, categorical=[1], max_leaves=1).fit(SIX_ROWS)
        KPrototypes(3, categorical=[1]).fit(SIX_ROWS)


def test_a_warning_turned_error_fails_the_fit_and_keeps_the_model():
    est = KPrototypes(5, categorical=[1])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est.fit(SIX_ROWS)
    labels = est.predict(SIX_ROWS)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            est.fit_predict(SIX_ROWS[::-1])
    np.testing.assert_array_equal(est.predict(SIX_ROWS), labels)


# ----- borrows -----


def test_calls_during_a_fit_fail_at_once(borrow_errors):
    X, _, categorical = mixed_groups(n=20000, seed=8)
    est = KPrototypes(8, categorical=categorical)
    errors = borrow_errors(
        lambda: est.fit(X),
        {
            "fit": lambda: est.fit(X[:10]),
            "predict": lambda: est.predict(X[:10]),
            "get_params": est.get_params,
            "n_clusters_": lambda: est.n_clusters_,
        },
    )
    assert errors == {
        "fit": "Already borrowed",
        "predict": "Already mutably borrowed",
        "get_params": "Already mutably borrowed",
        "n_clusters_": "Already mutably borrowed",
    }
