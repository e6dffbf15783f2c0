"""When `method="hdbscan"` warns that its answer rests on clusters of a single leaf, and what its first advice gives.

The head tries other settings on the same leaves (a larger `min_cluster_size`, a `min_samples` below a leaf's rows)
and warns only where one of them finds clusters that hold together and that the answer lacks. Each case below runs
`fit_predict` at the settings given, notes whether that warning came and which setting it names first, then runs
`fit_predict` again with that setting and scores both answers against the groups the data was drawn from: the
adjusted Rand index (ARI), and for data of one group the share of the rows in the largest cluster. An answer is
right at ARI >= 0.95 (one group: a cluster holding >= 95 % of the rows).

Cases: one Gaussian group at 50,000 to 300,000 rows in 2, 4, 8 and 16 columns (two draws each); one group beside
tight small groups 10 to 16 deviations away, at other sizes, widths, spreads and draws; the project's own HDBSCAN
cases (the README guide's two moons and lattices, benchmarks/hdbscan.py's blobs with noise, the test fixtures); and
answers that are wrong (two moons, three blobs, the lattice of 300 groups, groups apart). The run ends with the
checks: on a right answer no warning or a first advice that keeps it right; on the two moons (200,000 rows, noise
0.08) a first advice that gives ARI >= 0.95, on the lattice of 300 groups ARI >= 0.6. `--cost` times, instead, a
fit and the head alone (clustering the same leaves again) where the trials run and where they do not; run it with
an earlier build on the path as well, which tries nothing.

Run: PYTHONPATH=build/python python benchmarks/hdbscan_warning.py [--quick | --cost]
"""

import re
import sys
import time
import warnings

import numpy as np
from sklearn.datasets import make_moons
from sklearn.metrics import adjusted_rand_score as ari

import sorvan_cluster._core as core
from head_guide import lattice  # the guide's lattice of groups

ADVICE = re.compile(r"Set (min_cluster_size|min_samples)=(\d+)")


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
    texts = [str(w.message) for w in caught if "stand on a single leaf" in str(w.message)]
    return labels, texts[0] if texts else None


def score(truth, labels):
    """(clusters, ARI, share of the rows in the largest cluster, right)."""
    clusters, counts = np.unique(labels[labels >= 0], return_counts=True)
    largest = counts.max() / len(labels) if len(counts) else 0.0
    agreement = ari(truth, labels)
    one_group = len(np.unique(truth[truth >= 0])) == 1
    return len(clusters), agreement, largest, (largest >= 0.95 if one_group else agreement >= 0.95)


def settings(kw):
    return ", ".join(f"{k}={v}" for k, v in kw.items()) or "defaults"


def cost():
    """What a fit and clustering the same leaves again (Sorvan.partial_fit()) take: run this with an earlier build
    on the path too, which tries nothing. The trials run on the two moons (which warn) and on one Gaussian group
    (silent); one group beside small groups already holds nearly every row together, and nothing is tried."""
    for name, data in (("two moons 200000 noise 0.08", lambda: moons(200_000, 0.08, 1)),
                       ("one Gaussian 200000 d=4", lambda: gaussian(200_000, 4, 1)),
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


def main():
    if "--cost" in sys.argv:
        cost()
        return
    quick = "--quick" in sys.argv
    failures = []
    print(f"{'family':<7} {'case':<48} {'settings':<38} {'k':>5} {'ARI':>6} {'top':>6}  warns: first advice "
          f"-> k, ARI, top")
    for family, name, data, kw in cases(quick):
        X, truth = data()
        labels, text = fit(X, kw)
        k, agreement, top, right = score(truth, labels)
        line = f"{family:<7} {name:<48} {settings(kw):<38} {k:>5} {agreement:>6.3f} {top:>6.3f}  "
        advice = ADVICE.search(text) if text else None
        if text and not advice:
            line += "warns, names no setting"
            failures.append(f"{name} ({settings(kw)}): a warning without advice")
        elif advice:
            followed = dict(kw, **{advice.group(1): int(advice.group(2))})
            k2, agreement2, top2, right2 = score(truth, fit(X, followed)[0])
            line += f"warns: {advice.group(1)}={advice.group(2)} -> {k2}, {agreement2:.3f}, {top2:.3f}"
            if right and not right2:
                failures.append(f"{name} ({settings(kw)}): the advice undoes a right answer")
            if family == "wrong" and name.startswith("two moons n=200000 noise 0.08") and agreement2 < 0.95:
                failures.append(f"{name}: the advice gives ARI {agreement2:.3f}")
            if name == "lattice of 300 groups" and agreement2 < 0.6:
                failures.append(f"{name}: the advice gives ARI {agreement2:.3f}")
        else:
            line += "silent"
            if family == "wrong" and (name.startswith("two moons n=200000 noise 0.08") or name.startswith("lattice")):
                failures.append(f"{name}: no warning")
        print(line, flush=True)
    print("checks:", "all hold" if not failures else "FAILED")
    for failure in failures:
        print("  ", failure)


if __name__ == "__main__":
    main()
