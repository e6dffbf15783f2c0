"""The agglomerative heads "average", "weighted", "centroid" and "median" through fit_predict against SciPy's
linkage (the same method name) and fcluster(criterion="maxclust") on the largest sample it can take here.

Data: 500,000 x 8 float64 blobs (k = 8, standard deviation 2). SciPy holds the condensed distance matrix and its
working copy (about 8 n^2 bytes) and takes at least quadratic time, so it cannot see every row: its sample is the
first rows (make_blobs shuffles, so a prefix is a sample), as many as fit both a share of the memory available now
(the machine is shared) and SAMPLE_MAX. SciPy's centroid and median linkages run on the rows themselves (Euclidean
distances); ours merge leaf micro-clusters, each row then labelled by its leaf. Each contender runs in a fresh
process on the same data; peak memory is the growth of the resident set during the fit. Printed per method: rows,
seconds, peak MiB, the adjusted Rand index with the blobs and, on the sample rows, with SciPy's labels; then our
speed and memory against SciPy on the sample and on all rows.
"""

import math

from fresh import available_bytes, fit_blob_prefix, run_each, sample_table

N, D, K, SPREAD, SEED = 500_000, 8, 8, 2.0, 0
METHODS = ("average", "weighted", "centroid", "median")
SAMPLE_MAX = 8_000
MEMORY_SHARE = 0.2  # of the memory available at the start


def _run(contender, out):
    """contender = (who, method, rows): fits the first `rows` rows."""
    from scipy.cluster.hierarchy import fcluster, linkage

    import sorvan_cluster._core as core

    who, method, rows = contender
    if who == "scipy":
        fit = lambda v: fcluster(linkage(v, method=method), K, criterion="maxclust")  # noqa: E731
    else:
        fit = lambda v: core.fit_predict(v, method=method, n_clusters=K)  # noqa: E731
    fit_blob_prefix(fit, rows, out, n_samples=N, n_features=D, centers=K, cluster_std=SPREAD, random_state=SEED)


def main():
    by_memory = math.sqrt(MEMORY_SHARE * available_bytes() / 8.0)
    sample = max(1000, int(min(by_memory, SAMPLE_MAX)) // 1000 * 1000)
    print(f"{N} x {D} float64 blobs, k = {K}; SciPy's sample: {sample} rows (at most {SAMPLE_MAX} and "
          f"{MEMORY_SHARE:.0%} of the available memory)")
    print(f"{'contender':<30}{'rows':>9}{'seconds':>10}{'peak MiB':>11}{'ARI truth':>11}{'ARI scipy':>13}")
    for method in METHODS:
        ours, ours_sample, theirs = ("sorvan", method, N), ("sorvan", method, sample), ("scipy", method, sample)
        results = run_each([ours, ours_sample, theirs], _run)
        table = [(f"sorvan {method}", ours, N), (f"sorvan {method} on the sample", ours_sample, sample),
                 (f"scipy linkage({method})", theirs, sample)]
        (t_ours, t_sample, t_theirs), (_, m_sample, m_theirs) = sample_table(results, table, sample, 30)
        print(f"  on the sample, sorvan {method} is {t_theirs / t_sample:.0f}x faster than SciPy and needs "
              f"{m_theirs / max(m_sample, 0.1):.0f}x less memory; on all {N} rows ({N / sample:.0f}x the sample) it "
              f"is {t_theirs / t_ours:.0f}x faster than SciPy on the sample")


if __name__ == "__main__":
    main()
