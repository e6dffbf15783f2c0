"""The numbers of a loaded mixture and leaf posterior table are ones a fit writes: a number no head writes drops the
clustering with a warning naming its field (the tree stays, unfinalised), or loads a model whose answers stay finite;
either streams, finalises and saves again; and no model a head writes is refused or dropped, whatever state it was
saved in."""

import copy
import functools
import gzip
import math
import operator
import pickle
import re
import warnings

import cbor2
import numpy as np
import pytest

import sorvan_cluster._core as core
from sample_data import blobs
from test_persistence import assert_same, outcome

Sorvan = core.Sorvan

MIXTURE_HEADS = ["gmm", "gmm-full", "gmm-toeplitz", "gmm-toeplitz-full", "gmm-toeplitz-gs", "mppca", "mfa", "vmf",
                 "watson"]  # fmt: skip
# Each edit and the value as a refusal writes it.
EDITS = {math.nan: "NaN", math.inf: "inf", -math.inf: "-inf", 0.0: "0", -1.0: "-1", 1e308: "1e+308"}


def record_of(est):
    return cbor2.loads(gzip.decompress(est.__getstate__()))


def image_of(record):
    return gzip.compress(cbor2.dumps(record))


def posterior(record):
    """The mixture of a record's posterior rule, inside a projection or not."""
    rule = record[1]["rule"]
    while "Projected" in rule:
        rule = rule["Projected"]["inner"]
    return rule["Posterior"]


def numbers(node, path=()):
    """The path of every float under `node`."""
    if isinstance(node, float):
        yield path
    elif isinstance(node, dict):
        for key, value in node.items():
            yield from numbers(value, path + (key,))
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from numbers(value, path + (i,))


def sampled(paths):
    """The first, the last but one and the last number of each field (the path without its positions): both ends of
    its components, and of a factor its first and last diagonal entry and the entry left of the last."""
    fields = {}
    for path in paths:
        fields.setdefault(tuple(p for p in path if isinstance(p, str)), []).append(path)
    return [p for ps in fields.values() for p in dict.fromkeys([ps[0], ps[-2 if len(ps) > 1 else 0], ps[-1]])]


def put(node, path, value):
    for p in path[:-1]:
        node = node[p]
    node[path[-1]] = value


def readings(est, x):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return [np.asarray(v, dtype=float) for v in (est.predict_proba(x), est.outlier_scores(x),
                                                     est.cluster_centers_, est.cluster_radii_)]


def assert_usable(est, x, before):
    """Finite wherever the unedited model is (a noise row's infinite outlier score stays); then more rows, a
    finalisation and a save that loads again."""
    for got, want in zip(readings(est, x), before):
        assert got.shape == want.shape and np.all(np.isfinite(got) | ~np.isfinite(want))
    est.partial_fit(x[:40]).partial_fit()
    Sorvan().__setstate__(est.__getstate__())


def assert_unfinalised(est, record):
    """The estimator the record gives without its clustering results; it streams, finalises and saves again."""
    stripped = Sorvan()
    stripped.__setstate__(image_of([record[0], record[1] | dict.fromkeys(
        ["labels", "proba", "rule", "nmf_components", "nmf_reconstruction_err"])]))  # fmt: skip
    assert est.__getstate__() == stripped.__getstate__() and est.n_clusters_ == 0
    x = blobs(200, d=4, k=3, seed=5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est.partial_fit(x[:40]).partial_fit()
    Sorvan().__setstate__(est.__getstate__())


def fitted(method, **params):
    x = blobs(200, d=4, k=3, seed=5)
    est = Sorvan(method=method, n_clusters=3, seed=2, max_leaves=20, max_iter=10, **params)
    return est.fit(x), x


# A rank of 3 puts three loading rows under each factor: one row out of step with the others could overflow the
# substitution into NaN.
@pytest.mark.parametrize("method, params", [(m, {}) for m in MIXTURE_HEADS] + [
    ("mppca", dict(rank=3)), ("mfa", dict(rank=3))
], ids=MIXTURE_HEADS + ["mppca rank 3", "mfa rank 3"])  # fmt: skip
def test_a_number_no_head_writes_drops_the_clustering_naming_its_field_or_leaves_the_answers_finite(method, params):
    est, x = fitted(method, **params)
    record = record_of(est)
    before = readings(est, x)
    dropped = 0
    for path in sampled(numbers(posterior(record))):
        field = [p for p in path if isinstance(p, str)][-1]
        for value, text in EDITS.items():
            edited = copy.deepcopy(record)
            put(posterior(edited), path, value)
            loaded = Sorvan()
            with warnings.catch_warnings(record=True) as heard:
                warnings.simplefilter("always")
                loaded.__setstate__(image_of(edited))
            if heard:
                # The field and the value; a factor out of step with its rows names the fields that disagree, and
                # one too small to divide by names its diagonal.
                message = str(heard[0].message)
                assert len(heard) == 1 and f"`{field}`" in message, (path, value, message)
                assert len(message) <= 1500 and not re.search(r"\d{30}", message), message
                assert f" holds {text}, not " in message or " does not factor the matrix " in message or (
                    " on its diagonal, too small" in message), message
                assert_unfinalised(loaded, edited)
                dropped += 1
                continue
            assert_usable(loaded, x, before)
    assert dropped > 0


# The cell edited is the smallest of its row, so 0 keeps the row's sum near 1 and 1 takes it to about 2.
@pytest.mark.parametrize("value, dropped", [
    (math.nan, "holds NaN"), (math.inf, "holds inf"), (-math.inf, "holds -inf"), (-1.0, "holds -1"),
    (1.5, "holds 1.5"), (1e308, "holds 1e+308"), (-5e-324, "holds -4.94e-324"), (0.0, None),
    (-0.0, None), (1.0, "sums to 2"),
])  # fmt: skip
def test_the_leaf_posterior_table_holds_probabilities(value, dropped):
    est, x = fitted("gmm")
    record = record_of(est)
    values, k = record[1]["proba"]
    row = values[2 * k:3 * k]
    cell = 2 * k + row.index(min(row))
    values[cell] = value
    loaded = Sorvan()
    with warnings.catch_warnings(record=True) as heard:
        warnings.simplefilter("always")
        loaded.__setstate__(image_of(record))
    if dropped:
        what = ("row 2 of the leaf posterior table " if dropped.startswith("sums") else "the leaf posterior table ")
        what += dropped + (", not 1" if dropped.startswith("sums") else ", not a probability")
        assert [str(w.message) for w in heard] == [
            "the model loads its tree without the saved clustering, which holds a value no fit writes: " + what +
            "; partial_fit() clusters the kept tree again"]  # fmt: skip
        assert_unfinalised(loaded, record)
    else:
        assert not heard
        assert_usable(loaded, x, readings(est, x))


# predict_proba of a projected mixture reads the leaf posterior table. A kept row farther from 1 than 1e-3 is divided
# by its sum on load, one within it stays as written, and one past 0.01 drops the clustering; a second load changes
# nothing.
@pytest.mark.parametrize("scale, kept", [(0.9901, "divided"), (1.0099, "divided"), (1.0005, "as written"),
                                         (0.989, "dropped")])  # fmt: skip
def test_a_posterior_row_off_1_is_divided_by_its_sum_on_load(scale, kept):
    x = np.abs(blobs(200, d=4, k=3, seed=5))
    est = Sorvan(method="gmm", n_clusters=3, seed=2, max_leaves=20, max_iter=10, projection="weighted-nmf",
                 projection_dim=2).fit(x)  # fmt: skip
    record = record_of(est)
    values, k = record[1]["proba"]
    # The row's sum moved to about `scale` through one cell that stays a probability.
    row = values[2 * k:3 * k]
    cell = row.index(max(row) if scale < 1 else min(row))
    row[cell] += scale - 1.0
    values[2 * k:3 * k] = row
    loaded = Sorvan()
    with warnings.catch_warnings(record=True) as heard:
        warnings.simplefilter("always")
        loaded.__setstate__(image_of(record))
    if kept == "dropped":
        assert [str(w.message) for w in heard] == [
            "the model loads its tree without the saved clustering, which holds a value no fit writes: row 2 of the "
            "leaf posterior table sums to 0.989, not 1; partial_fit() clusters the kept tree again"]  # fmt: skip
        return
    assert not heard
    total = functools.reduce(operator.add, row, 0.0)  # in index order, as the loader sums
    assert loaded.microcluster_proba_[2].tolist() == ([v / total for v in row] if kept == "divided" else row)
    assert np.abs(loaded.predict_proba(x).sum(axis=1) - 1.0).max() <= (1e-12 if kept == "divided" else 1e-3)
    again = Sorvan()
    again.__setstate__(loaded.__getstate__())
    assert again.__getstate__() == loaded.__getstate__()


def stressed(method, dtype, state):
    """A model of `method` fitted on float32 or float64 rows, saved in a state that reaches the edges of what the
    value checks admit."""
    tiny = 1e-30 if dtype == np.float32 else 1e-150
    x = (blobs(600, d=4, k=3, seed=3) * (tiny if state == "tiny rows" else 1.0)).astype(dtype)
    if state == "rows near the row bound":
        # Below 2^45 (float32) or 2^493 (float64) for four columns.
        x = (x / np.abs(x).max() * (2.0**44 if dtype == np.float32 else 2.0**492)).astype(dtype)
    settings = dict(method=method, seed=1, max_leaves=40, max_iter=10)
    if state == "n_clusters far above the groups":
        return Sorvan(n_clusters=40, **settings).fit(x), x  # components no leaf takes keep a log-weight of -inf
    if state == "decay":
        est = Sorvan(n_clusters=3, decay=0.5, **settings).fit(x[:200])
        for at in range(200, 600, 100):
            est.partial_fit(x[at:at + 100])
        return est, x
    if state == "chunks after a fit":
        return Sorvan(n_clusters=3, **settings).fit(x[:300]).partial_fit(x[300:]), x
    if state == "projection":
        return Sorvan(n_clusters=3, projection="svd", projection_dim=2, **settings).fit(x), x
    return Sorvan(n_clusters=3, **settings).fit(x), x


STATES = ["n_clusters far above the groups", "decay", "chunks after a fit", "projection", "tiny rows",
          "rows near the row bound"]  # fmt: skip


def predictions(est, x):
    """Labels and posteriors, or the error an unfinalised model raises."""
    return outcome(lambda: est.predict(x)), outcome(lambda: est.predict_proba(x))


def bare(image):
    est = Sorvan()
    est.__setstate__(gzip.decompress(image))
    return est


ROUTES = {
    "file": lambda est, image, path: Sorvan.load(path),
    "bare image": lambda est, image, path: bare(image),
    "pickle": lambda est, image, path: pickle.loads(pickle.dumps(est)),
    "deepcopy": lambda est, image, path: copy.deepcopy(est),
}


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("method", MIXTURE_HEADS)
def test_no_model_a_head_writes_is_refused(method, dtype, tmp_path):
    for state in STATES:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            est, x = stressed(method, dtype, state)
            want = predictions(est, x)
        image = est.__getstate__()
        path = tmp_path / "model.sorvan"
        est.save(path)
        for route, load in ROUTES.items():
            # Nor is its clustering dropped.
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                loaded = load(est, image, path)
            assert loaded.__getstate__() == image, (state, route)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                assert_same(predictions(loaded, x), want, f"{state}, {route}")
