"""How soon a long call stops after Ctrl-C (SIGINT): each labelling pass on millions of rows and hundreds of
components, fits on wide rows, whose rows, leaves and covariance matrices hold hundreds of thousands of values, fits
whose parallel units nest parallel work of their own (the restarts of `watson`), and a tree whose leaves keep d x d
scatter matrices of 5,000 columns.

Each case runs in a child interpreter, once each on one, four and eight worker threads (SORVAN_NUM_THREADS): the
child fits what the pass reads, announces the call, and the parent sends SIGINT at a few moments of it and times the
child's report of the KeyboardInterrupt; after each stop the child checks that the object is as it was before the
call. Printed per case and thread count: the size, the seconds from the signal to the stop (each moment), and
whether every stopped call left the object unchanged ("finished": the call ended before the signal, which the
child then ignores). The large predict_proba is stopped late as well as early: at seconds after its start and at
shares of a whole call that the child times first ("80%": most of its table of 3.2 GB written, which a stop must not
wait to give back); the line ends with that call's seconds. The closing labels of a fit follow the fit: there
the child first times a fit of the same settings on the same rows and the moments count from its end. A fit of
wide rows is stopped in its tree (its rows, and the splits and rebuilds of leaves of 274,435 columns), its estimator
holding a fit of 64 of the rows; the heads on wide leaves in the finalisation (partial_fit()) of an estimator that
holds the streamed rows, timed whole first (their EM or Lloyd iterations, their factorisations of covariance matrices),
or stopped at seconds from its start where a whole call takes minutes (the linkage of the leaves by `average`, the
tree of full scatter matrices, the Mapper graph of 231 leaves of 270,000 columns). The save, load and pickling of a model of 1,350 leaves of 50,000 columns are stopped
while they encode or read its state: a stopped save must leave the file it replaces byte for byte, with nothing
beside it. Each child holds at most about 7 GB (the tree of full scatter matrices; the others 4 GB).

Run: python benchmarks/interrupt_latency.py [case ...] [--threads=1,4,8]
"""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

PRELUDE = """
import os, pickle, signal, sys, tempfile, time, warnings
import numpy as np
import sorvan_cluster._core as core

signal.signal(signal.SIGINT, signal.default_int_handler)
warnings.simplefilter("ignore")

def blobs(n, d=16, k=200, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=6.0, size=(k, d))
    return centres[np.arange(n) % k] + rng.standard_normal((n, d))

def unit_rows(n, d, per_row, seed=0):
    # n CSR rows of unit length with per_row non-zeros each at random columns of d, as a tf-idf of documents gives.
    rng = np.random.default_rng(seed)
    indptr = np.arange(0, (n + 1) * per_row, per_row, dtype=np.int64)
    indices = np.sort(rng.integers(0, d, size=(n, per_row)), axis=1).ravel().astype(np.int64)
    values = rng.random((n, per_row))
    return (values / np.linalg.norm(values, axis=1, keepdims=True)).ravel(), indices, indptr, d

def first(csr, n):
    data, indices, indptr, d = csr
    return data[: indptr[n]], indices[: indptr[n]], indptr[: n + 1], d

def wide_fit(csr, **kw):
    # An estimator that holds a fit of the first 64 rows, the image of its state, and its fit of every row.
    est = core.Sorvan(**kw)
    est.fit_csr(*first(csr, 64))
    return est, lambda: (est.get_params(), est.__getstate__()), lambda: est.fit_csr(*csr)

def streamed(csr, **kw):
    # An estimator that holds the tree of every row, not yet clustered, and the image of its state.
    est = core.Sorvan(**kw)
    est.partial_fit_csr(*csr)
    return est, lambda: (est.get_params(), est.__getstate__())

def unit_dense(n, d, seed=0):
    # n dense rows of unit length.
    x = np.random.default_rng(seed).standard_normal((n, d))
    return x / np.linalg.norm(x, axis=1, keepdims=True)

def wide_model():
    # The streamed tree of 1,350 unit rows of 50,000 columns: 1,350 leaves, a file of about 22 MB; and what tells
    # whether a call changed it.
    est = core.Sorvan(method="kmeans", n_clusters=5)
    est.partial_fit_csr(*unit_rows(1350, 50_000, 360))
    return est, lambda: (est.get_params(), est.n_leaves_, est.microcluster_weights_.tobytes())

def estimator(**kw):
    # The estimator of these settings fitted on rows of 200 groups (400,000 rows for a large leaf budget), and the
    # image of its state.
    est = core.Sorvan(**kw).fit(blobs(100_000 if kw.get("max_leaves", 2000) <= 2000 else 400_000))
    return est, lambda: (est.get_params(), est.__getstate__())

def calls(call, image, before=None, timed=False):
    # One call per signal the parent sends, each when the parent says "go" (after the last signal was sent, so that
    # a signal meant for a call that had already ended is ignored and never reaches the next one); `before` runs
    # first and its seconds tell the parent when the rows' pass begins. `timed`: one whole call first, whose seconds
    # the parent reads, so that moments can be given as shares of the call; the object is then as that call left it.
    if timed:
        start = time.monotonic()
        call()
        print("took", time.monotonic() - start, flush=True)
    reference = image()
    while sys.stdin.readline().strip() == "go":
        signal.signal(signal.SIGINT, signal.default_int_handler)
        lead = 0.0
        if before is not None:
            start = time.monotonic()
            before()
            lead = time.monotonic() - start
        print("ready", lead, flush=True)
        try:
            call()
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        else:
            print("finished", flush=True)
        print("unchanged" if image() == reference else "changed", flush=True)
"""


def finalisation(size, rows, settings, moments=None):
    # The case of the finalisation (partial_fit()) of an estimator of these settings that holds the CSR rows `rows`
    # streamed, stopped at shares of a whole finalisation, or at the moments given in seconds (for one of minutes).
    body = f"""
        est, image = streamed({rows}, {settings})
        calls(lambda: est.partial_fit(), image, timed={moments is None})
        """
    return size, body, moments or ["5%", "20%", "40%", "60%", "80%", "95%"]


WIDE_MODEL = "1,350 leaves of 50,000 columns (22 MB file)"
WIDE_MOMENTS = [0.2, 0.5, 2.0, "50%", "90%"]

# name: (size, child body, moments of the signal after the call began (the lead added where the child gives one), in
# seconds or, where the child times a whole call first, as a share of it)
CASES = {
    "predict_proba gmm": (
        "2,000,000 x 16 rows, 200 components",
        """
        est, image = estimator(method="gmm", n_clusters=200, max_iter=20)
        x = blobs(2_000_000, seed=1)
        calls(lambda: est.predict_proba(x), image, timed=True)
        """,
        [0.5, 3.0, 8.0, 15.0, "50%", "80%"],
    ),
    "predict gmm-full": (
        "6,000,000 x 16 rows, 200 components",
        """
        est, image = estimator(method="gmm-full", n_clusters=200, max_iter=20)
        x = blobs(6_000_000, seed=1)
        calls(lambda: est.predict(x), image)
        """,
        [0.3, 0.7, 1.2],
    ),
    "predict kmeans": (
        "6,000,000 x 16 rows, 200 centres",
        """
        est, image = estimator(method="kmeans", n_clusters=200)
        x = blobs(6_000_000, seed=1)
        calls(lambda: est.predict(x), image)
        """,
        [0.1, 0.2, 0.3],
    ),
    "outlier_scores mahalanobis": (
        "6,000,000 x 16 rows, 20,000 leaves, 200 clusters",
        """
        est, image = estimator(method="kmeans", n_clusters=200, max_leaves=20_000)
        x = blobs(6_000_000, seed=1)
        calls(lambda: est.outlier_scores(x, metric="mahalanobis"), image)
        """,
        [0.1, 0.2, 0.3],
    ),
    "assign_microclusters": (
        "6,000,000 x 16 rows, 20,000 leaves",
        """
        est, image = estimator(method="kmeans", n_clusters=200, max_leaves=20_000, route_beam=8)
        x = blobs(6_000_000, seed=1)
        calls(lambda: est.assign_microclusters(x), image)
        """,
        [0.1, 0.2, 0.3],
    ),
    "reachability": (
        "20,000 leaves",
        """
        est, image = estimator(method="kmeans", n_clusters=200, max_leaves=20_000)
        calls(lambda: est.reachability(), image)
        """,
        [0.1, 0.2, 0.3],
    ),
    "mapper": (
        "20,000 leaves",
        """
        est, image = estimator(method="kmeans", n_clusters=200, max_leaves=20_000)
        calls(lambda: est.mapper(resolution=4, gain=0.5), image)
        """,
        [0.3, 0.7, 1.2],
    ),
    "mapper, wide leaves": (
        "231 leaves of 270,000 columns",
        """
        est, image = streamed(unit_rows(3600, 270_000, 360), max_leaves=256)
        calls(lambda: est.mapper(), image)
        """,
        [0.05, 0.1, 0.2, 0.3, 1.0],
    ),
    "DbStream.predict": (
        "1,000,000 x 16 rows, about 10,000 micro-clusters",
        """
        s = core.DbStream(r=2.5, decay=0.0001, min_weight=1.0)
        s.fit(blobs(30_000))
        x = blobs(1_000_000, seed=1)
        image = lambda: (s.n_microclusters_, s.microcluster_centers_.tobytes(), s.predict(x[:100]).tobytes())
        calls(lambda: s.predict(x), image)
        """,
        [0.3, 0.7, 1.2],
    ),
    "KPrototypes.predict": (
        "1,000,000 x 16 rows (one categorical), 2,048 leaves",
        """
        x = blobs(1_000_000, seed=1)
        x[:, 15] = np.arange(len(x)) % 5
        kp = core.KPrototypes(n_clusters=20, categorical=[15]).fit(x[:50_000])
        image = lambda: kp.predict(x[:100]).tobytes()
        calls(lambda: kp.predict(x), image)
        """,
        [0.3, 0.7, 1.2],
    ),
    "predict_csr gmm": (
        "1,000,000 x 16 CSR rows, 200 components",
        """
        est, image = estimator(method="gmm", n_clusters=200, max_iter=20)
        x = blobs(1_000_000, seed=1)
        n, d = x.shape
        indptr = np.arange(0, n * d + 1, d, dtype=np.int64)
        indices = np.tile(np.arange(d, dtype=np.int64), n)
        calls(lambda: est.predict_csr(x.ravel(), indices, indptr, d), image)
        """,
        [0.3, 0.7, 1.2],
    ),
    "Sorvan.fit_predict closing labels": (
        "2,000,000 x 16 rows, gmm-full, 200 components",
        """
        x = blobs(2_000_000, seed=1)
        est, image = estimator(method="gmm-full", n_clusters=200, max_iter=20)
        fresh = core.Sorvan(**est.get_params())
        calls(lambda: est.fit_predict(x), image, before=lambda: fresh.fit(x))
        """,
        [2.0, 3.5, 5.0],
    ),
    "Sorvan.fit refine sweeps": (
        "6,000,000 x 16 rows, kmeans, 200 centres, refine=20",
        """
        x = blobs(6_000_000, seed=1)
        est, image = estimator(method="kmeans", n_clusters=200, refine=20)
        fresh = core.Sorvan(method="kmeans", n_clusters=200)
        calls(lambda: est.fit(x), image, before=lambda: fresh.fit(x))
        """,
        [1.0, 1.5, 2.0],
    ),
    "fit_predict closing labels": (
        "2,000,000 x 16 rows, gmm-full, 200 components",
        """
        x = blobs(2_000_000, seed=1)
        fresh = core.Sorvan(method="gmm-full", n_clusters=200, max_iter=20)
        calls(lambda: core.fit_predict(x, method="gmm-full", n_clusters=200, max_iter=20), lambda: None,
              before=lambda: fresh.fit(x))
        """,
        [1.0, 2.0, 3.0],
    ),
    "Sorvan.fit_csr wide rows": (
        "3,600 x 274,435 CSR rows, 256 leaves",
        """
        est, image, fit = wide_fit(unit_rows(3600, 274_435, 360), max_leaves=256)
        calls(fit, image)
        """,
        [1.0, 3.0, 6.0, 10.0, 15.0, 20.0, 30.0],
    ),
    "Sorvan.partial_fit() gmm, wide leaves": finalisation(
        "256 leaves of 274,435 columns", "unit_rows(3600, 274_435, 360)", "max_leaves=256"),
    "Sorvan.partial_fit() kmeans, wide leaves": finalisation(
        "256 leaves of 274,435 columns", "unit_rows(3600, 274_435, 360)", "max_leaves=256, method='kmeans'"),
    "Sorvan.partial_fit() average, wide leaves": finalisation(
        "256 leaves of 274,435 columns", "first(unit_rows(3600, 274_435, 360), 256)",
        "max_leaves=256, method='average'", [1.0, 3.0, 10.0, 30.0, 60.0]),
    "Sorvan.partial_fit() gmm-full": finalisation(
        "64 leaves of 1,000 columns (3,600 CSR rows), 8 components", "unit_rows(3600, 1000, 60)",
        "max_leaves=64, method='gmm-full', n_clusters=8"),
    "Sorvan.save, wide model": (
        WIDE_MODEL,
        """
        est, image = wide_model()
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "model.sorvan")
        est.save(path)
        # The model, and the earlier file byte for byte with nothing beside it.
        calls(lambda: est.save(path), lambda: (image(), open(path, "rb").read(), os.listdir(folder)), timed=True)
        """,
        WIDE_MOMENTS,
    ),
    "Sorvan.__getstate__, wide model": (
        WIDE_MODEL,
        """
        est, image = wide_model()
        calls(lambda: est.__getstate__(), image, timed=True)
        """,
        WIDE_MOMENTS,
    ),
    "pickle.dumps, wide model": (
        WIDE_MODEL,
        """
        est, image = wide_model()
        calls(lambda: pickle.dumps(est), image, timed=True)
        """,
        WIDE_MOMENTS,
    ),
    "Sorvan.load, wide model": (
        WIDE_MODEL,
        """
        est, _ = wide_model()
        path = os.path.join(tempfile.mkdtemp(), "model.sorvan")
        est.save(path)
        del est
        calls(lambda: core.Sorvan.load(path), lambda: None, timed=True)
        """,
        WIDE_MOMENTS,
    ),
    "Sorvan.__setstate__, wide model": (
        WIDE_MODEL,
        """
        est, _ = wide_model()
        state = est.__getstate__()
        del est
        other = core.Sorvan(n_clusters=3).fit(blobs(1000))
        calls(lambda: other.__setstate__(state), lambda: other.__getstate__(), timed=True)
        """,
        WIDE_MOMENTS,
    ),
    "pickle.loads, wide model": (
        WIDE_MODEL,
        """
        est, _ = wide_model()
        blob = pickle.dumps(est)
        del est
        calls(lambda: pickle.loads(blob), lambda: None, timed=True)
        """,
        WIDE_MOMENTS,
    ),
    "outlier_scores mahalanobis, 2,000 columns": (
        "200,000 x 2,000 rows, 8 clusters",
        """
        x = blobs(200_000, d=2000, k=8, seed=1)
        est = core.Sorvan(method="kmeans", n_clusters=8).fit(x[:20_000])
        image = lambda: (est.get_params(), est.__getstate__())
        calls(lambda: est.outlier_scores(x, metric="mahalanobis"), image)
        """,
        [0.2, 0.5, 1.0, 1.5, 3.0, 6.0],
    ),
    "fit_predict_sparse wide rows": (
        "3,600 x 274,435 CSR rows, 256 micro-clusters, gmm",
        """
        csr = unit_rows(3600, 274_435, 360)
        calls(lambda: core.fit_predict_sparse(*csr, method="gmm", max_leaves=256), lambda: None, timed=True)
        """,
        ["5%", "20%", "40%", "60%", "80%", "95%"],
    ),
    "fit_predict watson": (
        "3,600 x 1,000 unit rows, 64 leaves, 8 components",
        """
        x = unit_dense(3600, 1000)
        calls(lambda: core.fit_predict(x, method="watson", n_clusters=8, max_leaves=64), lambda: None)
        """,
        [0.5, 1.0, 2.0, 3.0, 6.0],
    ),
    "Sorvan.fit feature=full, 5,000 columns": (
        "3,600 x 5,000 rows, 64 leaves of d x d scatter",
        """
        x = blobs(3600, d=5000)
        # The earlier fit, of rows of a few columns, keeps the image small.
        est = core.Sorvan(method="kmeans", feature="full", max_leaves=64).fit(x[:200, :8])
        image = lambda: (est.get_params(), est.__getstate__())
        calls(lambda: est.fit(x), image)
        """,
        [5.0, 20.0, 60.0, 90.0],
    ),
}


def run_case(body, moments, threads, timeout=3600):
    env = dict(os.environ, SORVAN_NUM_THREADS=str(threads))
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    watchdog = threading.Timer(timeout, child.kill)
    watchdog.start()
    stops, states, took = [], [], None
    try:
        if any(isinstance(m, str) for m in moments):
            line = child.stdout.readline().split()
            if not line or line[0] != "took":
                raise RuntimeError(f"child said {line}: {child.stderr.read()}")
            took = float(line[1])
        for moment in moments:
            if isinstance(moment, str):
                moment = float(moment.rstrip("%")) / 100 * took
            child.stdin.write("go\n")
            child.stdin.flush()
            line = child.stdout.readline().split()
            if not line or line[0] != "ready":
                raise RuntimeError(f"child said {line}: {child.stderr.read()}")
            time.sleep(float(line[1]) + moment)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            said = child.stdout.readline().strip()
            stops.append(time.monotonic() - sent if said == "interrupted" else None)
            states.append(child.stdout.readline().strip())
        child.stdin.close()
        child.wait()
    finally:
        watchdog.cancel()
        child.kill()
    return stops, states, took


def main(argv):
    threads = [1, 4, 8]
    names = []
    for arg in argv:
        if arg.startswith("--threads="):
            threads = [int(t) for t in arg.split("=", 1)[1].split(",")]
        else:
            names.append(arg)
    names = names or list(CASES)
    with open("/proc/loadavg") as f:
        print("load average at the start:", " ".join(f.read().split()[:3]))
    print(f"{'pass':36} {'size':50} {'threads':>7}  moment:seconds to stop          object")
    for name in names:
        size, body, moments = CASES[name]
        for t in threads:
            stops, states, took = run_case(body, moments, t)
            shown = "  ".join((m if isinstance(m, str) else f"{m:g}s") + ":" + ("finished" if s is None else f"{s:.3f}")
                              for m, s in zip(moments, stops))
            verdict = "unchanged" if all(s == "unchanged" for s in states) else ",".join(states)
            whole = "" if took is None else f"  (a whole call {took:.1f} s)"
            print(f"{name:36} {size:50} {t:>7}  {shown:32}  {verdict}{whole}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
