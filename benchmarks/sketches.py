"""KllSketch and DdSketch against the datasketches KLL and the ddsketch package on the same 10^7 values.

The values are signed log-normal (sigma 2), so both the rank error of the KLL sketches and the relative error of the
DDSketches are exercised over several orders of magnitude and both signs. Each sketch is fed the whole array by its
fastest path: `update_many` for ours, the array `update` of datasketches, and a loop over `add` for the ddsketch
package, which has no bulk path (our own per-value `update` loop is timed beside it for a like-for-like view).

Rank error: max over q of |rank(answer) / n - q|, the rank read off the sorted data. Relative error: max over q of
|answer - exact| / |exact| against numpy.quantile(..., method="lower"), the definition DDSketch answers.
"""

import time

import numpy as np

N, SEED, K, ALPHA, MAX_BINS = 10_000_000, 0, 200, 0.01, 2048
QS = np.linspace(0.001, 0.999, 999)


def _data():
    rng = np.random.default_rng(SEED)
    return rng.lognormal(0.0, 2.0, size=N) * rng.choice([-1.0, 1.0], size=N)


def _timed(feed):
    start = time.perf_counter()
    sketch = feed()
    return sketch, time.perf_counter() - start


def _rank_error(sorted_x, answers):
    ranks = np.searchsorted(sorted_x, answers, side="right") / sorted_x.size
    return float(np.max(np.abs(ranks - QS)))


def _relative_error(exact, answers):
    return float(np.max(np.abs(answers - exact) / np.abs(exact)))


def _feed_loop(sketch, add, values):
    for v in values:
        add(v)
    return sketch


def main():
    from datasketches import kll_doubles_sketch
    from ddsketch import LogCollapsingLowestDenseDDSketch

    from sorvan_cluster._core import DdSketch, KllSketch

    x = _data()
    sorted_x = np.sort(x)
    exact = np.quantile(x, QS, method="lower")
    as_list = x.tolist()

    rows = []  # (pair, name, seconds, error)

    def kll_ours():
        s = KllSketch(k=K)
        s.update_many(x)
        return s

    def kll_peer():
        s = kll_doubles_sketch(K)
        s.update(x)
        return s

    s, t = _timed(kll_ours)
    rows.append(("KLL", "sorvan KllSketch.update_many", t, _rank_error(sorted_x, s.quantiles(QS))))
    s, t = _timed(kll_peer)
    peer = np.array([s.get_quantile(q) for q in QS])
    rows.append(("KLL", "datasketches kll_doubles_sketch", t, _rank_error(sorted_x, peer)))

    def dd_ours():
        s = DdSketch(alpha=ALPHA, max_bins=MAX_BINS)
        s.update_many(x)
        return s

    def dd_ours_loop():
        s = DdSketch(alpha=ALPHA, max_bins=MAX_BINS)
        return _feed_loop(s, s.update, as_list)

    def dd_peer():
        s = LogCollapsingLowestDenseDDSketch(relative_accuracy=ALPHA, bin_limit=MAX_BINS)
        return _feed_loop(s, s.add, as_list)

    s, t = _timed(dd_ours)
    rows.append(("DDSketch", "sorvan DdSketch.update_many", t, _relative_error(exact, s.quantiles(QS))))
    s, t = _timed(dd_ours_loop)
    rows.append(("DDSketch", "sorvan DdSketch.update (loop)", t, _relative_error(exact, s.quantiles(QS))))
    s, t = _timed(dd_peer)
    peer = np.array([s.get_quantile_value(q) for q in QS])
    rows.append(("DDSketch", "ddsketch LogCollapsingLowestDense", t, _relative_error(exact, peer)))

    print(f"{N:,} signed log-normal values; KLL k = {K}; DDSketch alpha = {ALPHA}, max_bins = {MAX_BINS}")
    print(f"{'sketch':<36}{'seconds':>9}{'M values/s':>12}{'max error':>12}")
    for pair, name, seconds, error in rows:
        print(f"{name:<36}{seconds:>9.3f}{N / seconds / 1e6:>12.1f}{error:>12.2e}")
    print("ratios, sorvan over peer (time: below 1 is faster; error: below 1 is more accurate)")
    by_name = {name: (seconds, error) for _, name, seconds, error in rows}
    for ours, peer_name in [
        ("sorvan KllSketch.update_many", "datasketches kll_doubles_sketch"),
        ("sorvan DdSketch.update_many", "ddsketch LogCollapsingLowestDense"),
        ("sorvan DdSketch.update (loop)", "ddsketch LogCollapsingLowestDense"),
    ]:
        (t0, e0), (t1, e1) = by_name[ours], by_name[peer_name]
        print(f"  {ours} / {peer_name}: time {t0 / t1:.3f}, error {e0 / e1:.3f}")


if __name__ == "__main__":
    main()
