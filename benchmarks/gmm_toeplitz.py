"""The stationary-covariance heads against scikit-learn's GaussianMixture on two groups of AR(1) series.

200,000 series of length 32 (half with coefficient 0.8 at level 0, half with -0.5 at level 3). The closest peer
is a full-covariance Gaussian mixture on the raw rows: it can represent both stationary covariances, at the cost
of d(d + 1)/2 parameters per component against the heads' handful. Every contender gets two components, the
default settings and the same data; seconds cover the whole fit and the labelling of every row. Agreement is the
adjusted Rand index against the true groups and against the full-covariance peer.
"""

import time

import numpy as np

N, D, SEED = 200_000, 32, 0


def _ar1(rng, n, phi, level):
    e = rng.normal(size=(n, D))
    x = np.empty((n, D))
    x[:, 0] = e[:, 0] / np.sqrt(1 - phi**2)
    for t in range(1, D):
        x[:, t] = phi * x[:, t - 1] + e[:, t]
    return x + level


def main():
    from sklearn.metrics import adjusted_rand_score
    from sklearn.mixture import GaussianMixture

    import sorvan_cluster._core as core

    rng = np.random.default_rng(SEED)
    x = np.concatenate([_ar1(rng, N // 2, 0.8, 0.0), _ar1(rng, N // 2, -0.5, 3.0)])
    truth = np.repeat([0, 1], N // 2)

    def sklearn_gmm(kind):
        return lambda rows: GaussianMixture(n_components=2, covariance_type=kind, random_state=SEED).fit_predict(
            rows
        )

    contenders = {
        "sklearn GaussianMixture full": sklearn_gmm("full"),
        "sklearn GaussianMixture diag": sklearn_gmm("diag"),
        "sorvan gmm-toeplitz": lambda rows: core.fit_predict(rows, method="gmm-toeplitz", n_clusters=2),
        "sorvan gmm-toeplitz-full": lambda rows: core.fit_predict(rows, method="gmm-toeplitz-full", n_clusters=2),
        "sorvan gmm-toeplitz-gs": lambda rows: core.fit_predict(rows, method="gmm-toeplitz-gs", n_clusters=2),
        "sorvan gmm-full": lambda rows: core.fit_predict(rows, method="gmm-full", n_clusters=2),
    }
    results = {}
    for name, fit in contenders.items():
        start = time.perf_counter()
        try:
            labels = fit(x)
        except ValueError as e:  # a head this build does not carry
            print(f"{name}: {e}")
            continue
        results[name] = (time.perf_counter() - start, labels)

    peer = results["sklearn GaussianMixture full"]
    print(f"{N} x {D} float64 AR(1) series in two groups, 2 components")
    print(f"{'contender':<32}{'seconds':>9}{'ARI truth':>11}{'ARI peer':>10}{'speed vs peer':>15}")
    for name, (seconds, labels) in results.items():
        print(
            f"{name:<32}{seconds:>9.2f}{adjusted_rand_score(truth, labels):>11.4f}"
            f"{adjusted_rand_score(peer[1], labels):>10.4f}{peer[0] / seconds:>14.1f}x"
        )


if __name__ == "__main__":
    main()
