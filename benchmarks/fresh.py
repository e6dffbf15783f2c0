"""Helpers of the Python benchmarks (not a benchmark itself: `make bench` runs only the scripts with a main)."""

import multiprocessing as mp
import queue
import sys
import time


def run_each(names, target):
    """Runs target(name, queue) for every name, one after another, each in a fresh process, so the memory and the
    warm caches of one contender never reach the next; returns {name: what target put on the queue}."""
    ctx = mp.get_context("spawn")
    results = {}
    for name in names:
        q = ctx.Queue()
        p = ctx.Process(target=target, args=(name, q))
        p.start()
        results[name] = q.get()
        p.join()
        if p.exitcode != 0:
            sys.exit(f"{name} failed with exit code {p.exitcode}")
    return results


def run_limited(target, args, limit):
    """Runs target(*args, queue) in a fresh process and returns what it put on the queue, or None when it has put
    nothing within `limit` seconds (the process is then stopped)."""
    ctx = mp.get_context("spawn")
    q = ctx.Queue()
    p = ctx.Process(target=target, args=(*args, q))
    p.start()
    try:
        result = q.get(timeout=limit)
    except queue.Empty:
        result = None
        p.kill()
    p.join()
    if result is not None and p.exitcode != 0:
        sys.exit(f"{target.__name__}{args} failed with exit code {p.exitcode}")
    return result


def _rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def timed_fit(fit, x):
    """(fit(x), seconds, peak MiB): the peak is the growth of the resident set during the call, after resetting the
    process's peak first (NaN where the peak cannot be reset)."""
    can_reset = _reset_peak()
    base = _rss_kib("VmRSS")
    start = time.perf_counter()
    labels = fit(x)
    seconds = time.perf_counter() - start
    peak = (_rss_kib("VmHWM") - base) / 1024.0 if can_reset else float("nan")
    return labels, seconds, peak


def available_bytes():
    """The memory available now (MemAvailable), 0 where it cannot be read."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def fit_blob_prefix(fit, rows, out, **blobs):
    """Fits the first `rows` rows of make_blobs(**blobs) (make_blobs shuffles, so a prefix is a sample) and puts
    (seconds, peak MiB, adjusted Rand index with the blobs, labels) on `out`."""
    from sklearn.datasets import make_blobs
    from sklearn.metrics import adjusted_rand_score

    x, truth = make_blobs(**blobs)
    labels, seconds, peak = timed_fit(fit, x[:rows])
    out.put((seconds, peak, adjusted_rand_score(truth[:rows], labels), labels))


def sample_table(results, table, sample, width):
    """Prints one line per (label, key, rows) of `table`, the peer last, from results[key] = (seconds, peak MiB,
    adjusted Rand index with the blobs, labels), closing with the agreement with the peer's labels on the first
    `sample` rows; returns the seconds and the peaks, in table order."""
    from sklearn.metrics import adjusted_rand_score

    reference = results[table[-1][1]][3]
    for label, key, rows in table:
        seconds, peak, ari, labels = results[key]
        agreement = adjusted_rand_score(reference, labels[:sample])
        print(f"{label:<{width}}{rows:>9}{seconds:>10.2f}{peak:>11.1f}{ari:>11.4f}{agreement:>13.4f}")
    return [results[key][0] for _, key, _ in table], [results[key][1] for _, key, _ in table]
def time_labels(name, out, data, fits):
    """The body of a contender's process: x, truth = data(); times fits(name)(x), which returns labels, and puts
    (name, seconds, ARI against the truth, labels, peak MiB) on the queue."""
    from sklearn.metrics import adjusted_rand_score

    x, truth = data()
    labels, seconds, peak = timed_fit(fits(name), x)
    out.put((name, seconds, adjusted_rand_score(truth, labels), labels, peak))


def print_agreement(results, names, ours, peer):
    """The table of `time_labels` results: seconds, peak MiB, ARI against the truth and against the peer's labels,
    the number of clusters; then the speed of each of ours against the peer."""
    from sklearn.metrics import adjusted_rand_score

    reference = results[peer]
    width = max(len(n) for n in names) + 2
    print(
        f"{'contender':<{width}}{'seconds':>10}{'peak MiB':>10}{'ARI truth':>11}{'ARI peer':>10}{'clusters':>10}"
        f"   (peer: {peer})"
    )
    for name in names:
        _, seconds, ari, labels, peak = results[name]
        agreement = adjusted_rand_score(reference[3], labels)
        print(
            f"{name:<{width}}{seconds:>10.2f}{peak:>10.1f}{ari:>11.4f}{agreement:>10.4f}"
            f"{len(set(labels.tolist())):>10}"
        )
    for name in ours:
        print(f"{name} speed against {peer}: {reference[1] / results[name][1]:.1f}x")


def grouped_csr(n, d, k, per_row, seed):
    """An n x d CSR matrix of k groups, each a run of d / k columns; every row has per_row distinct columns of its
    group (sorted), with values uniform in [0.5, 1.5]. Returns the matrix and the groups."""
    import numpy as np
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    width = d // k
    truth = rng.integers(0, k, size=n)
    cols = np.stack([rng.choice(width, size=per_row, replace=False) for _ in range(n)]) + (truth * width)[:, None]
    cols.sort(axis=1)
    values = rng.uniform(0.5, 1.5, size=(n, per_row))
    x = sp.csr_matrix((values.ravel(), cols.ravel(), np.arange(0, n * per_row + 1, per_row)), shape=(n, d))
    return x, truth


def unit_rows_csr(n, d, per_row, seed=0):
    """(data, indices, indptr) of n unit rows of d columns, each with per_row non-zeros at sorted random columns (a
    column may come twice) and uniform values scaled to unit length: tf-idf-like rows."""
    import numpy as np

    rng = np.random.default_rng(seed)
    indptr = np.arange(0, (n + 1) * per_row, per_row, dtype=np.int64)
    indices = np.sort(rng.integers(0, d, size=(n, per_row)), axis=1).ravel().astype(np.int64)
    values = rng.random((n, per_row))
    data = (values / np.linalg.norm(values, axis=1, keepdims=True)).ravel()
    return data, indices, indptr


def uniform_rows_csr(n, d, per_row, seed=0):
    """(data, indices, indptr) of n rows of d columns as `scipy.sparse.random` makes them: per_row distinct columns a
    row (sorted), values uniform in [0, 1), not scaled. No two rows are alike, so a tree keeps one leaf per row until
    it rebuilds, and rebuilds throughout."""
    import numpy as np

    rng = np.random.default_rng(seed)
    indptr = np.arange(0, (n + 1) * per_row, per_row, dtype=np.int64)
    indices = np.concatenate([np.sort(rng.choice(d, per_row, replace=False)) for _ in range(n)]).astype(np.int64)
    return rng.random(n * per_row), indices, indptr
