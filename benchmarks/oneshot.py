"""fit_predict against scikit-learn on 1,000,000 x 16 float64 blobs (k = 10).

Each contender runs in a fresh process on the same data (same seed), so the peak memory of one does not leak into
the next. Peak memory is the growth of the resident set during the fit (the process's peak is reset first).
"""

from fresh import run_each, timed_fit

N, D, K, SEED = 1_000_000, 16, 10, 0


def _data():
    from sklearn.datasets import make_blobs

    return make_blobs(n_samples=N, n_features=D, centers=K, random_state=SEED)


def _fit(name):
    import numpy as np  # noqa: F401
    from sklearn.cluster import Birch, KMeans, MiniBatchKMeans

    import sorvan_cluster._core as core

    fits = {
        "sorvan kmeans": lambda x: core.fit_predict(x, method="kmeans", n_clusters=K),
        "sorvan gmm": lambda x: core.fit_predict(x, method="gmm", n_clusters=K),
        "sklearn Birch+KMeans": lambda x: Birch(
            threshold=1.0, n_clusters=KMeans(n_clusters=K, n_init=1, random_state=SEED)
        ).fit_predict(x),
        "sklearn KMeans": lambda x: KMeans(n_clusters=K, n_init=1, random_state=SEED).fit_predict(x),
        "sklearn MiniBatchKMeans": lambda x: MiniBatchKMeans(
            n_clusters=K, n_init=1, random_state=SEED
        ).fit_predict(x),
    }
    return fits[name]


def _run(name, out):
    from sklearn.metrics import adjusted_rand_score

    x, truth = _data()
    labels, seconds, peak = timed_fit(_fit(name), x)
    out.put((name, seconds, peak, adjusted_rand_score(truth, labels)))


def main():
    names = ["sorvan kmeans", "sorvan gmm", "sklearn Birch+KMeans", "sklearn KMeans", "sklearn MiniBatchKMeans"]
    results = run_each(names, _run)
    print(f"{N} x {D} float64 blobs, k = {K}")
    print(f"{'contender':<26}{'seconds':>10}{'peak MiB':>12}{'ARI':>9}")
    for name in names:
        _, seconds, peak, ari = results[name]
        print(f"{name:<26}{seconds:>10.2f}{peak:>12.1f}{ari:>9.4f}")
    for ours in names[:2]:
        mine = results[ours][1]
        ratios = ", ".join(f"{results[other][1] / mine:.1f}x {other}" for other in names[2:])
        print(f"{ours} speed against {ratios}")


if __name__ == "__main__":
    main()
