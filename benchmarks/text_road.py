"""Roads for clustering wide sparse text, against scikit-learn's KMeans on the same tf-idf rows.

Two corpora are built offline and deterministically from what is installed, each document a docstring labelled by
its source. "packages": the source files of numpy, scipy, sklearn, pandas, matplotlib, river and ot (POT), every
docstring of a module, class or function of at least 30 words. "stdlib": those of 13 packages and modules of the
standard library (json, os, statistics, email, http, xml, asyncio, collections, unittest, logging, multiprocessing,
concurrent, importlib), of at least 10 words, since theirs are shorter (at 30 words collections, multiprocessing and
json keep 10 to 14 each). Sources are parsed (not imported, a frozen module's file aside) in path order, skipping
test and vendored folders. A docstring found in two sources is dropped, so no document carries two labels. Draw d
keeps 520 documents of each source (all of those with fewer), the first in the order of the SHA-1 of "d:" and the
text, in two orders of the rows: "shuffled" with seed d, and "grouped" source by source, as documents read one
source after another come (the leaves of a tree depend on the order of the rows). Each draw is vectorised by
scikit-learn's TfidfVectorizer at its defaults in two forms: unigrams and bigrams (`ngram_range=(1, 2)`, tens to
hundreds of thousands of columns, as text usually gives) and unigrams alone (a tenth of those). The corpora, and
so every figure, depend on the versions installed. Docstrings share much of their vocabulary, so the labels are
hard to learn: KMeans on the tf-idf rows reaches an ARI of about 0.1, scikit-learn's own road for text (LSA, then
KMeans) about 0.2 to 0.3.

Contenders, k = the number of sources:
- scikit-learn: KMeans and MiniBatchKMeans at their defaults on the tf-idf rows, and LSA then KMeans
  (TruncatedSVD(100), Normalizer: scikit-learn's example for text);
- ours on the wide rows: fit_predict_sparse with spherical-kmeans at max_leaves 64, 256 and 1024, with kmeans and
  vmf, with spherical-kmeans after projection="svd", and with kmeans after projection="weighted-nmf" (16 parts), at
  max_leaves=256; Sorvan(normalize=True, feature="spherical", method="spherical-kmeans").fit_predict_csr at
  max_leaves=128 (wider leaves than these take gigabytes: see the leaf bytes in the README); on the unigram form
  also one leaf per row (max_leaves = the rows), spherical-kmeans on the rows themselves;
- ours after LSA: TruncatedSVD(100) then fit_predict with spherical-kmeans (which scales the codes to unit length
  itself), with kmeans on the normalised codes, and with kmeans on the codes as they come (the memory refusal's
  "reduce n_features first" taken literally).

Each contender runs each draw in a fresh process, over several seeds (one seed per draw for the slow roads on the
wide rows; the seed goes to the head and to TruncatedSVD alike). The clock and the peak (growth of the resident set,
benchmarks/fresh.py) cover the whole road from the tf-idf matrix, the SVD included. Printed per corpus, order and
form: the ARI with the sources (mean, lowest, highest over every fit), the share of the rows in the largest
cluster, the median seconds and the largest peak, and the ratios to KMeans (mean ARI, time, memory). Those seconds
take every thread, and the machine may be busy, so the time the README quotes comes from another pass, on the first
order given: KMeans, scikit-learn's LSA then KMeans and our road on draw 0 in one process with one thread each,
interleaved over --repeats rounds, as a median of each round's ratio to KMeans. Then the README's text block is run
as written, and the README's figures are printed beside the measured ones (benchmarks/readme_figures.py).

    python benchmarks/text_road.py [--draws 3] [--seeds 3] [--repeats 5] [--corpus packages|stdlib]
                                   [--order shuffled|grouped] [--form bigram|unigram]
"""

import argparse
import ast
import hashlib
import importlib
import importlib.util
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import warnings

import readme_figures as figure
from fresh import run_each, timed_fit

# name: (the sources, each a label: a package's folder or a module's file; the fewest words a docstring keeps)
CORPORA = {
    "packages": (("numpy", "scipy", "sklearn", "pandas", "matplotlib", "river", "ot"), 30),
    "stdlib": (("json", "os", "statistics", "email", "http", "xml", "asyncio", "collections", "unittest", "logging",
                "multiprocessing", "concurrent", "importlib"), 10),
}
SKIPPED = {"tests", "test", "testing", "_vendor", "vendored", "externals", "_externals"}
PER_SOURCE = 520
FORMS = {"bigram": (1, 2), "unigram": (1, 1)}
ORDERS = ("shuffled", "grouped")
LSA_DIM, SPARSE_LEAVES, TREE_LEAVES = 100, 256, 128
LEAF_COUNTS = (64, 256, 1024)  # spherical-kmeans on the wide rows at each
NMF_DIM = 16  # the default 64 takes minutes a fit on the bigram form
PEER = "sklearn KMeans"
ROAD = "LSA + fit_predict spherical-kmeans"
TIMED = (PEER, "sklearn LSA + KMeans", ROAD)
SVD_LEAVES = "fit_predict_sparse spherical-kmeans svd"
LITERAL = "TruncatedSVD + fit_predict kmeans"
NMF_LEAVES = "fit_predict_sparse kmeans weighted-nmf"
SPHERICAL = {leaves: f"fit_predict_sparse spherical-kmeans at {leaves}" for leaves in LEAF_COUNTS}
OTHER_WIDE = ("fit_predict_sparse kmeans", "fit_predict_sparse vmf", "Sorvan fit_predict_csr normalize")
# name: (forms it runs on, whether it is slow enough to take one seed per draw)
CONTENDERS = {
    PEER: (("bigram", "unigram"), False),
    "sklearn MiniBatchKMeans": (("bigram", "unigram"), False),
    "sklearn LSA + KMeans": (("bigram", "unigram"), False),
    **{name: (("bigram", "unigram"), True) for name in SPHERICAL.values()},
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


def _docstrings(source, min_words):
    """The docstrings of at least min_words words in the source of a package (outside its test and vendored
    folders) or of a module."""
    module = importlib.util.find_spec(source)
    if module.submodule_search_locations:
        root = pathlib.Path(module.submodule_search_locations[0])
        paths = [path for path in sorted(root.rglob("*.py")) if not SKIPPED & set(path.relative_to(root).parts)]
    else:  # a frozen module (os) names its file only once imported
        paths = [pathlib.Path(module.origin if module.has_location else importlib.import_module(source).__file__)]
    found = set()
    for path in paths:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # invalid escapes in old sources
            try:
                tree = ast.parse(path.read_bytes())
            except (SyntaxError, ValueError):
                continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                text = ast.get_docstring(node)
                if text and len(text.split()) >= min_words:
                    found.add(text)
    return found


def corpus(name, draws):
    """[(texts, labels)] per draw of the corpus, as the module's docstring says, grouped by label."""
    import numpy as np

    sources, min_words = CORPORA[name]
    by_source = [_docstrings(source, min_words) for source in sources]
    shared = set()
    for i, docs in enumerate(by_source):
        for other in by_source[i + 1 :]:
            shared |= docs & other
    out = []
    for draw in range(draws):

        def key(text):
            return hashlib.sha1(f"{draw}:{text}".encode()).hexdigest()

        texts, labels = [], []
        for label, docs in enumerate(by_source):
            kept = sorted(docs - shared, key=key)[:PER_SOURCE]
            texts += kept
            labels += [label] * len(kept)
        out.append((texts, np.asarray(labels)))
    return out


def in_order(order, draw, texts, labels):
    """The draw's documents in the order: "grouped" as they are, "shuffled" permuted with the seed `draw`."""
    import numpy as np

    if order == "grouped":
        return texts, labels
    permutation = np.random.default_rng(draw).permutation(len(texts))
    return [texts[i] for i in permutation], labels[permutation]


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
        **{name: sparse(method="spherical-kmeans", max_leaves=leaves) for leaves, name in SPHERICAL.items()},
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
    """job = ((corpus, order, form), name, draw, seeds, folder): the contender on one draw, each seed in turn, after
    a warm-up on a slice (the module, the thread pools and first-use state come before the clock)."""
    import numpy as np
    import scipy.sparse as sp
    from sklearn.metrics import adjusted_rand_score

    warnings.simplefilter("ignore")
    case, name, draw, seeds, folder = job
    x = sp.load_npz(os.path.join(folder, f"{'-'.join(case)}-{draw}.npz"))
    truth = np.load(os.path.join(folder, f"{'-'.join(case[:2])}-labels-{draw}.npy"))
    k = len(CORPORA[case[0]][0])
    _fit(name, k, 0)(x[: 2 * LSA_DIM, : 10 * LSA_DIM])
    fits = []
    for seed in range(seeds):
        labels, seconds, peak = timed_fit(_fit(name, k, seed), x)
        fits.append((adjusted_rand_score(truth, labels), seconds, peak, int(np.bincount(labels + 1).max())))
    out.put(fits)


def _rounds(job, out):
    """job = ((corpus, order, form), folder, repeats): the timed contenders on draw 0 in one process with one thread
    each, interleaved over the rounds (each round in another order), so that a change of load falls on all of them
    alike; puts ({name: [seconds per round]}, load before, load after)."""
    os.environ["SORVAN_NUM_THREADS"] = "1"  # read at the pool's first use, which comes below
    import scipy.sparse as sp
    from threadpoolctl import threadpool_limits

    case, folder, repeats = job
    x = sp.load_npz(os.path.join(folder, f"{'-'.join(case)}-0.npz"))
    k = len(CORPORA[case[0]][0])
    seconds = {name: [] for name in TIMED}
    before = os.getloadavg()[0]
    with threadpool_limits(limits=1):
        for name in TIMED:
            _fit(name, k, 0)(x[: 2 * LSA_DIM, : 10 * LSA_DIM])
        for r in range(repeats):
            for name in TIMED[r % len(TIMED) :] + TIMED[: r % len(TIMED)]:
                seconds[name].append(timed_fit(_fit(name, k, 0), x)[1])
    out.put((seconds, before, os.getloadavg()[0]))


def _load():
    return f"{os.getloadavg()[0]:.1f}"


def _table(case, shape, fits, timing, repeats):
    """Prints the contenders' table of one corpus, order and form; returns their ARIs, and the road's time over
    KMeans's with one thread each (with the load) where it was timed, and their peaks."""
    (rows, cols), nnz, sizes = shape
    print(f"\n{', '.join(case)}: {rows:,} documents x {cols:,} columns, {nnz / rows:.0f} non-zeros a row, "
          f"{min(sizes)} to {max(sizes)} documents a label (draw 0)")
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
    if timing is None:
        return aris, None, peaks
    times, before, after = timing
    ratios = {name: statistics.median(t / p for t, p in zip(times[name], times[PEER])) for name in TIMED}
    print(f"one thread each, draw 0, {repeats} interleaved rounds (load average {before:.1f} before, "
          f"{after:.1f} after): " + ", ".join(f"{name} {statistics.median(times[name]):.2f} s "
                                              f"({ratios[name]:.1f}x KMeans)" for name in TIMED))
    return aris, (ratios[ROAD], f"{before:.1f}-{after:.1f}"), peaks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=3)
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--corpus", choices=sorted(CORPORA), action="append")
    parser.add_argument("--order", choices=ORDERS, action="append", help="the first is timed")
    parser.add_argument("--form", choices=sorted(FORMS), action="append")
    parser.add_argument("--repeats", type=int, default=5, help="interleaved rounds of the timed contenders")
    args = parser.parse_args()
    cases = [(source, order, form) for source in args.corpus or list(CORPORA) for order in args.order or ORDERS
             for form in args.form or list(FORMS)]
    timed = [case for case in cases if case[1] == cases[0][1]]

    import numpy as np
    import scipy.sparse as sp
    from sklearn.feature_extraction.text import TfidfVectorizer

    with tempfile.TemporaryDirectory() as folder:
        shapes = {}
        for source in dict.fromkeys(case[0] for case in cases):
            for draw, grouped in enumerate(corpus(source, args.draws)):
                for order in dict.fromkeys(case[1] for case in cases if case[0] == source):
                    texts, labels = in_order(order, draw, *grouped)
                    np.save(os.path.join(folder, f"{source}-{order}-labels-{draw}.npy"), labels)
                    for case in cases:
                        if case[:2] == (source, order):
                            x = TfidfVectorizer(ngram_range=FORMS[case[2]]).fit_transform(texts)
                            sp.save_npz(os.path.join(folder, f"{'-'.join(case)}-{draw}.npz"), x, compressed=False)
                            shapes.setdefault(case, (x.shape, x.nnz, np.bincount(labels)))
        jobs = [(case, name, draw, _seeds(name, args.seeds), folder) for case in cases
                for name, (runs_on, _) in CONTENDERS.items() if case[2] in runs_on for draw in range(args.draws)]
        load_before = _load()
        results = run_each(jobs, _run)
        timing = run_each([(case, folder, args.repeats) for case in timed], _rounds)
    print(f"{args.draws} draws, up to {args.seeds} seeds a draw; load average {load_before} before, {_load()} after")
    for source in dict.fromkeys(case[0] for case in cases):
        print(f"{source}: {len(CORPORA[source][0])} labels ({', '.join(CORPORA[source][0])}), docstrings of "
              f"{CORPORA[source][1]} words or more")

    measured = {}
    for case in cases:
        fits = {name: [f for (c, n, *_), got in results.items() if (c, n) == (case, name) for f in got]
                for name, (runs_on, _) in CONTENDERS.items() if case[2] in runs_on}
        measured[case] = _table(case, shapes[case], fits, timing.get((case, folder, args.repeats)), args.repeats)
    _figures(measured, shapes, _block())


def _block():
    """What the README's text block prints, run as written in a fresh interpreter, and its documents: all of them and
    those of os."""
    blocks = re.findall(r"^```python\n(.*?)^```$", figure.README.read_text(), re.M | re.S)
    code = next(b for b in blocks if "TruncatedSVD" in b) + "print(len(texts), modules.count('os'))\n"
    printed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    print(f"\nthe README's text block prints {printed[0]} on {printed[1]} documents, {printed[2]} of them os's")
    return printed


def _figures(measured, shapes, block):
    """The README's figures beside the measured ones: those of a corpus where it was measured."""

    def spans(where, what, phrases, names, order="shuffled", form="bigram"):
        """One phrase per corpus, or one phrase for the values of both."""
        values = {source: [a for name in names for a in measured[source, order, form][0][name]]
                  for source in CORPORA if (source, order, form) in measured}
        if isinstance(phrases, str):
            figure.span(where, what, phrases, [a for got in values.values() for a in got], digits=2)
            return
        for source, phrase in zip(CORPORA, phrases):
            if source in values:
                figure.span(where, f"{what}, {source}", phrase, values[source], digits=2)

    def sizes(where, form, phrases, *at):
        for source, phrase in zip(CORPORA, phrases):
            if (source, "shuffled", form) in shapes:
                shape = shapes[source, "shuffled", form][0]
                what = {(0,): "documents", (1,): "columns", (0, 1): "documents and columns"}[at]
                figure.exact(where, f"{form} {what}, {source}", phrase, *[f"{shape[a]:,}" for a in at])

    figure.exact("It prints", "what the text block prints, its documents, those of os",
                 "It prints {}: on these {} short docstrings, {} of them", *block)
    road = "[text]:"
    sizes(TEXT, "bigram", ("{} documents x {} columns of unigrams", "{} documents x {} columns);"), 0, 1)
    sizes(road, "unigram", ("alone ({} and", "and {} columns)"), 1)
    spans(road, "the road's ARI", ("[text]: {} to {} and", "and {} to {}, where"), [ROAD])
    spans(road, "KMeans's ARI", ("defaults gives {} to {} and", "and {} to {} on the same rows"), [PEER])
    spans(road, "LSA then KMeans's ARI", ("`KMeans` {} to {} and", "and {} to {}). With"), ["sklearn LSA + KMeans"])
    spans(road, "the road's ARI on unigrams", ("it gives {} to {} and", "and {} to {} against"), [ROAD],
          form="unigram")
    spans(road, "KMeans's ARI on unigrams", ("against {} to {} and", "and {} to {} for"), [PEER], form="unigram")
    if ("packages", "shuffled", "bigram") in measured:
        aris, (ratio, load), peaks = measured["packages", "shuffled", "bigram"]
        figure.ratio(road, "one thread each: the road's time over KMeans's", "takes {}x the time of KMeans", ratio,
                     load)
        figure.about(road, "the road's peak", "at a peak of about {} MiB (KMeans", peaks[ROAD], f"{peaks[ROAD]:.0f}")
        figure.about(road, "KMeans's peak", "(KMeans: about {} MiB)", peaks[PEER], f"{peaks[PEER]:.0f}")
        figure.about("[wide]:", "the leaves' peak after projection=svd", "at a peak of about {} MiB",
                     peaks[SVD_LEAVES], f"{peaks[SVD_LEAVES]:.0f}")
    wide = "[wide]:"
    spans(wide, "spherical-kmeans at 64 to 1024 leaves", ("`spherical-kmeans` gives {} to {} and", "and {} to {} at"),
          SPHERICAL.values())
    spans(wide, "kmeans, vmf, Sorvan normalize", ("at 128, {} to {} and", "and {} to {}; after"), OTHER_WIDE)
    spans(wide, "after projection=svd", ("leaves gives {} to {} and", "and {} to {}, at a peak"), [SVD_LEAVES])
    spans(wide, "after projection=weighted-nmf", "parts {} to {} on both", [NMF_LEAVES])
    spans(wide, "kmeans on the codes as they come", ("come gives {} to {} and", "and {} to {}, no better"),
          [LITERAL])
    grouped = "[grouped]:"
    sizes(grouped, "bigram", ("for the {} documents of", "for the {} of the"), 0)
    at_256 = [SPHERICAL[SPARSE_LEAVES], "fit_predict_sparse kmeans", SVD_LEAVES]
    spans(grouped, "the wide rows at 256 leaves", ("the wide rows give {} to {} and", "and {} to {} (`spherical"),
          at_256, order="grouped")
    spans(grouped, "the road", ("the road's {} to {} and", "and {} to {}. That"), [ROAD], order="grouped")
    spans(grouped, f"spherical-kmeans at {LEAF_COUNTS[-1]} leaves", ("leaves, {} to {} for", "and {} to {} for the"),
          [SPHERICAL[LEAF_COUNTS[-1]]], order="grouped")
    figure.summary("text_road.py")


if __name__ == "__main__":
    main()
