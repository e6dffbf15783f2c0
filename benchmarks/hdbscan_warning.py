"""When `method="hdbscan"` warns about its answer, and what its advice gives, over families of data drawn here.

The head tries other settings on the same leaves: `min_cluster_size` at n / 1,000 and n / 100 on the answer's own
spanning tree, and, where a cluster of the answer falls in two modes that these do not part, a `min_samples` at half
the rows a leaf holds on a tree of its own. It warns where one of them mends the answer and merges no groups. Each set
below runs `fit_predict` at the settings given, notes the warning and the settings it names, runs every setting the
head tries and the advice (first and second), and scores each answer against the groups the data was drawn from:
the adjusted Rand index (ARI; rows drawn as a bridge left out), and for data of one group the share of the rows in the
largest cluster ("top"), since any split of one group scores ARI 0.

Families: one Gaussian group (2 to 16 columns, 50,000 to 200,000 rows); one group beside tight small groups; many
small groups (60 of 100 rows in 4 columns, 40 of 750 in 8, with `max_leaves` 100 and 60, and 1,200 of about 83 rows
in 8 columns at the default leaf budget; 60 of 100 at the default budget, which the head finds); two Gaussian groups
4 to 8 deviations apart in 2 to 16 columns; unequal pairs (4:1, 20:1, 100:1) 6 deviations apart; two groups joined by
a thin or a thick bridge; anisotropic blobs; two moons; 300 groups on a lattice; three blobs of 1:5:25 rows. The
panel's draws are listed in `panel()`; `--held-out` runs other draws of the same families (`held_out()`), none of which
any threshold was taken from.

The run ends with the table by family and the checks:
- no false alarm: no warning on an answer that is right (one group: top >= 0.95) and none on a right answer of two
  or more groups (ARI >= 0.95) but one whose first advice raises the ARI;
- no first or second advice lowers the ARI by more than 0.02, or merges two groups the answer kept apart (groups of
  5 % of the rows or more whose largest share lay in different clusters of the answer and lies in one cluster of the
  advice);
- many small groups, where the answer merges them: warned, advised `min_samples` at half the rows a leaf holds (what
  the build before this evidence advised), which gains 0.2 or more;
- of the sets where a setting the head tries gains 0.2 or more, at least 4 in 5 draw a warning whose first advice
  gains 0.2 or more (the table shows each set);
- one group: advice, where named, gives at most 10 clusters with one of at least 90 % of the rows;
- the counts of the answer's clusters a warning states are those of the labels returned.
`--cost` times, instead, a fit and the head alone (clustering the same leaves again) on sets where the trials run
and where they do not; run it with an earlier build on the path as well.

Run: PYTHONPATH=build/python python benchmarks/hdbscan_warning.py [--held-out | --cost]
"""

import re
import sys
import time
import warnings

import numpy as np
from sklearn.datasets import make_blobs, make_moons
from sklearn.metrics import adjusted_rand_score as ari

import sorvan_cluster._core as core

FIRST = re.compile(r"Set (min_cluster_size|min_samples)=(\d+)")
SECOND = re.compile(r"; (min_cluster_size|min_samples)=(\d+) \(")
SINGLE = re.compile(r"let (\d+) of its (\d+) clusters stand on a single leaf")
GAVE = re.compile(r"(?:gave|chose) (\d+) clusters?")


def gaussian(n, d, seed):
    return np.random.default_rng(seed).normal(size=(n, d)), np.zeros(n, int)


def beside(n, d, seed, spread=0.2, small=(30, 50, 80), far=(12.0, 13.5, 15.0)):
    """One group of n rows beside tight small groups, `far` deviations from its centre in random directions."""
    rng = np.random.default_rng(seed)
    parts, truth = [rng.normal(size=(n, d))], [np.zeros(n, int)]
    for i, (rows, away) in enumerate(zip(small, far)):
        u = rng.normal(size=d)
        parts.append(away * u / np.linalg.norm(u) + spread * rng.normal(size=(rows, d)))
        truth.append(np.full(rows, i + 1))
    return np.vstack(parts), np.concatenate(truth)


def many(n, groups, d, seed):
    """`groups` tight groups of about n / groups rows (deviation 0.05) in a box of side 200."""
    return make_blobs(n, centers=groups, n_features=d, cluster_std=0.05, center_box=(-100, 100), random_state=seed)


def pair(seed, gap, n=100_000, d=2, first=0.5):
    """Two Gaussian groups of unit deviation `gap` apart, the first holding `first` of the n rows."""
    rng = np.random.default_rng(seed)
    u = rng.normal(size=d)
    u /= np.linalg.norm(u)
    a = int(round(n * first))
    X = np.vstack([rng.normal(size=(a, d)), gap * u + rng.normal(size=(n - a, d))])
    truth = np.concatenate([np.zeros(a, int), np.ones(n - a, int)])
    order = rng.permutation(n)
    return X[order], truth[order]


def bridged(seed, width, n=50_000, d=3, gap=8.0, bridge=2_000):
    """Two groups of n rows of unit deviation, `gap` apart, joined by a bridge of rows (truth -2) of `width`."""
    rng = np.random.default_rng(seed)
    u = rng.normal(size=d)
    u /= np.linalg.norm(u)
    along = rng.uniform(0.0, 1.0, size=(bridge, 1))
    X = np.vstack([rng.normal(size=(n, d)), gap * u + rng.normal(size=(n, d)),
                   along * gap * u + width * rng.normal(size=(bridge, d))])
    truth = np.concatenate([np.zeros(n, int), np.ones(n, int), np.full(bridge, -2)])
    order = rng.permutation(len(X))
    return X[order], truth[order]


def anisotropic(seed, n=200_000):
    X, truth = make_blobs(n, centers=5, random_state=seed)
    return X @ np.array([[0.6, -0.6], [-0.4, 0.8]]), truth


def lattice(groups, seed, per=100, gap=20.0):
    """Groups of `per` rows of unit deviation, `gap` apart on a square lattice."""
    rng = np.random.default_rng(seed)
    side = int(np.ceil(np.sqrt(groups)))
    centres = gap * np.column_stack([np.arange(groups) % side, np.arange(groups) // side]).astype(float)
    truth = np.repeat(np.arange(groups), per)
    return centres[truth] + rng.normal(size=(len(truth), 2)), truth


def three(seed, unit):
    """Three blobs of unit, 5 x unit and 25 x unit rows, 10 apart, shuffled."""
    rng = np.random.default_rng(seed)
    truth = rng.permutation(np.repeat(np.arange(3), [unit, 5 * unit, 25 * unit]))
    return np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]])[truth] + rng.normal(size=(len(truth), 2)), truth


def family_sets(seeds, one, beside_dims, gaps, pair_dims, unequal_gap, unequal_dims, moons, units):
    """(family, name, data, settings) for every family at the draws given."""
    for seed in seeds:
        for n, d in one:
            yield "one group", f"{n} x {d}, draw {seed}", lambda n=n, d=d, s=seed: gaussian(n, d, s), {}
        for d, spread in beside_dims:
            yield ("beside", f"100000 x {d} beside 30/50/80, spread {spread}, draw {seed}",
                   lambda d=d, s=seed, sp=spread: beside(100_000, d, s, sp), {})
        yield ("many small", f"60 x 100 in 4 cols, draw {seed}", lambda s=seed: many(6_000, 60, 4, s),
               {"max_leaves": 100})
        yield ("many small", f"40 x 750 in 8 cols, draw {seed}", lambda s=seed: many(30_000, 40, 8, s),
               {"max_leaves": 60})
        yield "many small", f"1200 x 83 in 8 cols, draw {seed}", lambda s=seed: many(100_000, 1_200, 8, s), {}
        yield "many small", f"60 x 100 in 4 cols, draw {seed}", lambda s=seed: many(6_000, 60, 4, s), {}
        for d in pair_dims:
            for gap in gaps:
                yield ("two groups", f"{gap} apart in {d} cols, draw {seed}",
                       lambda s=seed, g=gap, d=d: pair(s, g, d=d), {})
        for name, n, first in (("4:1", 100_000, 0.8), ("20:1", 126_000, 120 / 126), ("100:1", 111_000, 110 / 111)):
            for d in unequal_dims:
                yield ("unequal", f"{name} {unequal_gap} apart in {d} cols, draw {seed}",
                       lambda s=seed, n=n, f=first, d=d: pair(s, unequal_gap, n, d, f), {})
        for width, name in ((0.3, "thin"), (1.0, "thick")):
            yield "bridged", f"{name} bridge, draw {seed}", lambda s=seed, w=width: bridged(s, w), {}
        yield "anisotropic", f"five blobs, draw {seed}", lambda s=seed: anisotropic(s), {}
        for n, noise in moons:
            yield "two moons", f"{n} rows, noise {noise}, draw {seed}", lambda n=n, e=noise, s=seed: make_moons(
                n, noise=e, random_state=s), {}
        yield "lattice", f"300 groups, draw {seed}", lambda s=seed: lattice(300, s), {}
        for unit in units:
            yield "1:5:25", f"{31 * unit} rows, draw {seed}", lambda s=seed, u=unit: three(s, u), {}


def panel():
    return family_sets(seeds=(1, 2), one=((200_000, 2), (50_000, 16), (100_000, 4), (150_000, 8)),
                       beside_dims=((2, 0.2), (8, 1.0)), gaps=(4, 6, 8), pair_dims=(2, 8, 16), unequal_gap=6.0,
                       unequal_dims=(2, 4), moons=((100_000, 0.1), (200_000, 0.08)), units=(4_000,))


def held_out():
    return family_sets(seeds=(11, 12), one=((200_000, 2), (50_000, 16), (120_000, 3), (60_000, 12)),
                       beside_dims=((4, 0.5), (16, 0.2)), gaps=(4.5, 5, 7), pair_dims=(3, 12), unequal_gap=5.0,
                       unequal_dims=(3, 6), moons=((150_000, 0.09),), units=(2_000, 6_000))


def fit(X, kw):
    """The labels and HDBSCAN's warning (or None)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = core.fit_predict(X, method="hdbscan", **kw)
    texts = [str(w.message) for w in caught if str(w.message).startswith("method='hdbscan'")]
    return labels, texts[0] if texts else None


class Score:
    def __init__(self, truth, labels):
        self.labels = labels
        drawn = truth != -2
        self.k = len(np.unique(labels[labels >= 0]))
        counts = np.bincount(labels[labels >= 0]) if self.k else np.zeros(1, int)
        self.top = counts.max() / len(labels)
        self.one = len(np.unique(truth[truth >= 0])) == 1
        self.ari = ari(truth[drawn], labels[drawn])
        self.right = self.top >= 0.95 if self.one else self.ari >= 0.95

    def __str__(self):
        return f"{self.k:>5} " + (f"top {self.top:.3f}" if self.one else f"{self.ari:9.3f}")


def homes(truth, labels):
    """Per group drawn of at least 5 % of the rows, the cluster that holds most of its rows (-1: noise). Smaller
    groups the head merges by the pair where it parts dozens (a min_samples that parts 53 of 60 groups of 100 rows
    puts two far groups of one leaf each in one cluster, and did in the builds before); what merging them costs shows
    in the ARI."""
    out = {}
    for g in np.unique(truth[truth >= 0]):
        mine = labels[truth == g]
        if len(mine) < 0.05 * len(truth):
            continue
        values, counts = np.unique(mine, return_counts=True)
        out[g] = values[np.argmax(counts)]
    return out


def merges(truth, before, after):
    """Pairs of groups that `before` keeps in different clusters and `after` puts in one."""
    a, b = homes(truth, before), homes(truth, after)
    first = {}
    for g, c in b.items():
        if c >= 0:
            first.setdefault(c, []).append(g)
    return sum(1 for gs in first.values() for i, x in enumerate(gs) for y in gs[i + 1:]
               if a[x] != a[y] and a[x] >= 0 and a[y] >= 0)


def tried(X, kw):
    """The settings the head tries: min_cluster_size at n / 1,000 and n / 100 (at the rows a leaf holds too, which
    gives about what n / 1,000 does), min_samples at half a leaf's rows."""
    least = kw.get("min_cluster_size", 5)
    out = []
    for share in (1000, 100):
        size = int(np.floor(len(X) / share + 0.5))
        if size > least and ("min_cluster_size", size) not in out:
            out.append(("min_cluster_size", size))
    out.append(("min_samples", half_leaf(X, kw)))
    return out


def half_leaf(X, kw):
    """Half the rows a leaf holds, as the head tries min_samples."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        leaves = core.Sorvan(method="hdbscan", **kw).fit(X).n_leaves_
    return max(int(len(X) / leaves / 2), 1)


def named(text, pattern):
    found = pattern.search(text) if text else None
    return (found[1], int(found[2])) if found else None


def cost():
    """What a fit and clustering the same leaves again (Sorvan.partial_fit()) take: run this with an earlier build
    on the path too. The two moons, one Gaussian group in 16 columns, many small groups and two groups warn; one
    Gaussian group in 4 columns and one group beside small groups do not."""
    for name, data in (("two moons 200000 noise 0.08", lambda: make_moons(200_000, noise=0.08, random_state=1)),
                       ("one Gaussian 200000 x 4", lambda: gaussian(200_000, 4, 1)),
                       ("one Gaussian 50000 x 16", lambda: gaussian(50_000, 16, 1)),
                       ("beside 30/50/80 100000 x 8", lambda: beside(100_000, 8, 0)),
                       ("1200 groups of 83 rows in 8 cols", lambda: many(100_000, 1_200, 8, 1)),
                       ("two groups 6 apart in 8 cols", lambda: pair(1, 6.0, d=8))):
        X, _ = data()
        est = core.Sorvan(method="hdbscan")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fits = []
            for _ in range(5):
                start = time.perf_counter()
                core.fit_predict(X, method="hdbscan")
                fits.append(time.perf_counter() - start)
            est.fit(X)
            again = []
            for _ in range(9):
                start = time.perf_counter()
                est.partial_fit()
                again.append(time.perf_counter() - start)
        print(f"cost: {name}: fit_predict {np.median(fits):.3f} s, clustering the {est.n_leaves_} leaves again "
              f"{1000 * np.median(again):.1f} ms (medians)", flush=True)


def main():
    if "--cost" in sys.argv:
        cost()
        return
    sets = held_out() if "--held-out" in sys.argv else panel()
    failures = []
    rows = []
    print(f"{'family':<12} {'set':<44} {'k':>5} {'ARI':>9}  {'best tried':<28} warning: first advice -> k, ARI "
          f"(gain); second")
    for family, name, data, kw in sets:
        X, truth = data()
        labels, text = fit(X, kw)
        answer = Score(truth, labels)
        what = f"{family}: {name}" + (f" ({', '.join(f'{k}={v}' for k, v in kw.items())})" if kw else "")
        # The settings the head tries, and the most any of them gains.
        best, best_setting = -np.inf, None
        if not answer.one:
            for key, value in tried(X, kw):
                gain = Score(truth, fit(X, dict(kw, **{key: value}))[0]).ari - answer.ari
                if gain > best:
                    best, best_setting = gain, f"{key}={value}"
        line = f"{family:<12} {name:<44} {answer}  " + (f"{best_setting} {best:+.3f}" if best_setting else "").ljust(28)
        first = named(text, FIRST)
        gain = None
        if text and first is None:
            line += " warns, names no setting"
        elif first:
            followed = Score(truth, fit(X, dict(kw, **{first[0]: first[1]}))[0])
            gain = followed.ari - answer.ari
            line += f" {first[0]}={first[1]} -> {followed}" + ("" if answer.one else f" ({gain:+.3f})")
            advices = [(first, followed)]
            second = named(text, SECOND)
            if second:
                also = Score(truth, fit(X, dict(kw, **{second[0]: second[1]}))[0])
                line += f"; {second[0]}={second[1]} -> {also}"
                line += "" if answer.one else f" ({also.ari - answer.ari:+.3f})"
                advices.append((second, also))
            for (key, value), score in advices:
                if answer.one:
                    if not (score.k <= 10 and score.top >= 0.9):
                        failures.append(f"{what}: {key}={value} gives {score.k} clusters, the largest {score.top:.3f}")
                    continue
                if score.ari < answer.ari - 0.02:
                    failures.append(f"{what}: {key}={value} lowers the ARI {answer.ari:.3f} -> {score.ari:.3f}")
                joined = merges(truth, labels, score.labels)
                if joined:
                    failures.append(f"{what}: {key}={value} merges {joined} pairs of groups the answer kept apart")
        else:
            line += " silent"
        if text and answer.right and (answer.one or gain is None or gain <= 0.0):
            failures.append(f"{what}: a false alarm on a right answer")
        # The counts of the answer's clusters a warning states are those of the labels returned.
        if text:
            stated = SINGLE.search(text)
            clusters = int(stated[2]) if stated else int(GAVE.search(text)[1]) if GAVE.search(text) else answer.k
            if clusters != answer.k:
                failures.append(f"{what}: says {clusters} clusters, the labels hold {answer.k}")
        if family == "many small" and not answer.right:
            if first != ("min_samples", half_leaf(X, kw)) or gain is None or gain < 0.2:
                failures.append(f"{what}: not warned and mended by min_samples at half a leaf's rows")
        mends = gain is not None and gain >= 0.2
        rows.append((family, answer.right, text is not None, best >= 0.2, mends))
        print(line, flush=True)

    print("\nby family: sets, right answers, warned, sets where a setting tried gains >= 0.2, of them warned with a "
          "first advice gaining >= 0.2")
    print(f"{'family':<12} {'sets':>5} {'right':>6} {'warned':>7} {'gain':>5} {'mended':>7}")
    families = list(dict.fromkeys(r[0] for r in rows))
    for family in families + ["all"]:
        mine = [r for r in rows if family in ("all", r[0])]
        print(f"{family:<12} {len(mine):>5} {sum(r[1] for r in mine):>6} {sum(r[2] for r in mine):>7} "
              f"{sum(r[3] for r in mine):>5} {sum(r[3] and r[4] for r in mine):>7}")
    gaining = [r for r in rows if r[3]]
    mended = sum(r[4] for r in gaining)
    if gaining and mended < 0.8 * len(gaining):
        failures.append(f"of {len(gaining)} sets where a setting tried gains >= 0.2, {mended} warned with a first "
                        "advice that gains as much")
    print("checks:", "all hold" if not failures else "FAILED")
    for failure in failures:
        print("  ", failure)


if __name__ == "__main__":
    main()
