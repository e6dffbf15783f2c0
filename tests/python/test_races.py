"""Arrays written by another thread while a call reads them.

Whatever a writer does to the input arrays during a call, the call must not read or write out of bounds: it may
answer with a ValueError when the checks see the writer's values or when the values it summarised changed after
the checks, or with garbage labels when they changed only what the labels read, but never crash. The writer flips each array between its true values and hostile ones with NumPy
copies, which run without the interpreter lock, so they also race with the calls that hold it. The sanitizer build
(`make sanitize`) turns any stray access into a report."""

import os
import random
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import sorvan_cluster._core as core

N = 3000
D = 40
PER_ROW = 6


def csr_parts(seed=0):
    """A CSR matrix of N rows with PER_ROW sorted columns each, as the four arguments of the CSR calls."""
    rng = np.random.default_rng(seed)
    cols = np.sort(np.stack([rng.choice(D, size=PER_ROW, replace=False) for _ in range(N)]), axis=1)
    data = rng.uniform(0.5, 1.5, size=N * PER_ROW)
    indptr = np.arange(0, N * PER_ROW + 1, PER_ROW, dtype=np.int64)
    return data, cols.ravel().astype(np.int64), indptr, D


def dense_rows(seed=0, n=N, d=4):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=8.0, size=(3, d))
    return centres[np.arange(n) % 3] + rng.normal(size=(n, d))


def hostile_csr(indices, indptr):
    """Column indices far outside the matrix and negative, row pointers past the end and decreasing."""
    bad_indices = np.where(np.arange(indices.size) % 2 == 0, 1 << 40, -7).astype(np.int64)
    bad_indptr = (indptr[::-1] * 1000 + (1 << 33)).astype(np.int64)
    return {id(indices): bad_indices, id(indptr): bad_indptr}


def hostile_dense(x):
    """NaN, infinities and values whose squares overflow, spread over the array."""
    bad = np.empty_like(x)
    flat = bad.reshape(-1)
    flat[0::4] = np.nan
    flat[1::4] = np.inf
    flat[2::4] = -1e300
    flat[3::4] = 1e300
    return bad


class Writer:
    """Flips the arrays between their hostile and their true values until stopped."""

    def __init__(self, arrays, hostile):
        self.pairs = [(a, a.copy(), hostile[id(a)]) for a in arrays]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        rng = random.Random(0)
        while not self.stop.is_set():
            # One array hostile for a moment, then all sound for a while: calls pass their checks and meet the
            # hostile values later.
            target, good, bad = rng.choice(self.pairs)
            np.copyto(target, bad)
            time.sleep(rng.uniform(0.0, 0.0005))
            np.copyto(target, good)
            time.sleep(rng.uniform(0.0, 0.002))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        for target, good, _ in self.pairs:
            np.copyto(target, good)


def race(call, arrays, hostile, rounds=12):
    """Runs call() `rounds` times while a writer flips the arrays; each call answers or raises ValueError (hostile
    values that pass the checks may also draw the compression warnings)."""
    with Writer(arrays, hostile), warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        for _ in range(rounds):
            try:
                call()
            except ValueError:
                pass


CSR_CALLS = {
    "fit_predict_sparse": lambda p: core.fit_predict_sparse(*p, n_clusters=3),
    "fit_predict_sparse svd": lambda p: core.fit_predict_sparse(*p, n_clusters=3, projection="svd", projection_dim=4),
    "fit_csr": lambda p: core.Sorvan(n_clusters=3, method="kmeans").fit_csr(*p),
    "partial_fit_csr": lambda p: core.Sorvan(n_clusters=3, method="kmeans").partial_fit_csr(*p),
    "fit_predict_csr": lambda p: core.Sorvan(n_clusters=3, method="gmm").fit_predict_csr(*p),
    "canonical fit_csr": lambda p: core.Sorvan(n_clusters=3, canonical_order=True).fit_csr(*p),
}


@pytest.mark.parametrize("name", list(CSR_CALLS))
def test_csr_calls_never_read_outside_the_arrays(name):
    parts = csr_parts()
    data, indices, indptr, _ = parts
    call = CSR_CALLS[name]
    race(lambda: call(parts), [indices, indptr], hostile_csr(indices, indptr))
    # With the writer gone the same call answers on the true arrays.
    call(parts)


@pytest.mark.parametrize("method", ["kmeans", "ward"])  # a point rule, and the route through the tree
def test_predict_csr_never_reads_outside_the_arrays(method):
    parts = csr_parts()
    _, indices, indptr, _ = parts
    est = core.Sorvan(n_clusters=3, method=method)
    est.fit_csr(*parts)
    race(lambda: est.predict_csr(*parts), [indices, indptr], hostile_csr(indices, indptr))
    assert est.predict_csr(*parts).shape == (N,)


def fitted(method="gmm", **kw):
    return core.Sorvan(n_clusters=3, method=method, **kw).fit(dense_rows(1))


DENSE_CALLS = {
    "fit_predict": lambda x: core.fit_predict(x, n_clusters=3, leaf_refit=1, refine=2),
    "fit_predict sharded": lambda x: core.fit_predict(x, n_clusters=3, method="gmm", n_shards=4),
    "Sorvan.fit": lambda x: core.Sorvan(n_clusters=3, method="kmeans", leaf_refit=1, refine=2).fit(x),
    "Sorvan.fit_predict": lambda x: core.Sorvan(n_clusters=3, method="ward").fit_predict(x),
    "Sorvan.partial_fit": lambda x: core.Sorvan(n_clusters=3).partial_fit(x),
    "predict": lambda x: fitted().predict(x),
    "predict by route": lambda x: fitted("ward", route_beam=3).predict(x),
    "predict_proba": lambda x: fitted().predict_proba(x),
    "outlier_scores": lambda x: fitted("kmeans").outlier_scores(x, metric="mahalanobis"),
    "assign_microclusters": lambda x: fitted().assign_microclusters(x),
    "fit_constrained": lambda x: core.Sorvan(n_clusters=3, method="kmeans").fit_constrained(
        x, np.array([[0, 3]]), np.array([[0, 1]])),
    "BregmanSorvan": lambda x: core.BregmanSorvan(3).fit_predict(x),
    "KPrototypes": lambda x: core.KPrototypes(3, categorical=[0]).fit_predict(np.abs(np.round(x))),
    "DenStream": lambda x: core.DenStream(2.0).fit_predict(x),
    "DbStream": lambda x: core.DbStream().fit_predict(x),
    "WindowStream": lambda x: core.WindowStream().partial_fit(x, np.arange(len(x), dtype=np.float64)),
    "canonical_pilot_rows": lambda x: core.canonical_pilot_rows(x, 50),
    "KllSketch.update_many": lambda x: core.KllSketch().update_many(x[:, 0].copy()),
}


@pytest.mark.parametrize("name", list(DENSE_CALLS))
def test_dense_calls_never_read_outside_the_arrays(name):
    x = dense_rows()
    race(lambda: DENSE_CALLS[name](x), [x], {id(x): hostile_dense(x)})


# The one-shot calls, each with its rows from row 4096 on, one in 40, which a writer turns into NaN once the call runs
# without the interpreter lock: whatever the order the build takes its rows or shards in, a changed row follows
# soon after the writer's first write. Reading on past such rows costs the calls seconds (the leader pass of CSR
# input meets them with its micro-clusters all open); the refusal must come as the first is read. A sanitizer build
# runs every row several times slower.
ONE_SHOT_ROWS = 200_000
PROMPT = 1.0 if "asan" not in os.environ.get("SORVAN_BUILD_DIR", "") else 4.0


def one_shot_dense(dtype, n_shards):
    x = dense_rows(n=ONE_SHOT_ROWS, d=16).astype(dtype)
    return x[4096::40], lambda: core.fit_predict(x, n_clusters=3, method="kmeans", n_shards=n_shards)


def one_shot_sparse():
    x = dense_rows(n=ONE_SHOT_ROWS, d=16)
    data, d = x.reshape(-1), x.shape[1]
    indices = np.tile(np.arange(d, dtype=np.int64), ONE_SHOT_ROWS)
    indptr = np.arange(0, data.size + 1, d, dtype=np.int64)
    return x[4096::40], lambda: core.fit_predict_sparse(data, indices, indptr, d, n_clusters=3)


ONE_SHOT = {
    "fit_predict float64": lambda: one_shot_dense(np.float64, None),
    "fit_predict float32": lambda: one_shot_dense(np.float32, None),
    "fit_predict sharded float64": lambda: one_shot_dense(np.float64, 4),
    "fit_predict sharded float32": lambda: one_shot_dense(np.float32, 4),
    "fit_predict_sparse": one_shot_sparse,
}


@pytest.mark.parametrize("name", list(ONE_SHOT))
def test_one_shot_calls_refuse_a_changed_row_as_they_read_it(name):
    changed, call = ONE_SHOT[name]()
    go, stop = threading.Event(), threading.Event()

    def write():
        go.wait()
        while not stop.is_set():
            changed[...] = np.nan
            time.sleep(0.0005)

    writer = threading.Thread(target=write)
    writer.start()
    switch = sys.getswitchinterval()
    # The writer gets the interpreter lock only when the call lets it go, so the intake checks the true rows.
    sys.setswitchinterval(60.0)
    try:
        go.set()
        start = time.monotonic()
        with pytest.raises(ValueError) as refused:
            call()
        elapsed = time.monotonic() - start
    finally:
        sys.setswitchinterval(switch)
        stop.set()
        writer.join()
    assert str(refused.value) == (
        "the data changed while the call read it: another thread wrote to the array during the call")
    assert elapsed < PROMPT


STREAMS = {
    "DenStream": lambda: core.DenStream(2.0),
    "DbStream": lambda: core.DbStream(r=2.0),
}


@pytest.mark.parametrize("method", ["partial_fit", "fit"])
@pytest.mark.parametrize("name", list(STREAMS))
def test_streams_keep_only_rows_as_they_were_checked(name, method):
    """Every centre summarises true rows: finite and within their range. A chunk changed under the call stops it:
    `partial_fit` keeps the rows before the change and says so, `fit` keeps the previous fit."""
    x = dense_rows()
    clean = x.copy()
    low, high = x.min(axis=0) - 1e-9, x.max(axis=0) + 1e-9

    def attempt():
        est = STREAMS[name]()
        est.partial_fit(clean)
        before = est.microcluster_centers_
        try:
            getattr(est, method)(x)
        except ValueError as e:
            if method == "fit":
                np.testing.assert_array_equal(est.microcluster_centers_, before)
            elif str(e).startswith("the data changed while the call read it"):
                assert str(e).endswith("the rows before the first changed one were streamed")
        centres = est.microcluster_centers_
        assert np.isfinite(centres).all()
        assert ((centres >= low) & (centres <= high)).all()

    race(attempt, [x], {id(x): hostile_dense(x)}, rounds=20)


def test_window_stream_keeps_only_rows_as_they_were_checked():
    """The window's mean summarises true rows; a chunk changed under the call stops it, as the other streams do."""
    x = dense_rows()
    clean = x.copy()
    times = np.arange(len(x), dtype=np.float64)
    low, high = x.min(axis=0) - 1e-9, x.max(axis=0) + 1e-9

    def attempt():
        est = core.WindowStream(frame_width=1e9)
        est.partial_fit(clean, times)
        try:
            est.partial_fit(x, times + len(x))
        except ValueError as e:
            if str(e).startswith("the data changed while the call read it"):
                assert str(e).endswith("the rows before the first changed one were streamed")
        est.close_frame()
        _, mean, _ = est.window_moments(-np.inf, np.inf)
        assert ((mean >= low) & (mean <= high)).all()

    race(attempt, [x], {id(x): hostile_dense(x)}, rounds=20)


def hostile_domain(x):
    """NaN, and finite values outside the domain of every Bregman divergence but squared Euclidean."""
    bad = np.empty_like(x)
    flat = bad.reshape(-1)
    flat[0::3] = np.nan
    flat[1::3] = 0.0
    flat[2::3] = -1.0
    return bad


def mixed_rows():
    """Codes 0, 1 and 2 in column 0, numeric columns 1 and 2, one direction in columns 3 and 4."""
    x = dense_rows(d=5)
    x[:, 0] = np.arange(len(x)) % 3
    return x


def prototypes(est):
    return est.cluster_centroids_, est.cluster_modes_, est.cluster_directions_


# Per class: an estimator, its rows, the hostile values, what a failed fit keeps, and what only the rows the fit
# summarised decide (the labels are read again afterwards and may see the writer's values).
KEEPERS = {
    "BregmanSorvan": (
        lambda: core.BregmanSorvan(3, max_leaves=64),
        lambda: np.abs(dense_rows()) + 0.5,
        hostile_domain,
        lambda est: (est.labels, est.n_leaves),
        lambda est: (est.n_leaves,),
    ),
    "KPrototypes": (
        lambda: core.KPrototypes(3, categorical=[0], directional=[3, 4], max_leaves=64),
        mixed_rows,
        hostile_dense,
        prototypes,
        prototypes,
    ),
}


@pytest.mark.parametrize("name", list(KEEPERS))
def test_fits_keep_only_rows_as_they_were_checked(name):
    """A fit on rows changed under the call summarises the true rows or none: one that succeeds ends with the fit of
    the true rows, one that fails keeps the previous fit (here also of the true rows)."""
    make, rows, hostile, kept, summarised = KEEPERS[name]
    x = rows()
    clean = x.copy()

    def attempt():
        est = make()
        est.fit_predict(clean)
        before, fitted = kept(est), summarised(est)
        try:
            est.fit_predict(x)
        except ValueError:
            for now, was in zip(kept(est), before):
                np.testing.assert_array_equal(now, was)
        for now, was in zip(summarised(est), fitted):
            np.testing.assert_array_equal(now, was)

    race(attempt, [x], {id(x): hostile(x)})


def test_mixture_w2_reads_only_what_it_checked():
    rng = np.random.default_rng(3)
    w = rng.uniform(0.5, 1.0, size=200)
    m = rng.normal(size=(200, 3))
    c = rng.uniform(0.5, 2.0, size=(200, 3))
    arrays = [w, m, c]
    hostile = {id(w): np.full_like(w, np.nan), id(m): np.full_like(m, 1e300), id(c): np.full_like(c, -np.inf)}
    race(lambda: core.mixture_w2(w, m, c, w, m, c), arrays, hostile)
    assert core.mixture_w2(w, m, c, w, m, c) == pytest.approx(0.0, abs=1e-6)
