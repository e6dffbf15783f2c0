"""Roads for clustering wide sparse text, against scikit-learn's KMeans on the same tf-idf rows.

The corpus is built offline and deterministically from the installed packages: the source files of numpy, scipy,
sklearn, pandas, matplotlib, river and ot (POT) are parsed (not imported) in path order, skipping test and vendored
folders, and every docstring of a module, class or function of at least 30 words is a document labelled by its
top-level package. A docstring found in two packages is dropped, so no document carries two labels. Draw d keeps
520 documents of each package (all of POT's, which has fewer), the first in the order of the SHA-1 of "d:" and
the text, and shuffles the rows with seed d (the leaves of a tree depend on the order of the rows). Each draw is
vectorised by scikit-learn's TfidfVectorizer at its defaults in two forms: unigrams and bigrams (`ngram_range=(1,
2)`, a few hundred thousand columns, as text usually gives) and unigrams alone (about twenty thousand).
The corpus, and so every figure, depends on the versions installed. Package docstrings share much of their
vocabulary, so the labels are hard to learn: KMeans on the tf-idf rows reaches an ARI of about 0.1, scikit-learn's
own road for text (LSA, then KMeans) about 0.25.

Contenders, k = the number of packages:
- scikit-learn: KMeans and MiniBatchKMeans at their defaults on the tf-idf rows, and LSA then KMeans
  (TruncatedSVD(100), Normalizer: scikit-learn's example for text);
- ours on the wide rows: fit_predict_sparse with spherical-kmeans, kmeans and vmf, with spherical-kmeans after
  projection="svd", and with kmeans after projection="weighted-nmf" (16 parts), at max_leaves=256; Sorvan(normalize=True, feature="spherical", method="spherical-kmeans")
  .fit_predict_csr at max_leaves=128 (wider leaves than these take gigabytes: see the leaf bytes in the README);
  on the unigram form also one leaf per row (max_leaves = the rows), spherical-kmeans on the rows themselves;
- ours after LSA: TruncatedSVD(100) then fit_predict with spherical-kmeans (which scales the codes to unit length
  itself), with kmeans on the normalised codes, and with kmeans on the codes as they come (the memory refusal's
  "reduce n_features first" taken literally).

Each contender runs each draw in a fresh process, over several seeds (one seed per draw for the slow roads on the
wide rows; the seed goes to the head and to TruncatedSVD alike). The clock and the peak (growth of the resident set,
benchmarks/fresh.py) cover the whole road from the tf-idf matrix, the SVD included. Printed per form: the ARI with
the packages (mean, lowest, highest over every fit), the share of the rows in the largest cluster, the median seconds
and the largest peak, and the ratios to KMeans (mean ARI, time, memory). Those seconds take every thread, and the
machine may be busy, so the time the README quotes comes from another pass: KMeans, scikit-learn's LSA then KMeans
and our road on draw 0 in one process with one thread each, interleaved over --repeats rounds, as a median of each
round's ratio to KMeans. Then the README's figures beside the measured ones (benchmarks/readme_figures.py).

    python benchmarks/text_road.py [--draws 3] [--seeds 3] [--repeats 5] [--form bigram|unigram]
"""

import argparse
import ast
import hashlib
import importlib.util
import os
import pathlib
import statistics
import tempfile
import warnings

import readme_figures as figure
from fresh import run_each, timed_fit

PACKAGES = ("numpy", "scipy", "sklearn", "pandas", "matplotlib", "river", "ot")
SKIPPED = {"tests", "test", "testing", "_vendor", "vendored", "externals", "_externals"}
MIN_WORDS, PER_PACKAGE = 30, 520
FORMS = {"bigram": (1, 2), "unigram": (1, 1)}
LSA_DIM, SPARSE_LEAVES, TREE_LEAVES = 100, 256, 128
NMF_DIM = 16  # the default 64 takes minutes a fit on the bigram form
PEER = "sklearn KMeans"
ROAD = "LSA + fit_predict spherical-kmeans"
TIMED = (PEER, "sklearn LSA + KMeans", ROAD)
SVD_LEAVES = "fit_predict_sparse spherical-kmeans svd"
LITERAL = "TruncatedSVD + fit_predict kmeans"
NMF_LEAVES = "fit_predict_sparse kmeans weighted-nmf"
WIDE = ("fit_predict_sparse spherical-kmeans", "fit_predict_sparse kmeans", "fit_predict_sparse vmf",
        "Sorvan fit_predict_csr normalize")
# name: (forms it runs on, whether it is slow enough to take one seed per draw)
CONTENDERS = {
    PEER: (("bigram", "unigram"), False),
    "sklearn MiniBatchKMeans": (("bigram", "unigram"), False),
    "sklearn LSA + KMeans": (("bigram", "unigram"), False),
    "fit_predict_sparse spherical-kmeans": (("bigram", "unigram"), True),
    "fit_predict_sparse kmeans": (("bigram", "unigram"), True),
    "fit_predict_sparse vmf": (("bigram", "unigram"), True),
    SVD_LEAVES: (("bigram", "unigram"), True),
    NMF_LEAVES: (("bigram", "unigram"), True),
    "Sorvan fit_predict_csr normalize": (("bigram", "unigram"), True),
    "fit_predict_sparse one leaf per row": (("unigram",), True),
    ROAD: (("bigram", "unigram"), False),
    "LSA + fit_predict kmeans": (("bigram", "unigram"), False),
    LITERAL: (("bigram", "unigram"), False),
}
TEXT = "Measured by `benchmarks/text_road.py`"


def _docstrings(package):
    """The docstrings of at least MIN_WORDS words in the package's source, outside test and vendored folders."""
    root = pathlib.Path(importlib.util.find_spec(package).submodule_search_locations[0])
    found = set()
    for path in sorted(root.rglob("*.py")):
        if SKIPPED & set(path.relative_to(root).parts):
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # invalid escapes in old sources
            try:
                tree = ast.parse(path.read_bytes())
            except (SyntaxError, ValueError):
                continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                text = ast.get_docstring(node)
                if text and len(text.split()) >= MIN_WORDS:
                    found.add(text)
    return found


def corpus(draws):
    """[(texts, labels)] per draw, as the module's docstring says."""
    import numpy as np

    by_package = [_docstrings(p) for p in PACKAGES]
    shared = set()
    for i, docs in enumerate(by_package):
        for other in by_package[i + 1 :]:
            shared |= docs & other
    out = []
    for draw in range(draws):

        def key(text):
            return hashlib.sha1(f"{draw}:{text}".encode()).hexdigest()

        texts, labels = [], []
        for label, docs in enumerate(by_package):
            kept = sorted(docs - shared, key=key)[:PER_PACKAGE]
            texts += kept
            labels += [label] * len(kept)
        order = np.random.default_rng(draw).permutation(len(texts))
        out.append(([texts[i] for i in order], np.asarray(labels)[order]))
    return out


def _seeds(name, count):
    return 1 if CONTENDERS[name][1] else count


def _fit(name, k, seed):
    """The contender's road from a tf-idf CSR matrix to one label per row."""
    import numpy as np
    from sklearn.cluster import KMeans, MiniBatchKMeans
    from sklearn.decomposition import TruncatedSVD
    from sklearn.preprocessing import normalize

    import sorvan_cluster._core as core

    def csr(x):
        return x.data, x.indices.astype(np.int64), x.indptr.astype(np.int64), x.shape[1]

    def lsa(x):
        return TruncatedSVD(LSA_DIM, random_state=seed).fit_transform(x)

    def sparse(**kw):
        return lambda x: core.fit_predict_sparse(*csr(x), n_clusters=k, seed=seed, **kw)

    def after_lsa(unit, method):
        return lambda x: core.fit_predict(normalize(lsa(x)) if unit else lsa(x), method=method, n_clusters=k,
                                          seed=seed)

    return {
        PEER: lambda x: KMeans(k, random_state=seed).fit_predict(x),
        "sklearn MiniBatchKMeans": lambda x: MiniBatchKMeans(k, random_state=seed).fit_predict(x),
        "sklearn LSA + KMeans": lambda x: KMeans(k, random_state=seed).fit_predict(normalize(lsa(x))),
        "fit_predict_sparse spherical-kmeans": sparse(method="spherical-kmeans", max_leaves=SPARSE_LEAVES),
        "fit_predict_sparse kmeans": sparse(method="kmeans", max_leaves=SPARSE_LEAVES),
        "fit_predict_sparse vmf": sparse(method="vmf", max_leaves=SPARSE_LEAVES),
        SVD_LEAVES: sparse(method="spherical-kmeans", max_leaves=SPARSE_LEAVES, projection="svd"),
        NMF_LEAVES: sparse(method="kmeans", max_leaves=SPARSE_LEAVES, projection="weighted-nmf",
                           projection_dim=NMF_DIM),
        "Sorvan fit_predict_csr normalize": lambda x: core.Sorvan(
            n_clusters=k, method="spherical-kmeans", feature="spherical", normalize=True, max_leaves=TREE_LEAVES,
            seed=seed).fit_predict_csr(*csr(x)),
        "fit_predict_sparse one leaf per row": lambda x: core.fit_predict_sparse(
            *csr(x), n_clusters=k, seed=seed, method="spherical-kmeans", max_leaves=x.shape[0]),
        ROAD: after_lsa(False, "spherical-kmeans"),
        "LSA + fit_predict kmeans": after_lsa(True, "kmeans"),
        LITERAL: after_lsa(False, "kmeans"),
    }[name]


def _run(job, out):
    """job = (name, form, draw, seeds, folder): the contender on one draw, each seed in turn, after a warm-up on a
    slice (the module, the thread pools and first-use state come before the clock)."""
    import numpy as np
    import scipy.sparse as sp
    from sklearn.metrics import adjusted_rand_score

    warnings.simplefilter("ignore")
    name, form, draw, seeds, folder = job
    x = sp.load_npz(os.path.join(folder, f"{form}-{draw}.npz"))
    truth = np.load(os.path.join(folder, f"labels-{draw}.npy"))
    k = len(PACKAGES)
    _fit(name, k, 0)(x[: 2 * LSA_DIM, : 10 * LSA_DIM])
    fits = []
    for seed in range(seeds):
        labels, seconds, peak = timed_fit(_fit(name, k, seed), x)
        fits.append((adjusted_rand_score(truth, labels), seconds, peak, int(np.bincount(labels + 1).max())))
    out.put(fits)


def _rounds(job, out):
    """job = (form, folder, repeats): the timed contenders on draw 0 in one process with one thread each, interleaved
    over the rounds (each round in another order), so that a change of load falls on all of them alike; puts
    ({name: [seconds per round]}, load before, load after)."""
    os.environ["SORVAN_NUM_THREADS"] = "1"  # read at the pool's first use, which comes below
    import scipy.sparse as sp
    from threadpoolctl import threadpool_limits

    form, folder, repeats = job
    x = sp.load_npz(os.path.join(folder, f"{form}-0.npz"))
    seconds = {name: [] for name in TIMED}
    before = os.getloadavg()[0]
    with threadpool_limits(limits=1):
        for name in TIMED:
            _fit(name, len(PACKAGES), 0)(x[: 2 * LSA_DIM, : 10 * LSA_DIM])
        for r in range(repeats):
            for name in TIMED[r % len(TIMED) :] + TIMED[: r % len(TIMED)]:
                seconds[name].append(timed_fit(_fit(name, len(PACKAGES), 0), x)[1])
    out.put((seconds, before, os.getloadavg()[0]))


def _load():
    return f"{os.getloadavg()[0]:.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=3)
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--form", choices=sorted(FORMS), action="append")
    parser.add_argument("--repeats", type=int, default=5, help="interleaved rounds of the timed contenders")
    args = parser.parse_args()
    forms = args.form or list(FORMS)

    import numpy as np
    import scipy.sparse as sp
    from sklearn.feature_extraction.text import TfidfVectorizer

    with tempfile.TemporaryDirectory() as folder:
        shapes = {}
        for draw, (texts, labels) in enumerate(corpus(args.draws)):
            np.save(os.path.join(folder, f"labels-{draw}.npy"), labels)
            for form in forms:
                x = TfidfVectorizer(ngram_range=FORMS[form]).fit_transform(texts)
                sp.save_npz(os.path.join(folder, f"{form}-{draw}.npz"), x, compressed=False)
                shapes.setdefault(form, []).append((x.shape, x.nnz))
        jobs = [(name, form, draw, _seeds(name, args.seeds), folder)
                for form in forms for name, (runs_on, _) in CONTENDERS.items() if form in runs_on
                for draw in range(args.draws)]
        load_before = _load()
        results = run_each(jobs, _run)
        timing = run_each([(form, folder, args.repeats) for form in forms], _rounds)
    print(f"{len(PACKAGES)} packages ({', '.join(PACKAGES)}), {args.draws} draws, up to {args.seeds} seeds a draw; "
          f"load average {load_before} before, {_load()} after")

    summary = {}
    for form in forms:
        (rows, cols), nnz = shapes[form][0]
        print(f"\n{form}: {rows:,} documents x {cols:,} columns, {nnz / rows:.0f} non-zeros a row (draw 0)")
        fits = {name: [f for (n, fm, *_), got in results.items() if n == name and fm == form for f in got]
                for name, (runs_on, _) in CONTENDERS.items() if form in runs_on}
        aris = {name: [f[0] for f in got] for name, got in fits.items()}
        seconds = {name: statistics.median(f[1] for f in got) for name, got in fits.items()}
        peaks = {name: max(f[2] for f in got) for name, got in fits.items()}
        base = statistics.mean(aris[PEER])
        width = max(len(n) for n in fits) + 2
        print(f"{'contender':<{width}}{'fits':>5}{'ARI mean':>9}{'lowest':>8}{'highest':>8}{'largest':>8}"
              f"{'seconds':>9}{'peak MiB':>10}{'ARI/km':>8}{'time/km':>9}{'mem/km':>8}")
        for name, got in fits.items():
            a = aris[name]
            print(f"{name:<{width}}{len(a):>5}{statistics.mean(a):>9.3f}{min(a):>8.3f}{max(a):>8.3f}"
                  f"{max(f[3] for f in got) / rows:>8.0%}{seconds[name]:>9.2f}{peaks[name]:>10.0f}"
                  f"{statistics.mean(a) / base:>8.2f}{seconds[name] / seconds[PEER]:>9.1f}"
                  f"{peaks[name] / max(peaks[PEER], 1.0):>8.1f}")
        print("(largest: the share of the rows in the largest cluster, at worst)")
        road = aris[ROAD]
        print(f"{ROAD}: lowest ARI {min(road):.3f} against KMeans's mean {base:.3f} and highest "
              f"{max(aris[PEER]):.3f}; {sum(a >= base for a in road)} of {len(road)} fits at or above the mean")
        times, before, after = timing[(form, folder, args.repeats)]
        ratios = {name: statistics.median(t / p for t, p in zip(times[name], times[PEER])) for name in TIMED}
        print(f"one thread each, draw 0, {args.repeats} interleaved rounds (load average {before:.1f} before, "
              f"{after:.1f} after): " + ", ".join(f"{name} {statistics.median(times[name]):.2f} s "
                                                  f"({ratios[name]:.1f}x KMeans)" for name in TIMED))
        summary[form] = (aris, ratios[ROAD], peaks, rows, cols, f"{before:.1f}-{after:.1f}")

    if "bigram" in summary:
        aris, ratio, peaks, rows, cols, load = summary["bigram"]
        wide = [a for name in WIDE for a in aris[name]]
        where = TEXT
        figure.exact(where, "documents, columns", "{} documents x {} columns of unigrams", f"{rows:,}", f"{cols:,}")
        figure.span(where, "the road's ARI", "The road gives an ARI of {} to {} over", aris[ROAD], digits=2)
        figure.span(where, "KMeans's ARI", "gives {} to {} on the same rows", aris[PEER], digits=2)
        figure.span(where, "LSA then KMeans's ARI", "LSA then `KMeans`, {} to {})", aris["sklearn LSA + KMeans"],
                    digits=2)
        figure.ratio(where, "one thread each: the road's time over KMeans's", "takes {}x the time of KMeans", ratio,
                     load)
        figure.about(where, "the road's peak", "at a peak of about {} MiB (KMeans", peaks[ROAD], f"{peaks[ROAD]:.0f}")
        figure.about(where, "KMeans's peak", "(KMeans: about {} MiB)", peaks[PEER], f"{peaks[PEER]:.0f}")
        figure.span(where, "the leaves' ARI on the wide rows", "at 128 reach {} to {},", wide, digits=2)
        figure.span(where, "the leaves' ARI after projection=svd", "at 256 leaves reaches {} to {} at",
                    aris[SVD_LEAVES], digits=2)
        figure.about(where, "its peak", "at a peak of about {} MiB;", peaks[SVD_LEAVES], f"{peaks[SVD_LEAVES]:.0f}")
        figure.span(where, "the leaves' ARI after projection=weighted-nmf", "`kmeans` after 16 parts {} to {};",
                    aris[NMF_LEAVES], digits=2)
        figure.span(where, "kmeans on the codes as they come", "as they come gives {} to {}.", aris[LITERAL],
                    digits=2)
    if "unigram" in summary:
        aris, _, _, _, cols, _ = summary["unigram"]
        figure.exact(TEXT, "unigram columns", "On unigrams alone ({} columns)", f"{cols:,}")
        figure.span(TEXT, "the road's ARI on unigrams", "columns) it gives {} to {} against", aris[ROAD], digits=2)
        figure.span(TEXT, "KMeans's ARI on unigrams", "against {} to {}. On the wide", aris[PEER], digits=2)
        figure.summary("text_road.py")


if __name__ == "__main__":
    main()
