"""The estimator's CSR methods: `Sorvan.fit_csr` and `Sorvan.partial_fit_csr` on a 50,000 x 500 CSR matrix with 4%
non-zeros (k = 10 groups, each a run of 50 active columns) against scikit-learn's MiniBatchKMeans `fit` and
`partial_fit` on the same CSR matrix, and against our own `fit` on the dense copy.

The streaming contenders take the same 50 chunks of 1,000 rows in order; ours then finalises (`partial_fit()`).
Every contender labels all rows with `predict` (`predict_csr` for ours on CSR); the clock covers fitting and
labelling. Each contender runs in a fresh process on the same data; agreement is the adjusted Rand index with the
known groups, and the last column is the contender's time over ours on the same task (above 1: we are faster).

    python benchmarks/estimator_csr.py
"""

import time

from fresh import grouped_csr, run_each

N, D, K, PER_ROW, CHUNK, SEED = 50_000, 500, 10, 20, 1_000, 0
CONTENDERS = {
    "sorvan fit_csr": "batch",
    "sorvan fit (dense copy)": "batch",
    "sklearn MiniBatchKMeans fit": "batch",
    "sorvan partial_fit_csr": "stream",
    "sklearn MiniBatchKMeans partial_fit": "stream",
}


def _matrix():
    return grouped_csr(N, D, K, PER_ROW, SEED)


def _parts(x):
    import numpy as np

    return x.data, x.indices.astype(np.int64), x.indptr.astype(np.int64), x.shape[1]


def _run(name, out):
    from sklearn.cluster import MiniBatchKMeans
    from sklearn.metrics import adjusted_rand_score

    from sorvan_cluster import Sorvan

    x, truth = _matrix()
    chunks = [x[i : i + CHUNK] for i in range(0, N, CHUNK)]
    dense = x.toarray() if name == "sorvan fit (dense copy)" else None
    start = time.perf_counter()
    if name == "sorvan fit_csr":
        est = Sorvan(n_clusters=K, method="kmeans")
        est.fit_csr(*_parts(x))
        labels = est.predict_csr(*_parts(x))
    elif name == "sorvan fit (dense copy)":
        est = Sorvan(n_clusters=K, method="kmeans")
        labels = est.fit_predict(dense)
    elif name == "sorvan partial_fit_csr":
        est = Sorvan(n_clusters=K, method="kmeans")
        for c in chunks:
            est.partial_fit_csr(*_parts(c))
        est.partial_fit()
        labels = est.predict_csr(*_parts(x))
    else:
        est = MiniBatchKMeans(n_clusters=K, random_state=SEED, n_init=3)
        if name.endswith("partial_fit"):
            for c in chunks:
                est.partial_fit(c)
        else:
            est.fit(x)
        labels = est.predict(x)
    seconds = time.perf_counter() - start
    out.put((seconds, adjusted_rand_score(truth, labels)))


def main():
    results = run_each(list(CONTENDERS), _run)
    print(f"{N} x {D} CSR float64, {PER_ROW} non-zeros per row ({PER_ROW / D:.0%}), k = {K}; chunks of {CHUNK} rows")
    print(f"{'contender':<38}{'seconds':>10}{'ARI truth':>11}{'x ours':>9}")
    ours = {"batch": results["sorvan fit_csr"][0], "stream": results["sorvan partial_fit_csr"][0]}
    for name, task in CONTENDERS.items():
        seconds, ari = results[name]
        print(f"{name:<38}{seconds:>10.2f}{ari:>11.4f}{seconds / ours[task]:>9.2f}")


if __name__ == "__main__":
    main()
