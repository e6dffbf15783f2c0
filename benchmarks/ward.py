"""fit_predict(method="ward") on 1,000,000 x 16 float64 blobs (k = 10) against scikit-learn's
AgglomerativeClustering(linkage="ward") on the largest sample it can take here.

scikit-learn's Ward holds the condensed distance matrix and SciPy's working copy of it (about 8 n^2 bytes) and takes
time quadratic in n, so it cannot see the million rows. Its sample is the largest n (in thousands) that fits both a
quarter of the memory available now (the machine is shared) and a time budget, extrapolated from a timed probe. Each contender runs in a fresh
process on the same data (same seed); peak memory is the growth of the resident set during the fit. Agreement is the
adjusted Rand index with the known blobs and, on the sample rows, with scikit-learn's labels.
"""

import math
import multiprocessing as mp
import sys
import time

N, D, K, SEED = 1_000_000, 16, 10, 0
PROBE_ROWS = 3000
SKLEARN_SECONDS = 60.0  # time budget of the scikit-learn fit
MEMORY_SHARE = 0.25  # of the memory available at the start


def _data():
    from sklearn.datasets import make_blobs

    return make_blobs(n_samples=N, n_features=D, centers=K, random_state=SEED)  # shuffled: a prefix is a sample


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


def _available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def _fit(name):
    from sklearn.cluster import AgglomerativeClustering

    import sorvan_cluster._core as core

    if name == "sklearn":
        return lambda x: AgglomerativeClustering(n_clusters=K, linkage="ward").fit_predict(x)
    return lambda x: core.fit_predict(x, method="ward", n_clusters=K)


def _run(name, rows, out):
    from sklearn.metrics import adjusted_rand_score

    x, truth = _data()
    x, truth = x[:rows], truth[:rows]
    fit = _fit(name)
    can_reset = _reset_peak()
    base = _rss_kib("VmRSS")
    start = time.perf_counter()
    labels = fit(x)
    seconds = time.perf_counter() - start
    peak = (_rss_kib("VmHWM") - base) / 1024.0 if can_reset else float("nan")
    out.put((seconds, peak, adjusted_rand_score(truth, labels), labels))


def _contend(ctx, name, rows):
    q = ctx.Queue()
    p = ctx.Process(target=_run, args=(name, rows, q))
    p.start()
    result = q.get()
    p.join()
    if p.exitcode != 0:
        sys.exit(f"{name} on {rows} rows failed with exit code {p.exitcode}")
    return result


def main():
    from sklearn.metrics import adjusted_rand_score

    ctx = mp.get_context("spawn")
    probe_seconds = _contend(ctx, "sklearn", PROBE_ROWS)[0]
    by_time = PROBE_ROWS * math.sqrt(SKLEARN_SECONDS / max(probe_seconds, 1e-3))
    by_memory = math.sqrt(MEMORY_SHARE * _available_bytes() / 8.0)
    sample = max(PROBE_ROWS, int(min(by_time, by_memory, N)) // 1000 * 1000)
    bound = "time" if by_time <= by_memory else "memory"

    ours = _contend(ctx, "sorvan", N)
    ours_sample = _contend(ctx, "sorvan", sample)
    theirs = _contend(ctx, "sklearn", sample)

    print(f"{N} x {D} float64 blobs, k = {K}; scikit-learn's sample: {sample} rows (bounded by {bound}: "
          f"{SKLEARN_SECONDS:.0f} s budget, {MEMORY_SHARE:.0%} of the available memory)")
    print(f"{'contender':<34}{'rows':>9}{'seconds':>10}{'peak MiB':>11}{'ARI truth':>11}{'ARI sklearn':>13}")
    rows = [
        ("sorvan ward", N, ours, ours[3][:sample]),
        ("sorvan ward on the sample", sample, ours_sample, ours_sample[3]),
        ("sklearn Agglomerative(ward)", sample, theirs, theirs[3]),
    ]
    for name, n, (seconds, peak, ari, _), on_sample in rows:
        agreement = adjusted_rand_score(theirs[3], on_sample)
        print(f"{name:<34}{n:>9}{seconds:>10.2f}{peak:>11.1f}{ari:>11.4f}{agreement:>13.4f}")
    print(f"on the sample, sorvan ward is {theirs[0] / ours_sample[0]:.0f}x faster than scikit-learn and needs "
          f"{theirs[1] / ours_sample[1]:.0f}x less memory")
    print(f"on all {N} rows ({N / sample:.0f}x the sample), sorvan ward is {theirs[0] / ours[0]:.0f}x faster than "
          f"scikit-learn on the sample and needs {theirs[1] / ours[1]:.0f}x less memory")


if __name__ == "__main__":
    main()
