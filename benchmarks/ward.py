"""fit_predict(method="ward") on 1,000,000 x 16 float64 blobs (k = 10) against scikit-learn's
AgglomerativeClustering(linkage="ward") on the largest sample it can take here.

scikit-learn's Ward holds the condensed distance matrix and SciPy's working copy of it (about 8 n^2 bytes) and takes
time quadratic in n, so it cannot see the million rows. Its sample is the largest n (in thousands) that fits both a
quarter of the memory available now (the machine is shared) and a time budget, extrapolated from a timed probe.
Each contender runs in a fresh process on the same data (same seed); peak memory is the growth of the resident set
during the fit. Agreement is the adjusted Rand index with the known blobs and, on the sample rows, with
scikit-learn's labels.
"""

import math

from fresh import run_each, timed_fit

N, D, K, SEED = 1_000_000, 16, 10, 0
PROBE_ROWS = 3000
SKLEARN_SECONDS = 60.0  # time budget of the scikit-learn fit
MEMORY_SHARE = 0.25  # of the memory available at the start


def _available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def _run(contender, out):
    """contender = (name, rows): fits the first `rows` rows (make_blobs shuffles, so a prefix is a sample)."""
    from sklearn.cluster import AgglomerativeClustering
    from sklearn.datasets import make_blobs
    from sklearn.metrics import adjusted_rand_score

    import sorvan_cluster._core as core

    name, rows = contender
    x, truth = make_blobs(n_samples=N, n_features=D, centers=K, random_state=SEED)
    if name == "sklearn":
        fit = lambda v: AgglomerativeClustering(n_clusters=K, linkage="ward").fit_predict(v)  # noqa: E731
    else:
        fit = lambda v: core.fit_predict(v, method="ward", n_clusters=K)  # noqa: E731
    labels, seconds, peak = timed_fit(fit, x[:rows])
    out.put((seconds, peak, adjusted_rand_score(truth[:rows], labels), labels))


def main():
    from sklearn.metrics import adjusted_rand_score

    probe = ("sklearn", PROBE_ROWS)
    probe_seconds = run_each([probe], _run)[probe][0]
    by_time = PROBE_ROWS * math.sqrt(SKLEARN_SECONDS / max(probe_seconds, 1e-3))
    by_memory = math.sqrt(MEMORY_SHARE * _available_bytes() / 8.0)
    sample = max(PROBE_ROWS, int(min(by_time, by_memory, N)) // 1000 * 1000)
    bound = "time" if by_time <= by_memory else "memory"

    ours, ours_sample, theirs = ("sorvan", N), ("sorvan", sample), ("sklearn", sample)
    results = run_each([ours, ours_sample, theirs], _run)
    reference = results[theirs][3]

    print(f"{N} x {D} float64 blobs, k = {K}; scikit-learn's sample: {sample} rows (bounded by {bound}: "
          f"{SKLEARN_SECONDS:.0f} s budget, {MEMORY_SHARE:.0%} of the available memory)")
    print(f"{'contender':<34}{'rows':>9}{'seconds':>10}{'peak MiB':>11}{'ARI truth':>11}{'ARI sklearn':>13}")
    table = [("sorvan ward", ours), ("sorvan ward on the sample", ours_sample),
             ("sklearn Agglomerative(ward)", theirs)]
    for label, key in table:
        seconds, peak, ari, labels = results[key]
        agreement = adjusted_rand_score(reference, labels[:sample])
        print(f"{label:<34}{key[1]:>9}{seconds:>10.2f}{peak:>11.1f}{ari:>11.4f}{agreement:>13.4f}")
    t_ours, t_sample, t_theirs = (results[key][0] for key in (ours, ours_sample, theirs))
    m_ours, m_sample, m_theirs = (results[key][1] for key in (ours, ours_sample, theirs))
    print(f"on the sample, sorvan ward is {t_theirs / t_sample:.0f}x faster than scikit-learn and needs "
          f"{m_theirs / m_sample:.0f}x less memory")
    print(f"on all {N} rows ({N / sample:.0f}x the sample), sorvan ward is {t_theirs / t_ours:.0f}x faster than "
          f"scikit-learn on the sample and needs {m_theirs / m_ours:.0f}x less memory")


if __name__ == "__main__":
    main()
