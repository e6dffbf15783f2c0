"""The "mppca" and "mfa" heads through fit_predict against scikit-learn's GaussianMixture on 500,000 x 32 float64
rows: k = 8 groups, each spread along its own random rank-3 subspace, plus noise whose standard deviation differs
per group and coordinate, around centres close enough that the groups overlap. scikit-learn has no mixture of
probabilistic PCA or of factor analysers; its full-covariance mixture is the closest model (it fits every
covariance whole), its diagonal one the cheapest.

Each contender runs in a fresh process on the same data (same seed). Printed: seconds, peak memory, the adjusted Rand
index against the true groups, and the agreement of every contender's labels with scikit-learn's full mixture (ARI).

A second table takes the covariance heads to small inputs: scikit-learn's digits (1,797 x 64) standardised, k = 10,
one leaf per row at the default tree. "gmm-full", "mppca" and "mfa" at rank 8 (and "mppca" at rank 2) against
GaussianMixture(covariance_type="full"); each contender runs REPEAT times, each time in a fresh process, and the
median counts. `--digits` runs only this table.
"""

import argparse
import statistics

from fresh import print_agreement, run_each, time_labels, timed_fit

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


DIGITS_K, DIGITS_REPEAT = 10, 3
DIGITS = {
    "sorvan gmm-full": dict(method="gmm-full"),
    "sorvan mppca rank 8": dict(method="mppca", rank=8),
    "sorvan mfa rank 8": dict(method="mfa", rank=8),
    "sorvan mppca rank 2": dict(method="mppca", rank=2),
}
DIGITS_PEER = "sklearn GaussianMixture full"


def _digits_run(name, out):
    from sklearn.datasets import load_digits
    from sklearn.metrics import adjusted_rand_score
    from sklearn.mixture import GaussianMixture
    from sklearn.preprocessing import StandardScaler

    import sorvan_cluster._core as core

    digits = load_digits()
    x = StandardScaler().fit_transform(digits.data)
    if name == DIGITS_PEER:
        fit = GaussianMixture(n_components=DIGITS_K, covariance_type="full", random_state=SEED).fit_predict
    else:
        fit = lambda rows: core.fit_predict(rows, n_clusters=DIGITS_K, **DIGITS[name])  # noqa: E731
    labels, seconds, _ = timed_fit(fit, x)
    out.put((seconds, adjusted_rand_score(digits.target, labels)))


def digits():
    names = [*DIGITS, DIGITS_PEER]
    runs = {name: [] for name in names}
    for _ in range(DIGITS_REPEAT):  # the rounds interleave the contenders, so load changes reach them all alike
        for name, result in run_each(names, _digits_run).items():
            runs[name].append(result)
    seconds = {name: statistics.median(s for s, _ in runs[name]) for name in names}
    width = max(len(n) for n in names) + 2
    print(f"digits 1797 x 64 standardised, k = {DIGITS_K}, median of {DIGITS_REPEAT} fresh processes")
    print(f"{'contender':<{width}}{'seconds':>10}{'ARI digits':>12}{'speed vs peer':>15}")
    for name in names:
        ratio = seconds[DIGITS_PEER] / seconds[name]
        print(f"{name:<{width}}{seconds[name]:>10.2f}{runs[name][0][1]:>12.4f}{ratio:>14.2f}x")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--digits", action="store_true", help="only the digits table")
    if p.parse_args().digits:
        digits()
        return
    digits()
    results = run_each(OURS + PEERS, _run)
    print(f"{N} x {D} float64, k = {K} groups along random rank-{RANK} subspaces plus unequal noise")
    print_agreement(results, OURS + PEERS, OURS, PEERS[0])


if __name__ == "__main__":
    main()
