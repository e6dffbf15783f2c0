"""The memory of finalising a large tree with the Leiden head, against the other heads that find their own count on
the same tree.

Five groups of Gaussian rows in 8 columns, streamed into trees of about 14,000 and 36,000 leaves; each head
finalises the same streamed tree (`partial_fit()`) in a fresh process, which prints the seconds and the growth of its
peak resident memory during the call. Leiden's graph keeps each leaf's nearest others and one block of rows of
distances, so its peak grows with the leaves, as the spanning tree of `hdbscan` and `dc-median` does; the ratios
compare Leiden's peak with theirs. `spectral` is shown at the smaller tree (it switches to an approximate graph from
2,049 leaves). No peer clusters a CF-tree's leaves, so there is no peer column.

    PYTHONPATH=build/python python benchmarks/graph_memory.py
"""

from fresh import run_each, timed_fit

SEED = 0
# (rows, max_leaves): the trees of about 14,400 and 36,000 leaves.
TREES = [(150_000, 15_000), (400_000, 40_000)]
# (method, settings as pairs, so that a contender is hashable)
HEADS = [("leiden", ()), ("leiden", (("covariance_weight", 0.5), ("tangent_weight", 1.0))), ("hdbscan", ()),
         ("dc-median", ()), ("spectral", (("n_clusters", 5),))]


def _run(contender, out):
    """contender = (rows, max_leaves, method, settings): streams the rows, then times the finalisation."""
    import numpy as np

    from sorvan_cluster._core import Sorvan

    rows, max_leaves, method, settings = contender
    rng = np.random.default_rng(SEED)
    x = rng.normal(size=(rows, 8)) + rng.integers(0, 5, size=(rows, 1)) * 4.0
    est = Sorvan(method=method, max_leaves=max_leaves, **dict(settings))
    est.partial_fit(x)
    _, seconds, peak = timed_fit(lambda _: est.partial_fit(), None)
    out.put((est.n_leaves_, seconds, peak))


def name(method, settings):
    return method + "".join(f" {k}={v}" for k, v in settings if k != "n_clusters")


def main():
    print(f"{'head':<52}{'leaves':>8}{'seconds':>9}{'peak MiB':>10}{'vs hdbscan':>12}{'vs dc-median':>14}")
    for rows, max_leaves in TREES:
        heads = [h for h in HEADS if h[0] != "spectral" or max_leaves <= 15_000]
        contenders = [(rows, max_leaves, method, settings) for method, settings in heads]
        results = run_each(contenders, _run)
        by_method = {c[2]: results[c] for c in contenders if not c[3]}
        for c in contenders:
            leaves, seconds, peak = results[c]
            ratios = [peak / max(by_method[m][2], 0.1) for m in ("hdbscan", "dc-median")]
            print(f"{name(c[2], c[3]):<52}{leaves:>8}{seconds:>9.2f}{peak:>10.1f}{ratios[0]:>11.2f}x"
                  f"{ratios[1]:>13.2f}x")


if __name__ == "__main__":
    main()
