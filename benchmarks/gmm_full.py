"""The "gmm-full" head through fit_predict against scikit-learn's GaussianMixture(covariance_type="full") on
1,000,000 x 16 float64 rows: overlapping Gaussian blobs (k = 8, standard deviation 4) times a random linear map,
so the clusters are correlated and no contender labels every row right.

Each contender runs in a fresh process on the same data (same seed). Printed: seconds, the adjusted Rand index
against the true blobs, and the agreement of every contender's labels with scikit-learn's (ARI).
"""

import time

from fresh import run_each

N, D, K, STD, SEED = 1_000_000, 16, 8, 4.0, 0


def _data():
    import numpy as np
    from sklearn.datasets import make_blobs

    x, truth = make_blobs(n_samples=N, n_features=D, centers=K, cluster_std=STD, random_state=SEED)
    return x @ np.random.default_rng(SEED).normal(size=(D, D)), truth


def _fit(name):
    from sklearn.mixture import GaussianMixture

    import sorvan_cluster._core as core

    fits = {
        "sorvan gmm-full": lambda x: core.fit_predict(x, method="gmm-full", feature="full", n_clusters=K),
        "sorvan gmm-full float32": lambda x: core.fit_predict(
            x.astype("float32"), method="gmm-full", feature="full", n_clusters=K
        ),
        "sorvan gmm-full auto k": lambda x: core.fit_predict(x, method="gmm-full", feature="full", n_clusters=0),
        "sklearn GaussianMixture": lambda x: GaussianMixture(
            n_components=K, covariance_type="full", random_state=SEED
        ).fit_predict(x),
    }
    return fits[name]


def _run(name, out):
    from sklearn.metrics import adjusted_rand_score

    x, truth = _data()
    fit = _fit(name)
    start = time.perf_counter()
    labels = fit(x)
    seconds = time.perf_counter() - start
    out.put((name, seconds, adjusted_rand_score(truth, labels), labels))


def main():
    from sklearn.metrics import adjusted_rand_score

    names = ["sorvan gmm-full", "sorvan gmm-full float32", "sorvan gmm-full auto k", "sklearn GaussianMixture"]
    results = run_each(names, _run)
    peer = results["sklearn GaussianMixture"]
    print(f"{N} x {D} float64 blobs (standard deviation {STD}) times a random linear map, k = {K}")
    print(f"{'contender':<26}{'seconds':>10}{'ARI truth':>11}{'ARI sklearn':>13}{'clusters':>10}")
    for name in names:
        _, seconds, ari, labels = results[name]
        agreement = adjusted_rand_score(peer[3], labels)
        print(f"{name:<26}{seconds:>10.2f}{ari:>11.4f}{agreement:>13.4f}{len(set(labels.tolist())):>10}")
    for ours in names[:3]:
        print(f"{ours} speed against sklearn GaussianMixture: {peer[1] / results[ours][1]:.1f}x")


if __name__ == "__main__":
    main()
