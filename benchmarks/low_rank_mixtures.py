"""The "mppca" and "mfa" heads through fit_predict against scikit-learn's GaussianMixture on 500,000 x 32 float64
rows: k = 8 groups, each spread along its own random rank-3 subspace, plus noise whose standard deviation differs
per group and coordinate, around centres close enough that the groups overlap. scikit-learn has no mixture of
probabilistic PCA or of factor analysers; its full-covariance mixture is the closest model (it fits every
covariance whole), its diagonal one the cheapest.

Each contender runs in a fresh process on the same data (same seed). Printed: seconds, peak memory, the adjusted Rand
index against the true groups, and the agreement of every contender's labels with scikit-learn's full mixture (ARI).
"""

from fresh import print_agreement, run_each, time_labels

N, D, K, RANK, SEED = 500_000, 32, 8, 3, 0


def _data():
    import numpy as np

    rng = np.random.default_rng(SEED)
    truth = rng.integers(0, K, size=N)
    centres = rng.normal(size=(K, D))
    bases = rng.normal(size=(K, RANK, D))
    noise = rng.uniform(0.2, 1.5, size=(K, D))
    latent = rng.normal(size=(N, RANK))
    x = centres[truth] + np.einsum("nr,nrd->nd", latent, bases[truth]) + noise[truth] * rng.normal(size=(N, D))
    return x, truth


def _fit(name):
    from sklearn.mixture import GaussianMixture

    import sorvan_cluster._core as core

    def ours(method, dtype):
        return lambda x: core.fit_predict(x.astype(dtype), method=method, feature="full", n_clusters=K, rank=RANK)

    fits = {
        "sorvan mppca": ours("mppca", "float64"),
        "sorvan mppca float32": ours("mppca", "float32"),
        "sorvan mfa": ours("mfa", "float64"),
        "sorvan mfa float32": ours("mfa", "float32"),
        "sklearn GaussianMixture full": lambda x: GaussianMixture(
            n_components=K, covariance_type="full", random_state=SEED
        ).fit_predict(x),
        "sklearn GaussianMixture diag": lambda x: GaussianMixture(
            n_components=K, covariance_type="diag", random_state=SEED
        ).fit_predict(x),
    }
    return fits[name]


def _run(name, out):
    time_labels(name, out, _data, _fit)


OURS = ["sorvan mppca", "sorvan mppca float32", "sorvan mfa", "sorvan mfa float32"]
PEERS = ["sklearn GaussianMixture full", "sklearn GaussianMixture diag"]


def main():
    results = run_each(OURS + PEERS, _run)
    print(f"{N} x {D} float64, k = {K} groups along random rank-{RANK} subspaces plus unequal noise")
    print_agreement(results, OURS + PEERS, OURS, PEERS[0])


if __name__ == "__main__":
    main()
