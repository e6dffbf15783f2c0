"""fit_predict with a leaf projection ("svd", "weighted-nmf", "weighted-nmf-kl") on 200,000 x 100 float64 rows
against scikit-learn's reduce-then-cluster pipelines: TruncatedSVD(algorithm="randomized") or NMF on the rows,
followed by KMeans on the codes. scikit-learn's multiplicative KL updates take minutes per 10,000 rows here, so that
contender sees only the first SAMPLE rows (and Sorvan runs on the same sample too, for a like-for-like ratio).

The rows are non-negative mixtures of 8 non-negative parts with k = 6 well separated groups of codes, plus a little
non-negative noise, so all three projections apply. Sorvan factorises only the leaf summary (at most 2000 leaf
centroids) instead of the whole matrix. Each contender runs in a fresh process on the same data (same seed); peak
memory is the growth of the resident set during the fit; agreement is the adjusted Rand index with the known groups.
"""

from fresh import run_each, timed_fit

N, D, RANK, K, SEED = 200_000, 100, 8, 6, 0
NMF_ITER = 100
SAMPLE = 20_000


def _data():
    import numpy as np

    rng = np.random.default_rng(SEED)
    parts = rng.gamma(0.5, 1.0, size=(RANK, D))
    centres = rng.uniform(0.0, 6.0, size=(K, RANK))
    truth = rng.integers(0, K, size=N)
    codes = np.abs(centres[truth] + rng.normal(scale=0.3, size=(N, RANK)))
    return codes @ parts + rng.exponential(0.05, size=(N, D)), truth


def _run(contender, out):
    """contender = (name, rows): fits the first `rows` rows."""
    import warnings

    from sklearn.cluster import KMeans
    from sklearn.decomposition import NMF, TruncatedSVD
    from sklearn.metrics import adjusted_rand_score

    import sorvan_cluster._core as core

    warnings.filterwarnings("ignore")  # scikit-learn's NMF warns when it uses all its iterations
    name, rows = contender
    x, truth = _data()
    x, truth = x[:rows], truth[:rows]
    if name.startswith("sorvan"):
        projection = name.split(" ", 1)[1]
        fit = lambda v: core.fit_predict(  # noqa: E731
            v, method="kmeans", n_clusters=K, projection=projection, projection_dim=RANK,
            projection_max_iter=NMF_ITER)
    elif name == "sklearn svd":
        fit = lambda v: KMeans(K, n_init=1, random_state=SEED).fit_predict(  # noqa: E731
            TruncatedSVD(RANK, algorithm="randomized", random_state=SEED).fit_transform(v))
    else:
        beta = "kullback-leibler" if name == "sklearn nmf-kl" else "frobenius"
        solver = "mu" if beta == "kullback-leibler" else "cd"
        fit = lambda v: KMeans(K, n_init=1, random_state=SEED).fit_predict(  # noqa: E731
            NMF(RANK, init="nndsvdar", solver=solver, beta_loss=beta, max_iter=NMF_ITER,
                random_state=SEED).fit_transform(v))
    labels, seconds, peak = timed_fit(fit, x)
    out.put((seconds, peak, adjusted_rand_score(truth, labels)))


def main():
    pairs = [(("sorvan svd", N), ("sklearn svd", N)), (("sorvan weighted-nmf", N), ("sklearn nmf", N)),
             (("sorvan weighted-nmf-kl", SAMPLE), ("sklearn nmf-kl", SAMPLE))]
    results = run_each([c for pair in pairs for c in pair], _run)
    print(f"{N} x {D} float64 rows, rank {RANK}, k = {K}; NMF at most {NMF_ITER} iterations")
    print(f"{'contender':<26}{'rows':>9}{'seconds':>10}{'peak MiB':>11}{'ARI truth':>11}")
    for pair in pairs:
        for name, rows in pair:
            seconds, peak, ari = results[(name, rows)]
            print(f"{name:<26}{rows:>9}{seconds:>10.2f}{peak:>11.1f}{ari:>11.4f}")
    for ours, theirs in pairs:
        (t_o, m_o, _), (t_t, m_t, _) = results[ours], results[theirs]
        print(f"{ours[0]} is {t_t / t_o:.1f}x faster than {theirs[0]} + KMeans on {ours[1]} rows and needs "
              f"{m_t / max(m_o, 1e-9):.1f}x less memory")


if __name__ == "__main__":
    main()
