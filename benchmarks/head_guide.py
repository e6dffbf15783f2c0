"""Every number quoted in the README's guide to choosing a head, measured on data made here.

Each section prints the settings it compares and what came out: cluster counts, the adjusted Rand index (ARI)
against the groups the data was drawn from, or the share of rows called noise. Every draw is seeded, so a rerun
prints the same numbers (up to the last digits of timing-free results), but for the CPU seconds of the [watson]
section, which depend on the machine and on what else runs on it, at any thread count. Then each section reads its
line of the guide and prints every figure of it beside the one measured here ("figure [section] ... README x |
measured y", DRIFT where they differ: see readme_figures.py); the run ends with the list of drifted figures.

Run: PYTHONPATH=build/python python benchmarks/head_guide.py [section ...]   (no argument: every section)
"""

import re
import resource
import sys
import warnings

import numpy as np
from sklearn.datasets import make_moons
from sklearn.metrics import adjusted_rand_score as ari

import readme_figures as figure
import sorvan_cluster._core as core
from readme_figures import words

warnings.simplefilter("ignore")  # the compression warnings are beside the point here (the guide's own are caught)


def blobs(per, centres, spread=1.0, seed=0):
    rng = np.random.default_rng(seed)
    centres = np.asarray(centres, dtype=float)
    truth = np.repeat(np.arange(len(centres)), per)
    return centres[truth] + spread * rng.normal(size=(len(truth), centres.shape[1])), truth


THREE = [[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]]


def count(labels):
    return len(np.unique(labels[labels >= 0]))


def r(value, digits=3):
    """A score as the guide writes it: rounded, and never "-0.000"."""
    text = f"{value:.{digits}f}"
    return text[1:] if text.startswith("-") and not text.strip("-0.") else text


def same(values):
    """The one value that every item shows, as the guide states it; all of them where they differ."""
    values = [str(v) for v in values]
    return values[0] if len(set(values)) == 1 else "differ: " + ", ".join(values)


def found(clusters, score):
    """ "three" where a head finds three groups exactly (ARI 1.000), as the guide says it, otherwise what it found."""
    return words(clusters) if r(score) == "1.000" else f"{clusters} clusters at ARI {r(score)}"


def warned(fit):
    """(what fit() returns, whether it issued a UserWarning)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fit()
    return result, any(issubclass(w.category, UserWarning) for w in caught)


def hdbscan_advice(fit):
    """(what fit() returns, the setting HDBSCAN's warning names first as {keyword: value}, or None)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fit()
    for w in caught:
        named = re.search(r"^method='hdbscan'.*? Set (min_cluster_size|min_samples)=(\d+)", str(w.message))
        if named:
            return result, {named.group(1): int(named.group(2))}
    return result, None


def leiden():
    x, truth = blobs(100_000, THREE)
    cpm, cpm_warned = {}, {}
    for resolution in (1.0, 0.001, 0.0001):
        labels, cpm_warned[resolution] = warned(lambda: core.fit_predict(x, method="leiden-cpm", resolution=resolution))
        cpm[resolution] = (count(labels), ari(truth, labels))
        print(f"leiden-cpm, 3 blobs of 100,000 rows, resolution {resolution}: {count(labels)} clusters, "
              f"ARI {ari(truth, labels):.3f}" + (", a warning" if cpm_warned[resolution] else ""))
    x, truth = blobs(10_000, THREE)
    mod = {}
    for resolution in (1.0, 0.5, 0.05):
        labels = core.fit_predict(x, method="leiden", resolution=resolution)
        mod[resolution] = (count(labels), ari(truth, labels))
        print(f"leiden, 3 blobs of 10,000 rows, resolution {resolution}: {count(labels)} clusters, "
              f"ARI {ari(truth, labels):.3f}")
    at = "[leiden]:"
    figure.exact(at, "leiden-cpm at 1.0: clusters", "1.0 gives {} clusters", f"{cpm[1.0][0]:,}")
    figure.claim(at, "leiden-cpm at 1.0: a warning", "(and the warning)", cpm_warned[1.0],
                 "a warning" if cpm_warned[1.0] else "no warning")
    figure.exact(at, "leiden-cpm at 0.001: clusters, ARI", "0.001 gives {} (ARI {})", cpm[0.001][0], r(cpm[0.001][1]))
    figure.exact(at, "leiden-cpm at 0.0001", "0.0001 the {} blobs", found(*cpm[0.0001]))
    figure.exact(at, "leiden at 1.0 and 0.5: clusters", "into {} clusters, 0.5 into {},", mod[1.0][0], mod[0.5][0])
    figure.exact(at, "leiden at 0.05", "0.05 finds the {}.", found(*mod[0.05]))


def denstream():
    x, truth = blobs(2_000, THREE, seed=1)
    x, truth = x[np.random.default_rng(2).permutation(len(x))], None
    fits, noise = {}, {}
    for decay in (0.25, 0.001):
        stream = core.DenStream(eps=1.0, decay=decay)
        stream.partial_fit(x)
        _, cluster_warned = warned(stream.cluster)
        noise[1.0] = np.mean(stream.predict(x) == -1)
        fits[decay] = (stream.n_microclusters_, stream.n_clusters_, noise[1.0], cluster_warned)
        print(f"DenStream(eps=1.0, decay={decay}), stationary stream of 6,000 rows: {stream.n_microclusters_} "
              f"micro-clusters, {stream.n_clusters_} clusters, {noise[1.0]:.0%} of the rows predicted noise"
              + (", cluster() warns" if cluster_warned else ""))
    for eps in (0.5, 2.0):
        stream = core.DenStream(eps=eps, decay=0.001)
        stream.partial_fit(x)
        stream.cluster()
        noise[eps] = np.mean(stream.predict(x) == -1)
        print(f"DenStream(eps={eps}, decay=0.001): {noise[eps]:.0%} of the rows predicted noise")
    at, (micro, _, share, fades_warned) = "[denstream]:", fits[0.25]
    percent = {eps: f"{share:.0%}".rstrip("%") for eps, share in noise.items()}
    figure.exact(at, "decay 0.25: micro-clusters left, rows noise", "of 6,000 rows ({} left, {} row noise",
                 words(micro), "every" if share == 1.0 else f"{share:.0%} of the")
    figure.claim(at, "decay 0.25: cluster() warns", "and `cluster()` warns", fades_warned,
                 "a warning" if fades_warned else "no warning")
    figure.exact(at, "decay 0.001: micro-clusters, clusters", "0.001 keeps {} micro-clusters in {} clusters",
                 *fits[0.001][:2])
    figure.exact(at, "noise share at eps 1 or 2, at 0.5", "({} % of the rows at `eps` 1 or 2, {} % at 0.5)",
                 same([percent[1.0], percent[2.0]]), percent[0.5])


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
    kl = {}
    for beta in (1.0, 50.0):
        labels = core.BregmanSorvan(n_clusters=5, divergence="kl", method="mixture", beta=beta).fit_predict(p)
        kl[beta] = (count(labels), ari(truth, labels))
        print(f"BregmanSorvan(divergence='kl', method='mixture', beta={beta}) on 20,000 simplex rows of 5 groups: "
              f"{count(labels)} clusters, ARI {ari(truth, labels):.3f}")
    draws = [spectra(seed=data) for data in range(4)]
    spread = {}
    for method in ("mixture", "kmeans"):
        scores = [ari(truth, core.BregmanSorvan(n_clusters=6, divergence="itakura-saito", method=method,
                                                seed=seed).fit_predict(s))
                  for s, truth in draws for seed in range(6)]
        low = [a for a in scores if a < 0.995]
        spread[method] = (len(scores) - len(low), len(scores), r(min(low), 2) if low else "-",
                          r(max(low), 2) if low else "-")
        print(f"BregmanSorvan(divergence='itakura-saito', method='{method}') on 20,000 spectra of 6 groups, four draws "
              f"of the data, seeds 0-5 each: ARI 1.00 in {len(scores) - len(low)} of {len(scores)} fits"
              + (f", {min(low):.2f} to {max(low):.2f} in the others" if low else ""))
    at = "[bregman]:"
    figure.exact(at, "KL mixture: clusters at beta 1, ARI at 50", "{} cluster at 1.0, ARI {} at 50",
                 words(kl[1.0][0]), r(kl[50.0][1]))
    figure.exact(at, "kmeans: fits at ARI 1.00 of all, the others", "`method=\"kmeans\"` scores 1.00 in {} of {} "
                 "fits ({} to {} in the others)", *spread["kmeans"])
    figure.exact(at, "mixture: fits at ARI 1.00, the others", "the mixture in {} ({} to {} otherwise)",
                 spread["mixture"][0], *spread["mixture"][2:])


def dc_outliers():
    x, truth = blobs(1_000, THREE, seed=3)
    far = np.random.default_rng(4).uniform(-60.0, 60.0, size=(20, 2)) + np.array([100.0, 100.0])
    x = np.vstack([x, far])
    fits = {}
    for method in ("dc-center", "dc-median"):
        labels = core.fit_predict(x, method=method, n_clusters=3)
        sizes = sorted(np.bincount(labels[labels >= 0]).tolist(), reverse=True)
        fits[method] = (sizes, ari(truth, labels[:3000]))
        print(f"{method}, 3 blobs of 1,000 rows and 20 far outliers, n_clusters=3: cluster sizes "
              f"{sizes}, ARI on the blobs {ari(truth, labels[:3000]):.3f}")
    figure.exact("[dc]:", "dc-center: cluster sizes", "(sizes {} and {})", *[f"{n:,}" for n in fits["dc-center"][0]])
    figure.exact("[dc]:", "dc-median: ARI on the blobs", "finds the blobs (ARI {})", r(fits["dc-median"][1]))


def fuzzy():
    centres = np.random.default_rng(5).normal(scale=0.8, size=(10, 40))
    x, truth = blobs(1_000, centres, seed=6)
    scores = []
    for name, method, kw in (("fuzzy-cmeans, fuzzifier 2", "fuzzy-cmeans", {}),
                             ("fuzzy-cmeans, fuzzifier 1.2", "fuzzy-cmeans", {"fuzzifier": 1.2}),
                             ("kmeans", "kmeans", {})):
        labels = core.fit_predict(x, method=method, n_clusters=10, **kw)
        scores.append(r(ari(truth, labels)))
        print(f"{name}, 10 blobs of 1,000 rows in 40 dimensions: ARI {ari(truth, labels):.3f}")
    figure.exact("[fuzzy]:", "ARI at fuzzifier 2, at 1.2, kmeans",
                 "give ARI {}, against {} at fuzzifier 1.2 and {} for kmeans", *scores)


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
    levels = []
    for k in (3, 0):
        labels = core.fit_predict(x, method="gmm-toeplitz", n_clusters=k)
        levels.append(r(ari(truth, labels)))
        print(f"gmm-toeplitz, 3 AR(1) groups of 150 rows of 8 values at levels 0, 6, 12, n_clusters={k}: "
              f"{count(labels)} clusters, ARI {ari(truth, labels):.3f}")
    x, truth = ar_rows()
    counts, shared, one_leaf = [], [], []
    for method in ("gmm-toeplitz", "gmm-toeplitz-full"):
        fits = [core.fit_predict(x, method=method, n_clusters=3, feature="spherical", seed=s) for s in range(8)]
        counts += [count(f) for f in fits]
        shared += [r(ari(truth, f), 2) for f in fits]
        print(f"{method}, 3 AR(1) groups of 3,000 rows of 32 values at one level (phi -0.7, 0, 0.7), seeds 0-7: "
              f"clusters {[count(f) for f in fits]}, ARI {' '.join(f'{ari(truth, f):.2f}' for f in fits)}")
        labels = core.fit_predict(x, method=method, n_clusters=3, max_leaves=len(x))
        one_leaf.append(r(ari(truth, labels), 2))
        print(f"{method}, the same rows, one leaf per row (max_leaves={len(x)}): {count(labels)} clusters, "
              f"ARI {ari(truth, labels):.3f}")
    from sklearn.mixture import GaussianMixture

    labels = GaussianMixture(3, random_state=0).fit_predict(x)
    theirs = ari(truth, labels)
    print(f"scikit-learn GaussianMixture (full) on the same rows: ARI {ari(truth, labels):.3f}")
    rng = np.random.default_rng(0)
    truth = rng.integers(0, 2, 6_000)
    x = rng.normal(size=(6_000, 48)) + truth[:, None] * 2.0
    white = []
    for method, kw in (("gmm-toeplitz", {}), ("gmm-toeplitz-gs", {}), ("gmm-toeplitz-gs", {"max_leaves": 6_000})):
        labels = core.fit_predict(x, method=method, n_clusters=2, **kw)
        white.append(r(ari(truth, labels)))
        print(f"{method}{''.join(f', {k}={v}' for k, v in kw.items())}, two groups 2 apart in 48 white-noise "
              f"columns, 6,000 rows: ARI {ari(truth, labels):.3f}")
    at = "[stationary]:"
    figure.exact(at, "levels 0, 6, 12: ARI at n_clusters 3 and 0", "give ARI {} at `n_clusters=3` and at", same(levels))
    figure.exact(at, "one level: clusters, ARI of both heads at seeds 0-7",
                 "both heads give {} clusters (ARI {}) for every seed", same(counts), same(shared))
    figure.exact(at, "one level, one leaf per row: ARI of both heads", "and {} with one leaf per row", same(one_leaf))
    figure.exact(at, "scikit-learn GaussianMixture on the rows", "full GaussianMixture on the rows ({})", r(theirs))
    figure.exact(at, "white noise: gmm-toeplitz-gs ARI, gmm-toeplitz ARI", "by their size (ARI {}, a higher likelihood "
                 "on the leaves than the two groups) where `gmm-toeplitz` finds the groups ({})", white[1], white[0])
    figure.claim(at, "white noise, one leaf per row: gmm-toeplitz-gs", "with one leaf per row it finds them too",
                 white[2] == "1.000", f"ARI {white[2]}")


def covariance_only():
    from sklearn.mixture import GaussianMixture

    rng = np.random.default_rng(8)
    n = 10_000
    truth = rng.integers(0, 2, n)
    shapes = {
        "concentric (deviation 0.2 and 3)": np.where(truth[:, None] == 0, [0.2, 0.2], [3.0, 3.0]),
        "a cross (deviations 3 x 0.3 and 0.3 x 3)": np.where(truth[:, None] == 0, [3.0, 0.3], [0.3, 3.0]),
    }
    scores = {}
    for name, scale in shapes.items():
        x = rng.normal(size=(n, 2)) * scale
        ours = [ari(truth, core.fit_predict(x, method="gmm-full", feature="full", n_clusters=2, max_leaves=m))
                for m in (500, 2_000, 10_000)]
        theirs = ari(truth, GaussianMixture(2, random_state=0).fit_predict(x))
        scores[name] = (same([r(a, 2) for a in ours]), r(theirs, 2))
        print(f"gmm-full, two clusters of 10,000 rows sharing their mean, {name}: ARI {ours[0]:.3f} / {ours[1]:.3f} / "
              f"{ours[2]:.3f} at max_leaves 500 / 2000 / 10000; scikit-learn GaussianMixture on the rows {theirs:.3f}")
    (concentric, peer_concentric), (cross, peer_cross) = scores.values()
    figure.exact("[covariance]:", "ARI concentric, cross (any max_leaves); scikit-learn's two",
                 "concentric ARI {}, a cross {} (scikit-learn's GaussianMixture on the rows: {} and {})",
                 concentric, cross, peer_concentric, peer_cross)


def decade(scale):
    """A power of ten as the guide writes it: 1e10, 1, 1e-7."""
    return "1" if scale == 1.0 else f"1e{round(np.log10(scale))}"


def tiny_scale():
    # Every decade from 1e-6 down, so that "fails from" names the first scale that fails.
    x, truth = blobs(2_000, THREE, seed=9)
    scales = (1e10, 1e4, 1.0, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10, 1e-11, 1e-12)
    holds = {}
    for method in ("gmm", "gmm-full", "mppca", "mfa"):
        scores = [ari(truth, core.fit_predict(x * scale, method=method, n_clusters=3)) for scale in scales]
        holds[method] = [r(a) == "1.000" for a in scores]
        print(f"{method}, 3 blobs scaled by {' / '.join(decade(s) for s in scales)}: ARI "
              f"{' / '.join(f'{a:.3f}' for a in scores)}")

    def fails_from(method):
        first = holds[method].index(False) if False in holds[method] else len(scales)
        again = [decade(s) for s, h in zip(scales[first:], holds[method][first:]) if h]
        return (decade(scales[first]) if first < len(scales) else "none") + (
            f" (holds again at {', '.join(again)})" if again else "")

    lowest = min(h.index(False) if False in h else len(scales) for h in holds.values()) - 1
    at = "[scale]:"
    figure.exact(at, "ARI of all four heads from the top scale down to", "three blobs give ARI {} at every scale from "
                 "{} down to {} for", "1.000", decade(scales[0]), decade(scales[lowest]))
    figure.exact(at, "gmm fails from", "`gmm` (a variance floor of 1e-12) fails from {},", fails_from("gmm"))
    figure.exact(at, "gmm-full, mppca, mfa fail from", "(a pooled variance floored at 1e-12) from {}.",
                 same(fails_from(m) for m in ("gmm-full", "mppca", "mfa")))
    stop_test_scale()


def powers_of_two(powers):
    """x2^-6, x1 and x2^2."""
    named = [f"x2^{p}" if p else "x1" for p in sorted(powers)]
    return ", ".join(named[:-1]) + " and " + named[-1] if len(named) > 1 else named[0]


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
        return count(labels), len(sizes), r(ari(truth, labels))

    by_count = {}
    for power in (-13, -8, -6, 0, 2, 3, 13):
        clusters, components, as_drawn = automatic(x * 2.0**power, f"times 2^{power}" if power else "as drawn")
        by_count.setdefault(clusters, []).append((power, components))
        if power == 0:
            at_one = (clusters, as_drawn)
    brought = {"columns standardised": [], "divided by its standard deviation": []}
    for power in (-13, 13):
        scaled = x * 2.0**power
        for how, rows in (("columns standardised", scaled / scaled.std(axis=0)),
                          ("divided by its standard deviation", scaled / scaled.std())):
            brought[how].append(automatic(rows, f"times 2^{power}, {how}"))
    fixed = {}
    for method in ("gmm-toeplitz", "gmm-toeplitz-full"):
        scores = [ari(truth, core.fit_predict(x * 2.0**power, method=method, n_clusters=3)) for power in (-13, 0, 13)]
        fixed[method] = [r(a) for a in scores]
        print(f"{method}, n_clusters=3, the same rows times 2^-13 / 1 / 2^13: ARI "
              f"{' / '.join(f'{a:.3f}' for a in scores)}")

    powers = (-13, -7, 0, 7, 13)
    draws = [unequal_blobs(seed) for seed in range(20)]
    moved = {}
    for method in ("gmm-toeplitz-full", "gmm-toeplitz", "gmm", "gmm-full"):
        table = np.array([[ari(groups, core.fit_predict(rows * 2.0**power, method=method, n_clusters=3))
                           for power in powers] for rows, groups in draws])
        moves = np.max(np.abs(table - table[:, [powers.index(0)]]), axis=1)
        worst = int(np.argmax(moves))
        farthest = int(np.argmax(np.abs(table[worst] - table[worst, powers.index(0)])))
        moved[method] = (int(np.sum(moves > 0.01)), r(moves[worst]), r(table[worst, powers.index(0)]),
                         r(table[worst, farthest]))
        print(f"{method}, n_clusters=3, 20 draws of 3 blobs with noise deviations 0.5, 1, 2 (3,000 rows of 8 values), "
              f"times {' / '.join(f'2^{p}' if p else '1' for p in powers)}: the ARI moves by more than 0.01 on "
              f"{np.sum(moves > 0.01)} draws, at most {moves[worst]:.3f}"
              + (f" (draw {worst}: {' / '.join(f'{a:.3f}' for a in table[worst])})" if moves[worst] > 0.01 else ""))

    at = "[scale]:"
    groups = sorted(by_count.items())
    if len(groups) == 2:  # the guide's two counts: the fewer clusters, then the more with their components
        (few, at_few), (many, at_many) = groups
        components = " or ".join(str(c) for c in sorted({c for _, c in at_many}))
        counts = (few, powers_of_two(p for p, _ in at_few), many, components, powers_of_two(p for p, _ in at_many))
    else:
        counts = ("; ".join(f"{k} at {powers_of_two(p for p, _ in v)}" for k, v in groups),)
    figure.exact(at, "gmm-toeplitz, n_clusters=0: clusters, at scales; clusters, components, at scales",
                 "`gmm-toeplitz` with `n_clusters=0` finds {} clusters at {*}, and {} (in {*} components, the rest "
                 "empty) at {*};", *counts)
    figure.exact(at, "gmm-toeplitz, n_clusters=3: ARI at x2^-13, x1, x2^13",
                 "`n_clusters=3` gives ARI {} at x2^-13, x1 and x2^13", same(fixed["gmm-toeplitz"]))
    figure.claim(at, "gmm and gmm-full: draws whose ARI moves", "`gmm` and `gmm-full` do not move",
                 moved["gmm"][0] == moved["gmm-full"][0] == 0, f"{moved['gmm'][0]} and {moved['gmm-full'][0]} draws")
    figure.exact(at, "gmm-toeplitz-full: largest move, draws that move", "`gmm-toeplitz-full` moves by up to {} on {} "
                 "draws", moved["gmm-toeplitz-full"][1], moved["gmm-toeplitz-full"][0])
    figure.exact(at, "gmm-toeplitz: draws that move, the largest move", "`gmm-toeplitz` on {} (once from {} to {})",
                 moved["gmm-toeplitz"][0], *moved["gmm-toeplitz"][2:])
    figure.exact(at, "at x2^-13 and x2^13, brought near 1: clusters", "either gives back the {} clusters",
                 same(c for fits in brought.values() for c, _, _ in fits))
    figure.exact(at, "divided by the deviation: ARI (the answer as drawn); columns standardised: ARI",
                 "dividing by the standard deviation gives the answer as drawn, ARI {}; standardised columns {})",
                 same([at_one[1]] + [a for _, _, a in brought["divided by its standard deviation"]]),
                 same(a for _, _, a in brought["columns standardised"]))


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
    graphs = []
    for kw in ({}, {"link_scale": 5.0, "gain": 0.5}, {"lens": "coordinate", "link_scale": 8.0, "gain": 0.5}):
        graph = est.mapper(**kw)
        nodes = len(graph["node_members"])
        edges = np.asarray(graph["edges"]).reshape(-1, 3)[:, :2].astype(int)
        parts = graph_components(nodes, edges)
        cycles = len(edges) - nodes + parts
        graphs.append((nodes, parts, cycles))
        print(f"Sorvan.mapper({', '.join(f'{k}={v!r}' for k, v in kw.items()) or 'defaults'}) on a circle of 600 rows: "
              f"{nodes} nodes in {parts} components, {cycles} independent cycles")
    at = "[mapper]:"
    figure.exact(at, "defaults: nodes, components", "a clean circle of 600 rows into {} nodes in {} components",
                 f"{graphs[0][0]:,}", f"{graphs[0][1]:,}")
    figure.exact(at, "link_scale 5, gain 0.5: components", "`link_scale=5, gain=0.5` still leaves {};",
                 f"{graphs[1][1]:,}")
    figure.exact(at, "lens coordinate, link_scale 8, gain 0.5: components, cycles",
                 "gives {} component with its {} cycle.", words(graphs[2][1]), words(graphs[2][2]))


def hdbscan():
    x, truth = make_moons(200_000, noise=0.1, random_state=0)
    moons = []
    for kw in ({}, {"min_cluster_size": 50}, {"min_cluster_size": 200}, {"min_cluster_size": 2_000},
               {"min_cluster_size": 500, "min_samples": 50}):
        labels, named = hdbscan_advice(lambda: core.fit_predict(x, method="hdbscan", **kw))
        noise = np.mean(labels == -1)
        moons.append((count(labels), r(ari(truth, labels))))
        if not kw:
            advised = named
        print(f"hdbscan({', '.join(f'{k}={v}' for k, v in kw.items()) or 'defaults'}) on two moons of 200,000 rows "
              f"(noise 0.1): {count(labels)} clusters, {noise:.0%} noise, ARI {ari(truth, labels):.3f}"
              + (f"; the warning names {named}" if named else ""))
    followed = core.fit_predict(x, method="hdbscan", **(advised or {}))
    at = "[hdbscan]:"
    figure.exact(at, "two moons, defaults: clusters, ARI", "the defaults give {} clusters and ARI {},", *moons[0])
    figure.exact(at, "two moons, min_cluster_size 50: clusters, ARI", "`min_cluster_size=50` {} clusters (ARI {}),",
                 *moons[1])
    figure.exact(at, "two moons, min_cluster_size 200 and 2,000: clusters, ARI",
                 "(n / 1,000 to n / 100) the {} moons (ARI {}),", same(words(c) for c, _ in moons[2:4]),
                 same(a for _, a in moons[2:4]))
    figure.exact(at, "two moons, min_cluster_size 500 and min_samples 50: ARI",
                 "`min_cluster_size=500, min_samples=50` {}.", moons[4][1])
    figure.exact(at, "two moons, defaults: the setting the warning names, and what it gives (clusters, ARI)",
                 "The moons' defaults get `min_cluster_size={}` (the {} moons, ARI {})",
                 value_named(advised, "min_cluster_size"), words(count(followed)), r(ari(truth, followed)))
    small_groups()
    one_group()


def advice_text(named):
    return "none" if named is None else ", ".join(f"{k}={v}" for k, v in named.items())


def value_named(named, keyword):
    """The value the warning names for `keyword`, or what it named instead (which the README's figure will not be)."""
    return named[keyword] if named and keyword in named else advice_text(named)


def one_group():
    # One Gaussian group: one cluster of nearly every row beside one speck of one leaf is the right answer.
    x = np.random.default_rng(1).normal(size=(200_000, 4))
    labels, named = hdbscan_advice(lambda: core.fit_predict(x, method="hdbscan"))
    largest = int(np.bincount(labels[labels >= 0]).max())
    print(f"hdbscan(defaults), one Gaussian group of 200,000 rows in 4 columns: {count(labels)} clusters, the "
          f"largest of {largest} rows; the warning names {advice_text(named)}")
    at = "[hdbscan]:"
    figure.exact(at, "one Gaussian group: clusters, rows of the largest", "one Gaussian group of 200,000 rows in 4 "
                 "columns ({} clusters, one of {} rows)", count(labels), f"{largest:,}")
    figure.claim(at, "one Gaussian group: no warning", "gets no warning", named is None, advice_text(named))
    # The same group in 8 columns beside tight groups of 30, 50 and 80 rows, 12 to 15 deviations away.
    rng = np.random.default_rng(0)
    parts = [rng.normal(size=(100_000, 8))]
    for rows, away in ((30, 12.0), (50, 13.5), (80, 15.0)):
        u = rng.normal(size=8)
        parts.append(away * u / np.linalg.norm(u) + 0.2 * rng.normal(size=(rows, 8)))
    truth = np.repeat(np.arange(4), [100_000, 30, 50, 80])
    labels, named = hdbscan_advice(lambda: core.fit_predict(np.vstack(parts), method="hdbscan"))
    print(f"hdbscan(defaults), one group of 100,000 rows beside tight groups of 30, 50 and 80 rows: {count(labels)} "
          f"clusters, ARI {ari(truth, labels):.3f}; the warning names {advice_text(named)}")
    figure.claim(at, "one group beside small groups: no warning", "nor does one group beside tight groups of 30 to 80 "
                 "rows", named is None, f"{advice_text(named)} (ARI {ari(truth, labels):.3f})")
    # One Gaussian group shattered into about one cluster per leaf, in 16 columns and in 2: the one-per-leaf warning
    # names the setting that gathers it.
    for n, dim, at_figure in ((50_000, 16, "one Gaussian group in 16 columns"),
                              (200_000, 2, "one Gaussian group in 2 columns")):
        x = np.random.default_rng(1).normal(size=(n, dim))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            labels = core.fit_predict(x, method="hdbscan")
        texts = [str(w.message) for w in caught if "leaves per cluster" in str(w.message)]
        named = re.search(r"Set (min_cluster_size|min_samples)=(\d+)", texts[0]) if texts else None
        kept = core.fit_predict(x, method="hdbscan", **{named[1]: int(named[2])}) if named else labels
        largest = np.bincount(kept[kept >= 0]).max() / n
        print(f"hdbscan(defaults), one Gaussian group of {n} rows in {dim} columns: {count(labels)} clusters; the "
              f"one-per-leaf warning: {texts[0] if texts else 'none'}; followed, {count(kept)} clusters, the largest "
              f"of {largest:.1%} of the rows")
        figure.exact(at, f"{at_figure}: clusters, the setting named, clusters followed, the largest",
                     f"{n:,} rows in {dim} columns ({{}} clusters) gets `{{*}}` ({{}} clusters, one of {{}} % of "
                     "the rows)",
                     f"{count(labels):,}", f"{named[1]}={named[2]}" if named else "none", count(kept),
                     f"{100 * largest:.1f}")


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
    grid = {}
    for groups in (100, 150, 190, 200, 300):
        x, truth = lattice(groups)
        est = core.Sorvan(method="hdbscan")
        labels = est.fit_predict(x)
        grid[groups] = (count(labels), r(ari(truth, labels)), f"{10 * len(x) / est.n_leaves_:.0f}")
        print(f"hdbscan(defaults), {groups} groups of 100 rows 20 deviations apart on a lattice: {est.n_leaves_} "
              f"leaves, automatic min_samples about {10 * len(x) / est.n_leaves_:.0f}, {count(labels)} clusters, "
              f"ARI {ari(truth, labels):.3f}")
    x, truth = lattice(300)
    _, advised = hdbscan_advice(lambda: core.fit_predict(x, method="hdbscan"))
    followed = core.fit_predict(x, method="hdbscan", **(advised or {}))
    print(f"hdbscan(defaults), 300 such groups: the warning names {advice_text(advised)}, which gives "
          f"{count(followed)} clusters, ARI {ari(truth, followed):.3f}")
    set_by_hand = []
    for kw in ({"min_cluster_size": 20}, {"min_samples": 5}, {"min_samples": 50}, {"min_samples": 100},
               {"min_samples": 120}):
        labels = core.fit_predict(x, method="hdbscan", **kw)
        set_by_hand.append((count(labels), r(ari(truth, labels))))
        print(f"hdbscan({', '.join(f'{k}={v}' for k, v in kw.items())}), 300 such groups (30,000 rows): "
              f"{count(labels)} clusters, ARI {ari(truth, labels):.3f}")
    routed = []
    for beam in (1, 2, 4):
        est = core.Sorvan(method="hdbscan", min_samples=5, route_beam=beam)
        labels = est.fit_predict(x)
        routed.append((est.n_clusters_, count(labels), r(ari(truth, labels))))
        print(f"Sorvan(method='hdbscan', min_samples=5, route_beam={beam}), the same rows: {est.n_clusters_} clusters "
              f"among the leaves, {count(labels)} among the rows, ARI {ari(truth, labels):.3f}")
    from sklearn.cluster import HDBSCAN

    labels = HDBSCAN(min_cluster_size=20).fit_predict(x)
    theirs = (count(labels), r(ari(truth, labels)))
    print(f"scikit-learn HDBSCAN(min_cluster_size=20) on the same rows: {count(labels)} clusters, "
          f"ARI {ari(truth, labels):.3f}")
    at = "[hdbscan]:"
    figure.exact(at, "lattice, 190 groups: clusters, automatic min_samples; 200 and 300 groups: clusters, ARI, "
                 "automatic min_samples", "give {} clusters at 190 groups (an automatic {}) and {} (ARI {}) at 200 "
                 "and 300 groups ({} and {})", grid[190][0], grid[190][2], same(grid[g][0] for g in (200, 300)),
                 same(grid[g][1] for g in (200, 300)), grid[200][2], grid[300][2])
    figure.claim(at, "lattice, 300 groups: min_cluster_size 20 against the defaults", "`min_cluster_size=20` does "
                 "not help", float(set_by_hand[0][1]) <= float(grid[300][1]) + 0.01,
                 f"{set_by_hand[0][0]} clusters, ARI {set_by_hand[0][1]} (defaults {grid[300][1]})")
    figure.exact(at, "lattice, 300 groups: min_samples 5 to 100: clusters, ARI; 120: clusters",
                 "5 to 100 give {} clusters (ARI {}) and 120 gives {};", same(c for c, _ in set_by_hand[1:4]),
                 same(a for _, a in set_by_hand[1:4]), set_by_hand[4][0])
    figure.exact(at, "min_samples 5: clusters among the leaves; route_beam 4: clusters, ARI",
                 "the head finds {} among the leaves, and `route_beam=4` in `Sorvan` routes the rows to them ({}, ARI "
                 "{};", same(leaves for leaves, _, _ in routed), *routed[2][1:])
    figure.exact(at, "scikit-learn HDBSCAN(min_cluster_size=20): clusters, ARI",
                 "`HDBSCAN(min_cluster_size=20)`: {}, ARI {})", *theirs)
    figure.exact(at, "lattice, 300 groups, defaults: the setting the warning names, and what it gives (clusters, ARI)",
                 "the 300 groups' `min_samples={}` ({} clusters, ARI {})", value_named(advised, "min_samples"),
                 count(followed), r(ari(truth, followed)))


def spectral():
    sizes = {}
    for noise in (0.05, 0.1):
        scores = []
        for n in (5_000, 50_000, 200_000):
            x, truth = make_moons(n, noise=noise, random_state=0)
            scores.append(ari(truth, core.fit_predict(x, method="spectral", n_clusters=2)))
        sizes[noise] = [r(a) for a in scores]
        print(f"spectral on two moons (noise {noise}) of 5,000 / 50,000 / 200,000 rows: ARI "
              f"{' / '.join(f'{a:.3f}' for a in scores)}")
    budgets = (200, 500, 2_000, 5_000, 20_000)
    leaves = {}
    for noise in (0.05, 0.1):
        x, truth = make_moons(50_000, noise=noise, random_state=0)
        scores = [ari(truth, core.fit_predict(x, method="spectral", n_clusters=2, max_leaves=m)) for m in budgets]
        leaves[noise] = dict(zip(budgets, scores))
        print(f"spectral on two moons (noise {noise}) of 50,000 rows, max_leaves {' / '.join(map(str, budgets))}: ARI "
              f"{' / '.join(f'{a:.3f}' for a in scores)}")
    at, tidy, noisy = "[spectral]:", leaves[0.05], leaves[0.1]
    figure.exact(at, "noise 0.05 at 5,000 / 50,000 / 200,000 rows: ARI; noise 0.1: ARI of each",
                 "noise 0.05 it scores ARI {} at 5,000, 50,000 and 200,000 rows; at noise 0.1, {}, {} and {}.",
                 same(sizes[0.05]), *sizes[0.1])
    figure.exact(at, "50,000 rows, noise 0.05: ARI at max_leaves 500 to 5,000, at 200, at 20,000",
                 "500 to 5,000 give {}, 200 gives {} and 20,000 {};", same(r(tidy[m]) for m in (500, 2_000, 5_000)),
                 r(tidy[200]), r(tidy[20_000]))
    figure.exact(at, "50,000 rows, noise 0.1: ARI at the default, at 20,000", "at noise 0.1 the default gives {}, "
                 "20,000 gives {} and", r(noisy[2_000]), r(noisy[20_000]))
    figure.claim(at, "50,000 rows, noise 0.1: the best max_leaves", "none reaches 0.7", max(noisy.values()) < 0.7,
                 f"best {r(max(noisy.values()))}")


def ray_rows(seed):
    rng = np.random.default_rng(seed)
    directions = rng.normal(size=(6, 10))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    truth = rng.integers(0, 6, 20_000)
    x = directions[truth] * rng.uniform(1.0, 10.0, size=(20_000, 1)) + 0.05 * rng.normal(size=(20_000, 10))
    return x, truth


def rays():
    draws = [ray_rows(seed) for seed in range(11, 17)]
    heads = {}
    for method in ("gmm", "kmeans", "vmf", "spherical-kmeans", "gmm-full"):
        scores = [ari(truth, core.fit_predict(x, method=method, n_clusters=6)) for x, truth in draws]
        heads[method] = [r(a) for a in scores]
        print(f"{method} on 6 ray-shaped clusters in 10 dimensions (directions times norms from 1 to 10, 20,000 "
              f"rows), six draws of the data: ARI {' '.join(f'{a:.3f}' for a in scores)}")
    reseeded = 0
    for x, truth in draws:
        scores = [ari(truth, core.fit_predict(x, method="gmm", n_clusters=6, seed=seed)) for seed in range(5)]
        reseeded += len({r(a) for a in scores}) > 1
        print(f"gmm on one draw, seeds 0-4: ARI {' '.join(f'{a:.3f}' for a in scores)}")
    at, kmeans = "[rays]:", heads["kmeans"]
    figure.exact(at, "vmf, spherical-kmeans, gmm-full: ARI on every draw", "`gmm-full` reach {} on every draw,",
                 same(a for m in ("vmf", "spherical-kmeans", "gmm-full") for a in heads[m]))
    figure.exact(at, "kmeans: draws at 1.000, the others", "`kmeans` on {} ({} on one),", words(kmeans.count("1.000")),
                 " / ".join(a for a in kmeans if a != "1.000"))
    gmm = [float(a) for a in heads["gmm"]]
    figure.exact(at, "gmm: lowest and highest ARI", "`gmm` stops at {} to {}.", r(min(gmm)), r(max(gmm)))
    figure.exact(at, "gmm: draws whose answer moves with the seed", "changed the answer on {} draws of {}:",
                 words(reseeded), words(len(draws)))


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
    runs = {}
    for n in (60, 600):
        x, truth = axial_rows(n)
        for kw in (dict(n_clusters=0), dict(n_clusters=0, auto_k_max=5), dict(n_clusters=3), dict(n_clusters=20)):
            start = cpu_seconds()
            labels = core.Sorvan(method="watson", **kw).fit(x).predict(x)
            seconds = cpu_seconds() - start
            setting = ", ".join(f"{k}={v}" for k, v in kw.items())
            runs[n, setting] = (count(labels), r(ari(truth, labels)), seconds)
            print(f"watson, 3 axial groups of {n} unit rows in 3 dimensions, {setting}: {count(labels)} clusters, "
                  f"ARI {ari(truth, labels):.3f}, {seconds:.2f} CPU seconds")
    at, auto, small, known = "[watson]:", "n_clusters=0", "n_clusters=0, auto_k_max=5", "n_clusters=3"
    settled = [runs[n, k] for n in (60, 600) for k in (auto, small, known)]
    figure.exact(at, "clusters and ARI of every setting but n_clusters=20", "(finding the {} groups, ARI {})",
                 same(c for c, _, _ in settled), same(a for _, a, _ in settled))
    for phrase, what, n, setting in [("takes about {} CPU seconds on 60", "CPU seconds, 60 rows", 60, auto),
                                     ("and {} on 600", "CPU seconds, 600 rows", 600, auto),
                                     ("against {} with `auto_k_max=5`", "CPU seconds, auto_k_max=5", 60, small),
                                     ("and {} with `n_clusters=3`", "CPU seconds, n_clusters=3", 60, known)]:
        seconds = runs[n, setting][2]
        figure.about(at, what, phrase, seconds, f"{seconds:.2g}")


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
    figure.summary("head_guide")


if __name__ == "__main__":
    main()
