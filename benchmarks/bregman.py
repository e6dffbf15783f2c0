"""BregmanSorvan against scikit-learn's KMeans and MiniBatchKMeans on count rows.

200,000 rows of 24 counts in five groups: each row is a multinomial draw of 150 counts (plus one, so every value is
positive) whose probabilities come from a Dirichlet concentrated on its group's own columns. scikit-learn has no
Bregman k-means, so its closest peers cluster the same rows under squared Euclidean distance: KMeans (4 restarts, as
ours) and MiniBatchKMeans. Ours runs under the generalised KL divergence and, for a like-for-like timing, under
squared Euclidean. Each contender runs in a fresh process on the same data; peak memory is the growth of the resident
set during the fit; agreement with the known groups is the adjusted Rand index.
"""

from fresh import run_each, timed_fit

N, D, K, SEED = 200_000, 24, 5, 0


def count_rows():
    import numpy as np

    rng = np.random.default_rng(SEED)
    groups = rng.integers(0, K, N)
    alpha = np.ones((K, D))
    for g in range(K):
        alpha[g, 4 * g : 4 * g + 5] = 6.0
    probabilities = np.empty((N, D))
    for g in range(K):
        probabilities[groups == g] = rng.dirichlet(alpha[g], size=int((groups == g).sum()))
    counts = rng.multinomial(150, probabilities).astype(float) + 1.0
    return counts, groups


def _run(name, out):
    from sklearn.cluster import KMeans, MiniBatchKMeans
    from sklearn.metrics import adjusted_rand_score

    import sorvan_cluster._core as core

    x, truth = count_rows()
    fits = {
        "sorvan BregmanSorvan kl": lambda v: core.BregmanSorvan(K, "kl").fit_predict(v),
        "sorvan BregmanSorvan euclidean": lambda v: core.BregmanSorvan(K, "euclidean").fit_predict(v),
        "sklearn KMeans": lambda v: KMeans(K, n_init=4, random_state=SEED).fit_predict(v),
        "sklearn MiniBatchKMeans": lambda v: MiniBatchKMeans(K, n_init=4, random_state=SEED).fit_predict(v),
    }
    labels, seconds, peak = timed_fit(fits[name], x)
    out.put((seconds, peak, adjusted_rand_score(truth, labels)))


def main():
    names = ["sorvan BregmanSorvan kl", "sorvan BregmanSorvan euclidean", "sklearn KMeans", "sklearn MiniBatchKMeans"]
    results = run_each(names, _run)
    print(f"{N} x {D} Dirichlet-multinomial counts, k = {K}")
    print(f"{'contender':<34}{'seconds':>10}{'peak MiB':>11}{'ARI':>9}")
    for name in names:
        seconds, peak, ari = results[name]
        print(f"{name:<34}{seconds:>10.2f}{peak:>11.1f}{ari:>9.4f}")
    ours, euclid, theirs = (results[n] for n in names[:3])
    print(f"KL: {theirs[0] / ours[0]:.1f}x the speed of KMeans, ARI {ours[2] - theirs[2]:+.4f} against it; "
          f"squared Euclidean: {theirs[0] / euclid[0]:.1f}x the speed of KMeans")


if __name__ == "__main__":
    main()
