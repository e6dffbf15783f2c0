"""Every number quoted in the README's guide to choosing a head, measured on data made here.

Each section prints the settings it compares and what came out: cluster counts, the adjusted Rand index (ARI)
against the groups the data was drawn from, or the share of rows called noise. Every draw is seeded, so a rerun
prints the same numbers (up to the last digits of timing-free results), but for the CPU seconds of the [watson]
section, which depend on the machine and on what else runs on it.

Run: PYTHONPATH=build/python python benchmarks/head_guide.py [section ...]   (no argument: every section)
"""

import resource
import sys
import warnings

import numpy as np
from sklearn.datasets import make_moons
from sklearn.metrics import adjusted_rand_score as ari

import sorvan_cluster._core as core

warnings.simplefilter("ignore")  # the compression warnings are beside the point here


def blobs(per, centres, spread=1.0, seed=0):
    rng = np.random.default_rng(seed)
    centres = np.asarray(centres, dtype=float)
    truth = np.repeat(np.arange(len(centres)), per)
    return centres[truth] + spread * rng.normal(size=(len(truth), centres.shape[1])), truth


THREE = [[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]]


def count(labels):
    return len(np.unique(labels[labels >= 0]))


def leiden():
    x, truth = blobs(100_000, THREE)
    for resolution in (1.0, 0.001, 0.0001):
        labels = core.fit_predict(x, method="leiden-cpm", resolution=resolution)
        print(f"leiden-cpm, 3 blobs of 100,000 rows, resolution {resolution}: {count(labels)} clusters, "
              f"ARI {ari(truth, labels):.3f}")
    x, truth = blobs(10_000, THREE)
    for resolution in (1.0, 0.5, 0.05):
        labels = core.fit_predict(x, method="leiden", resolution=resolution)
        print(f"leiden, 3 blobs of 10,000 rows, resolution {resolution}: {count(labels)} clusters, "
              f"ARI {ari(truth, labels):.3f}")


def denstream():
    x, truth = blobs(2_000, THREE, seed=1)
    x, truth = x[np.random.default_rng(2).permutation(len(x))], None
    for decay in (0.25, 0.001):
        stream = core.DenStream(eps=1.0, decay=decay)
        stream.partial_fit(x)
        stream.cluster()
        noise = np.mean(stream.predict(x) == -1)
        print(f"DenStream(eps=1.0, decay={decay}), stationary stream of 6,000 rows: {stream.n_microclusters_} "
              f"micro-clusters, {stream.n_clusters_} clusters, {noise:.0%} of the rows predicted noise")
    for eps in (0.5, 2.0):
        stream = core.DenStream(eps=eps, decay=0.001)
        stream.partial_fit(x)
        stream.cluster()
        print(f"DenStream(eps={eps}, decay=0.001): {np.mean(stream.predict(x) == -1):.0%} of the rows predicted noise")


def simplex_rows(seed=0, n=20_000, d=24, k=5):
    # Dirichlet proportions, each group concentrated (concentration 6 against 1) on five columns of its own.
    rng = np.random.default_rng(seed)
    truth = rng.integers(0, k, n)
    alphas = 1.0 + 5.0 * (np.abs(np.arange(d)[None, :] - 4 * np.arange(k)[:, None] - 2) <= 2)
    return np.vstack([rng.dirichlet(alphas[g]) for g in truth]), truth


def spectra(seed=0, n=20_000, d=32, k=6):
    # Positive spectra: a group's peak on a floor, times gamma noise of shape 2 per bin.
    rng = np.random.default_rng(seed)
    truth = rng.integers(0, k, n)
    freq = np.linspace(0.0, 1.0, d)
    shapes = np.array([np.exp(-((freq - c) ** 2) / 0.01) + 0.05 for c in np.linspace(0.1, 0.9, k)])
    return shapes[truth] * rng.gamma(2.0, 0.5, size=(n, d)), truth


def bregman():
    p, truth = simplex_rows()
    for beta in (1.0, 50.0):
        labels = core.BregmanSorvan(n_clusters=5, divergence="kl", method="mixture", beta=beta).fit_predict(p)
        print(f"BregmanSorvan(divergence='kl', method='mixture', beta={beta}) on 20,000 simplex rows of 5 groups: "
              f"{count(labels)} clusters, ARI {ari(truth, labels):.3f}")
    draws = [spectra(seed=data) for data in range(4)]
    for method in ("mixture", "kmeans"):
        scores = [ari(truth, core.BregmanSorvan(n_clusters=6, divergence="itakura-saito", method=method,
                                                seed=seed).fit_predict(s))
                  for s, truth in draws for seed in range(6)]
        low = [a for a in scores if a < 0.995]
        print(f"BregmanSorvan(divergence='itakura-saito', method='{method}') on 20,000 spectra of 6 groups, four draws "
              f"of the data, seeds 0-5 each: ARI 1.00 in {len(scores) - len(low)} of {len(scores)} fits"
              + (f", {min(low):.2f} to {max(low):.2f} in the others" if low else ""))


def dc_outliers():
    x, truth = blobs(1_000, THREE, seed=3)
    far = np.random.default_rng(4).uniform(-60.0, 60.0, size=(20, 2)) + np.array([100.0, 100.0])
    x = np.vstack([x, far])
    for method in ("dc-center", "dc-median"):
        labels = core.fit_predict(x, method=method, n_clusters=3)
        sizes = np.bincount(labels[labels >= 0])
        print(f"{method}, 3 blobs of 1,000 rows and 20 far outliers, n_clusters=3: cluster sizes "
              f"{sorted(sizes.tolist(), reverse=True)}, ARI on the blobs {ari(truth, labels[:3000]):.3f}")


def fuzzy():
    centres = np.random.default_rng(5).normal(scale=0.8, size=(10, 40))
    x, truth = blobs(1_000, centres, seed=6)
    for name, method, kw in (("fuzzy-cmeans, fuzzifier 2", "fuzzy-cmeans", {}),
                             ("fuzzy-cmeans, fuzzifier 1.2", "fuzzy-cmeans", {"fuzzifier": 1.2}),
                             ("kmeans", "kmeans", {})):
        labels = core.fit_predict(x, method=method, n_clusters=10, **kw)
        print(f"{name}, 10 blobs of 1,000 rows in 40 dimensions: ARI {ari(truth, labels):.3f}")


def ar_rows(seed=7, per=3_000, d=32):
    rng = np.random.default_rng(seed)
    rows, truth = [], []
    for g, phi in enumerate((-0.7, 0.0, 0.7)):
        e = rng.normal(size=(per, d))
        x = np.empty_like(e)
        x[:, 0] = e[:, 0]
        for t in range(1, d):
            x[:, t] = phi * x[:, t - 1] + e[:, t]
        rows.append(x)
        truth.append(np.full(per, g))
    return np.vstack(rows), np.concatenate(truth)


def level_rows(seed=3, per=150, d=8):
    # AR(1) rows (phi 0.5, unit innovations, stationary from the first value) around three levels.
    rng = np.random.default_rng(seed)
    groups = []
    for level in (0.0, 6.0, 12.0):
        e = rng.normal(size=(per, d))
        x = np.zeros((per, d))
        x[:, 0] = e[:, 0] / np.sqrt(1.0 - 0.25)
        for t in range(1, d):
            x[:, t] = 0.5 * x[:, t - 1] + e[:, t]
        groups.append(x + level)
    return np.vstack(groups), np.repeat(np.arange(3), per)


def stationary():
    x, truth = level_rows()
    for k in (3, 0):
        labels = core.fit_predict(x, method="gmm-toeplitz", n_clusters=k)
        print(f"gmm-toeplitz, 3 AR(1) groups of 150 rows of 8 values at levels 0, 6, 12, n_clusters={k}: "
              f"{count(labels)} clusters, ARI {ari(truth, labels):.3f}")
    x, truth = ar_rows()
    for method in ("gmm-toeplitz", "gmm-toeplitz-full"):
        fits = [core.fit_predict(x, method=method, n_clusters=3, feature="spherical", seed=s) for s in range(8)]
        print(f"{method}, 3 AR(1) groups of 3,000 rows of 32 values at one level (phi -0.7, 0, 0.7), seeds 0-7: "
              f"clusters {[count(f) for f in fits]}, ARI {' '.join(f'{ari(truth, f):.2f}' for f in fits)}")
        labels = core.fit_predict(x, method=method, n_clusters=3, max_leaves=len(x))
        print(f"{method}, the same rows, one leaf per row (max_leaves={len(x)}): {count(labels)} clusters, "
              f"ARI {ari(truth, labels):.3f}")
    from sklearn.mixture import GaussianMixture

    labels = GaussianMixture(3, random_state=0).fit_predict(x)
    print(f"scikit-learn GaussianMixture (full) on the same rows: ARI {ari(truth, labels):.3f}")
    rng = np.random.default_rng(0)
    truth = rng.integers(0, 2, 6_000)
    x = rng.normal(size=(6_000, 48)) + truth[:, None] * 2.0
    for method, kw in (("gmm-toeplitz", {}), ("gmm-toeplitz-gs", {}), ("gmm-toeplitz-gs", {"max_leaves": 6_000})):
        labels = core.fit_predict(x, method=method, n_clusters=2, **kw)
        print(f"{method}{''.join(f', {k}={v}' for k, v in kw.items())}, two groups 2 apart in 48 white-noise "
              f"columns, 6,000 rows: ARI {ari(truth, labels):.3f}")


def covariance_only():
    from sklearn.mixture import GaussianMixture

    rng = np.random.default_rng(8)
    n = 10_000
    truth = rng.integers(0, 2, n)
    shapes = {
        "concentric (deviation 0.2 and 3)": np.where(truth[:, None] == 0, [0.2, 0.2], [3.0, 3.0]),
        "a cross (deviations 3 x 0.3 and 0.3 x 3)": np.where(truth[:, None] == 0, [3.0, 0.3], [0.3, 3.0]),
    }
    for name, scale in shapes.items():
        x = rng.normal(size=(n, 2)) * scale
        ours = [ari(truth, core.fit_predict(x, method="gmm-full", feature="full", n_clusters=2, max_leaves=m))
                for m in (500, 2_000, 10_000)]
        theirs = ari(truth, GaussianMixture(2, random_state=0).fit_predict(x))
        print(f"gmm-full, two clusters of 10,000 rows sharing their mean, {name}: ARI {ours[0]:.3f} / {ours[1]:.3f} / "
              f"{ours[2]:.3f} at max_leaves 500 / 2000 / 10000; scikit-learn GaussianMixture on the rows {theirs:.3f}")


def tiny_scale():
    x, truth = blobs(2_000, THREE, seed=9)
    scales = (1e10, 1e4, 1.0, 1e-6, 1e-8, 1e-10, 1e-12)
    for method in ("gmm", "gmm-full", "mppca", "mfa"):
        scores = [ari(truth, core.fit_predict(x * scale, method=method, n_clusters=3)) for scale in scales]
        print(f"{method}, 3 blobs scaled by {' / '.join(f'{s:g}' for s in scales)}: ARI "
              f"{' / '.join(f'{a:.3f}' for a in scores)}")
    stop_test_scale()


def unequal_blobs(seed, per=1_000, d=8, deviations=(0.5, 1.0, 2.0)):
    # Three groups around random centres (deviation 3 per coordinate), each with its own noise deviation.
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=3.0, size=(len(deviations), d))
    truth = np.repeat(np.arange(len(deviations)), per)
    noise = np.asarray(deviations)[truth][:, None] * rng.normal(size=(len(truth), d))
    return centres[truth] + noise, truth


def stop_test_scale():
    # EM stops once the log-likelihood moves by at most a fraction of its size, and multiplying the rows by s moves
    # the log-likelihood by -W d ln s: the same data stop at other iterations in other units. Powers of two keep the
    # scaled rows exact, so any change comes from the head, not from rounding.
    x, truth = ar_rows(per=2_000)

    def automatic(rows, name):
        est = core.Sorvan(method="gmm-toeplitz", n_clusters=0)
        labels = est.fit_predict(rows)
        sizes = np.asarray(est.cluster_sizes_)
        print(f"gmm-toeplitz, n_clusters=0, 3 AR(1) groups of 2,000 rows of 32 values (phi -0.7, 0, 0.7), {name}: "
              f"{count(labels)} clusters ({len(sizes)} components, {np.sum(sizes == 0)} empty), "
              f"ARI {ari(truth, labels):.3f}")

    for power in (-13, -8, -6, 0, 2, 3, 13):
        automatic(x * 2.0**power, f"times 2^{power}" if power else "as drawn")
    for power in (-13, 13):
        scaled = x * 2.0**power
        automatic(scaled / scaled.std(axis=0), f"times 2^{power}, columns standardised")
        automatic(scaled / scaled.std(), f"times 2^{power}, divided by its standard deviation")
    for method in ("gmm-toeplitz", "gmm-toeplitz-full"):
        scores = [ari(truth, core.fit_predict(x * 2.0**power, method=method, n_clusters=3)) for power in (-13, 0, 13)]
        print(f"{method}, n_clusters=3, the same rows times 2^-13 / 1 / 2^13: ARI "
              f"{' / '.join(f'{a:.3f}' for a in scores)}")

    powers = (-13, -7, 0, 7, 13)
    draws = [unequal_blobs(seed) for seed in range(20)]
    for method in ("gmm-toeplitz-full", "gmm-toeplitz", "gmm", "gmm-full"):
        table = np.array([[ari(groups, core.fit_predict(rows * 2.0**power, method=method, n_clusters=3))
                           for power in powers] for rows, groups in draws])
        moves = np.max(np.abs(table - table[:, [powers.index(0)]]), axis=1)
        worst = int(np.argmax(moves))
        print(f"{method}, n_clusters=3, 20 draws of 3 blobs with noise deviations 0.5, 1, 2 (3,000 rows of 8 values), "
              f"times {' / '.join(f'2^{p}' if p else '1' for p in powers)}: the ARI moves by more than 0.01 on "
              f"{np.sum(moves > 0.01)} draws, at most {moves[worst]:.3f}"
              + (f" (draw {worst}: {' / '.join(f'{a:.3f}' for a in table[worst])})" if moves[worst] > 0.01 else ""))


def graph_components(n, edges):
    parent = list(range(n))

    def find(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    for a, b in edges:
        parent[find(a)] = find(b)
    return len({find(a) for a in range(n)})


def mapper():
    rng = np.random.default_rng(10)
    angle = rng.uniform(0.0, 2.0 * np.pi, 600)
    x = np.column_stack([np.cos(angle), np.sin(angle)]) + 0.02 * rng.normal(size=(600, 2))
    est = core.Sorvan(n_clusters=2, method="kmeans").fit(x)
    for kw in ({}, {"link_scale": 5.0, "gain": 0.5}, {"lens": "coordinate", "link_scale": 8.0, "gain": 0.5}):
        graph = est.mapper(**kw)
        nodes = len(graph["node_members"])
        edges = np.asarray(graph["edges"]).reshape(-1, 3)[:, :2].astype(int)
        parts = graph_components(nodes, edges)
        cycles = len(edges) - nodes + parts
        print(f"Sorvan.mapper({', '.join(f'{k}={v!r}' for k, v in kw.items()) or 'defaults'}) on a circle of 600 rows: "
              f"{nodes} nodes in {parts} components, {cycles} independent cycles")


def hdbscan():
    x, truth = make_moons(200_000, noise=0.1, random_state=0)
    for kw in ({}, {"min_cluster_size": 50}, {"min_cluster_size": 200}, {"min_cluster_size": 2_000},
               {"min_cluster_size": 500, "min_samples": 50}):
        labels = core.fit_predict(x, method="hdbscan", **kw)
        noise = np.mean(labels == -1)
        print(f"hdbscan({', '.join(f'{k}={v}' for k, v in kw.items()) or 'defaults'}) on two moons of 200,000 rows "
              f"(noise 0.1): {count(labels)} clusters, {noise:.0%} noise, ARI {ari(truth, labels):.3f}")
    small_groups()


def lattice(groups, per=100, gap=20.0, seed=12):
    # Groups of `per` rows of unit deviation, `gap` apart on a square lattice.
    rng = np.random.default_rng(seed)
    side = int(np.ceil(np.sqrt(groups)))
    centres = gap * np.column_stack([np.arange(groups) % side, np.arange(groups) // side]).astype(float)
    truth = np.repeat(np.arange(groups), per)
    return centres[truth] + rng.normal(size=(len(truth), 2)), truth


def small_groups():
    # The automatic min_samples is ten times the mean leaf weight; once that passes the rows of a group, a group's
    # core distances reach into its neighbours.
    for groups in (100, 150, 190, 200, 300):
        x, truth = lattice(groups)
        est = core.Sorvan(method="hdbscan")
        labels = est.fit_predict(x)
        print(f"hdbscan(defaults), {groups} groups of 100 rows 20 deviations apart on a lattice: {est.n_leaves_} "
              f"leaves, automatic min_samples about {10 * len(x) / est.n_leaves_:.0f}, {count(labels)} clusters, "
              f"ARI {ari(truth, labels):.3f}")
    x, truth = lattice(300)
    for kw in ({"min_cluster_size": 20}, {"min_samples": 5}, {"min_samples": 50}, {"min_samples": 100},
               {"min_samples": 120}):
        labels = core.fit_predict(x, method="hdbscan", **kw)
        print(f"hdbscan({', '.join(f'{k}={v}' for k, v in kw.items())}), 300 such groups (30,000 rows): "
              f"{count(labels)} clusters, ARI {ari(truth, labels):.3f}")
    for beam in (1, 2, 4):
        est = core.Sorvan(method="hdbscan", min_samples=5, route_beam=beam)
        labels = est.fit_predict(x)
        print(f"Sorvan(method='hdbscan', min_samples=5, route_beam={beam}), the same rows: {est.n_clusters_} clusters "
              f"among the leaves, {count(labels)} among the rows, ARI {ari(truth, labels):.3f}")
    from sklearn.cluster import HDBSCAN

    labels = HDBSCAN(min_cluster_size=20).fit_predict(x)
    print(f"scikit-learn HDBSCAN(min_cluster_size=20) on the same rows: {count(labels)} clusters, "
          f"ARI {ari(truth, labels):.3f}")


def spectral():
    for noise in (0.05, 0.1):
        scores = []
        for n in (5_000, 50_000, 200_000):
            x, truth = make_moons(n, noise=noise, random_state=0)
            scores.append(ari(truth, core.fit_predict(x, method="spectral", n_clusters=2)))
        print(f"spectral on two moons (noise {noise}) of 5,000 / 50,000 / 200,000 rows: ARI "
              f"{' / '.join(f'{a:.3f}' for a in scores)}")
    for noise in (0.05, 0.1):
        x, truth = make_moons(50_000, noise=noise, random_state=0)
        budgets = (200, 500, 2_000, 5_000, 20_000)
        scores = [ari(truth, core.fit_predict(x, method="spectral", n_clusters=2, max_leaves=m)) for m in budgets]
        print(f"spectral on two moons (noise {noise}) of 50,000 rows, max_leaves {' / '.join(map(str, budgets))}: ARI "
              f"{' / '.join(f'{a:.3f}' for a in scores)}")


def ray_rows(seed):
    rng = np.random.default_rng(seed)
    directions = rng.normal(size=(6, 10))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    truth = rng.integers(0, 6, 20_000)
    x = directions[truth] * rng.uniform(1.0, 10.0, size=(20_000, 1)) + 0.05 * rng.normal(size=(20_000, 10))
    return x, truth


def rays():
    draws = [ray_rows(seed) for seed in range(11, 17)]
    for method in ("gmm", "kmeans", "vmf", "spherical-kmeans", "gmm-full"):
        scores = [ari(truth, core.fit_predict(x, method=method, n_clusters=6)) for x, truth in draws]
        print(f"{method} on 6 ray-shaped clusters in 10 dimensions (directions times norms from 1 to 10, 20,000 "
              f"rows), six draws of the data: ARI {' '.join(f'{a:.3f}' for a in scores)}")
    for x, truth in draws:
        scores = [ari(truth, core.fit_predict(x, method="gmm", n_clusters=6, seed=seed)) for seed in range(5)]
        print(f"gmm on one draw, seeds 0-4: ARI {' '.join(f'{a:.3f}' for a in scores)}")


def axial_rows(n, d=3, seed=0):
    """Unit rows around three orthogonal axes, each row with a random sign (x and -x lie on one axis)."""
    rng = np.random.default_rng(seed)
    axes = np.linalg.qr(rng.normal(size=(d, d)))[0][:3]
    truth = np.arange(n) % 3
    x = (axes[truth] + rng.normal(scale=0.05, size=(n, d))) * rng.choice([-1.0, 1.0], size=(n, 1))
    return x / np.linalg.norm(x, axis=1, keepdims=True), truth


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)  # every thread of the process
    return usage.ru_utime + usage.ru_stime


def watson():
    for n in (60, 600):
        x, truth = axial_rows(n)
        for kw in (dict(n_clusters=0), dict(n_clusters=0, auto_k_max=5), dict(n_clusters=3), dict(n_clusters=20)):
            start = cpu_seconds()
            labels = core.Sorvan(method="watson", **kw).fit(x).predict(x)
            seconds = cpu_seconds() - start
            setting = ", ".join(f"{k}={v}" for k, v in kw.items())
            print(f"watson, 3 axial groups of {n} unit rows in 3 dimensions, {setting}: {count(labels)} clusters, "
                  f"ARI {ari(truth, labels):.3f}, {seconds:.2f} CPU seconds")


SECTIONS = {
    "leiden": leiden,
    "denstream": denstream,
    "bregman": bregman,
    "dc": dc_outliers,
    "fuzzy": fuzzy,
    "stationary": stationary,
    "covariance": covariance_only,
    "scale": tiny_scale,
    "mapper": mapper,
    "hdbscan": hdbscan,
    "spectral": spectral,
    "rays": rays,
    "watson": watson,
}


def main():
    names = sys.argv[1:] or list(SECTIONS)
    unknown = [name for name in names if name not in SECTIONS]
    if unknown:  # checked before any section runs, so a typo does not cost a long run
        sys.exit(f"unknown section {', '.join(unknown)}; the sections: {' '.join(SECTIONS)}")
    for name in names:
        SECTIONS[name]()


if __name__ == "__main__":
    main()
