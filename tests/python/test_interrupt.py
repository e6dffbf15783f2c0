"""Long calls stop with KeyboardInterrupt soon after Ctrl-C.

Each case runs in a child interpreter: the child announces the call, the parent sends SIGINT half a second later and
times the child's report of the KeyboardInterrupt. What the child prints after that checks the state the call left."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

# The stop must come within a second of the signal, or half a second for calls whose units are short by design; a
# sanitizer build runs every unit of work several times slower.
_SLOWER = 1.0 if "asan" not in os.environ.get("SORVAN_BUILD_DIR", "") else 4.0
LIMIT = 1.0 * _SLOWER
PROMPT = 0.5 * _SLOWER

PRELUDE = """
import pickle, signal, sys
import numpy as np
import sorvan_cluster._core as core

# Ctrl-C raises here even when the suite was started with SIGINT ignored (a background job of a shell script).
signal.signal(signal.SIGINT, signal.default_int_handler)

def blobs(n, d=4, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=8.0, size=(3, d))
    return centres[np.arange(n) % 3] + rng.normal(size=(n, d))

def run(call):
    print("ready", flush=True)
    try:
        call()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("finished", flush=True)
"""


def interrupts(body, delays, timeout=120, threads=None):
    """Runs PRELUDE + body in a child (on `threads` worker threads when given) and, for each delay in turn, sends
    SIGINT that many seconds after the child printed "ready"; returns the seconds from each signal to the child's
    "interrupted" line and every other line the child printed after the first "ready"."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if threads is not None:
        env["SORVAN_NUM_THREADS"] = str(threads)
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    # A child that never stops (a signal it ignores, say) is killed, so every read below ends.
    watchdog = threading.Timer(timeout, child.kill)
    watchdog.start()
    elapsed, lines = [], []
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        for n, delay in enumerate(delays):
            while n > 0 and (line := child.stdout.readline().strip()) != "ready":
                assert line, child.stderr.read()
                lines.append(line)
            time.sleep(delay)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            line = child.stdout.readline().strip()
            elapsed.append(time.monotonic() - sent)
            if line != "interrupted":
                break
        # The rest through the same buffered reader: readline may already hold the lines after this one, which
        # communicate() would pass over.
        rest = child.stdout.read()
        err = child.stderr.read()
        child.wait()
    finally:
        watchdog.cancel()
        child.kill()
    assert line == "interrupted", (line, err)
    assert child.returncode == 0, err
    return elapsed, lines + rest.split()


def interrupt(body, delay=0.5, timeout=120, threads=None):
    """`interrupts` with one signal: the seconds it took to stop and the lines printed after the stop."""
    elapsed, lines = interrupts(body, [delay], timeout, threads)
    return elapsed[0], lines


LONG_CALLS = {
    "the one-shot tree": """
        x = np.random.default_rng(0).normal(size=(4_000_000, 8)).astype(np.float32)
        run(lambda: core.fit_predict(x, method='kmeans', max_leaves=50_000))
    """,
    "leaf refits": "run(lambda: core.fit_predict(blobs(3000), leaf_refit=2**40))",
    "k-means restarts": "run(lambda: core.fit_predict(blobs(3000), method='kmeans', n_init=10**6, max_leaves=100))",
    "Bregman restarts": "run(lambda: core.BregmanSorvan(3, n_init=2**40).fit_predict(np.abs(blobs(3000))))",
    "mixture_w2 of thousands of components": """
        rng = np.random.default_rng(0)
        w, m, c = rng.uniform(size=3000), rng.normal(size=(3000, 3)), rng.uniform(0.5, 2.0, size=(3000, 3, 3))
        c = c @ c.transpose(0, 2, 1)
        run(lambda: core.mixture_w2(w, m, c, w[::-1].copy(), m + 1.0, c))
    """,
}


@pytest.mark.parametrize("name", list(LONG_CALLS))
def test_long_calls_stop_within_a_second_of_sigint(name):
    elapsed, _ = interrupt(LONG_CALLS[name])
    assert elapsed < LIMIT


# Fits of wide rows stop as promptly as those of narrow ones: a row of 300,000 columns takes milliseconds to insert,
# the split of a leaf of such rows a tenth of a second, and the factorisation of one covariance matrix of 600
# columns as long; each polls by the values it reads, not once per 256 rows or per EM iteration. So do rows whose
# leaves keep a full scatter matrix of 1,600 columns (1,280,800 values, which each row updates on its path), and
# the restarts of a head that run their components and leaves on the other threads as well. The signal comes while
# the tree takes its rows and splits its leaves, or while the head factorises its first covariances or runs its
# first restarts. name: (the child's body, its worker threads)
WIDE_CALLS = {
    "the tree of wide CSR rows": ("""
        rng = np.random.default_rng(0)
        n, d, per_row = 2000, 300_000, 100
        indptr = np.arange(0, (n + 1) * per_row, per_row)
        indices = np.sort(rng.integers(0, d, size=(n, per_row)), axis=1).ravel()
        est = core.Sorvan(method='kmeans', max_leaves=32)
        run(lambda: est.fit_csr(rng.random(n * per_row), indices, indptr, d))
    """, None),
    "a gmm-full head on leaves of 600 columns": ("""
        est = core.Sorvan(method='gmm-full', n_clusters=8, max_leaves=16)
        x = blobs(400, d=600)
        run(lambda: est.fit(x))
    """, None),
    "the tree of full scatter matrices of 1,600 columns": ("""
        est = core.Sorvan(method='kmeans', feature='full', max_leaves=16)
        x = blobs(2000, d=1600)
        run(lambda: est.fit(x))
    """, None),
    "the watson restarts on four threads": ("""
        x = blobs(2000, d=400)
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        run(lambda: core.fit_predict(x, method='watson', n_clusters=8, max_leaves=64))
    """, 4),
}


@pytest.mark.parametrize("name", list(WIDE_CALLS))
def test_fits_of_wide_rows_stop_within_half_a_second(name):
    body, threads = WIDE_CALLS[name]
    elapsed, _ = interrupt(body, threads=threads)
    assert elapsed < PROMPT, elapsed


def test_an_interrupted_fit_leaves_the_estimator_as_it_was():
    # The first fit streams and finalises without refits; the second would refit for ever.
    elapsed, out = interrupt("""
        est = core.Sorvan(n_clusters=3, method='kmeans', leaf_refit=2**40, seed=4)
        est.partial_fit(blobs(2000))
        est.partial_fit()
        def image():
            return (est.get_params(), est.__getstate__(), est.cluster_centers_.tobytes(), est.n_leaves_,
                    est.predict(blobs(50, seed=9)).tobytes())
        before = image()
        run(lambda: est.fit(blobs(3000, seed=1)))
        print(image() == before)
    """)
    assert elapsed < LIMIT
    assert out == ["True"]


def test_a_stopped_save_or_load_leaves_the_files_and_the_objects_as_they_were():
    # The state of 8 leaves of 500,000 columns: a save or a load of it reads or writes for most of a second.
    # A SIGALRM whose handler raises comes a millisecond into each call; the call stops at its first check, 50 ms in,
    # long before it could end. A stopped save leaves the earlier file whole and no temporary beside it; a stopped
    # load makes nothing, and a stopped __setstate__ leaves the object as it was.
    body = PRELUDE + textwrap.dedent("""
        import os, tempfile, time
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        def stopped(call):
            start = time.monotonic()
            signal.setitimer(signal.ITIMER_REAL, 0.001)
            try:
                call()
            except KeyboardInterrupt:
                print(time.monotonic() - start)
            else:
                print("finished")
        rng = np.random.default_rng(0)
        n, d, per = 8, 500_000, 50
        est = core.Sorvan(method='kmeans')
        est.partial_fit_csr(rng.random(n * per), np.sort(rng.integers(0, d, size=(n, per)), axis=1).ravel(),
                            np.arange(0, (n + 1) * per, per), d)
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, 'model.sorvan')
        est.save(path)
        earlier = open(path, 'rb').read()
        other = core.Sorvan(n_clusters=3).fit(blobs(300))
        before = other.__getstate__()
        stopped(lambda: est.save(path))
        print(open(path, 'rb').read() == earlier, os.listdir(folder) == ['model.sorvan'])
        stopped(lambda: est.save(os.path.join(folder, 'new.sorvan')))
        print(os.listdir(folder) == ['model.sorvan'])
        stopped(lambda: core.Sorvan.load(path))
        stopped(lambda: other.__setstate__(earlier))
        print(other.__getstate__() == before, est.__getstate__() == earlier)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", body], capture_output=True, text=True, env=env, timeout=120 * _SLOWER)
    assert r.returncode == 0, r.stderr
    out = r.stdout.split()
    assert "finished" not in out, out
    stops = [float(out[i]) for i in (0, 3, 5, 6)]
    assert max(stops) < PROMPT, out
    assert [out[i] for i in (1, 2, 4, 7, 8)] == ["True"] * 5, out


def test_an_interrupted_partial_fit_keeps_a_whole_number_of_row_blocks():
    # Rows go in one at a time; a stop between two rows keeps those before it, in blocks of 256.
    elapsed, out = interrupt("""
        X = blobs(3_000_000, d=8)
        est = core.Sorvan(n_clusters=3, method='kmeans', feature='full')
        run(lambda: est.partial_fit(X))
        est.partial_fit()
        kept = int(round(est.microcluster_weights_.sum()))
        print(kept, len(X))
        again = pickle.loads(pickle.dumps(est))
        probe = blobs(100, d=8, seed=5)
        print(np.array_equal(again.predict(probe), est.predict(probe)))
        again.partial_fit(probe).partial_fit()
        print(int(round(again.microcluster_weights_.sum())) == kept + 100)
        print(est.fit(probe).n_leaves_ > 0)
    """)
    assert elapsed < LIMIT
    kept, total = int(out[0]), int(out[1])
    assert 0 < kept < total and kept % 256 == 0
    assert out[2:] == ["True", "True", "True"]


def test_the_stationary_automatic_count_stops_promptly_at_every_moment():
    # Every count's runs on 8 threads: a stop must not wait for the long runs of the largest counts that other
    # threads hold. Ten interrupts at random moments of ten fits, each leaving the estimator as it was.
    delays = random.Random(7).sample([0.1 + 0.03 * i for i in range(10)], 10)
    elapsed, out = interrupts("""
        rng = np.random.default_rng(0)
        y = rng.integers(0, 2, 6000)
        x = rng.normal(size=(6000, 48)) + y[:, None] * 2.0
        est = core.Sorvan(n_clusters=0, method='gmm-toeplitz-gs', auto_k_max=60)
        est.partial_fit(x[:4])  # a quick first fit: at most four components
        est.partial_fit()
        def image():
            return (est.get_params(), est.__getstate__(), est.n_clusters_, est.predict(x[:50]).tobytes())
        before = image()
        for _ in range(10):
            run(lambda: est.fit(x))
            print(image() == before)
    """, delays, threads=8)
    assert max(elapsed) < PROMPT, elapsed
    assert out == ["True"] * 10


def test_a_leiden_finalisation_stops_promptly_at_every_moment():
    # The graph of 15,000 leaves, its distances widened by the covariance term so that every delay falls inside it:
    # each stop comes within its blocks of rows and leaves the streamed estimator as it was.
    delays = random.Random(3).sample([0.05 + 0.05 * i for i in range(8)], 8)
    elapsed, out = interrupts("""
        rng = np.random.default_rng(0)
        x = rng.normal(size=(15_000, 8)) + rng.integers(0, 5, size=(15_000, 1)) * 4.0
        est = core.Sorvan(method='leiden', max_leaves=15_000, covariance_weight=0.5)
        est.partial_fit(x)
        def image():
            return est.get_params(), est.__getstate__()
        before = image()
        for _ in range(8):
            run(lambda: est.partial_fit())
            print(image() == before)
        print(est.n_leaves_)
    """, delays, threads=2)
    assert max(elapsed) < PROMPT, elapsed
    assert out == ["True"] * 8 + ["15000"]


# The labelling passes, each on rows that keep it busy for seconds, run in one child per object they read: each stops
# within PROMPT of the signal and leaves the object as it was. A pass that polled once per fixed number of rows, or
# once per piece of the pool's split, took seconds to stop once a row cost a tenth of a millisecond; below the pool's
# 4,096 rows (the tree's rows here) some never polled. A fit labels or refines its rows after its tree and head, so
# its signal comes later.
SUBJECTS = {
    "mixture": """
        mixture = dict(method='gmm-full', n_clusters=100, max_iter=2, max_leaves=500)
        est = core.Sorvan(**mixture).fit(blobs(20_000, d=32))
        km = core.Sorvan(method='kmeans', n_clusters=100, max_leaves=500, refine=1000).fit(blobs(2000, d=32))
        x = blobs(100_000, d=32, seed=1)
        n, d = x.shape
        csr = (x.ravel(), np.tile(np.arange(d), n), np.arange(0, n * d + 1, d), d)
        def image():
            # With what a stopped call leaves the estimator answering.
            return (est.get_params(), est.__getstate__(), km.get_params(), km.__getstate__(),
                    est.predict_proba(x[:100]).tobytes())
    """,
    "tree": """
        est = core.Sorvan(method='kmeans', n_clusters=3, max_leaves=15_000, route_beam=1000).fit(blobs(60_000, d=8))
        x = blobs(3000, d=8, seed=1)
        def image():
            return est.get_params(), est.__getstate__()
    """,
    "stream": """
        est = core.DbStream(r=1.0, decay=1e-6)
        est.fit(blobs(8000, d=32))
        x = np.tile(blobs(8000, d=32, seed=1), (4, 1))
        def image():
            return est.n_microclusters_, est.microcluster_centers_.tobytes(), est.predict(x[:20]).tobytes()
    """,
}

# name: (subject, call, seconds from the call to the signal)
LABELLING_PASSES = {
    "predict": ("mixture", "est.predict(x)", 0.2),
    "predict_proba": ("mixture", "est.predict_proba(x)", 0.2),
    "predict_csr": ("mixture", "est.predict_csr(*csr)", 0.2),
    "fit_predict's labels": ("mixture", "est.fit_predict(x)", 0.5),
    "the one-shot fit_predict's labels": ("mixture", "core.fit_predict(x, **mixture)", 0.5),
    "fit's refine sweeps": ("mixture", "km.fit(x)", 0.5),
    "outlier_scores": ("tree", "est.outlier_scores(x, metric='mahalanobis')", 0.2),
    "assign_microclusters": ("tree", "est.assign_microclusters(x)", 0.2),
    "reachability": ("tree", "est.reachability()", 0.2),
    "mapper": ("tree", "est.mapper()", 0.2),
    "DbStream.predict": ("stream", "est.predict(x)", 0.2),
}


@pytest.mark.parametrize("subject", list(SUBJECTS))
def test_the_labelling_passes_stop_promptly_and_leave_the_object_as_it_was(subject):
    passes = {name: (call, delay) for name, (s, call, delay) in LABELLING_PASSES.items() if s == subject}
    body = textwrap.dedent(SUBJECTS[subject]) + "before = image()\n" + "".join(
        f"run(lambda: {call})\nprint(image() == before)\n" for call, _ in passes.values())
    elapsed, out = interrupts(body, [delay for _, delay in passes.values()], threads=2)
    stops = dict(zip(passes, elapsed))
    assert max(elapsed) < PROMPT, stops
    assert out == ["True"] * len(passes)
