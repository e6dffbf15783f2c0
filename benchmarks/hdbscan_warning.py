"""When `method="hdbscan"` warns about its answer, and what its advice gives, over families of data drawn here.

The head tries other settings on the same leaves: `min_cluster_size` at n / 1,000 and n / 100 on the answer's own
spanning tree, and, where a cluster of the answer falls in two modes that these do not part, a `min_samples` at half
the rows a leaf holds on a tree of its own, alone and with each of those `min_cluster_size` (named together only where
no single setting mends the answer). It warns where one of them mends the answer and merges no groups. Each set
below runs `fit_predict` at the settings given, notes the warning and the settings it names, runs every setting the
head tries and the advice (first and second), and scores each answer against the groups the data was drawn from:
the adjusted Rand index (ARI; rows drawn as a bridge left out), and for data of one group the share of the rows in the
largest cluster ("top"), since any split of one group scores ARI 0.

Families: one Gaussian group (2 to 20 columns, 50,000 to 200,000 rows, and 1,500 rows at a `min_cluster_size` of
100 to 750 that calls every row noise); one group beside tight small groups; many small groups (60 of 100 rows in 4
columns, 40 of 750 in 8, with `max_leaves` 100 and 60, and 1,200 of about 83 rows in 8 columns at the default leaf
budget; 60 of 100 at the default budget, which the head finds); two Gaussian groups 4 to 8 deviations apart in 2 to 16
columns; unequal pairs (4:1, 20:1, 100:1) 5 to 6 deviations apart; two groups joined by a thin or a thick bridge;
anisotropic blobs (five through a fixed map, five through a random map, scikit-learn's three at 100,000 rows); two
moons; 300 groups on a lattice; three blobs of 1:5:25 rows; six groups in 3 of 32 columns; four Student-t groups of 3
degrees of freedom; five groups on 10 % uniform noise; three groups of spreads 1, 3 and 9.

Two parts, printed separately: the panel (`panel()`), on which the head's thresholds are chosen, and a held-out part
(`held_out()`): other draws of every family and four families of its own (two circles, scikit-learn's blobs of
varied spreads, Laplace groups, one uniform group), fixed before the thresholds they judge and never used to choose
one. Each part ends with its table by family, its counts and its checks:
- false alarms: warnings on a right answer (one group: top >= 0.95; else ARI >= 0.95) but where the first advice
  raises the ARI by 0.02 or more;
- harms: a first or second advice that lowers the ARI by more than 0.02, merges two groups the answer kept apart
  (groups of 5 % of the rows or more whose largest share lay in different clusters of the answer and lies in one
  cluster of the advice), calls more than 10 % more of the rows noise on a set without planted noise, or, on one
  group, gives more than 10 clusters or none of at least 90 % of the rows;
- silences: no warning where a setting the head tries gains 0.2 or more, or where every row is noise;
- of the sets where a setting the head tries gains 0.2 or more and does none of those harms ("harmless"), at least 4
  in 5 draw a warning whose first advice gains 0.2 or more without a harm ("met"; the table shows each set). Where
  every setting that gains as much does harm (two groups that HDBSCAN parts only by calling a third of their rows
  noise), no advice can be both; the count over every set where a setting gains 0.2 ("gain", "mended") is printed
  beside it;
- many small groups, where the answer merges them: warned, advised `min_samples` at half the rows a leaf holds (what
  the build before this evidence advised), which gains 0.2 or more;
- the counts of the answer's clusters a warning states are those of the labels returned.
Three columns fail nothing: "mended" and "clean" count the gain sets warned with a first advice gaining 0.2, and
of them those whose advice does no harm; "weaker" the warned sets where a setting tried gains 0.05 more than the first
advice. A line ends "[unmet]" where a harmless setting gains 0.2 and no first advice gains it without a harm.
`--cost` times, instead, a fit and the head alone (clustering the same leaves again) on sets where the trials run
and where they do not; run it with an earlier build on the path as well.

Run: PYTHONPATH=build/python python benchmarks/hdbscan_warning.py [--panel | --held-out] [--quick] | --cost
(`--quick`: the first draw of the first families and one or two of the later ones.)
"""

import re
import sys
import time
import warnings

import numpy as np
from sklearn.datasets import make_blobs, make_circles, make_moons
from sklearn.metrics import adjusted_rand_score as ari

import sorvan_cluster._core as core

FIRST = re.compile(r"Set (min_cluster_size|min_samples)=(\d+)(?: \([^)]*\))?(?: with min_cluster_size=(\d+))?")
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


def stretched(seed, n=100_000):
    """scikit-learn's anisotropic example: its three blobs through its fixed map, at n rows."""
    X, truth = make_blobs(n_samples=n, random_state=seed)
    return X @ np.array([[0.6, -0.6], [-0.4, 0.8]]), truth


def mapped(seed, n=100_000):
    """Five blobs through a random 2 x 2 map."""
    X, truth = make_blobs(n, centers=5, random_state=seed)
    return X @ np.random.default_rng(seed).normal(size=(2, 2)), truth


def low_rank(seed, n=300_000, d=32, rank=3, groups=6):
    """Groups of unit deviation about centres of deviation 3 in a random subspace of `rank` columns, with a little
    noise (deviation 0.1) in all d."""
    rng = np.random.default_rng(seed)
    truth = rng.integers(groups, size=n)
    basis = np.linalg.qr(rng.normal(size=(d, rank)))[0].T
    latent = 3.0 * rng.normal(size=(groups, rank))[truth] + rng.normal(size=(n, rank))
    return latent @ basis + 0.1 * rng.normal(size=(n, d)), truth


def heavy(seed, n=50_000, d=4, groups=4, dof=3, box=10.0, draw="standard_t"):
    """Equal groups of Student-t rows (`dof` degrees of freedom) or Laplace rows about centres drawn in a box."""
    rng = np.random.default_rng(seed)
    truth = rng.permutation(np.repeat(np.arange(groups), n // groups))
    spread = rng.standard_t(dof, size=(len(truth), d)) if draw == "standard_t" else rng.laplace(size=(len(truth), d))
    return rng.uniform(-box, box, size=(groups, d))[truth] + spread, truth


def background(seed, n=100_000, share=0.1, groups=5):
    """Gaussian groups with `share` of the rows uniform over their box (truth -1, planted noise), shuffled."""
    rng = np.random.default_rng(seed)
    k = int(n * share)
    X, truth = make_blobs(n - k, centers=groups, center_box=(-10, 10), random_state=seed)
    X = np.vstack([X, rng.uniform(X.min(0), X.max(0), size=(k, 2))])
    truth = np.concatenate([truth, np.full(k, -1)])
    order = rng.permutation(n)
    return X[order], truth[order]


def spreads(seed, n=90_000):
    """Three equal groups of deviation 1, 3 and 9 in 2-D, 15 and about 47 apart."""
    rng = np.random.default_rng(seed)
    truth = rng.permutation(np.repeat(np.arange(3), n // 3))
    centres = np.array([[0.0, 0.0], [15.0, 0.0], [0.0, 45.0]])
    return centres[truth] + np.array([1.0, 3.0, 9.0])[truth, None] * rng.normal(size=(len(truth), 2)), truth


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


def later_sets(seeds, draws, one, low_rank_draws, least):
    """(family, name, data, settings) for the families added after the first panel: the first `draws` of each
    family's seeds (`draws` maps a family to its count; all when absent)."""
    def first(family):
        return seeds[:draws.get(family, len(seeds))]

    for seed in first("stretched"):
        yield "stretched", f"three blobs, 100000 rows, draw {seed}", lambda s=seed: stretched(s), {}
    for seed in first("moons 0.07"):
        yield "moons 0.07", f"120000 rows, noise 0.07, draw {seed}", lambda s=seed: make_moons(
            120_000, noise=0.07, random_state=s), {}
    for seed in first("one group"):
        for n, d in one:
            yield "one group", f"{n} x {d}, draw {seed}", lambda n=n, d=d, s=seed: gaussian(n, d, s), {}
    for seed in seeds[:low_rank_draws]:
        yield "low rank", f"6 groups, rank 3, 300000 x 32, draw {seed}", lambda s=seed: low_rank(s), {}
    for seed in first("unequal"):
        yield ("unequal", f"100:1 5.5 apart in 5 cols, draw {seed}",
               lambda s=seed: pair(s, 5.5, 111_000, 5, 110 / 111), {})
    for seed in first("mapped"):
        yield "mapped", f"five blobs, random map, draw {seed}", lambda s=seed: mapped(s), {}
    for seed in first("student-t"):
        yield "student-t", f"4 groups, 3 dof, 50000 x 4, draw {seed}", lambda s=seed: heavy(s), {}
    for seed in first("background"):
        yield "background", f"5 groups, 10 % uniform, draw {seed}", lambda s=seed: background(s), {}
    for seed in first("spreads"):
        yield "spreads", f"1/3/9 in 2 cols, draw {seed}", lambda s=seed: spreads(s), {}
    for seed in first("two groups"):
        for gap in (4.5, 5):
            yield "two groups", f"{gap} apart in 8 cols, draw {seed}", lambda s=seed, g=gap: pair(s, g, d=8), {}
    for seed, size in zip(seeds, least):
        yield ("all noise", f"1500 x 2, draw {seed}", lambda s=seed: gaussian(1_500, 2, s),
               {"min_cluster_size": size})


def unseen_sets(seeds):
    """Families that only the held-out part runs."""
    for seed in seeds:
        yield "circles", f"100000 rows, noise 0.05, draw {seed}", lambda s=seed: make_circles(
            100_000, noise=0.05, factor=0.5, random_state=s), {}
        yield "varied", f"spreads 1/2.5/0.5, 100000 rows, draw {seed}", lambda s=seed: make_blobs(
            100_000, cluster_std=[1.0, 2.5, 0.5], random_state=s), {}
        yield "laplace", f"4 groups, 80000 x 6, draw {seed}", lambda s=seed: heavy(
            s, 80_000, 6, box=12.0, draw="laplace"), {}
        yield "one group", f"uniform 100000 x 3, draw {seed}", lambda s=seed: (
            np.random.default_rng(s).uniform(size=(100_000, 3)), np.zeros(100_000, int)), {}


# The panel is what the head's thresholds are chosen on. The held-out part, fixed before any change to them and
# never used to choose one, is other draws of every family and four families of its own.
QUICK = {"stretched": 2, "moons 0.07": 2, "one group": 1, "unequal": 1, "mapped": 2, "student-t": 1,
         "background": 1, "spreads": 1, "two groups": 1}


def panel(quick=False):
    first = 1 if quick else 2
    yield from family_sets(seeds=(1, 2)[:first], one=((200_000, 2), (50_000, 16), (100_000, 4), (150_000, 8)),
                           beside_dims=((2, 0.2), (8, 1.0)), gaps=(4, 6, 8), pair_dims=(2, 8, 16), unequal_gap=6.0,
                           unequal_dims=(2, 4), moons=((100_000, 0.1), (200_000, 0.08)), units=(4_000,))
    draws = QUICK if quick else {"one group": 10, "unequal": 4, "student-t": 4, "background": 4, "spreads": 4,
                                 "two groups": 4}
    yield from later_sets((170,) + tuple(range(21, 33)), draws, one=((50_000, 16), (50_000, 20), (200_000, 2)),
                          low_rank_draws=1, least=(100, 300, 500, 750))


def held_out(quick=False):
    first = 1 if quick else 2
    yield from family_sets(seeds=(11, 12)[:first], one=((200_000, 2), (50_000, 16), (120_000, 3), (60_000, 12)),
                           beside_dims=((4, 0.5), (16, 0.2)), gaps=(4.5, 5, 7), pair_dims=(3, 12), unequal_gap=5.0,
                           unequal_dims=(3, 6), moons=((150_000, 0.09),), units=(2_000, 6_000))
    draws = QUICK if quick else {"one group": 10, "unequal": 4, "student-t": 4, "background": 4, "spreads": 4,
                                 "two groups": 4}
    yield from later_sets(tuple(range(301, 313)), draws, one=((50_000, 16), (50_000, 20), (200_000, 2)),
                          low_rank_draws=1, least=(150, 400, 600, 700))
    yield from unseen_sets((401, 402)[:first])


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
        self.noise = float(np.mean(labels < 0))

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


def tried(runs):
    """The settings the head tries, each as (keyword, value) pairs: min_cluster_size at the rows a leaf holds
    (rounded up), at n / 1,000 and n / 100, min_samples at half a leaf's rows, alone and with each of those."""
    n = len(runs.X)
    sizes = []
    for size in (int(np.ceil(n / runs.leaves())), int(np.floor(n / 1000 + 0.5)), int(np.floor(n / 100 + 0.5))):
        if size > runs.kw.get("min_cluster_size", 5) and size not in sizes:
            sizes.append(size)
    samples = ("min_samples", half_leaf(runs))
    return ([(("min_cluster_size", size),) for size in sizes] + [(samples,)] +
            [(samples, ("min_cluster_size", size)) for size in sizes])


def half_leaf(runs):
    """Half the rows a leaf holds, as the head tries min_samples."""
    return max(int(len(runs.X) / runs.leaves() / 2), 1)


def named(text, pattern):
    """The settings an advice names, as (keyword, value) pairs: one, or min_samples with a min_cluster_size."""
    found = pattern.search(text) if text else None
    if not found:
        return None
    with_size = pattern.groups >= 3 and found[3]
    return ((found[1], int(found[2])),) + ((("min_cluster_size", int(found[3])),) if with_size else ())


def cost():
    """What a fit and clustering the same leaves again (Sorvan.partial_fit()) take, and whether the fit warns: run
    this with an earlier build on the path too. The two moons, one Gaussian group in 16 columns, many small groups and
    two groups warn; one Gaussian group in 4 columns, one group beside small groups, three blobs of 1:5:25 rows and
    two circles do not."""
    for name, data in (("two moons 200000 noise 0.08", lambda: make_moons(200_000, noise=0.08, random_state=1)),
                       ("one Gaussian 200000 x 4", lambda: gaussian(200_000, 4, 1)),
                       ("one Gaussian 50000 x 16", lambda: gaussian(50_000, 16, 1)),
                       ("beside 30/50/80 100000 x 8", lambda: beside(100_000, 8, 0)),
                       ("three blobs 1:5:25 124000 rows", lambda: three(1, 4_000)),
                       ("two circles 100000 noise 0.05", lambda: make_circles(100_000, noise=0.05, factor=0.5,
                                                                              random_state=1)),
                       ("1200 groups of 83 rows in 8 cols", lambda: many(100_000, 1_200, 8, 1)),
                       ("two groups 6 apart in 8 cols", lambda: pair(1, 6.0, d=8))):
        X, _ = data()
        est = core.Sorvan(method="hdbscan")
        warns = fit(X, {})[1] is not None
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
        print(f"cost: {name} ({'warns' if warns else 'silent'}): fit_predict {np.median(fits):.3f} s, clustering the "
              f"{est.n_leaves_} leaves again {1000 * np.median(again):.1f} ms (medians)", flush=True)


class Runs:
    """fit() at the set's settings and others, each setting run once, and the leaves the tree holds."""

    def __init__(self, X, kw):
        self.X, self.kw, self.done, self.count = X, kw, {}, None

    def __call__(self, **more):
        settings = dict(self.kw, **more)
        key = tuple(sorted(settings.items()))
        if key not in self.done:
            self.done[key] = fit(self.X, settings)
        return self.done[key]

    def leaves(self):
        if self.count is None:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                self.count = core.Sorvan(method="hdbscan", **self.kw).fit(self.X).n_leaves_
        return self.count


def harms(truth, answer, advice, setting):
    """What an advice followed does wrong: on one group, more than 10 clusters or none of 90 % of the rows; else an
    ARI lower by more than 0.02, or two groups of 5 % of the rows the answer kept apart put in one cluster; and on
    sets without planted noise, more than 10 % more of the rows called noise."""
    out = []
    if answer.one:
        if not (advice.k <= 10 and advice.top >= 0.9):
            out.append(f"{setting} gives {advice.k} clusters, the largest {advice.top:.3f}")
    else:
        if advice.ari < answer.ari - 0.02:
            out.append(f"{setting} lowers the ARI {answer.ari:.3f} -> {advice.ari:.3f}")
        joined = merges(truth, answer.labels, advice.labels)
        if joined:
            out.append(f"{setting} merges {joined} pairs of groups the answer kept apart")
    if not (truth < 0).any() and advice.noise > answer.noise + 0.1:
        out.append(f"{setting} calls {advice.noise:.1%} of the rows noise, the answer {answer.noise:.1%}")
    return out


def judge(family, name, data, kw):
    """One set: its line of the table and its record."""
    X, truth = data()
    runs = Runs(X, kw)
    labels, text = runs()
    answer = Score(truth, labels)
    what = f"{family}: {name}" + (f" ({', '.join(f'{k}={v}' for k, v in kw.items())})" if kw else "")
    record = {"family": family, "right": answer.right, "warned": text is not None, "gains": False, "mended": False,
              "alarm": False, "harms": [], "silent": False, "weaker": False, "failures": []}
    # The settings the head tries, and the most any of them gains.
    best, best_setting, harmless = -np.inf, None, -np.inf
    if not answer.one:
        for settings in tried(runs):
            score = Score(truth, runs(**dict(settings))[0])
            gain = score.ari - answer.ari
            setting = " with ".join(f"{key}={value}" for key, value in settings)
            if gain > best:
                best, best_setting = gain, setting
            if not harms(truth, answer, score, setting):
                harmless = max(harmless, gain)
    line = f"{family:<12} {name:<44} {answer}  " + (f"{best_setting} {best:+.3f}" if best_setting else "").ljust(28)
    first = named(text, FIRST)
    gain = None
    if text and first is None:
        line += " warns, names no setting"
    elif first:
        advices = [first] + ([named(text, SECOND)] if named(text, SECOND) else [])
        for i, settings in enumerate(advices):
            followed = Score(truth, runs(**dict(settings))[0])
            if i == 0:
                gain = followed.ari - answer.ari
            setting = " with ".join(f"{key}={value}" for key, value in settings)
            line += ("; " if i else " ") + f"{setting} -> {followed}"
            line += "" if answer.one else f" ({followed.ari - answer.ari:+.3f})"
            record["harms"] += [f"{what}: {harm}" for harm in harms(truth, answer, followed, setting)]
    else:
        line += " silent"
    if text and answer.right and (answer.one or gain is None or gain < 0.02):
        record["alarm"] = True
        record["failures"].append(f"{what}: a false alarm on a right answer")
        line += "  [false alarm]"
    if not text and (best >= 0.2 or answer.k == 0):
        record["silent"] = True
    record["gains"] = best >= 0.2
    record["reach"] = harmless >= 0.2
    record["mended"] = gain is not None and gain >= 0.2
    # Mended by the first advice, and no advice followed did harm.
    record["clean"] = record["mended"] and not record["harms"]
    record["weaker"] = gain is not None and best >= gain + 0.05
    # The counts of the answer's clusters a warning states are those of the labels returned.
    if text:
        stated = SINGLE.search(text)
        clusters = int(stated[2]) if stated else int(GAVE.search(text)[1]) if GAVE.search(text) else answer.k
        if clusters != answer.k:
            record["failures"].append(f"{what}: says {clusters} clusters, the labels hold {answer.k}")
    if family == "many small" and not answer.right:
        if first != (("min_samples", half_leaf(runs)),) or gain is None or gain < 0.2:
            record["failures"].append(f"{what}: not warned and mended by min_samples at half a leaf's rows")
    if record["harms"]:
        line += "  [harm]"
    if record["reach"] and not record["clean"]:
        line += "  [unmet]"
    return line, record


COLUMNS = ("sets", "right", "warned", "gain", "mended", "clean", "harmless", "met", "alarms", "harms", "silent",
           "weaker")


def summary(part, records, seconds):
    """The table by family and the counts of one part; the failures of its checks."""
    print(f"\n{part}: by family ({seconds:.0f} s): sets, right answers, warned, sets where a setting tried gains "
          ">= 0.2, of them warned with a first advice gaining >= 0.2, and of those without a harmful advice; sets "
          "where a setting tried gains >= 0.2 and does no harm, and of them warned with a first advice gaining >= 0.2 "
          "without a harm; false alarms, sets with a harmful advice, silences, warned sets where a setting tried "
          "gains 0.05 more than the first advice")
    print(f"{'family':<12} " + " ".join(f"{c:>7}" for c in COLUMNS))
    families = list(dict.fromkeys(r["family"] for r in records))
    for family in families + ["all"]:
        mine = [r for r in records if family in ("all", r["family"])]
        counts = (len(mine), sum(r["right"] for r in mine), sum(r["warned"] for r in mine),
                  sum(r["gains"] for r in mine), sum(r["gains"] and r["mended"] for r in mine),
                  sum(r["gains"] and r["clean"] for r in mine),
                  sum(r["reach"] for r in mine), sum(r["reach"] and r["clean"] for r in mine),
                  sum(r["alarm"] for r in mine), sum(bool(r["harms"]) for r in mine),
                  sum(r["silent"] for r in mine), sum(r["weaker"] for r in mine))
        print(f"{family:<12} " + " ".join(f"{c:>7}" for c in counts))
    gaining = [r for r in records if r["gains"]]
    mended = sum(r["mended"] for r in gaining)
    alarms = sum(r["alarm"] for r in records)
    harmed = [h for r in records for h in r["harms"]]
    silent = sum(r["silent"] for r in records)
    clean = sum(r["clean"] for r in gaining)
    reach = [r for r in records if r["reach"]]
    met = sum(r["clean"] for r in reach)
    print(f"{part}: {alarms} false alarms, {sum(bool(r['harms']) for r in records)} sets with a harmful advice, "
          f"{silent} silences, {mended} of {len(gaining)} gain sets warned with a first advice gaining >= 0.2 "
          f"({clean} without a harmful advice); {met} of the {len(reach)} where a setting tried gains >= 0.2 and "
          "does no harm")
    failures = [f for r in records for f in r["failures"]] + harmed
    if reach and met < 0.8 * len(reach):
        failures.append(f"of {len(reach)} sets where a setting tried gains >= 0.2 and does no harm, {met} warned with "
                        "a first advice that gains as much without a harm")
    print(f"{part} checks:", "all hold" if not failures else "FAILED")
    for failure in failures:
        print("  ", failure)
    return failures


def main():
    if "--cost" in sys.argv:
        cost()
        return
    quick = "--quick" in sys.argv
    parts = [("panel", panel), ("held-out", held_out)]
    if "--panel" in sys.argv or "--held-out" in sys.argv:
        parts = [p for p in parts if f"--{p[0]}" in sys.argv]
    results = []
    for part, sets in parts:
        print(f"{part}:\n{'family':<12} {'set':<44} {'k':>5} {'ARI':>9}  {'best tried':<28} warning: first advice "
              "-> k, ARI (gain); second")
        start = time.perf_counter()
        records = []
        for family, name, data, kw in sets(quick):
            line, record = judge(family, name, data, kw)
            records.append(record)
            print(line, flush=True)
        results.append((part, records, time.perf_counter() - start))
    failed = [summary(*result) for result in results]
    sys.exit(1 if any(failed) else 0)


if __name__ == "__main__":
    main()
