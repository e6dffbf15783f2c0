"""When `method="hdbscan"` warns that its answer rests on clusters of a single leaf, and what its advice gives.

The head tries other settings on the same leaves (`min_cluster_size` at n / 1,000 and n / 100 on the answer's own
spanning tree, a `min_samples` below a leaf's rows on a tree of its own) and warns only where one of them mends the
answer: it parts a cluster of the answer into large clusters that stand apart, or it holds more of the rows together
and finds clusters the answer lacks or splinters it splits off, and it never joins two large clusters the answer keeps
apart. Where the answer holds about one cluster per leaf, the one-per-leaf warning names what mends, or no setting. Each
case below runs `fit_predict` at the settings given, notes whether a warning came and the settings it names, then runs
`fit_predict` again with the first (and the second) and scores each answer against the groups the data was drawn from:
the adjusted Rand index (ARI; rows drawn as a bridge left out), and for data of one group the share of the
rows in the largest cluster. An answer is right at ARI >= 0.95 (one group: a cluster holding >= 95 % of the rows).

Cases: one Gaussian group at 50,000 to 300,000 rows in 2, 4, 8 and 16 columns (two draws each); one group beside tight
small groups 10 to 16 deviations away, at other sizes, widths, spreads and draws; the project's own HDBSCAN cases (the
README guide's two moons and lattices, benchmarks/hdbscan.py's blobs with noise, the test fixtures); answers that are
wrong (two moons, three blobs, the lattice of 300 groups, groups apart); and held-out sets (`--held-out` runs only
these): one group and one group beside small groups at sizes, widths and draws not used above; two groups of 50,000 rows
8 apart joined by a thin bridge of 2,000 rows, rows shuffled or in order; two Gaussian groups 3.5 to 5 deviations apart;
five anisotropic blobs of 200,000 rows; one Gaussian of 50,000 x 16. For the bridged and two-group sets the run also
scores both min_cluster_size settings the head tries.

The run ends with the checks: on a right answer no warning or a first advice that keeps it right; on every set the first
advice lowers the ARI by at most 0.02 and a second advice, where named, raises it; where a min_cluster_size the head
tries raises a bridged or two-group answer by 0.2 or more, a warning whose first advice gains at least 0.2; a warning
that says rows are noise where the answer holds at least half that many noise rows; on the two moons (200,000 rows,
noise 0.08) a first advice that gives ARI >= 0.95, on the lattice of 300 groups ARI >= 0.6; on one Gaussian of 50,000 x
16 no advice, or one that gives at most 10 clusters, one of them holding >= 90 % of the rows. `--cost` times, instead, a
fit and the head alone (clustering the same leaves again) on sets where the trials run and where they do not; run it
with an earlier build on the path as well.

Run: PYTHONPATH=build/python python benchmarks/hdbscan_warning.py [--quick | --held-out | --cost]

"""

import re
import sys
import time
import warnings

import numpy as np
from sklearn.datasets import make_blobs, make_moons
from sklearn.metrics import adjusted_rand_score as ari

import sorvan_cluster._core as core
from head_guide import lattice  # the guide's lattice of groups

ADVICE = re.compile(r"Set (min_cluster_size|min_samples)=(\d+)")
SECOND = re.compile(r"; (min_cluster_size|min_samples)=(\d+) \(")
NOISE = re.compile(r"calls \d+ of them \(about ([\d.e+]+) rows\) noise")


def gaussian(n, d, seed):
    return np.random.default_rng(seed).normal(size=(n, d)), np.zeros(n, int)


def beside(n, d, seed, spread=0.2, small=(30, 50, 80), far=(12.0, 13.5, 15.0)):
    """One group of n rows beside tight small groups, far deviations from its centre in random directions."""
    rng = np.random.default_rng(seed)
    parts, truth = [rng.normal(size=(n, d))], [np.zeros(n, int)]
    for i, (rows, away) in enumerate(zip(small, far)):
        u = rng.normal(size=d)
        parts.append(away * u / np.linalg.norm(u) + spread * rng.normal(size=(rows, d)))
        truth.append(np.full(rows, i + 1))
    return np.vstack(parts), np.concatenate(truth)


def many_beside(n, d, seed, groups=100, rows=50):
    """One group beside many tight groups of `rows` rows, 10 to 16 deviations away."""
    rng = np.random.default_rng(seed)
    return beside(n, d, seed, spread=0.2, small=[rows] * groups, far=rng.uniform(10.0, 16.0, groups))


def moons(n, noise, seed):
    return make_moons(n, noise=noise, random_state=seed)


def blobs(per, seed=0):
    rng = np.random.default_rng(seed)
    truth = np.repeat(np.arange(3), per)
    return np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]])[truth] + rng.normal(size=(len(truth), 2)), truth


def groups_apart(groups=1000, dim=5, seed=5):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0.0, 30.0 * groups ** (1 / dim), size=(groups, dim))
    truth = np.repeat(np.arange(groups), rng.integers(50, 150, groups))
    return centres[truth] + rng.normal(size=(len(truth), dim)), truth


def groups_spread(seed=5):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0.0, 3000.0, size=(1000, 2)) * rng.uniform(0.2, 1.0, size=(1000, 1))
    truth = np.repeat(np.arange(1000), rng.integers(20, 200, 1000))
    return centres[truth] + rng.normal(size=(len(truth), 2)), truth


def mixture(n=120_000, seed=3, dim=10):
    rng = np.random.default_rng(seed)
    weights = np.array([0.365, 0.488, 0.0615, 0.0047, 0.0163, 0.0299, 0.0353])
    truth = rng.choice(7, n, p=weights / weights.sum())
    centres = rng.normal(scale=12.0, size=(7, dim))
    return centres[truth] + rng.normal(size=(n, dim)) * rng.uniform(0.7, 1.5, 7)[truth, None], truth


def noisy_blobs(rows=400_000, noise=0.02, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-12.0, 12.0, size=(4, 5))
    truth = rng.integers(0, 4, rows)
    X = centres[truth] + rng.normal(size=(rows, 5)) * np.array([0.6, 1.0, 1.4, 0.8])[truth, None]
    noisy = rng.random(rows) < noise
    X[noisy] = rng.uniform(-18.0, 18.0, size=(noisy.sum(), 5))
    truth[noisy] = -1
    return X, truth


def bridged(seed, shuffled=True, width=0.3, n=50_000, d=3, gap=8.0, bridge=2_000):
    """Two groups of n rows of unit deviation, `gap` apart, joined by a bridge of rows (truth -2) of `width`."""
    rng = np.random.default_rng(seed)
    u = rng.normal(size=d)
    u /= np.linalg.norm(u)
    along = rng.uniform(0.0, 1.0, size=(bridge, 1))
    X = np.vstack([rng.normal(size=(n, d)), gap * u + rng.normal(size=(n, d)),
                   along * gap * u + width * rng.normal(size=(bridge, d))])
    truth = np.concatenate([np.zeros(n, int), np.ones(n, int), np.full(bridge, -2)])
    order = rng.permutation(len(X)) if shuffled else np.arange(len(X))
    return X[order], truth[order]


def two_groups(seed, gap, n=100_000, d=2, first=0.5):
    """Two Gaussian groups of unit deviation `gap` apart, the first holding `first` of the rows."""
    rng = np.random.default_rng(seed)
    u = rng.normal(size=d)
    u /= np.linalg.norm(u)
    a = int(n * first)
    X = np.vstack([rng.normal(size=(a, d)), gap * u + rng.normal(size=(n - a, d))])
    truth = np.concatenate([np.zeros(a, int), np.ones(n - a, int)])
    order = rng.permutation(n)
    return X[order], truth[order]


def anisotropic(seed, n=200_000):
    X, truth = make_blobs(n, centers=5, random_state=seed)
    return X @ np.array([[0.6, -0.6], [-0.4, 0.8]]), truth


def held_out(quick):
    """(family, name, data, settings) of sets no threshold was taken from."""
    for n, d, seed in ((75_000, 3, 3), (150_000, 6, 4), (250_000, 12, 5), (120_000, 2, 6), (60_000, 5, 7)):
        yield "one", f"one Gaussian n={n} d={d} draw {seed}", lambda n=n, d=d, s=seed: gaussian(n, d, s), {}
    for n, d, seed, small in ((80_000, 3, 4, (25, 45, 70)), (150_000, 6, 5, (40, 90)), (60_000, 12, 6, (35, 60, 120))):
        yield ("beside", f"beside {'/'.join(map(str, small))} n={n} d={d} draw {seed}",
               lambda n=n, d=d, s=seed, sm=small: beside(n, d, s, 0.3, sm, (11.0, 13.0, 15.0)[:len(sm)]), {})
    for seed in (3, 4, 5) if quick else (3, 4, 5, 6, 7):
        for shuffled in (True, False):
            yield ("bridged", f"bridged draw {seed} {'shuffled' if shuffled else 'in order'}",
                   lambda s=seed, sh=shuffled: bridged(s, sh), {})
    for seed in (3, 4) if quick else (3, 4, 5):
        for gap in (3.5, 4.0, 4.5, 5.0):
            yield "two", f"two groups {gap} apart draw {seed}", lambda s=seed, g=gap: two_groups(s, g), {}
    yield "two", "two groups 4.0 apart d=3, 70/30, draw 8", lambda: two_groups(8, 4.0, d=3, first=0.7), {}
    for seed in (27, 30, 32, 36) if quick else (7, 10, 13, 18, 25, 27, 30, 32, 36, 41, 42, 43):
        yield "aniso", f"anisotropic blobs draw {seed}", lambda s=seed: anisotropic(s), {}
    for seed in (1, 2):
        yield "one16", f"one Gaussian n=50000 d=16 draw {seed}", lambda s=seed: gaussian(50_000, 16, s), {}


def cases(quick):
    """(family, name, data, settings); family "one" and "beside" hold right answers, "own" the project's cases,
    "wrong" answers the warning must mend."""
    sizes = (50_000, 200_000) if quick else (50_000, 100_000, 200_000, 300_000)
    for n in sizes:
        for d in (2, 4, 8, 16):
            for seed in (1, 2):
                yield "one", f"one Gaussian n={n} d={d} draw {seed}", lambda n=n, d=d, s=seed: gaussian(n, d, s), {}
    for d in (2, 4, 8, 16):
        for seed in (0, 1):
            for spread in (0.2, 1.0):
                yield ("beside", f"beside 30/50/80 n=100000 d={d} draw {seed} spread {spread}",
                       lambda d=d, s=seed, sp=spread: beside(100_000, d, s, sp), {})
    for n in (50_000, 300_000):
        yield ("beside", f"beside 20/40/60/150 n={n} d=4",
               lambda n=n: beside(n, 4, 3, small=(20, 40, 60, 150), far=(10.0, 12.0, 14.0, 16.0)), {})
    yield "beside", "beside 100 groups of 50, n=100000 d=4", lambda: many_beside(100_000, 4, 7), {}
    yield "beside", "beside 200 groups of 30, n=100000 d=8", lambda: many_beside(100_000, 8, 8, 200, 30), {}
    yield "beside", "beside 30/50/80 d=2 min_samples=10", lambda: beside(100_000, 2, 0), {"min_samples": 10}
    yield "beside", "beside 30/50/80 d=8 min_samples=15", lambda: beside(100_000, 8, 0), {"min_samples": 15}

    guide_moons = lambda: moons(200_000, 0.1, 0)  # noqa: E731
    for kw in ({"min_cluster_size": 50}, {"min_cluster_size": 200}, {"min_cluster_size": 2_000},
               {"min_cluster_size": 500, "min_samples": 50}):
        yield "own", "guide: two moons 200000 noise 0.1", guide_moons, kw
    for groups in (100, 150, 190, 200):
        yield "own", f"guide: lattice of {groups} groups", lambda g=groups: lattice(g), {}
    for kw in ({"min_cluster_size": 20}, {"min_samples": 5}, {"min_samples": 100}, {"min_samples": 120}):
        yield "own", "guide: lattice of 300 groups", lambda: lattice(300), kw
    yield "own", "hdbscan.py: 4 blobs + 2 % noise", noisy_blobs, {"min_cluster_size": 200}
    yield "own", "hdbscan.py: 4 blobs + 2 % noise, 8000 leaves", noisy_blobs, {"min_cluster_size": 200,
                                                                                 "max_leaves": 8000}
    yield "own", "hdbscan.py: 4 blobs + 2 % noise", noisy_blobs, {}
    yield "own", "tests: seven classes", mixture, {}
    for kw in ({"max_leaves": 250}, {"max_leaves": 250, "min_cluster_size": 12}):
        yield "own", "tests: three blobs of 4000", lambda: blobs(4000), kw
    for kw in ({"max_leaves": 20}, {"max_leaves": 40}):
        yield "own", "tests: three blobs of 200", lambda: blobs(200), kw

    for n in ((200_000,) if quick else (100_000, 200_000, 300_000)):
        for noise in (0.08, 0.1):
            yield "wrong", f"two moons n={n} noise {noise}", lambda n=n, e=noise: moons(n, e, 1), {}
    yield "wrong", "three blobs of 33334", lambda: blobs(33_334), {}
    yield "wrong", "three blobs of 100000", lambda: blobs(100_000), {}
    yield "wrong", "lattice of 300 groups", lambda: lattice(300), {}
    yield "wrong", "1000 groups apart in 5 columns", groups_apart, {}
    yield "wrong", "1000 groups of 20-199 rows, 4000 leaves", groups_spread, {"max_leaves": 4_000}


def fit(X, kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = core.fit_predict(X, method="hdbscan", **kw)
    texts = [str(w.message) for w in caught if "stand on a single leaf" in str(w.message)
             or str(w.message).startswith("method='hdbscan' chose")]
    return labels, texts[0] if texts else None


def score(truth, labels):
    """(clusters, ARI, share of the rows in the largest cluster, right); rows of truth -2 (a bridge) are left out of
    the ARI."""
    clusters, counts = np.unique(labels[labels >= 0], return_counts=True)
    largest = counts.max() / len(labels) if len(counts) else 0.0
    drawn = truth != -2
    agreement = ari(truth[drawn], labels[drawn])
    one_group = len(np.unique(truth[truth >= 0])) == 1
    return len(clusters), agreement, largest, (largest >= 0.95 if one_group else agreement >= 0.95)


def settings(kw):
    return ", ".join(f"{k}={v}" for k, v in kw.items()) or "defaults"


def cost():
    """What a fit and clustering the same leaves again (Sorvan.partial_fit()) take: run this with an earlier build
    on the path too. Every setting is tried on the two moons (which warn), on one Gaussian group (silent) and on one
    Gaussian group in 16 columns (about one cluster per leaf); one group beside small groups already holds nearly
    every row together, and only the settings on the answer's own tree are tried."""
    for name, data in (("two moons 200000 noise 0.08", lambda: moons(200_000, 0.08, 1)),
                       ("one Gaussian 200000 d=4", lambda: gaussian(200_000, 4, 1)),
                       ("one Gaussian 50000 d=16", lambda: gaussian(50_000, 16, 1)),
                       ("beside 30/50/80 n=100000 d=8", lambda: beside(100_000, 8, 0))):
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
              f"{1000 * np.median(again):.1f} ms (medians)")


def advised(X, kw, text, pattern):
    """The setting a warning names (first or second), and the settings with it."""
    found = pattern.search(text) if text else None
    return (None, None) if not found else (f"{found[1]}={found[2]}", dict(kw, **{found[1]: int(found[2])}))


def tried(X, kw):
    """The min_cluster_size settings the head tries on the answer's own tree: n / 1,000 and n / 100."""
    least = kw.get("min_cluster_size", 5)
    out = []
    for share in (1000, 100):
        size = int(np.floor(len(X) / share + 0.5))
        if size > least and size not in out:
            out.append(size)
    return out


def main():
    if "--cost" in sys.argv:
        cost()
        return
    quick = "--quick" in sys.argv
    sets = held_out(quick) if "--held-out" in sys.argv else (*cases(quick), *held_out(quick))
    failures = []
    print(f"{'family':<7} {'case':<48} {'settings':<38} {'k':>5} {'ARI':>6} {'top':>6}  warns: first advice "
          f"-> k, ARI, top; second -> k, ARI")
    for family, name, data, kw in sets:
        X, truth = data()
        labels, text = fit(X, kw)
        k, agreement, top, right = score(truth, labels)
        line = f"{family:<7} {name:<48} {settings(kw):<38} {k:>5} {agreement:>6.3f} {top:>6.3f}  "
        what = f"{name} ({settings(kw)})"
        first, followed = advised(X, kw, text, ADVICE)
        gain = None
        if text and not first:
            line += "warns, names no setting"
        elif first:
            k2, agreement2, top2, right2 = score(truth, fit(X, followed)[0])
            gain = agreement2 - agreement
            line += f"warns: {first} -> {k2}, {agreement2:.3f}, {top2:.3f}"
            if right and not right2:
                failures.append(f"{what}: the advice undoes a right answer")
            if gain < -0.02:
                failures.append(f"{what}: the advice lowers the ARI by {-gain:.3f}")
            if family == "wrong" and name.startswith("two moons n=200000 noise 0.08") and agreement2 < 0.95:
                failures.append(f"{name}: the advice gives ARI {agreement2:.3f}")
            if name == "lattice of 300 groups" and agreement2 < 0.6:
                failures.append(f"{name}: the advice gives ARI {agreement2:.3f}")
            if family == "one16" and not (k2 <= 10 and top2 >= 0.9):
                failures.append(f"{name}: the advice gives {k2} clusters, the largest {top2:.3f}")
            second, again = advised(X, kw, text, SECOND)
            if second:
                k3, agreement3, _, _ = score(truth, fit(X, again)[0])
                line += f"; {second} -> {k3}, {agreement3:.3f}"
                if not agreement3 > agreement:
                    failures.append(f"{what}: the second advice {second} gives ARI {agreement3:.3f}")
        else:
            line += "silent"
            if family == "wrong" and (name.startswith("two moons n=200000 noise 0.08") or name.startswith("lattice")):
                failures.append(f"{name}: no warning")
        noise = NOISE.search(text) if text else None
        if noise and np.sum(labels == -1) < 0.5 * float(noise[1]):
            failures.append(f"{what}: says about {noise[1]} rows are noise, the answer has {np.sum(labels == -1)}")
        if family in ("bridged", "two"):
            best = 0.0
            for size in tried(X, kw):
                best = max(best, score(truth, fit(X, dict(kw, min_cluster_size=size))[0])[1] - agreement)
            line += f" (best min_cluster_size tried: {best:+.3f})"
            if best >= 0.2 and (gain is None or gain < 0.2):
                failures.append(f"{what}: a setting tried gains {best:.3f}, the advice "
                                + ("none" if gain is None else f"{gain:.3f}"))
        print(line, flush=True)
    print("checks:", "all hold" if not failures else "FAILED")
    for failure in failures:
        print("  ", failure)


if __name__ == "__main__":
    main()
