"""The estimator's CSR methods: `Sorvan.fit_csr` and `Sorvan.partial_fit_csr` on a 50,000 x 500 CSR matrix with 4%
non-zeros (k = 10 groups, each a run of 50 active columns) against scikit-learn's MiniBatchKMeans `fit` and
`partial_fit` on the same CSR matrix, and against our own `fit` on the dense copy.

The streaming contenders take the same 50 chunks of 1,000 rows in order; ours then finalises (`partial_fit()`).
Every contender labels all rows with `predict` (`predict_csr` for ours on CSR); the clock covers fitting and
labelling (the dense copy is made before it). Agreement is the adjusted Rand index with the known groups.

Ratios of times are what the README quotes, and the machine may be busy. The contenders run in one process on one
matrix, interleaved over --repeats rounds (each round in another order, so that a change of load falls on all of
them alike), and a contender's ratio is the median over the rounds of its time over ours in the same round. That
process runs twice: with one thread each (SORVAN_NUM_THREADS=1, scikit-learn's thread pools limited to 1), whose
ratios the README quotes, and with every thread. On a busy machine the second is no measure of either side: the
many short parallel steps of MiniBatchKMeans wait at a barrier for threads that are not running, and it took 20-30 s
at a load average of 35 where it takes 0.2 s on one thread; with one thread each both sides get the same share of a
processor, and their ratio holds at any load. The load average is printed with each pass; the README's figures are
printed beside the measured ones.

    python benchmarks/estimator_csr.py [--repeats 5]
"""

import argparse
import multiprocessing as mp
import os
import statistics
import time

import readme_figures as figure

N, D, K, PER_ROW, CHUNK, SEED = 50_000, 500, 10, 20, 1_000, 0
CONTENDERS = {
    "sorvan fit_csr": "batch",
    "sorvan fit (dense copy)": "batch",
    "sklearn MiniBatchKMeans fit": "batch",
    "sorvan partial_fit_csr": "stream",
    "sklearn MiniBatchKMeans partial_fit": "stream",
}
OURS = {"batch": "sorvan fit_csr", "stream": "sorvan partial_fit_csr"}
ITEM = "- `Sorvan`: the estimator:"


def _parts(x):
    import numpy as np

    return x.data, x.indices.astype(np.int64), x.indptr.astype(np.int64), x.shape[1]


def _run(name, x, dense, chunks):
    """(seconds, labels) of one contender."""
    from sklearn.cluster import MiniBatchKMeans

    from sorvan_cluster import Sorvan

    start = time.perf_counter()
    if name == "sorvan fit_csr":
        est = Sorvan(n_clusters=K, method="kmeans")
        est.fit_csr(*_parts(x))
        labels = est.predict_csr(*_parts(x))
    elif name == "sorvan fit (dense copy)":
        labels = Sorvan(n_clusters=K, method="kmeans").fit_predict(dense)
    elif name == "sorvan partial_fit_csr":
        est = Sorvan(n_clusters=K, method="kmeans")
        for c in chunks:
            est.partial_fit_csr(*_parts(c))
        est.partial_fit()
        labels = est.predict_csr(*_parts(x))
    else:
        est = MiniBatchKMeans(n_clusters=K, random_state=SEED, n_init=3)
        if name.endswith("partial_fit"):
            for c in chunks:
                est.partial_fit(c)
        else:
            est.fit(x)
        labels = est.predict(x)
    return time.perf_counter() - start, labels


def _rounds(one_thread, repeats, out):
    """The body of a pass's process: puts ({name: [seconds per round]}, {name: ARI}, load before, load after)."""
    import contextlib

    from sklearn.metrics import adjusted_rand_score
    from threadpoolctl import threadpool_limits

    from fresh import grouped_csr

    x, truth = grouped_csr(N, D, K, PER_ROW, SEED)
    dense = x.toarray()
    chunks = [x[i : i + CHUNK] for i in range(0, N, CHUNK)]
    names = list(CONTENDERS)
    seconds, agreement = {name: [] for name in names}, {}
    load = os.getloadavg()[0]
    with threadpool_limits(limits=1) if one_thread else contextlib.nullcontext():
        for r in range(repeats):
            for name in names[r % len(names) :] + names[: r % len(names)]:
                t, labels = _run(name, x, dense, chunks)
                seconds[name].append(t)
                agreement[name] = adjusted_rand_score(truth, labels)
    out.put((seconds, agreement, load, os.getloadavg()[0]))


def _pass(one_thread, repeats):
    """Runs the rounds in a fresh process (the pool sizes are read once, at first use)."""
    ctx = mp.get_context("spawn")
    saved = os.environ.get("SORVAN_NUM_THREADS")
    if one_thread:
        os.environ["SORVAN_NUM_THREADS"] = "1"
    q = ctx.Queue()
    p = ctx.Process(target=_rounds, args=(one_thread, repeats, q))
    p.start()
    if saved is None:
        os.environ.pop("SORVAN_NUM_THREADS", None)
    else:
        os.environ["SORVAN_NUM_THREADS"] = saved
    result = q.get()
    p.join()
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=5, help="interleaved rounds of every contender, in each pass")
    args = ap.parse_args()
    print(f"{N} x {D} CSR float64, {PER_ROW} non-zeros per row ({PER_ROW / D:.0%}), k = {K}; chunks of {CHUNK} rows; "
          f"{args.repeats} interleaved rounds; {os.cpu_count()} processors")
    ratios = {}
    for one_thread in (True, False):
        seconds, agreement, before, after = _pass(one_thread, args.repeats)
        ratio = {name: statistics.median(t / o for t, o in zip(seconds[name], seconds[OURS[task]]))
                 for name, task in CONTENDERS.items()}
        ratios[one_thread] = (ratio, agreement, f"{before:.1f}-{after:.1f}")
        print(f"{'one thread each' if one_thread else 'every thread'}: load average {before:.1f} before, "
              f"{after:.1f} after")
        print(f"  {'contender':<38}{'median s':>10}{'ARI truth':>11}{'x ours':>9}")
        for name in CONTENDERS:
            print(f"  {name:<38}{statistics.median(seconds[name]):>10.2f}{agreement[name]:>11.4f}{ratio[name]:>9.2f}")
    ratio, agreement, load = ratios[True]
    figure.ratio(ITEM, "one thread each: fit_csr over fit on the dense copy",
                 "`fit_csr` takes {}x the time of `fit` on the dense copy", 1.0 / ratio["sorvan fit (dense copy)"],
                 load=load)
    figure.ratio(ITEM, "one thread each: fit_csr over MiniBatchKMeans's fit",
                 "and about {}x the time of MiniBatchKMeans", 1.0 / ratio["sklearn MiniBatchKMeans fit"], load=load)
    figure.exact(ITEM, "ARI of fit_csr and of MiniBatchKMeans", "at ARI {} against {}",
                 f"{agreement['sorvan fit_csr']:.2f}", f"{agreement['sklearn MiniBatchKMeans fit']:.2f}")
    figure.summary("estimator_csr")


if __name__ == "__main__":
    main()
