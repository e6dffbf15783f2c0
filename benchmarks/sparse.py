"""fit_predict_sparse on a 100,000 x 10,000 CSR matrix with 1% non-zeros (k = 10 groups, each a run of 1,000 active
columns) against scikit-learn's MiniBatchKMeans on the same CSR matrix.

Each contender runs in a fresh process on the same data (same seed); peak memory is the growth of the resident set
during the fit, printed beside the 8 GB that a dense float64 copy of the matrix would take. Agreement is the
adjusted Rand index with the known groups.
"""

from fresh import grouped_csr, run_each, timed_fit

N, D, K, PER_ROW, SEED = 100_000, 10_000, 10, 100, 0


def _matrix():
    return grouped_csr(N, D, K, PER_ROW, SEED)


def _run(name, out):
    import numpy as np
    from sklearn.cluster import MiniBatchKMeans
    from sklearn.metrics import adjusted_rand_score

    import sorvan_cluster._core as core

    x, truth = _matrix()
    if name == "sorvan":
        args = (x.data, x.indices.astype(np.int64), x.indptr.astype(np.int64), D)
        labels, seconds, peak = timed_fit(lambda a: core.fit_predict_sparse(*a, n_clusters=K), args)
    else:
        model = MiniBatchKMeans(n_clusters=K, random_state=SEED, n_init=3)
        labels, seconds, peak = timed_fit(model.fit_predict, x)
    out.put((seconds, peak, adjusted_rand_score(truth, labels)))


def main():
    results = run_each(["sorvan", "sklearn"], _run)
    dense_mib = N * D * 8 / 2**20
    print(f"{N} x {D} CSR float64, {PER_ROW} non-zeros per row ({PER_ROW / D:.0%}), k = {K}; "
          f"a dense copy would take {dense_mib:.0f} MiB")
    print(f"{'contender':<34}{'seconds':>10}{'peak MiB':>11}{'ARI truth':>11}")
    for label, key in [("sorvan fit_predict_sparse", "sorvan"), ("sklearn MiniBatchKMeans", "sklearn")]:
        seconds, peak, ari = results[key]
        print(f"{label:<34}{seconds:>10.2f}{peak:>11.1f}{ari:>11.4f}")
    (t_ours, m_ours, _), (t_theirs, m_theirs, _) = results["sorvan"], results["sklearn"]
    print(f"sorvan takes {t_ours / t_theirs:.1f}x the time of MiniBatchKMeans and {m_ours / m_theirs:.1f}x its "
          f"memory; its peak is {m_ours / dense_mib:.1%} of the dense matrix")


if __name__ == "__main__":
    main()
