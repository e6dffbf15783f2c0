import copy
import gzip
import json
import math
import os
import pathlib
import pickle
import re
import signal
import stat
import subprocess
import struct
import sys
import warnings
import zlib

import cbor2
import numpy as np
import pytest

import _sorvan_testkit as kit
import sorvan_cluster._core as core
from sample_data import blobs, blobs_in_turn
from test_sparse import _bytes

Sorvan = core.Sorvan

# One method per head traits row, in row order; rows that are built are round-tripped, so a head landing later is
# covered as soon as its row says so.
HEAD_METHODS = [
    "kmeans", "xmeans", "gmm", "gmm-full", "ward", "average", "spectral", "leiden", "kmedoids", "fuzzy-cmeans",
    "spherical-kmeans", "vmf", "watson", "gmm-toeplitz", "gmm-toeplitz-full", "gmm-toeplitz-gs", "mppca", "mfa",
    "hyperbolic", "hdbscan", "dc-center", "scale-space",
]  # fmt: skip
FEATURES = ["spherical", "diagonal", "full", "fd"]
ATTRIBUTES = [
    "n_clusters_", "n_leaves_", "n_rebuilds_", "threshold_", "microcluster_centers_", "microcluster_weights_",
    "microcluster_radii_", "microcluster_proba_", "components_", "reconstruction_err_", "cluster_centers_",
    "cluster_radii_", "cluster_sizes_",
]  # fmt: skip


def built_methods():
    built = kit.model_heads_built()
    assert len(built) == len(HEAD_METHODS), "a head traits row was added: name one method for it here"
    return [m for m, b in zip(HEAD_METHODS, built) if b]


def outcome(call):
    try:
        return ("ok", call())
    except ValueError as e:
        return ("ValueError", str(e))


def assert_same(a, b, where=""):
    """Equal, floats bit for bit (NaN and -0.0 included)."""
    if isinstance(a, dict):
        assert isinstance(b, dict) and list(a) == list(b), where
        for k in a:
            assert_same(a[k], b[k], f"{where}.{k}")
    elif isinstance(a, (tuple, list)):
        assert type(a) is type(b) and len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{i}]")
    elif isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape, where
        assert a.tobytes() == b.tobytes(), where
    elif isinstance(a, float):
        assert isinstance(b, float) and struct.pack("<d", a) == struct.pack("<d", b), where
    else:
        assert a == b, where


def answers(est, x):
    """Everything a user can read of an estimator, errors included."""
    out = {"params": est.get_params()}
    for name in ATTRIBUTES:
        out[name] = outcome(lambda: getattr(est, name))
    for name in ["predict", "predict_proba", "outlier_scores", "assign_microclusters"]:
        out[name] = outcome(lambda: getattr(est, name)(x))
    out["mahalanobis"] = outcome(lambda: est.outlier_scores(x, metric="mahalanobis"))
    return out


def through_file(est, tmp_path):
    path = str(tmp_path / "model.sorvan")
    est.save(path)
    return Sorvan.load(path)


def through_pickle(protocol):
    return lambda est, tmp_path: pickle.loads(pickle.dumps(est, protocol))


# Pickle with every protocol: 0 and 1 reduce through copyreg, 2 and later through __newobj__.
ROUTES = {
    **{f"pickle{p}": through_pickle(p) for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "deepcopy": lambda est, tmp_path: copy.deepcopy(est),
    "file": through_file,
}


def blobs_and_noise(dtype):
    """Three blobs and uniform noise around them, in four columns: fitted with max_leaves=200, the HDBSCAN head
    leaves noise leaves (label -1)."""
    rng = np.random.default_rng(7)
    rows, _ = blobs_in_turn(rng, [[0, 0, 0, 0], [12, 0, 0, 0], [0, 12, 0, 0]], 100, 1.0)
    return np.vstack([rows, rng.uniform(-8, 20, size=(60, 4))]).astype(dtype)


def fitted(method, feature, dtype):
    x = blobs_and_noise(dtype)
    try:
        est = Sorvan(method=method, feature=feature, n_clusters=3, seed=2, max_leaves=200, leaf_cap=4, branching=4)
        est.fit(x)
    except ValueError as e:
        if "not available in this build" in str(e) or "feature" in str(e):
            pytest.skip(str(e))
        raise
    return est, x


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("method", built_methods())
def test_every_built_head_survives_every_route(method, feature, dtype, tmp_path):
    est, x = fitted(method, feature, dtype)
    before = answers(est, x)
    if method == "hdbscan":
        assert (before["predict"][1] == -1).any(), "the fixture should leave noise"
    image = est.__getstate__()
    for name, route in ROUTES.items():
        back = route(est, tmp_path)
        assert type(back) is Sorvan
        assert_same(answers(back, x), before, name)
        # Writing the copy again gives the same bytes.
        assert back.__getstate__() == image, name
    second = tmp_path / "second.sorvan"
    through_file(est, tmp_path).save(str(second))
    assert second.read_bytes() == (tmp_path / "model.sorvan").read_bytes()
    # A loaded estimator streams on exactly as the original does.
    more = blobs(50, d=4, k=3, seed=9, dtype=dtype)
    twin = pickle.loads(pickle.dumps(est))
    est.partial_fit(more)
    twin.partial_fit(more)
    assert twin.__getstate__() == est.__getstate__()


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(
    "projection, method", [("svd", "kmeans"), ("svd", "gmm"), ("weighted-nmf", "kmeans"), ("weighted-nmf-kl", "gmm")]
)
def test_projected_fits_survive_every_route(projection, method, dtype, tmp_path):
    # The projection's components and error, and the projected rule (or the leaf route of NMF), come back as fitted.
    x = np.abs(blobs(300, d=5, k=3, seed=5, dtype=dtype))
    est = Sorvan(method=method, n_clusters=3, seed=2, max_leaves=40, leaf_cap=4, branching=4,
                 projection=projection, projection_dim=2).fit(x)
    before = answers(est, x)
    assert before["components_"][0] == "ok" and before["reconstruction_err_"][0] == "ok"
    for name, route in ROUTES.items():
        assert_same(answers(route(est, tmp_path), x), before, name)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_unfitted_and_unfinalised_estimators_round_trip(dtype, tmp_path):
    x = blobs(200, d=3, seed=1, dtype=dtype)
    fresh = Sorvan(method="kmeans", n_clusters=4, seed=3)
    streamed = Sorvan(method="kmeans", n_clusters=4, seed=3)
    streamed.partial_fit(x)
    for est in (fresh, streamed):
        before = answers(est, x)
        for name, route in ROUTES.items():
            assert_same(answers(route(est, tmp_path), x), before, name)
    # The streamed copy finalises exactly as the original.
    copy_of = pickle.loads(pickle.dumps(streamed))
    streamed.partial_fit()
    copy_of.partial_fit()
    assert_same(answers(copy_of, x), answers(streamed, x))


def test_a_model_whose_refit_failed_saves_and_loads(tmp_path):
    # The failed fit left no tree; the components of the earlier fit, four columns wide, do not stop the load.
    x = np.abs(blobs(200, d=4, seed=1))
    est = Sorvan(method="kmeans", n_clusters=3, projection="svd", projection_dim=2).fit(x)
    with pytest.raises(ValueError):
        est.fit(np.full((5, 3), np.nan))
    assert_same(answers(through_file(est, tmp_path), x), answers(est, x))


# ----- the image -----

DEFAULT_RECORD = {
    "feature": "diagonal", "kind": {"Parametric": "Gmm"}, "route": "Euclidean", "method": "gmm",
    "distance": "euclidean", "min_samples": 0, "min_cluster_size": 5, "n_clusters": 8, "threshold": 0.0,
    "branching": 32, "leaf_cap": 32, "max_leaves": 2000, "max_iter": 100, "n_init": None, "seed": 0,
    "absorb": "euclidean", "chi2_p": 0.95, "chi2_scale": 0.0, "decay": 1.0, "normalize": False, "huber_k": None,
    "balance": None, "balance_auto": False, "resolution": 1.0, "covariance_weight": 0.0, "tangent_weight": 0.0,
    "tangent_rank": 2, "rank": 2, "fuzzifier": 2.0, "graph_degree": 0, "auto_k_max": 0, "nmf_dim": None,
    "nmf_kl": False, "nmf_max_iter": 100, "projection_svd": False, "dim": 0, "state64": None, "state32": None,
    "labels": None, "proba": None, "nmf_components": None, "nmf_reconstruction_err": None, "rule": None,
    "refine": 0, "route_beam": 1, "leaf_refit": 0, "canonical_order": False,
}  # fmt: skip


def test_a_default_estimator_writes_the_default_record():
    cbor = gzip.decompress(Sorvan().__getstate__())
    # [2, {47 entries: "feature": "diagonal", ...
    assert cbor.startswith(bytes.fromhex("82 02 b8 2f 67 66 65 61 74 75 72 65 68 64 69 61 67 6f 6e 61 6c"))
    version, record = cbor2.loads(cbor)
    assert version == 2
    assert list(record) == list(DEFAULT_RECORD)
    assert record == DEFAULT_RECORD


def image_of(version, record):
    return gzip.compress(cbor2.dumps([version, record]))


def test_version_and_form_of_the_image():
    record = cbor2.loads(gzip.decompress(Sorvan().__getstate__()))[1]
    est = Sorvan()
    with pytest.raises(ValueError) as e:
        est.__setstate__(image_of(1, record))
    assert str(e.value) == "unsupported model version 1 (this build expects 2)"
    with pytest.raises(ValueError) as e:
        est.__setstate__(b"")
    assert str(e.value).startswith("deserialize failed: Io(")
    # Keys in any order, uncompressed CBOR, and defaults for what may be absent.
    shuffled = dict(reversed(list(record.items())))
    est.__setstate__(cbor2.dumps([2, shuffled]))
    assert est.get_params() == Sorvan().get_params()
    required = {k: record[k] for k in list(record)[:13] + ["seed", "absorb", "chi2_p", "chi2_scale", "decay", "dim"]}
    est.__setstate__(cbor2.dumps([2, required]))
    assert est.get_params() == Sorvan().get_params() | {"route_beam": 0}
    with pytest.raises(ValueError) as e:
        est.__setstate__(cbor2.dumps([2, {k: v for k, v in required.items() if k not in ("seed", "dim")}]))
    assert str(e.value) == 'deserialize failed: Semantic(None, "missing field `seed`")'
    with pytest.raises(ValueError) as e:
        est.__setstate__(cbor2.dumps([2, record | {"feature": "sketchy"}]))
    assert str(e.value) == "corrupt model: unknown feature kind `sketchy`"
    semantic = 'deserialize failed: Semantic(None, "{}")'.format
    for bad, message in [
        ({"proba": [[1.0]]}, semantic("invalid length 1, expected a tuple of size 2")),
        ({"labels": [2**63]}, semantic("integer too large")),
        ({"max_iter": 100.0}, semantic("invalid type: floating point `100.0`, expected integer")),
        ({"threshold": 0}, semantic("invalid type: integer `0`, expected float")),
        ({"resolution": None}, semantic("invalid type: null, expected float")),
        ({"kind": 3}, semantic("invalid type: integer `3`, expected enum")),
    ]:
        with pytest.raises(ValueError) as e:
            est.__setstate__(cbor2.dumps([2, record | bad]))
        assert str(e.value) == message, bad
    with pytest.raises(ValueError, match=r'^deserialize failed: Semantic\(Some\(\d+\), "expected bool"\)$'):
        est.__setstate__(cbor2.dumps([2, record | {"normalize": 1}]))


# Damage a fitted image in ways that read without error, each caught by the load check.
def damaged(edit):
    est, _ = fitted("kmeans", "diagonal", np.float64)
    record = cbor2.loads(gzip.decompress(est.__getstate__()))[1]
    edit(record)
    return image_of(2, record)


def tree(record):
    return record["state64"]["Diagonal"]


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda r: tree(r).update(nodes=[]), "the node arena is empty; a tree always has a root"),
        (lambda r: tree(r).update(root=10**6), "root is node 1000000 of {nodes}"),
        (lambda r: tree(r).update(branching=1), "branching 1, leaf_cap 4, max_leaves 200: an insert cannot terminate"),
        (lambda r: tree(r).update(threshold=-1.0), "threshold is not a finite non-negative number"),
        (lambda r: tree(r).update(balance=math.nan), "balance is not a finite non-negative number"),
        (lambda r: tree(r)["nodes"][0].update(parent=10**6), "node 0 has parent 1000000 of {nodes}"),
        (lambda r: tree(r)["entries"][0]["mean"].pop(),
         "entry 0 holds a 3-dimensional feature in a 4-dimensional tree"),
        (lambda r: r.update(labels=r["labels"][1:]), "the per-leaf labels do not match the tree"),
        (lambda r: r.update(dim=5), "dim 5 differs from the tree's dimension 4"),
        (lambda r: r.update(state32=r["state64"]), "the record holds a tree in both precisions"),
        (lambda r: r.update(rule={"Centers": {"labels": [0], "rows": [1.0]}}),
         "the point rule's centres are not 4-dimensional"),
    ],
)  # fmt: skip
def test_inconsistent_images_are_refused_as_corrupt(edit, message):
    est = Sorvan()
    state = damaged(edit)
    nodes = len(tree(cbor2.loads(gzip.decompress(damaged(lambda r: None)))[1])["nodes"])
    with pytest.raises(ValueError) as e:
        est.__setstate__(state)
    assert str(e.value) == "corrupt model: " + message.format(nodes=nodes)


def record_of(est):
    return cbor2.loads(gzip.decompress(est.__getstate__()))[1]


def constructor_message(**kwargs):
    with pytest.raises(ValueError) as e:
        Sorvan(**kwargs)
    return str(e.value)


# A record whose settings the constructor would refuse: the loader says the constructor's own words.
@pytest.mark.parametrize(
    "method, edit",
    [
        ("gmm", dict(decay=-1.0)),
        ("gmm", dict(n_init=0)),
        ("kmeans", dict(n_init=0)),
        ("gmm", dict(max_iter=0)),
        ("gmm", dict(huber_k=-1.0)),
        ("gmm", dict(balance=math.nan)),
        ("gmm", dict(threshold=-1.0)),
        ("gmm", dict(threshold=math.inf)),
        ("gmm", dict(method="nope")),
        ("gmm", dict(distance="nope")),
        ("gmm", dict(absorb="nope")),
        ("gmm", dict(absorb="chi2")),
        ("gmm", dict(leaf_cap=1)),
        ("gmm", dict(fuzzifier=1.0)),
        ("fuzzy-cmeans", dict(fuzzifier=1.0)),
        ("hdbscan", dict(min_cluster_size=7, method="kmeans")),
        ("spectral", dict(n_clusters=0)),
    ],
)  # fmt: skip
def test_loaded_settings_pass_the_constructors_checks(method, edit):
    est = Sorvan(method=method)
    record = record_of(est) | edit
    with pytest.raises(ValueError) as e:
        Sorvan().__setstate__(image_of(2, record))
    assert str(e.value) == "corrupt model: " + constructor_message(**(est.get_params() | edit))


def test_a_negative_decay_written_by_hand_is_refused():
    cbor = gzip.decompress(Sorvan().__getstate__())
    one = b"\x65decay\xf9\x3c\x00"  # "decay": 1.0
    assert cbor.count(one) == 1
    with pytest.raises(ValueError) as e:
        Sorvan().__setstate__(gzip.compress(cbor.replace(one, b"\x65decay\xf9\xbc\x00")))
    assert str(e.value) == "corrupt model: " + constructor_message(decay=-1.0)


def fitted_record(dtype=np.float64, **params):
    x = blobs(300, d=4, k=3, seed=5, dtype=dtype)
    return record_of(Sorvan(n_clusters=3, seed=2, max_leaves=40, leaf_cap=4, branching=4, **params).fit(x))


def the_tree(record):
    state = record["state64"] or record["state32"]
    return next(iter(state.values()))


@pytest.mark.parametrize(
    "params, edit, message",
    [
        # The parsed forms kept beside the texts are those the texts give.
        (dict(method="gmm"), lambda r: r.update(kind={"Parametric": "KMeans"}),
         "the head selector is not the one method='gmm' and its keywords give"),
        (dict(method="leiden"), lambda r: r["kind"]["Parametric"]["Leiden"].update(resolution=math.nan),
         "the head selector is not the one method='leiden' and its keywords give"),
        (dict(method="kmeans"), lambda r: r.update(route="Ward"),
         "the routing distance is not the one distance='euclidean' gives"),
        # A gate whose scores would divide by a zero variance (and grow the threshold to infinity).
        (dict(method="kmeans", absorb="chi2", chi2_scale=1.0),
         lambda r: the_tree(r)["abs"]["Chi2"].update(prior_scale=0.0),
         "the absorption gate has a prior_scale that is not positive"),
        # Tree values that rows of four columns could never give: later spreads and spectra would overflow.
        (dict(method="spectral"), lambda r: the_tree(r)["entries"][0]["mean"].__setitem__(0, 1e300),
         "entry 0 holds a value in `mean` larger than rows of 4 columns can give: their squared distances would "
         "overflow"),
        (dict(method="kmeans"), lambda r: the_tree(r)["nodes"][0]["cf"]["ssd"].__setitem__(1, 1e300),
         "node 0 holds a value in `ssd` larger than rows of 4 columns can give: their squared distances would "
         "overflow"),
    ],
)  # fmt: skip
def test_loaded_values_that_later_calls_could_not_handle_are_refused(params, edit, message):
    record = fitted_record(**params)
    edit(record)
    with pytest.raises(ValueError) as e:
        Sorvan().__setstate__(image_of(2, record))
    assert str(e.value) == "corrupt model: " + message


# A spread below zero: loaded, one cluster's radius would be NaN, and stay NaN through more rows and a
# finalisation (a Welford step or a merge only adds to it).
@pytest.mark.parametrize(
    "feature, edit, message",
    [
        ("spherical", lambda f: f.update(ssd=-1e4), "entry 0 holds -10000 in `ssd`, not a non-negative number"),
        ("diagonal", lambda f: f["ssd"].__setitem__(1, -1e4),
         "entry 0 holds -10000 in `ssd`, not a non-negative number"),
        ("full", lambda f: f["scatter"].__setitem__(0, -1e4),
         "entry 0 holds -10000 on the diagonal of `scatter`, not a non-negative number"),
        # `lost` may fall below zero by rounding, by no more than its rows' energy: the trace stays non-negative.
        ("fd", lambda f: f.update(lost=-1e4),
         "entry 0 holds -10000 in `lost`, not at least -{energy}, minus the energy of its sketch rows"),
    ],
    ids=FEATURES,
)  # fmt: skip
def test_spreads_below_zero_are_refused(feature, edit, message):
    record = fitted_record(method="kmeans", feature=feature)
    entry = the_tree(record)["entries"][0]
    edit(entry)
    energy = 0.0  # of the sketch rows in use, summed in their order as the tree sums it
    for row in entry.get("sketch", [])[: entry.get("rows", 0)]:
        for v in row:
            energy = energy + v * v
    with pytest.raises(ValueError) as e:
        Sorvan().__setstate__(image_of(2, record))
    # The bound at three significant digits, as the refusals print figures.
    assert str(e.value) == "corrupt model: " + message.format(energy=f"{energy:.3g}")


def test_a_single_precision_tree_takes_the_single_precision_bound():
    record = fitted_record(np.float32, method="spectral")
    the_tree(record)["entries"][0]["mean"][0] = 1e12
    Sorvan().__setstate__(image_of(2, record))  # within the bound of four float32 columns: 2^45, twice for the lift
    the_tree(record)["entries"][0]["mean"][0] = 1e20
    with pytest.raises(ValueError, match="^corrupt model: entry 0 holds a value in `mean` larger than"):
        Sorvan().__setstate__(image_of(2, record))


def test_a_gate_prior_that_rounds_to_zero_in_single_precision_is_refused_before_the_tree_exists(tmp_path):
    # Accepted by the constructor (positive as a double); the float32 tree could not hold it.
    est = Sorvan(method="kmeans", n_clusters=2, absorb="chi2", chi2_scale=1e-60)
    with pytest.raises(ValueError, match="^absorb='chi2': chi2_scale weighted by the column count plus 2 rounds to 0"):
        est.fit(blobs(100, d=3, dtype=np.float32))
    # A tiny positive prior: scores overflow, the threshold stays finite and the model saves and loads again.
    est = Sorvan(method="kmeans", n_clusters=2, absorb="chi2", chi2_scale=1e-40, max_leaves=10)
    est.fit(blobs(300, d=3, seed=4, dtype=np.float32) * 1e3)
    assert math.isfinite(est.threshold_)
    assert_same(answers(through_file(est, tmp_path), blobs(20, d=3)), answers(est, blobs(20, d=3)))


FLOAT32_MAX = float(np.finfo(np.float32).max)

# Float32 trees given a threshold beyond float32's range: by one fit, just past the largest float32, and by a
# float64 fit refitted in float32.
THRESHOLD_PAST_FLOAT32 = {
    "1e300": lambda x: Sorvan(method="kmeans", n_clusters=3, threshold=1e300).fit(x.astype(np.float32)),
    "3.5e38": lambda x: Sorvan(method="kmeans", n_clusters=3, threshold=3.5e38).fit(x.astype(np.float32)),
    "float64 fit refitted in float32":
        lambda x: Sorvan(method="kmeans", n_clusters=3, threshold=1e300).fit(x).fit(x.astype(np.float32)),
}  # fmt: skip


@pytest.mark.parametrize("state", list(THRESHOLD_PAST_FLOAT32))
def test_a_float32_threshold_past_its_range_holds_the_largest_float32_and_loads(state, tmp_path):
    x = blobs(60, d=3, seed=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # one leaf for three clusters
        est = THRESHOLD_PAST_FLOAT32[state](x)
        # It absorbs every row, as the float64 tree given the same threshold does.
        reference = Sorvan(method="kmeans", n_clusters=3, threshold=1e300).fit(x)
    assert est.threshold_ == FLOAT32_MAX
    assert est.n_leaves_ == reference.n_leaves_ == 1
    assert (est.predict(x) == reference.predict(x)).all()
    before, image = answers(est, x), est.__getstate__()
    for name, route in ROUTES.items():
        back = route(est, tmp_path)
        assert_same(answers(back, x), before, name)
        assert back.__getstate__() == image, name
    back.partial_fit(x.astype(np.float32))
    assert back.threshold_ == FLOAT32_MAX
    through_file(back, tmp_path)


# The constructor takes +inf for both (no clipping, no balancing), and a float32 tree holds a larger value so.
@pytest.mark.parametrize("setting, value, dtype", [
    ("huber_k", np.inf, np.float64), ("balance", np.inf, np.float64),
    ("huber_k", 1e300, np.float32), ("balance", 1e300, np.float32)])
def test_tree_settings_taken_at_infinity_save_and_load(setting, value, dtype, tmp_path):
    x = blobs(300, d=3, seed=4).astype(dtype)
    est = Sorvan(method="kmeans", n_clusters=3, **{setting: value}).fit(x)
    before, image = answers(est, x), est.__getstate__()
    for name, route in ROUTES.items():
        back = route(est, tmp_path)
        assert_same(answers(back, x), before, name)
        assert back.__getstate__() == image, name
    back.partial_fit(x)
    through_file(back, tmp_path)


EARLIER_BUILDS = pathlib.Path(__file__).parent / "data" / "earlier_builds"


def test_a_float32_threshold_an_earlier_build_saved_as_infinity_loads(tmp_path):
    # Written by make.py beside the file (threshold_past_float32), from these rows.
    rng = np.random.default_rng(3)
    rows = np.concatenate([c + rng.normal(size=(20, 3)) for c in ([0, 0, 0], [10, 0, 0], [0, 10, 0])])
    x = rows.astype(np.float32)
    path = EARLIER_BUILDS / "float32_threshold_1e300.sorvan"
    est = Sorvan.load(str(path))
    assert est.threshold_ == math.inf
    # It answers as this build's fit of the same call, whose threshold absorbs every row as well.
    fresh = Sorvan(method="kmeans", n_clusters=1, threshold=1e300, seed=0).fit(x)
    before = answers(est, x)
    assert_same({k: v for k, v in before.items() if k != "threshold_"},
                {k: v for k, v in answers(fresh, x).items() if k != "threshold_"})
    for name, route in ROUTES.items():
        assert_same(answers(route(est, tmp_path), x), before, name)
    assert (tmp_path / "model.sorvan").read_bytes() == path.read_bytes()
    est.partial_fit(x)
    est.partial_fit()
    assert est.n_leaves_ == 1 and est.threshold_ == math.inf
    assert_same(answers(through_file(est, tmp_path), x), answers(est, x))


def test_a_failed_setstate_leaves_the_estimator_as_it_was():
    est, x = fitted("gmm", "diagonal", np.float64)
    before = answers(est, x)
    for bad in [b"not an image", bytes(gzip.compress(b"\x82\x02\xa0")), damaged(lambda r: r.update(dim=9))]:
        with pytest.raises(ValueError):
            est.__setstate__(bad)
        assert_same(answers(est, x), before)


def test_mutated_images_load_or_raise_value_error():
    """Random damage to an uncompressed image: every state loads (and then answers or raises ValueError) or raises
    ValueError. The sanitizer build runs many more cases (SORVAN_PICKLE_CASES)."""
    est, x = fitted("gmm", "full", np.float64)
    cbor = bytearray(gzip.decompress(est.__getstate__()))
    rng = np.random.default_rng(int(os.environ.get("SORVAN_PICKLE_SEED", "3")))
    cases = int(os.environ.get("SORVAN_PICKLE_CASES", "400"))
    loaded = 0
    for _ in range(cases):
        b = bytearray(cbor)
        for _ in range(rng.integers(1, 4)):
            if not b:
                break
            at = int(rng.integers(0, len(b)))
            kind = rng.integers(0, 3)
            if kind == 0:
                b[at] ^= 1 << int(rng.integers(0, 8))
            elif kind == 1:
                b[at] = int(rng.integers(0, 256))
            else:
                del b[at:]
        target = Sorvan()
        try:
            target.__setstate__(bytes(b))
        except ValueError:
            continue
        loaded += 1
        for call in (target.predict, target.predict_proba, target.outlier_scores, target.assign_microclusters):
            try:
                call(x[:20])
            except ValueError:
                pass
    assert 0 < loaded < cases


# ----- what a loaded model may become -----

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fuzz"))
from inputs import mutated  # noqa: E402
from surfaces import sorvan_states  # noqa: E402


def rows_for(image, rng):
    """Rows a loaded estimator takes: as wide as the image's `dim` (three columns without one)."""
    try:
        cbor = gzip.decompress(image) if image[:2] == b"\x1f\x8b" else image
        dim = cbor2.loads(cbor)[1]["dim"]
    except Exception:
        dim = 0
    return rng.normal(size=(64, dim if 0 < dim <= 64 else 3)) * 3.0


def survives(image, rng):
    """Loads the image (an Exception refuses it), streams rows into it, finalises, then saves and loads again: the
    calls may refuse with an Exception, the round trip may not fail at all. A ProgramFault (a BaseException) goes
    through. Returns whether the image loaded."""
    est = Sorvan()
    try:
        est.__setstate__(image)
    except Exception:
        return False
    x = rows_for(image, rng)
    for call in (lambda: est.partial_fit(x), est.partial_fit):
        try:
            call()
        except Exception:
            pass
    Sorvan().__setstate__(est.__getstate__())
    return True


def test_whatever_loads_fits_on_saves_and_loads_again():
    """Every state of the fuzz corpus, and damaged copies of them. SORVAN_INVARIANT_CASES sets the number of damaged
    copies (10000 for the full run)."""
    corpus = sorvan_states({})
    rng = np.random.default_rng(int(os.environ.get("SORVAN_INVARIANT_SEED", "5")))
    cases = int(os.environ.get("SORVAN_INVARIANT_CASES", "300"))
    images = list(corpus) + [mutated(corpus[i % len(corpus)], rng)[0] for i in range(cases)]
    loaded = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i, image in enumerate(images):
            try:
                loaded += survives(image, rng)
            except Exception as e:
                pytest.fail(f"image {i} loaded, but its round trip failed: {e!r}")
            except BaseException as e:
                pytest.fail(f"image {i} reached {type(e).__name__}: {e}")
    assert loaded >= len(corpus)


# ----- a small file cannot make the loader hold gigabytes -----


def inflating_image(key, zeros=400_000_000):
    """A fitted image whose `labels` (or first projection component) is a byte string of `zeros` zero bytes, each
    standing for one value: 0.39 MB of gzip for 3.2 GB of values. Compressed as it is made, so the test holds
    none of it."""
    x = blobs(300, d=4, k=3, seed=5)
    extra = dict(projection="svd", projection_dim=2) if key == "nmf_components" else {}
    record = record_of(Sorvan(method="kmeans", n_clusters=3, max_leaves=40, **extra).fit(x))
    record[key] = MARKER if key == "labels" else [MARKER]
    # The head of a byte string of `zeros` bytes, then the bytes.
    return member(record, [(b"\x5a" + zeros.to_bytes(4, "big"), b"\x00", zeros)])[0]


@pytest.mark.parametrize("key", ["labels", "nmf_components"])
def test_a_small_image_cannot_make_the_loader_hold_gigabytes(key, tmp_path):
    path = tmp_path / "small.sorvan"
    path.write_bytes(inflating_image(key))
    assert path.stat().st_size < 400_000
    # The peak of the child's own memory (VmHWM): ru_maxrss would take over the parent's peak through fork and exec.
    script = (
        "import sys\n"
        "import sorvan_cluster._core as core\n"
        "try:\n"
        "    est = core.Sorvan.load(sys.argv[1])\n"
        "    est.components_\n"
        "    print('loaded with components')\n"
        "except ValueError as e:\n"
        "    print(e)\n"
        "peak = next(line for line in open('/proc/self/status') if line.startswith('VmHWM:'))\n"
        "print(int(peak.split()[1]) // 1024)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, env=env,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    message, peak_mb = run.stdout.splitlines()
    if key == "labels":
        assert message.startswith("corrupt model: "), message
    else:
        # A component wider than the tree was fitted on an earlier tree: it is stepped over, never held.
        assert message.startswith("components_ is only available after fit with a projection"), message
    assert int(peak_mb) < 200


def first(mapping, key):
    """The mapping with `key` moved to the front."""
    return {key: mapping[key]} | {k: v for k, v in mapping.items() if k != key}


def long_labels(r):
    r["labels"] = r["labels"] * 3


def no_tree(r):
    r["state64"] = None
    r["rule"] = None


def long_proba(r):
    r["proba"][0] = r["proba"][0] * 50


def long_mean(r):
    the_tree(r)["entries"][2]["mean"] += [0.5] * 1000


def long_rule(key):
    def edit(r):
        body = r["rule"]["Centers"]
        body[key] = body[key] * 100
    return edit


def reorder(mapping, key):
    """Moves `key` to the front of `mapping`, in place."""
    items = first(mapping, key)
    mapping.clear()
    mapping.update(items)


# The lists of the loader-memory table, too long for the sizes their record gives: refused with one message
# whichever comes first, the list or the sizes.
@pytest.mark.parametrize(
    "edit, top, holder, key, message",
    [
        (long_labels, "labels", lambda r: r, "labels", "the per-leaf labels do not match the tree"),
        (no_tree, "labels", lambda r: r, "labels", "the per-leaf labels do not match the tree"),
        (long_proba, "proba", lambda r: r, "proba", "the leaf posterior table does not match the tree"),
        (long_mean, "state64", lambda r: the_tree(r)["entries"][2], "mean",
         "entry 2 holds more than 4 values in `mean` of a 4-dimensional tree"),
        (long_rule("labels"), "rule", lambda r: r["rule"]["Centers"], "labels",
         "the point rule has 300 centres, more than the 3 its settings allow"),
        (long_rule("rows"), "rule", lambda r: r["rule"]["Centers"], "rows",
         "the point rule's centres are not 4-dimensional"),
    ],
)  # fmt: skip
def test_a_list_past_its_sizes_is_refused_alike_in_any_key_order(edit, top, holder, key, message):
    record = fitted_record(method="gmm" if edit is long_proba else "kmeans")
    leaves = len(the_tree(record)["entries"])
    edit(record)
    outcomes = set()
    for front in (False, True):
        if front:
            # The list ahead of every size of its own record, and that record ahead of the estimator's sizes.
            reorder(holder(record), key)
            reorder(record, top)
        with pytest.raises(ValueError) as e:
            Sorvan().__setstate__(image_of(2, record))
        outcomes.add(str(e.value))
    assert outcomes == {"corrupt model: " + message.format(leaves=leaves)}


def test_a_float32_weight_beyond_the_rows_a_tree_can_take_is_refused():
    record = fitted_record(np.float32, method="kmeans")
    x = blobs(50, d=4, k=3, seed=6, dtype=np.float32)
    # 2^64 rows load and leave every centre, radius and score finite.
    the_tree(record)["entries"][0]["w"] = 2.0**64
    est = Sorvan()
    est.__setstate__(image_of(2, record))
    est.partial_fit(x)
    est.partial_fit()
    for values in (est.cluster_centers_, est.cluster_radii_, est.outlier_scores(x)):
        assert np.isfinite(values).all()
    # 1e39 is finite as a double but not in single precision: the tree would compute NaN from it.
    the_tree(record)["entries"][0]["w"] = 1e39
    with pytest.raises(ValueError) as e:
        Sorvan().__setstate__(image_of(2, record))
    assert str(e.value) == "corrupt model: entry 0 has a weight above 2^64, more rows than a tree can take"


# Models whose images hold every list of every record: each tree kind (and a single-precision tree), each point
# rule, each mixture kernel and both stationary covariances, the posterior table and the projection.
LIST_MODELS = [
    dict(method="kmeans", feature="spherical"), dict(method="kmeans", feature="full"),
    dict(method="kmeans", feature="fd"), dict(method="fuzzy-cmeans", dtype=np.float32), dict(method="hyperbolic"),
    dict(method="kmeans", projection="svd", projection_dim=2), dict(method="gmm"), dict(method="gmm-full"),
    dict(method="vmf"), dict(method="watson"), dict(method="mppca"), dict(method="mfa"),
    dict(method="gmm-toeplitz"), dict(method="gmm-toeplitz-full"),
]  # fmt: skip
# Items of a list at the head of its record: one-byte items, as bytes or as empty arrays (the elements of a list of
# lists). Held, they would take 80 MB (240 MB as empty rows); the test asserts that the loading process grows by far
# less. The sanitizer build takes fewer, within its time.
_SANITIZED = "asan" in os.environ.get("SORVAN_BUILD_DIR", "") or "libasan" in os.environ.get("LD_PRELOAD", "")
LIST_ITEMS = 10**6 if _SANITIZED else 10**7
ROW_ITEMS = 10**5 if _SANITIZED else 10**6


def record_field(path):
    """The list of a record that `path` names: element indices as any, the node's feature as an entry, the inner
    rule of a projected rule as a rule, and the tree's own lists alike in every kind and precision."""
    steps = [None if isinstance(s, int) else s for s in path]
    steps[:1] = ["state64"] if steps[0] == "state32" else steps[:1]
    if steps[:1] == ["state64"] and len(steps) > 4 and steps[2:5] == ["nodes", None, "cf"]:
        steps[2:5] = ["entries", None]
    if steps[:1] == ["state64"] and (len(steps) == 3 or steps[-1] == "children"):
        steps[1] = "*"
    while steps[1:3] == ["Projected", "inner"]:
        del steps[1:3]
    return tuple(steps)


def list_images():
    """(path, image) for every list the loader meets in the images of LIST_MODELS, one per list of a record (see
    record_field): the image of a model whose list at that path holds LIST_ITEMS items in the first key position
    of its record."""
    x = np.abs(blobs(300, d=4, k=3, seed=5))
    seen = {}
    for kw in LIST_MODELS:
        kw = dict(kw)
        dtype = kw.pop("dtype", np.float64)
        try:
            est = Sorvan(n_clusters=3, seed=2, max_leaves=40, leaf_cap=4, branching=4, **kw).fit(x.astype(dtype))
        except ValueError as e:
            assert "not available in this build" in str(e)
            continue
        image = est.__getstate__()
        for path, _, _ in kit.saved_lists(image):
            seen.setdefault(record_field(path), (path, image))
    return [(path, spliced(image, path)) for path, image in seen.values()]


MARKER = b"\x00the list\x00"


def member(record, fills):
    """The gzip member of [2, record], each MARKER in it replaced, in order, by (head, item, count): `head` and then
    `count` copies of `item`, compressed as they are made; and the length of the CBOR inside."""
    pieces = cbor2.dumps([2, record]).split(cbor2.dumps(MARKER))
    assert len(pieces) == len(fills) + 1
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    out, size = [], 0
    for i, piece in enumerate(pieces):
        out.append(z.compress(piece))
        size += len(piece)
        if i == len(fills):
            break
        head, item, count = fills[i]
        block = item * max(1, (1 << 20) // len(item))
        per = len(block) // len(item)
        out.append(z.compress(head))
        size += len(head) + count * len(item)
        for at in range(0, count, per):
            out.append(z.compress(block[: min(per, count - at) * len(item)]))
    return b"".join(out + [z.flush()]), size


def spliced(image, path):
    """`image` with the list at `path` made of LIST_ITEMS zero bytes (a byte string stands for a list of its bytes)
    or, for a list of lists, ROW_ITEMS empty arrays, moved to the first key position of its record."""
    record = cbor2.loads(gzip.decompress(image))[1]
    *parents, last = path
    holder = record
    for step in parents[:-1]:
        holder = holder[step]
    parent = holder[parents[-1]] if parents else record
    if last == "proba":  # the posterior table is the first of the pair [values, k]
        parent, last = parent[last], 0
    rows = isinstance(parent[last], list) and parent[last] and isinstance(parent[last][0], list)
    if isinstance(last, int):
        parent[last] = MARKER
    else:
        reordered = {last: MARKER} | {k: v for k, v in parent.items() if k != last}
        if parents:
            holder[parents[-1]] = reordered
        else:
            record = reordered
    count = ROW_ITEMS if rows else LIST_ITEMS
    head = (b"\x9a" if rows else b"\x5a") + count.to_bytes(4, "big")
    return member(record, [(head, b"\x80" if rows else b"\x00", count)])[0]


def loads_in_a_child(paths):
    """Loads each file in one fresh process; returns the message of each (None when it loaded), the process's peak
    resident memory in MB (VmHWM: ru_maxrss would take over the parent's peak through fork and exec) and how far it
    rose over what the process held before the first load."""
    script = (
        "import json, sys\n"
        "import sorvan_cluster._core as core\n"
        "def kb(key):\n"
        "    return int(next(l for l in open('/proc/self/status') if l.startswith(key)).split()[1])\n"
        "core.Sorvan.load  # the module and its first allocations before the mark\n"
        "before = kb('VmRSS:')\n"
        "out = []\n"
        "for path in sys.argv[1:]:\n"
        "    try:\n"
        "        core.Sorvan.load(path)\n"
        "        out.append(None)\n"
        "    except ValueError as e:\n"
        "        out.append(str(e))\n"
        "print(json.dumps([out, kb('VmHWM:') // 1024, (kb('VmHWM:') - before) // 1024]))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", script, *map(str, paths)], capture_output=True, text=True, env=env,
                         timeout=600)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def test_every_list_of_every_record_is_bounded_at_the_head_of_its_record(tmp_path):
    images = list_images()
    # Every record that holds lists is there: the tree of each kind and precision, each rule and each kernel.
    names = {step for path, _ in images for step in path}
    assert {"state32", "Spherical", "Diagonal", "Full", "Fd", "Centers", "Fuzzy", "Lorentz", "Projected",
            "Posterior", "labels", "proba", "nmf_components"} <= names  # fmt: skip
    files = []
    for i, (_, image) in enumerate(images):
        files.append(tmp_path / f"{i}.sorvan")
        files[-1].write_bytes(image)
    messages, peak_mb, rise_mb = loads_in_a_child(files)
    for (path, _), message in zip(images, messages):
        if path[0] == "nmf_components":
            # Components of another width than the tree's are an earlier tree's: stepped over, never held.
            assert message is None, (path, message)
        elif path[-1] in ("nodes", "entries", "covs"):
            # A byte of a byte string cannot stand for a record.
            assert message is not None and message.startswith("deserialize failed: ") and "expected" in message
        else:
            assert message is not None and message.startswith("corrupt model: "), (path, message)
    assert peak_mb < 200
    assert rise_mb < 16


# ----- every model the writer produces loads again -----


def constrained_fit(est, x):
    est.fit_constrained(x, np.zeros((0, 2), np.int64), np.zeros((0, 2), np.int64))


# Ways a fit leaves projection components while a tree of another width takes their place (a refused fit or fit_csr
# followed by a chunk was one until a refused fit kept the fit it had).
WIDTH_ROUTES = {
    "fit_constrained": constrained_fit,
}


@pytest.mark.parametrize("width", [3, 6])
@pytest.mark.parametrize("projection", ["svd", "weighted-nmf", "weighted-nmf-kl"])
@pytest.mark.parametrize("route", list(WIDTH_ROUTES))
def test_a_tree_of_another_width_drops_the_components_of_the_earlier_fit(route, projection, width, tmp_path):
    x5 = np.abs(blobs(300, d=5, k=3, seed=5))
    rows = np.abs(blobs(300, d=width, k=3, seed=6))
    est = Sorvan(method="kmeans", n_clusters=3, projection=projection, projection_dim=2).fit(x5)
    WIDTH_ROUTES[route](est, rows)
    with pytest.raises(ValueError, match="components_ is only available"):
        est.components_
    for via in ROUTES.values():
        loaded = via(est, tmp_path)
        assert loaded.__getstate__() == est.__getstate__()
        assert_same(answers(loaded, rows), answers(est, rows))
    # It goes on: more rows, a finalisation with components of the new width, a save that loads.
    loaded.partial_fit(rows)
    loaded.partial_fit()
    assert loaded.components_.shape == (2, width)
    assert_same(answers(through_file(loaded, tmp_path), rows), answers(loaded, rows))


@pytest.mark.parametrize("width", [2, 7])
def test_components_of_another_width_saved_beside_a_tree_load_without_them(width):
    # As an earlier build saved the routes above: the components of a 5-column fit beside a tree of 4 columns.
    record = fitted_record(method="kmeans", projection="svd", projection_dim=2)
    record["nmf_components"] = [[0.5] * width, [0.25] * width]
    for order in ("written", "components first"):
        if order == "components first":
            record = first(record, "nmf_components")
        est = Sorvan()
        est.__setstate__(image_of(2, record))
        with pytest.raises(ValueError, match="components_ is only available"):
            est.components_
        with pytest.raises(ValueError, match="reconstruction_err_ is only available"):
            est.reconstruction_err_
        Sorvan().__setstate__(est.__getstate__())


def rebuilt_after_the_fit(method, **params):
    """A fit whose head took as many clusters as the tree had leaves, then a chunk whose rebuild merged leaves: the
    rule of the fit now has more components than the tree has leaves."""
    x = np.random.default_rng(13).normal(size=(3000, 4)) * 3 + 2.0
    # The tree is the head's own (a hyperbolic head lifts the rows first).
    probe = Sorvan(method="hyperbolic" if method == "hyperbolic" else "kmeans", n_clusters=2, max_leaves=40, seed=1)
    probe.fit(x[:600])
    est = Sorvan(method=method, n_clusters=probe.n_leaves_, max_leaves=40, seed=1, max_iter=5, **params)
    est.fit(x[:600])
    est.partial_fit(x[600:])
    return est, x


# States whose sizes the writer can give, each to its own check: rules with more components than the leaves left
# after later chunks (each rule and mixture kernel), components beside a tree that later chunks rebuilt, ageing,
# more clusters asked for than there are leaves.
VALID_STATES = {
    **{f"{m} after a rebuild": (lambda m=m, p=p: rebuilt_after_the_fit(m, **p)) for m, p in [
        ("kmeans", {}), ("hyperbolic", {}), ("gmm", {}), ("gmm-full", {}), ("mppca", {}),
        ("mfa", {}), ("vmf", {}), ("watson", {}), ("gmm-toeplitz", {}), ("gmm-toeplitz-full", {}),
        ("kmeans", dict(projection="svd", projection_dim=3)), ("gmm", dict(projection="svd", projection_dim=2)),
    ]},
    # Fuzzy c-means keeps fewer centres than asked for here; its rule still stays through the chunk.
    "fuzzy-cmeans after chunks": lambda: (lambda x: (Sorvan(method="fuzzy-cmeans", n_clusters=3, max_leaves=40)
                                                     .fit(x[:200]).partial_fit(x[200:]), x))(blobs(600, d=4, seed=3)),
    "decay": lambda: (lambda x: (Sorvan(method="gmm", n_clusters=3, decay=0.5, max_leaves=40).fit(x[:200])
                                 .partial_fit(x[200:]), x))(blobs(600, d=4, seed=3)),
    "n_clusters above the leaves": lambda: (lambda x: (Sorvan(method="gmm", n_clusters=500, max_leaves=40).fit(x),
                                                      x))(blobs(600, d=4, seed=3)),
    "xmeans choosing more than 20 centres": lambda: xmeans_past_twenty(),
}  # fmt: skip


def xmeans_past_twenty():
    """x-means choosing its count searches up to the leaves, not to 20; the chunk after the fit rebuilds the tree."""
    rng = np.random.default_rng(0)
    x = (rng.normal(size=(40, 2)) * 100)[rng.integers(0, 40, size=3000)] + rng.normal(size=(3000, 2))
    est = Sorvan(method="xmeans", n_clusters=0, max_leaves=60, seed=1).fit(x[:2000])
    assert len(est.cluster_centers_) > 20
    return est.partial_fit(x[2000:]), x


@pytest.mark.parametrize("state", list(VALID_STATES))
def test_models_in_states_that_stress_the_size_checks_load_again(state):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est, x = VALID_STATES[state]()
    image = est.__getstate__()
    record = cbor2.loads(gzip.decompress(image))[1]
    if "rebuild" in state:
        rule = record["rule"]
        while "Projected" in rule:
            rule = rule["Projected"]["inner"]
        body = next(iter(rule.values()))
        count = len(body["logw"]) if "logw" in body else len(body["labels"])
        assert count > len(the_tree(record)["entries"])
    loaded = Sorvan()
    loaded.__setstate__(image)
    assert loaded.__getstate__() == image
    assert_same(answers(loaded, x), answers(est, x))


# ----- values a fit never writes -----

# Models holding every value the load checks against what a fit writes: each centre rule, a projected rule over a
# centre rule and over Lorentz centroids, the NMF projections, and each feature kind (under heads that keep no rule).
EDITED_MODELS = {
    **{m: dict(method=m) for m in ["kmeans", "xmeans", "kmedoids", "fuzzy-cmeans", "spherical-kmeans", "hyperbolic"]},
    "svd over fuzzy c-means": dict(method="fuzzy-cmeans", projection="svd", projection_dim=2),
    "svd over hyperbolic": dict(method="hyperbolic", projection="svd", projection_dim=2),
    "weighted-nmf": dict(method="kmeans", projection="weighted-nmf", projection_dim=2),
    "weighted-nmf-kl": dict(method="ward", projection="weighted-nmf-kl", projection_dim=2),
    **{f"ward, {feature}": dict(method="ward", feature=feature) for feature in FEATURES},
    "hdbscan, float32": dict(method="hdbscan", dtype=np.float32),
}  # fmt: skip
EDITS = [math.nan, math.inf, -math.inf, 0.0, -1.0, 1e308]


def value_sites(record):
    """(what a refusal names, holder, keys) for the values of a record's rule, projection and three of its tree's
    features (two entries and the root's), a few positions of each list: its ends, and an off-diagonal scatter
    value and a sketch buffer past the rows in use where the list has them."""
    rule, inner = record.get("rule"), False
    while rule and "Projected" in rule:
        projected = rule["Projected"]
        yield "the projected point rule's centre holds", projected["centre"], [0, -1]
        for row in projected["basis"][:: len(projected["basis"]) - 1]:
            yield "the projected point rule's basis holds", row, [0, -1]
        rule, inner = projected["inner"], True
    if rule:
        body = next(iter(rule.values()))
        yield ("the projected point rule's inner centres hold" if inner else "the point rule's centres hold"), \
            body["rows"], [0, -1]
        if "m" in body:
            yield "fuzzifier", body, ["m"]
    if record.get("nmf_components"):
        yield "the projection components hold", record["nmf_components"][-1], [0, -1]
        yield "reconstruction error", record, ["nmf_reconstruction_err"]
    tree = the_tree(record)
    for feature in [tree["entries"][0], tree["entries"][-1], tree["nodes"][tree["root"]]["cf"]]:
        yield "weight", feature, ["w"]
        yield "`mean`", feature["mean"], [0, -1]
        if isinstance(feature.get("ssd"), list):
            yield "`ssd`", feature["ssd"], [0, -1]
        elif "ssd" in feature:
            yield "`ssd`", feature, ["ssd"]
        if "scatter" in feature:
            yield "`scatter`", feature["scatter"], [0, 1, -1]
        if "sketch" in feature:
            yield "`sketch`", feature["sketch"][0], [0]
            yield "`sketch`", feature["sketch"][-1], [-1]
            yield "`lost`", feature, ["lost"]


TREE_SITES = {"weight", "`mean`", "`ssd`", "`scatter`", "`sketch`", "`lost`"}


def sound_reads(est, x):
    reads = {
        "predict_proba": lambda: est.predict_proba(x), "outlier_scores": lambda: est.outlier_scores(x),
        "cluster_centers_": lambda: est.cluster_centers_, "cluster_radii_": lambda: est.cluster_radii_,
    }  # fmt: skip
    return {name: outcome(read) for name, read in reads.items()}


@pytest.mark.parametrize("model", list(EDITED_MODELS))
def test_single_values_a_fit_never_writes_are_refused_or_load_a_sound_model(model):
    """Each edit of one value is refused naming its field (a tree's), loads the tree alone with a warning naming it
    (a clustering result's), or loads a model whose probabilities, outlier scores, centres and radii are finite
    wherever the fitted model's are; each loaded model takes rows, finalises and saves again."""
    params = dict(EDITED_MODELS[model])
    x = blobs(200, d=3, k=3, seed=5, dtype=params.pop("dtype", np.float64))
    x = np.abs(x) if "nmf" in params.get("projection", "") else x
    est = Sorvan(n_clusters=3, seed=2, max_leaves=12, leaf_cap=4, branching=4, **params).fit(x)
    record = record_of(est)
    before = sound_reads(est, x)
    refused = dropped = 0
    for names, holder, keys in value_sites(record):
        for key in keys:
            for value in EDITS:
                kept, holder[key] = holder[key], value
                image = image_of(2, record)
                holder[key] = kept
                where = (names, key, value)
                loaded = Sorvan()
                try:
                    with warnings.catch_warnings(record=True) as heard:
                        warnings.simplefilter("always")
                        loaded.__setstate__(image)
                except ValueError as e:
                    assert str(e).startswith("corrupt model: ") and names in str(e), (where, str(e))
                    assert names in TREE_SITES, where
                    refused += 1
                    continue
                if heard:
                    # The clustering results go together; the tree stays, unfinalised.
                    message = str(heard[0].message)
                    assert len(heard) == 1 and names in message and "partial_fit() clusters" in message, where
                    assert names not in TREE_SITES, where
                    assert loaded.n_clusters_ == 0 and loaded.n_leaves_ == est.n_leaves_, where
                    dropped += 1
                else:
                    after = sound_reads(loaded, x)
                    for name, (kind, values) in before.items():
                        if kind == "ok":
                            assert after[name][0] == "ok", (where, name, after[name])
                            assert np.isfinite(after[name][1])[np.isfinite(values)].all(), (where, name)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    loaded.partial_fit(x[:40]).partial_fit()
                Sorvan().__setstate__(loaded.__getstate__())
    assert refused > 0 and (dropped > 0) == (record["rule"] is not None or record["nmf_components"] is not None)


def near_the_row_limit(exponent, dtype=np.float64):
    """Rows of four columns scaled to 0.99 2^exponent, the magnitude bound of their precision."""
    x = blobs(400, d=4, k=3, seed=3)
    return (x / np.abs(x).max() * (0.99 * 2.0**exponent)).astype(dtype)


def with_constant_columns():
    x = blobs(400, d=4, k=3, seed=3)
    x[:, 1], x[:, 3] = 7.0, 0.0  # ssd exactly 0 in these columns
    return x


def stopped(est, x):
    """partial_fit(x) stopped by Ctrl-C part way (an alarm 20 ms in): the tree keeps the rows before the stop."""
    calling = [True]

    def stop(*_):
        if calling[0]:  # never once the call is over
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    try:
        est.partial_fit(x)
    except KeyboardInterrupt:
        pass
    finally:
        calling[0] = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return est


def streamed(est, x, parts=6, finalise=True):
    for chunk in np.array_split(x, parts):
        est.partial_fit(chunk)
    return est.partial_fit() if finalise else est


# States whose values the writer can give, each near the edge of a check: weights and spreads of -0.0 (a decay of
# -0.0 ages the leaves the last chunk missed), values aged towards zero in single precision, a sketch's `lost` a
# rounding below zero (fd under most of these), chunks after a fit, a chunk stopped part way, trees rebuilt at every
# few rows, means and centres near the row limit (Lloyd sweeps of `refine`, Lorentz centroids), constant columns
# (spreads exactly 0), projections of data of rank one and near the limit.
def value_state(name, feature):
    small = dict(n_clusters=3, seed=1, max_leaves=12, leaf_cap=3, branching=3, feature=feature)
    x = blobs(400, d=4, k=3, seed=3)
    if name == "decay -0.0":
        return Sorvan(method="kmeans", decay=-0.0, **small).partial_fit(x[:390]).partial_fit(x[390:]).partial_fit(), x
    if name == "decay 1e-30, float32":
        x = x.astype(np.float32)
        return streamed(Sorvan(method="fuzzy-cmeans", decay=1e-30, **small), x), x
    if name == "chunks after a fit":
        return streamed(Sorvan(method="ward", **small).fit(x[:100]), x[100:], finalise=False), x
    if name == "a stopped chunk":
        return stopped(Sorvan(method="spherical-kmeans", **small).fit(x), blobs(400_000, d=4, k=3, seed=4)), x
    if name == "rebuilt often, float32":
        x = x.astype(np.float32)
        tiny = small | dict(max_leaves=3, leaf_cap=2, branching=2)
        return streamed(Sorvan(method="xmeans", **tiny), x, 10), x
    if name == "near the row limit, refined":
        x = near_the_row_limit(493)
        return Sorvan(method="kmeans", refine=2, **small).fit(x[:200]).partial_fit(x[200:]), x  # the sweeps' rule
    if name == "near the row limit, float32, hyperbolic":
        x = near_the_row_limit(45, np.float32)
        return streamed(Sorvan(method="hyperbolic", **small), x), x
    if name == "constant columns":
        x = with_constant_columns()
        return streamed(Sorvan(method="kmedoids", **small), x), x
    if name == "svd of rows of rank one":
        x = np.random.default_rng(1).normal(size=(400, 1)) @ np.random.default_rng(2).normal(size=(1, 4))
        return streamed(Sorvan(method="fuzzy-cmeans", projection="svd", projection_dim=3, **small), x), x
    if name == "svd near the row limit, hyperbolic":
        x = near_the_row_limit(493)
        return streamed(Sorvan(method="hyperbolic", projection="svd", projection_dim=2, **small), x), x
    if name == "weighted-nmf-kl, float32":
        x = np.abs(x).astype(np.float32)
        return streamed(Sorvan(method="kmeans", projection="weighted-nmf-kl", projection_dim=2, **small), x), x
    raise KeyError(name)


VALUE_STATES = [
    "decay -0.0", "decay 1e-30, float32", "chunks after a fit", "a stopped chunk", "rebuilt often, float32",
    "near the row limit, refined", "near the row limit, float32, hyperbolic", "constant columns",
    "svd of rows of rank one", "svd near the row limit, hyperbolic", "weighted-nmf-kl, float32",
]  # fmt: skip


@pytest.mark.parametrize("feature", FEATURES)
@pytest.mark.parametrize("state", VALUE_STATES)
def test_models_in_states_that_stress_the_value_checks_load_again(state, feature, tmp_path):
    """Saved bare and gzipped, to a file, pickled and deep-copied, each loads with the same answers and saves the
    same bytes."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est, x = value_state(state, feature)
    image = est.__getstate__()
    bare = gzip.decompress(image)
    path = tmp_path / "bare.sorvan"
    path.write_bytes(bare)
    expected = answers(est, x)

    def set_state(state):
        loaded = Sorvan()
        loaded.__setstate__(state)
        return loaded

    for route in [lambda: set_state(image), lambda: set_state(bare), lambda: Sorvan.load(str(path)),
                  lambda: through_file(est, tmp_path), lambda: pickle.loads(pickle.dumps(est, pickle.HIGHEST_PROTOCOL)),
                  lambda: copy.deepcopy(est)]:
        loaded = route()
        assert loaded.__getstate__() == image
        assert_same(answers(loaded, x), expected)


# ----- sizes in a file are checked before they bound anything -----

# Held, the lists below would raise the loading process's memory by 24 MB or more.
SIZE_ITEMS = 3 * 10**5 if _SANITIZED else 3 * 10**6
HALF_ONE = b"\xf9\x3c\x00"


def array_head(n):
    return b"\x9b" + n.to_bytes(8, "big")


def bytes_head(n):
    """A byte string of n bytes: a list of n small numbers, one byte each."""
    return b"\x5b" + n.to_bytes(8, "big")




def disagreeing_images(n):
    """(what, (record, fills)) for records whose sizes disagree: each list is n items long where a size of the
    record allows far fewer."""
    def fitted(method, **params):
        return fitted_record(method=method, **params)

    def tree_dim_and_mean():
        return tree_dim_and_mean_of(fitted("kmeans"))

    def empty_sketch_rows(both):
        r = fitted("kmeans", feature="fd")
        the_tree(r)["dim"] = n
        if both:
            r["dim"] = n
        the_tree(r)["entries"][0]["sketch"] = MARKER
        return r, [(array_head(n), b"\x80", n)]

    def centre_rows():
        r = fitted("kmeans")
        r["dim"] = n
        r["rule"]["Centers"]["rows"] = MARKER
        return r, [(array_head(n), HALF_ONE, n)]

    def children():
        r = fitted("kmeans")
        the_tree(r)["branching"] = the_tree(r)["leaf_cap"] = 2**40
        the_tree(r)["nodes"][0]["children"] = MARKER
        return r, [(array_head(n), b"\x00", n)]

    def mixture(fields):
        r = fitted("gmm")
        body = r["rule"]["Posterior"]
        body["logw"] = MARKER
        for field in fields:
            body["kernel"]["Diagonal"][field] = MARKER
        return r, [(array_head(n), HALF_ONE, n)] + [(array_head(n), b"\x80", n)] * len(fields)

    def components(item):
        r = fitted("gmm")
        r["nmf_dim"] = 2**40
        r["nmf_components"] = MARKER
        r["nmf_reconstruction_err"] = 0.5
        return r, [(array_head(n), item, n)]

    def two_trees():
        r = fitted("kmeans")
        r["state32"] = copy.deepcopy(r["state64"])
        return tree_dim_and_mean_of(r)

    def tree_dim_and_mean_of(r):
        the_tree(r)["dim"] = n
        the_tree(r)["entries"][0]["mean"] = MARKER
        return r, [(array_head(n), HALF_ONE, n)]

    def posterior_table():
        # About sqrt(n) cheap entries more would let a table of entries x entries values through.
        r = fitted("gmm")
        entries = the_tree(r)["entries"]
        entries += [entries[0]] * math.isqrt(n)
        r["labels"] = [0] * len(entries)
        r["proba"] = [MARKER, 3]
        return r, [(bytes_head(n), b"\x00", n)]

    def unpaired_components():
        r = record_of(Sorvan(method="kmeans", projection="svd", projection_dim=2))
        r["nmf_components"] = [MARKER]
        return r, [(array_head(n), HALF_ONE, n)]

    def entry_copies():
        r = fitted("kmeans")
        count = n // 30
        item = cbor2.dumps(the_tree(r)["entries"][0])
        the_tree(r)["entries"] = MARKER
        return r, [(array_head(count), item, count)]

    def centres(r):
        r["rule"] = {"Centers": {"labels": MARKER, "rows": MARKER if r["dim"] else []}}
        return r, [(bytes_head(n), b"\x00", n)] + ([(array_head(4 * n), HALF_ONE, 4 * n)] if r["dim"] else [])

    return {
        "the tree's dim and an entry's mean": tree_dim_and_mean,
        "a tree in each precision, one of a wide dim": two_trees,
        "the posterior table past the leaves": posterior_table,
        "components without their reconstruction error": unpaired_components,
        "copies of one entry past the labels": entry_copies,
        "centres past the head's count": lambda: centres(fitted("kmeans")),
        "a rule without a tree, of no width": lambda: centres(record_of(Sorvan(method="kmeans"))),
        "an fd sketch of empty rows": lambda: empty_sketch_rows(False),
        "an fd sketch of empty rows, both dims agreeing": lambda: empty_sketch_rows(True),
        "a centre rule's rows and the record's dim": centre_rows,
        "node children beyond both arenas": children,
        "a mixture's logw and means": lambda: mixture(["means"]),
        "a mixture's logw, means and inv_var, rows empty": lambda: mixture(["means", "inv_var"]),
        "components of four values, more than their width": lambda: components(b"\x84" + HALF_ONE * 4),
    }


def rises_in_children(paths):
    """Loads each file in a fresh process of its own: (message or None, how far the load raised the process's
    resident memory, in MB) for each. The rise, not the peak: a sanitized process holds far more before it loads."""
    out = []
    for path in paths:
        messages, _, rise_mb = loads_in_a_child([path])
        out.append((messages[0], rise_mb))
    return out


# What each image of disagreeing_images is refused with: the words of the whole record's check where it names the
# same fault.
DISAGREEMENTS = {
    "the tree's dim and an entry's mean": "dim 4 differs from the tree's dimension {n}",
    "a tree in each precision, one of a wide dim": "the record holds a tree in both precisions",
    "the posterior table past the leaves": "the leaf posterior table does not match the tree",
    "components without their reconstruction error":
        "the projection components and their reconstruction error come together",
    "copies of one entry past the labels": "the per-leaf labels do not match the tree",
    "centres past the head's count": "the point rule has {n} centres, more than the 3 its settings allow",
    "a rule without a tree, of no width": "the record holds a point rule but no tree",
    "an fd sketch of empty rows": "dim 4 differs from the tree's dimension {n}",
    "an fd sketch of empty rows, both dims agreeing": "the point rule's centres are not {n}-dimensional",
    "a centre rule's rows and the record's dim": "dim {n} differs from the tree's dimension 4",
    "node children beyond both arenas": "node 0 has more children than the 24 nodes and 39 entries of its tree",
    "a mixture's logw and means": "the mixture has {n} components, more than the 3 its settings allow",
    "a mixture's logw, means and inv_var, rows empty":
        "the mixture has {n} components, more than the 3 its settings allow",
    "components of four values, more than their width": "the projection holds more components than their 4 values",
}  # fmt: skip


def test_sizes_that_disagree_are_refused_holding_nothing(tmp_path):
    cases = disagreeing_images(SIZE_ITEMS)
    assert cases.keys() == DISAGREEMENTS.keys()
    paths, expected = [], []
    for i, (what, make) in enumerate(cases.items()):
        record, fills = make()
        for order in ("written", "lists first"):
            if order == "lists first":
                record = dict(reversed(list(record.items())))
            paths.append(tmp_path / f"{i}-{order}.sorvan")
            paths[-1].write_bytes(member(record, fills)[0])
            expected.append("corrupt model: " + DISAGREEMENTS[what].format(n=SIZE_ITEMS))
    messages, peak_mb, rise_mb = loads_in_a_child(paths)
    assert messages == expected
    assert peak_mb < 200
    assert rise_mb < 16
    # Empty components beside a tree of another width are an earlier tree's: stepped over, never held.
    record, fills = disagreeing_images(SIZE_ITEMS)["components of four values, more than their width"]()
    path = tmp_path / "stale.sorvan"
    path.write_bytes(member(record, [(fills[0][0], b"\x80", SIZE_ITEMS)])[0])
    [(message, rise_mb)] = rises_in_children([path])
    assert message is None and rise_mb < 16


def test_a_record_whose_sizes_agree_holds_memory_in_proportion_to_its_bytes(tmp_path):
    n = SIZE_ITEMS
    centres = fitted_record(method="kmeans")
    centres["n_clusters"] = n  # settings that let the head find as many centres as the rule holds
    centres["rule"]["Centers"]["labels"] = MARKER
    centres["rule"]["Centers"]["rows"] = MARKER
    # A refused fit leaves the components of an earlier width beside no tree.
    unfitted = record_of(Sorvan(method="kmeans", projection="svd", projection_dim=2))
    unfitted["nmf_components"] = [MARKER]
    unfitted["nmf_reconstruction_err"] = 0.5
    images = [(centres, [(array_head(n), b"\x00", n), (array_head(4 * n), HALF_ONE, 4 * n)]),
              (unfitted, [(array_head(n), HALF_ONE, n)])]  # fmt: skip
    paths, sizes = [], []
    for i, (record, fills) in enumerate(images):
        data, size = member(record, fills)
        paths.append(tmp_path / f"{i}.sorvan")
        paths[-1].write_bytes(data)
        sizes.append(size)
    for (message, rise_mb), size in zip(rises_in_children(paths), sizes):
        assert message is None
        assert rise_mb < 8 + 4 * size / 2**20


ROOM_SCRIPT = r"""
import pickle, resource, warnings
import numpy as np
import sorvan_cluster._core as core

warnings.simplefilter("ignore")
rng = np.random.default_rng(0)
# The tree of 20 sparse rows of 450,000 columns: 20 leaves, about 150 MB loaded from a pickle of 73 KB.
n, d, per = 20, 450_000, 20
wide = core.Sorvan(method="kmeans")
wide.partial_fit_csr(rng.random(n * per), np.sort(rng.integers(0, d, size=(n, per)), axis=1).ravel(),
                     np.arange(0, (n + 1) * per, per), d)
blob = pickle.dumps(wide)
mixture = core.Sorvan(method="gmm", n_clusters=8).fit(rng.normal(size=(2000, 2)))
rows = np.zeros((1_100_000, 2))
columns = core.Sorvan(method="kmeans", n_clusters=2).fit(rng.normal(size=(200, 2000)))
probe = np.zeros((10, 2000))
limit_address_space(40_000_000)
calls = (lambda: pickle.loads(blob), lambda: wide.microcluster_centers_, lambda: mixture.predict_proba(rows),
         lambda: columns.outlier_scores(probe, metric="mahalanobis"))
for call in calls:
    try:
        call()
        print("done")
    except MemoryError as e:
        print(e)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(wide.microcluster_centers_.shape)
"""


def test_a_model_or_table_beyond_the_room_is_refused_naming_its_bytes(limited_child):
    # Under an address-space limit 40 MB above what the process maps: the load of a model of 20 leaves of 450,000
    # columns, its leaves' centres, the posteriors of 1,100,000 rows in 8 clusters and the factor of the one cluster
    # of 2,000 columns the rows reach (with a scatter and a leaf's covariance while it is made) each need more, and
    # each is refused before it allocates, saying how much; the process goes on, and with the room back the centres
    # are read.
    lines = limited_child(ROOM_SCRIPT)
    size = r"(\d+(?:\.\d+)? [kMG]?B)"
    load = re.fullmatch(rf"the model does not fit in memory: loaded, its state takes about {size}, and this process "
                        rf"may take {size} more; give the process {size} more", lines[0])
    assert load, lines[0]
    # At least the leaves' means and spreads.
    assert _bytes(load.group(1)) >= 20 * 450_000 * 16 > _bytes(load.group(2))
    expected = [
        rf"microcluster_centers_ does not fit in memory: the centres of 20 leaves of 450000 values take about 72 MB, "
        rf"and this process may take {size} more; give the process {size} more \(microcluster_weights_ and "
        r"microcluster_radii_ take no table of the leaves' width\)",
        rf"predict_proba does not fit in memory: the posteriors of 1100000 rows in 8 clusters take about 70.4 MB, and "
        rf"this process may take {size} more; pass at most \d+ rows a call, or give the process {size} more",
        rf"outlier_scores\(metric='mahalanobis'\) does not fit in memory: the covariance factors of 1 cluster of "
        rf"2000 columns take about 96 MB, and this process may take {size} more; use metric='radius', or give the "
        rf"process {size} more",
    ]
    for line, pattern in zip(lines[1:4], expected):
        assert re.fullmatch(pattern, line), line
    assert lines[4] == "(20, 450000)"


def gmm_image(rows=2000):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(rows, 4)) + rng.integers(0, 3, size=(rows, 1)) * 8
    return Sorvan(method="gmm", n_clusters=3).fit(x).__getstate__()


def test_a_record_cut_off_anywhere_ends_with_its_input():
    image = gmm_image()
    end = {
        "bare": 'deserialize failed: Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" })',
        "gzip": "deserialize failed: Io(the compressed data ends early)",
    }
    for form, data in (("bare", gzip.decompress(image)), ("gzip", image)):
        # From past the gzip header to the last byte of the trailer.
        for cut in np.linspace(10, len(data) - 1, 200).astype(int):
            with pytest.raises(ValueError) as e:
                Sorvan().__setstate__(data[:cut])
            assert str(e.value) == end[form], (form, cut)


def test_the_first_fault_in_a_record_is_the_one_reported():
    # Without nmf_dim the projected rule's basis would be past its bound; the fault that comes first is the type.
    record = fitted_record(method="kmeans", projection="svd", projection_dim=2)
    del record["nmf_dim"]
    record["refine"] = 4.0
    with pytest.raises(ValueError) as e:
        Sorvan().__setstate__(cbor2.dumps([2, record]))
    assert str(e.value) == 'deserialize failed: Semantic(None, "invalid type: floating point `4.0`, expected integer")'


def test_a_long_text_is_neither_held_nor_quoted_whole(tmp_path):
    record = record_of(Sorvan())
    record["feature"] = MARKER
    path = tmp_path / "text.sorvan"
    # A text of 10^8 bytes: the head of a text string, then the bytes.
    path.write_bytes(member(record, [(b"\x7a" + (10**8).to_bytes(4, "big"), b"e", 10**8)])[0])
    [(message, rise_mb)] = rises_in_children([path])
    assert message == "corrupt model: unknown feature kind `" + "e" * 21 + "...`"
    assert rise_mb < 16


def test_nodes_with_more_children_than_their_caps_load_and_take_rows():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 4)) + rng.integers(0, 3, size=(300, 1)) * 8
    record = record_of(Sorvan(method="kmeans", n_clusters=3, leaf_cap=8, branching=8, max_leaves=40).fit(x))
    tree = the_tree(record)
    assert max(len(node["children"]) for node in tree["nodes"]) > 2
    tree["branching"] = tree["leaf_cap"] = 2
    est = Sorvan()
    est.__setstate__(image_of(2, record))
    est.partial_fit(rng.normal(size=(500, 4)) + 4)
    est.partial_fit()
    again = Sorvan()
    again.__setstate__(est.__getstate__())
    assert max(len(node["children"]) for node in the_tree(record_of(again))["nodes"]) <= 2
    assert_same(answers(again, x), answers(est, x))



# One leaf lists 30,000 copies of an entry (a 75 kB file). Split pair by pair, the row took seconds and left both
# halves over leaf_cap; the leaf is now cut within its caps in about linear time, and so is the root above it. With
# more entries than max_leaves the row's rebuild measured the leaf's entries in pairs (7 GB at this width): the leaf
# is cut first there too.
@pytest.mark.parametrize("rebuilds", [False, True])
def test_a_leaf_of_thirty_thousand_entries_takes_a_row_within_its_caps(rebuilds):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 4)) + rng.integers(0, 3, size=(300, 1)) * 8
    record = record_of(Sorvan(method="kmeans", n_clusters=3, n_init=1).fit(x))
    record["labels"] = record["rule"] = None
    tree = the_tree(record)
    width = 30_000
    entry = tree["entries"][0]
    tree["entries"] = MARKER
    root = tree["nodes"][tree["root"]]
    if rebuilds:
        # Entry 0 stands far from the copies, alone in a leaf of its own, where the row goes.
        far = copy.deepcopy(entry)
        far["mean"] = [v + 100.0 for v in far["mean"]]
        tree["nodes"] = [dict(root, children=[1, 2], leaf=False, parent=None),
                         dict(root, children=list(range(1, width + 1)), leaf=True, parent=0),
                         dict(root, cf=far, children=[0], leaf=True, parent=0)]  # fmt: skip
        head, row = array_head(width + 1) + cbor2.dumps(far), np.array([far["mean"]])
    else:
        tree["nodes"] = [dict(root, children=list(range(width)), leaf=True, parent=None)]
        head, row = array_head(width), x[:1]
    tree["root"] = 0
    record["max_leaves"] = tree["max_leaves"] = 2_000 if rebuilds else 2 * width
    est = Sorvan()
    est.__setstate__(member(record, [(head, cbor2.dumps(entry), width)])[0])
    est.partial_fit(row)
    est.partial_fit()
    again = Sorvan()
    again.__setstate__(est.__getstate__())
    saved = the_tree(record_of(again))
    leaves = [len(node["children"]) for node in saved["nodes"] if node["leaf"]]
    assert max(leaves) <= tree["leaf_cap"] and sum(leaves) == len(saved["entries"])
    assert len(saved["entries"]) < width if rebuilds else len(saved["entries"]) >= width
    assert max(len(node["children"]) for node in saved["nodes"] if not node["leaf"]) <= tree["branching"]
    assert_same(answers(again, x), answers(est, x))

# ----- the Python surface -----


def test_signatures_and_docstrings():
    assert Sorvan.save.__text_signature__ == "($self, path)"
    assert Sorvan.load.__text_signature__ == "(path)"
    assert Sorvan.__getstate__.__doc__.endswith("Pickle support: serialize the estimator state to bytes.")
    assert Sorvan.load.__doc__.endswith("Load an estimator previously written with [`Sorvan::save`].")
    assert Sorvan().__getnewargs__() == ()


def test_file_errors_have_their_texts(tmp_path):
    est = Sorvan()
    missing = str(tmp_path / "absent.sorvan")
    with pytest.raises(ValueError) as e:
        Sorvan.load(missing)
    assert str(e.value) == "read failed: No such file or directory (os error 2)"
    # A save's failure names the path, as repr() shows it.
    absent_folder, with_nul = str(tmp_path / "no-such-folder" / "m.sorvan"), str(tmp_path / "a\0b")
    with pytest.raises(ValueError) as e:
        est.save(absent_folder)
    assert str(e.value) == f"write failed: No such file or directory (os error 2): {absent_folder!r}"
    with pytest.raises(ValueError) as e:
        est.save(with_nul)
    assert str(e.value) == f"write failed: file name contained an unexpected NUL byte: {with_nul!r}"
    with pytest.raises(ValueError) as e:
        Sorvan.load(os.fsencode(tmp_path / "a\0b"))
    assert str(e.value) == "read failed: file name contained an unexpected NUL byte"
    with pytest.raises(TypeError) as e:
        est.save(5)
    assert str(e.value) == "argument 'path': expected str, bytes or os.PathLike object, not int"
    with pytest.raises(TypeError) as e:
        Sorvan.load(FsPath(5))
    assert str(e.value) == "argument 'path': expected FsPath.__fspath__() to return str or bytes, not int"
    with pytest.raises(TypeError) as e:
        est.__setstate__(bytearray(est.__getstate__()))
    assert str(e.value) == "argument 'state': 'bytearray' object cannot be converted to 'PyBytes'"
    assert os.listdir(tmp_path) == []


class FsPath:
    """A path class of the caller's own: only __fspath__."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    "as_path",
    [
        pathlib.Path,
        os.fsencode,
        lambda p: FsPath(str(p)),
        lambda p: FsPath(os.fsencode(p)),
        # A name that is not UTF-8 on disk, read back into a str by the file system encoding as open() does.
        lambda p: os.fsdecode(os.fsencode(p)[: -len(".sorvan")] + b"\xff.sorvan"),
    ],
    ids=["pathlib", "bytes", "fspath-str", "fspath-bytes", "undecodable"],
)
def test_paths_as_users_write_them(as_path, tmp_path):
    est, x = fitted("kmeans", "diagonal", np.float64)
    path = as_path(tmp_path / "m.sorvan")
    est.save(path)
    assert open(path, "rb").read() == est.__getstate__()
    assert_same(answers(Sorvan.load(path), x), answers(est, x))


def test_save_replaces_the_file_whole(tmp_path):
    path = tmp_path / "m.sorvan"
    old, _ = fitted("kmeans", "diagonal", np.float64)
    old.save(str(path))
    # A second name for the old file: a save that truncated and rewrote it in place would change it too.
    os.link(path, tmp_path / "previous")
    Sorvan(n_clusters=2).save(str(path))
    assert (tmp_path / "previous").read_bytes() == old.__getstate__()
    assert path.read_bytes() == Sorvan(n_clusters=2).__getstate__()
    assert sorted(os.listdir(tmp_path)) == ["m.sorvan", "previous"]
    # A save that cannot replace the target leaves it, and no temporary file, behind.
    (tmp_path / "folder").mkdir()
    with pytest.raises(ValueError, match=r"^write failed: .* \(os error 21\): '.*/folder'$"):
        old.save(str(tmp_path / "folder"))
    assert sorted(os.listdir(tmp_path)) == ["folder", "m.sorvan", "previous"]


def test_save_keeps_the_permission_bits_of_the_file_it_replaces(tmp_path):
    path = tmp_path / "m.sorvan"
    Sorvan().save(str(path))
    fresh = stat.S_IMODE(os.stat(path).st_mode)
    umask = os.umask(0)
    os.umask(umask)
    assert fresh == 0o666 & ~umask
    for mode in (0o600, 0o640, 0o444):
        os.chmod(path, mode)
        Sorvan(n_clusters=mode).save(str(path))
        assert stat.S_IMODE(os.stat(path).st_mode) == mode
        assert Sorvan.load(str(path)).get_params()["n_clusters"] == mode


@pytest.mark.parametrize("relative", [True, False])
def test_save_follows_a_symbolic_link_and_replaces_its_target(tmp_path, relative):
    (tmp_path / "store").mkdir()
    target = tmp_path / "store" / "model.sorvan"
    Sorvan(n_clusters=2).save(str(target))
    os.chmod(target, 0o600)
    # A chain of two links, the first relative to its own folder.
    (tmp_path / "inner").symlink_to(os.path.join("store", "model.sorvan") if relative else target)
    (tmp_path / "outer").symlink_to("inner" if relative else tmp_path / "inner")
    Sorvan(n_clusters=5).save(str(tmp_path / "outer"))
    assert (tmp_path / "outer").is_symlink() and (tmp_path / "inner").is_symlink()
    assert os.readlink(tmp_path / "inner") == (os.path.join("store", "model.sorvan") if relative else str(target))
    assert Sorvan.load(str(target)).get_params()["n_clusters"] == 5
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert sorted(os.listdir(tmp_path / "store")) == ["model.sorvan"]
    # A dangling link: its target is created.
    (tmp_path / "dangling").symlink_to("store/new.sorvan")
    Sorvan(n_clusters=6).save(str(tmp_path / "dangling"))
    assert Sorvan.load(str(tmp_path / "store" / "new.sorvan")).get_params()["n_clusters"] == 6


def test_save_removes_only_the_temporaries_no_save_holds(tmp_path):
    # A live save holds a lock on its temporary, whatever its process id or pid namespace.
    held = tmp_path / ".sorvan-save-HeldByALive1"
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, sys, time; f = open(sys.argv[1], 'wb'); "
         "fcntl.flock(f, fcntl.LOCK_EX); print(flush=True); time.sleep(60)", str(held)],
        stdout=subprocess.PIPE,
    )  # fmt: skip
    try:
        holder.stdout.readline()
        leftovers = {
            ".sorvan-save-KilledSave01": False,  # no lock: its save is gone
            ".sorvan-save-0123456789ab": False,
            ".sorvan-save-short": True,  # not a temporary's name
            ".sorvan-save-KilledSave01.x": True,
            "m.sorvan.tmp-1-0": True,  # earlier builds' names: their writers cannot be told apart
        }
        for name in leftovers:
            (tmp_path / name).write_bytes(b"partial")
        (tmp_path / ".sorvan-save-ALinkNotAFil").symlink_to("m.sorvan.tmp-1-0")
        Sorvan().save(str(tmp_path / "m.sorvan"))
        kept = {name for name, keep in leftovers.items() if keep}
        assert set(os.listdir(tmp_path)) == kept | {"m.sorvan", held.name, ".sorvan-save-ALinkNotAFil"}
    finally:
        holder.kill()
        holder.wait()


class Mine(Sorvan):
    pass


def test_load_through_a_subclass_returns_the_base_class(tmp_path):
    path = str(tmp_path / "m.sorvan")
    Mine(n_clusters=3).save(path)
    assert type(Mine.load(path)) is Sorvan
    assert type(pickle.loads(pickle.dumps(Mine(n_clusters=3)))) is Mine


def test_persistence_holds_the_borrows(borrow_errors, tmp_path):
    # The Phase-4 sweeps run without the interpreter lock while the fit holds the object exclusively.
    x = np.random.default_rng(3).normal(size=(100_000, 8))
    params = dict(n_clusters=60, method="kmeans", threshold=9.0, max_leaves=100_000, refine=300)
    est = Sorvan(**params)
    image = Sorvan(**params).__getstate__()  # a setstate that wins the race leaves the same fit to run
    errors = borrow_errors(
        lambda: est.fit(x),
        {
            "save": lambda: est.save(str(tmp_path / "m.sorvan")),
            "getstate": est.__getstate__,
            "setstate": lambda: est.__setstate__(image),
            "getnewargs": est.__getnewargs__,
        },
    )
    assert errors == {
        "save": "Already mutably borrowed",
        "getstate": "Already mutably borrowed",
        "setstate": "Already borrowed",
        "getnewargs": "Already mutably borrowed",
    }
