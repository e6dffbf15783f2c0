"""A saved model whose tree is sound but whose clustering results (labels, leaf posterior table, point rule,
projection results) hold a value no fit writes loads its tree alone, by every route, with one warning that names
the value; the estimator is then the one the record without those results gives, as chunks streamed without a
finalisation leave it. A tree value no fit writes is still refused."""

import copy
import copyreg
import functools
import gzip
import math
import operator
import pathlib
import pickle
import re
import warnings

import cbor2
import numpy as np
import pytest

from sample_data import blobs
from test_persistence import ROUTES, assert_same, outcome
from sorvan_cluster._core import Sorvan

EARLIER_BUILDS = pathlib.Path(__file__).parent / "data" / "earlier_builds"
DROPPED = "the model loads its tree without the saved clustering, which holds a value no fit writes: "
AGAIN = "; partial_fit() clusters the kept tree again"
CLUSTERING = ["labels", "proba", "rule", "nmf_components", "nmf_reconstruction_err"]


class Image:
    """Pickles (protocols 0 and 1, which take __newobj__ as a plain callable) and deep-copies as a Sorvan restored
    from `image`, the road Sorvan's own __reduce__ takes."""

    def __init__(self, image):
        self.image = image

    def __reduce__(self):
        return copyreg.__newobj__, (Sorvan,), self.image


def restored(image):
    est = Sorvan()
    est.__setstate__(image)
    return est


def routes(image, tmp_path):
    path = tmp_path / "model.sorvan"
    path.write_bytes(image)
    return {
        "file": lambda: Sorvan.load(str(path)),
        "gzip image": lambda: restored(image),
        "bare CBOR": lambda: restored(gzip.decompress(image)),
        "pickle": lambda: pickle.loads(pickle.dumps(Image(image), protocol=1)),
        "deepcopy": lambda: copy.deepcopy(Image(image)),
    }


def record_of(image):
    return cbor2.loads(gzip.decompress(image))


def image_of(record):
    return gzip.compress(cbor2.dumps(record))


def without_clustering(image):
    """The model the record gives without its clustering results: its tree as chunks streamed after the last
    finalisation leave it, before any finalisation."""
    version, record = record_of(image)
    return restored(image_of([version, record | dict.fromkeys(CLUSTERING)]))


def answers(est, x):
    return [outcome(lambda: est.predict(x)), outcome(lambda: est.predict_proba(x)),
            outcome(lambda: est.outlier_scores(x)), est.n_clusters_, est.n_leaves_]  # fmt: skip


def assert_loads_its_tree_alone(image, what, tmp_path, x):
    """Every route loads the same estimator, the record's without its clustering, with one UserWarning naming
    `what`."""
    want = without_clustering(image)
    for route, load in routes(image, tmp_path).items():
        with warnings.catch_warnings(record=True) as heard:
            warnings.simplefilter("always")
            est = load()
        assert [w.category for w in heard] == [UserWarning], (route, [str(w.message) for w in heard])
        message = str(heard[0].message)
        assert message.startswith(DROPPED + what) and message.endswith(AGAIN), (route, message)
        assert len(message) <= 1500 and not re.search(r"\d{30}", message), message
        assert est.__getstate__() == want.__getstate__(), route
        assert_same(answers(est, x), answers(want, x), route)
    # A warning the filters turn into an error leaves the estimator as it was.
    est = Sorvan(n_clusters=5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            est.__setstate__(image)
    assert est.get_params()["n_clusters"] == 5


# ----- files an earlier build saved with NaN in their clustering (make.py beside them)

FILES = ["decayed_float32_gmm", "decayed_float32_gmm_full", "decayed_float32_watson", "fd_float32_gmm_1e10"]


@pytest.mark.parametrize("name", FILES)
def test_a_file_an_earlier_build_saved_with_nan_loads_its_tree_unfinalised(name, tmp_path):
    image = (EARLIER_BUILDS / f"{name}.sorvan").read_bytes()
    x = blobs(50, d=2 if name.startswith("fd") else 4, seed=3, dtype=np.float32)
    assert_loads_its_tree_alone(image, "the leaf posterior table holds NaN, not a probability", tmp_path, x)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est = Sorvan.load(str(EARLIER_BUILDS / f"{name}.sorvan"))
    assert est.n_clusters_ == 0
    with pytest.raises(ValueError, match=r"partial_fit\(\) \(no args, to finalize\) before predict\(\)"):
        est.predict(x)
    # The head gives probabilities: what is missing is the clustering, which partial_fit() makes again.
    with pytest.raises(ValueError) as e:
        est.predict_proba(x)
    assert str(e.value) == unclustered(est.get_params()["method"])


def unclustered(method):
    return (f"predict_proba needs the clustering of method='{method}', which this model does not hold (rows were "
            "streamed since its last finalisation, or its saved clustering was dropped at load); call partial_fit() "
            "with no data to cluster its tree, or fit()")


PROBA_NONE = ("predict_proba is only available after fit with method='gmm', 'gmm-full', 'mppca', 'mfa', 'vmf', "
              "'watson', 'gmm-toeplitz', 'gmm-toeplitz-full', 'gmm-toeplitz-gs' or 'fuzzy-cmeans'")


# A streamed model holds no clustering either: a head that gives probabilities says so, one that gives none keeps
# the message that names the heads that do.
@pytest.mark.parametrize("params, message", [
    (dict(method="gmm"), unclustered("gmm")),
    (dict(method="fuzzy-cmeans"), unclustered("fuzzy-cmeans")),
    (dict(method="gmm", projection="weighted-nmf", projection_dim=2), unclustered("gmm")),
    (dict(method="kmeans"), PROBA_NONE),
    (dict(method="hdbscan"), PROBA_NONE),
])  # fmt: skip
def test_predict_proba_of_a_model_without_its_clustering_says_what_it_needs(params, message):
    x = np.abs(blobs(60, d=3, seed=1))
    est = Sorvan(n_clusters=3, **params).partial_fit(x)
    with pytest.raises(ValueError) as e:
        est.predict_proba(x)
    assert str(e.value) == message


# ----- fuzzy c-means files of merged centres an earlier build saved (make.py beside them)

FUZZY = ["fuzzy_merged", "fuzzy_merged_float32", "fuzzy_decayed"]


def row_sum(row):
    """A row's sum in index order, as the loader sums it."""
    return functools.reduce(operator.add, row, 0.0)


def nearest_centre_labels(rule, x):
    """The label of each row by a fuzzy rule: its largest membership, its nearest centre's label."""
    centres = np.array(rule["rows"]).reshape(len(rule["labels"]), -1)
    return np.array(rule["labels"])[((x[:, None, :] - centres[None]) ** 2).sum(-1).argmin(1)]


@pytest.mark.parametrize("name", FUZZY)
def test_a_fuzzy_file_of_merged_centres_an_earlier_build_saved_loads_with_its_clustering(name, tmp_path):
    image = (EARLIER_BUILDS / f"{name}.sorvan").read_bytes()
    saved = record_of(image)[1]
    values, k = saved["proba"]
    rows = [values[i:i + k] for i in range(0, len(values), k)]
    sums = [row_sum(r) for r in rows]
    assert min(sums) < 0.7  # each leaf kept the memberships of the surviving clusters only
    # Rows off 1 are divided by their sums; rows within 1e-3 of 1 stay as written.
    want = np.array([[v / s for v in r] if abs(s - 1.0) > 1e-3 else r for r, s in zip(rows, sums)])
    x = blobs(50, d=saved["dim"], seed=3)
    for route, load in routes(image, tmp_path).items():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            est = load()
        record = record_of(est.__getstate__())[1]
        assert record["labels"] == saved["labels"] and record["rule"] == saved["rule"], route
        assert est.n_clusters_ == k and est.microcluster_proba_.tobytes() == want.tobytes(), route
        np.testing.assert_array_equal(est.predict(x), nearest_centre_labels(saved["rule"]["Fuzzy"], x))
        # A second load changes nothing.
        assert restored(est.__getstate__()).__getstate__() == est.__getstate__(), route


# ----- the agglomerative linkages asked to choose their count with auto_k_max=1 (make.py beside the files)

LINKAGES = ["average", "weighted", "centroid", "median"]


def linkage_rows():
    """Three groups of 200 rows in four columns, means 0, 6 and 12, unit noise."""
    rng = np.random.default_rng(0)
    return np.concatenate([m + rng.normal(size=(200, 4)) for m in (0.0, 6.0, 12.0)])


@pytest.mark.parametrize("method", LINKAGES)
def test_a_linkage_choosing_at_most_one_cluster_keeps_one_through_every_route(method, tmp_path):
    x = linkage_rows()
    with pytest.warns(UserWarning, match="selected k=1, which is the ceiling"):
        est = Sorvan(method=method, n_clusters=0, auto_k_max=1).fit(x)
    ward = Sorvan(method="ward", n_clusters=0, auto_k_max=1)
    with pytest.warns(UserWarning, match="selected k=1, which is the ceiling"):
        ward.fit(x)
    assert est.n_clusters_ == ward.n_clusters_ == 1
    assert_same(est.predict(x), ward.predict(x))
    image = est.__getstate__()
    for route, load in ROUTES.items():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert load(est, tmp_path).__getstate__() == image, route
    assert (tmp_path / "model.sorvan").read_bytes() == image


@pytest.mark.parametrize("method", LINKAGES)
def test_a_linkage_file_an_earlier_build_cut_in_two_at_auto_k_max_one_loads_with_its_clustering(method, tmp_path):
    image = (EARLIER_BUILDS / f"linkage_{method}.sorvan").read_bytes()
    saved = record_of(image)[1]
    assert saved["auto_k_max"] == 1 and sorted(set(saved["labels"])) == [0, 1]
    x = linkage_rows()
    for route, load in routes(image, tmp_path).items():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            est = load()
        assert est.__getstate__() == image, route
        assert est.n_clusters_ == 2, route
        # A row takes the label of the leaf it routes to.
        np.testing.assert_array_equal(est.predict(x), np.array(saved["labels"])[est.assign_microclusters(x)])
    with pytest.warns(UserWarning, match="selected k=1, which is the ceiling"):
        est.partial_fit()
    assert est.n_clusters_ == 1


# Needs the heads to stay sound on leaves of subnormal weight and on `fd` leaves at large magnitudes.
@pytest.mark.parametrize("name", FILES)
def test_partial_fit_clusters_the_kept_tree_of_an_earlier_file_again(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est = Sorvan.load(str(EARLIER_BUILDS / f"{name}.sorvan"))
        est.partial_fit()
    assert est.n_clusters_ == 3
    assert not np.isnan(est.microcluster_proba_).any()


# ----- records of sound models with one value edited

def mixture(record):
    rule = record[1]["rule"]
    while "Projected" in rule:
        rule = rule["Projected"]["inner"]
    return rule["Posterior"]


def kernel(record):
    return next(iter(mixture(record)["kernel"].values()))


def turned(rows):
    """Row 1 of a factor in another direction of the same length, its diagonal entry kept."""
    rows[1][0] = -rows[1][0]


def the_tree(record):
    state = record[1]["state64"] or record[1]["state32"]
    return next(iter(state.values()))


MODELS = {
    "gmm": dict(method="gmm"),
    "gmm-full": dict(method="gmm-full"),
    "mppca": dict(method="mppca", rank=2),
    "kmeans": dict(method="kmeans"),
    "fuzzy-cmeans": dict(method="fuzzy-cmeans"),
    "nmf": dict(method="kmeans", projection="weighted-nmf", projection_dim=2),
    "nmf-gmm": dict(method="gmm", projection="weighted-nmf", projection_dim=2),
    "svd": dict(method="kmeans", projection="svd", projection_dim=2),
    "hdbscan": dict(method="hdbscan"),
    # Counts chosen up to 6, finding 3.
    "kmeans-auto": dict(method="kmeans", n_clusters=0, auto_k_max=6),
    "ward-auto": dict(method="ward", n_clusters=0, auto_k_max=6),
}


def fitted(model):
    params = dict(n_clusters=3, seed=2, max_leaves=30) | MODELS[model]
    x = blobs(300, d=3, k=3, seed=5)
    x = np.abs(x) if "projection" in params else x
    return Sorvan(**params).fit(x), x


def halves(r):
    """Row 1 of the posterior table (three clusters) all halves."""
    r[1]["proba"][0][3:6] = [0.5] * 3


def near_bound(r):
    kernel(r)["means"][0][0] = 2.0**490
    kernel(r)["chol"][0][0][0] = 1e-160


# (model, edit, what the warning names)
EDITED = [
    ("gmm", lambda r: mixture(r)["logw"].__setitem__(0, math.nan),
     "`logw` of mixture component 0 holds NaN, not a finite number or -inf"),
    ("gmm", lambda r: kernel(r)["means"][1].__setitem__(2, math.nan), "`means` of mixture component 1 holds NaN, not"),
    ("gmm", lambda r: kernel(r)["inv_var"][2].__setitem__(0, math.nan),
     "`inv_var` of mixture component 2 holds NaN, not a positive finite number"),
    ("gmm", lambda r: r[1]["proba"][0].__setitem__(4, math.nan),
     "the leaf posterior table holds NaN, not a probability"),
    ("gmm", halves, "row 1 of the leaf posterior table sums to 1.5, not 1"),
    ("gmm-full", lambda r: kernel(r)["chol"][0][0].__setitem__(0, 5e-324),
     "`chol` of mixture component 0 holds 4.94e-324 on its diagonal, too small"),
    ("gmm-full", near_bound, "`chol` of mixture component 0 holds 1e-160 on its diagonal, too small"),
    ("mppca", lambda r: turned(kernel(r)["m_chol"][0]),
     "row 1 of `m_chol` of mixture component 0 does not factor the matrix `loads` and `inv_noise` give"),
    ("kmeans", lambda r: r[1]["rule"]["Centers"]["rows"].__setitem__(0, math.nan),
     "the point rule's centres hold NaN, not a finite number of magnitude at most 2^"),
    ("kmeans", lambda r: r[1]["labels"].__setitem__(0, len(the_tree(r)["entries"])),
     "a per-leaf label lies outside -1 and the leaf count"),
    # Labels below the leaf count that name no cluster of the fit.
    ("kmeans", lambda r: r[1]["labels"].__setitem__(0, 20), "per-leaf label 20 lies past the 3 clusters its settings"),
    ("nmf-gmm", lambda r: r[1]["labels"].__setitem__(0, 20),
     "per-leaf label 20 names no column of the 3-column leaf posterior table"),
    ("hdbscan", lambda r: r[1]["labels"].__setitem__(0, 20),
     "the per-leaf labels name cluster 20 but no leaf holds cluster "),
    # Below the ceiling of a chosen count, past the clusters the fit found: its rule's centres, or, for labels
    # alone, clusters numbered from 0 with a leaf in each.
    ("kmeans-auto", lambda r: r[1]["labels"].__setitem__(0, 5),
     "per-leaf label 5 names no cluster the fit found: no centre of the point rule stands for it"),
    ("ward-auto", lambda r: r[1]["labels"].__setitem__(0, 5),
     "the per-leaf labels name cluster 5 but no leaf holds cluster 3"),
    ("kmeans", lambda r: r[1]["rule"]["Centers"]["labels"].__setitem__(0, 2**40),
     "the point rule's centre label 1099511627776 lies outside 0 and the 3 clusters its settings allow"),
    ("svd", lambda r: r[1]["rule"]["Projected"]["inner"]["Centers"]["labels"].__setitem__(2, 2**40),
     "the projected point rule's inner centre label 1099511627776 lies outside 0 and the 3 clusters"),
    # A fuzzy row of merged clusters keeps its largest membership, at least 1/3 of three clusters.
    ("fuzzy-cmeans", lambda r: r[1]["proba"][0].__setitem__(slice(3, 6), [0.1] * 3),
     "row 1 of the leaf posterior table sums to 0.3, not 1"),
    ("fuzzy-cmeans", lambda r: r[1]["proba"][0].__setitem__(slice(3, 6), [0.0] * 3),
     "row 1 of the leaf posterior table sums to 0, not 1"),
    ("fuzzy-cmeans", lambda r: r[1]["rule"]["Fuzzy"]["labels"].__setitem__(1, -1),
     "the point rule's centre label -1 lies outside 0 and the 3 clusters its settings allow"),
    ("fuzzy-cmeans", lambda r: r[1]["rule"]["Fuzzy"].update(m=1.0),
     "the fuzzy point rule's fuzzifier is not finite and above 1"),
    ("fuzzy-cmeans", lambda r: r[1]["rule"]["Fuzzy"].update(m=math.inf),
     "the fuzzy point rule's fuzzifier is not finite and above 1"),
    ("nmf", lambda r: r[1].update(nmf_reconstruction_err=-1.0),
     "the projection's reconstruction error is -1, not a finite non-negative number"),
    ("nmf", lambda r: r[1].update(nmf_reconstruction_err=math.inf),
     "the projection's reconstruction error is inf, not a finite non-negative number"),
]  # fmt: skip


@pytest.mark.parametrize("model, edit, what", EDITED, ids=[f"{m}: {w[:40]}" for m, _, w in EDITED])
def test_an_edited_clustering_value_loads_the_tree_alone(model, edit, what, tmp_path):
    est, x = fitted(model)
    record = record_of(est.__getstate__())
    edit(record)
    assert_loads_its_tree_alone(image_of(record), what, tmp_path, x)
    # The kept tree clusters again.
    loaded = without_clustering(image_of(record))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        loaded.partial_fit()
    assert loaded.n_clusters_ == est.n_clusters_


def test_a_cluster_of_weightless_leaves_has_no_centre_and_loads_with_the_others(tmp_path):
    """Three groups, then nine chunks of the first under decay=0: the leaves of the others weigh nothing, and the
    count spherical-kmeans chooses leaves some clusters of them alone, which get no centre of the rule."""
    rng = np.random.default_rng(1)
    centres = np.eye(4)[:3] * 8
    est = Sorvan(method="spherical-kmeans", n_clusters=0, decay=0.0, max_leaves=30)
    for c in range(12):
        est.partial_fit(centres[c if c < 3 else 0] + rng.normal(size=(30, 4)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est.partial_fit()
    record = record_of(est.__getstate__())[1]
    weights = est.microcluster_weights_
    centreless = set(record["labels"]) - set(record["rule"]["Centers"]["labels"])
    assert centreless and all(weights[i] == 0 for i, l in enumerate(record["labels"]) if l in centreless)
    image = est.__getstate__()
    for route, load in ROUTES.items():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert load(est, tmp_path).__getstate__() == image, route


# A tree value no fit writes is refused, even beside a clustering value no fit writes.
@pytest.mark.parametrize("edit, message", [
    (lambda t: t["entries"][0].update(w=math.nan), "corrupt model: entry 0 has a weight that is negative or not"),
    (lambda t: t["entries"][1]["ssd"].__setitem__(0, -1.0), "corrupt model: entry 1 holds -1 in `ssd`"),
])  # fmt: skip
@pytest.mark.parametrize("beside", [False, True])
def test_a_tree_value_no_fit_writes_is_still_refused(edit, message, beside):
    est, _ = fitted("gmm")
    record = record_of(est.__getstate__())
    edit(the_tree(record))
    if beside:
        record[1]["proba"][0][0] = math.nan
    with pytest.raises(ValueError) as e:
        restored(image_of(record))
    assert str(e.value).startswith(message), str(e.value)
