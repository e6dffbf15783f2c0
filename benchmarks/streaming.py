"""Streaming: `Sorvan.partial_fit` against scikit-learn's `MiniBatchKMeans.partial_fit` and `Birch.partial_fit`.

The same 100 chunks of 10,000 rows x 16 (Gaussian blobs from `make_blobs`, 10 and 100 clusters) are fed to each
contender in order; then ours finalises (`partial_fit()` without data) and every contender labels all 1,000,000 rows
with `predict`. The clock covers streaming, finalising and labelling; the run with the best total of --repeat runs
is shown, with its split: the chunks fed, then finalising and labelling. Each contender runs in a fresh process; the
adjusted Rand index is against the true blobs. The last column is the contender's time over ours (`kmeans`), so
above 1 means we are faster. A contender still running after --limit seconds is stopped and shown as such (Birch
keeps a subcluster per few rows of this data and labels slowly). The machine's load average is printed first:
compare runs only on a quiet machine.

    python benchmarks/streaming.py
    python benchmarks/streaming.py --clusters 10 --repeat 5
"""

import argparse
import os
import time

from fresh import run_limited

ROWS, DIM, CHUNK, SEED = 1_000_000, 16, 10_000, 0
CONTENDERS = [
    "sorvan kmeans",
    "sorvan gmm",
    "sklearn MiniBatchKMeans",
    "sklearn Birch",
]


def _stream(name, k):
    """A fresh estimator and the two steps every contender takes: feed one chunk, then label all rows."""
    if name.startswith("sorvan"):
        from sorvan_cluster import Sorvan

        est = Sorvan(n_clusters=k, method=name.split()[1])

        def finish(x):
            est.partial_fit()
            return est.predict(x)

        return est.partial_fit, finish
    if name == "sklearn MiniBatchKMeans":
        from sklearn.cluster import MiniBatchKMeans

        est = MiniBatchKMeans(n_clusters=k, random_state=SEED)
    else:
        from sklearn.cluster import Birch

        est = Birch(n_clusters=k)
    return est.partial_fit, est.predict


def _run(name, k, repeat, out):
    from sklearn.datasets import make_blobs
    from sklearn.metrics import adjusted_rand_score

    x, truth = make_blobs(n_samples=ROWS, n_features=DIM, centers=k, random_state=SEED)
    chunks = [x[i : i + CHUNK] for i in range(0, ROWS, CHUNK)]
    best, labels = (float("inf"), 0.0, 0.0), None
    for _ in range(repeat):
        feed, finish = _stream(name, k)
        start = time.perf_counter()
        for c in chunks:
            feed(c)
        fed = time.perf_counter()
        labels = finish(x)
        end = time.perf_counter()
        best = min(best, (end - start, fed - start, end - fed))
    out.put((*best, adjusted_rand_score(truth, labels)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--clusters", type=int, nargs="*", default=[100, 10])
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--limit", type=float, default=120.0, help="seconds before a contender is stopped")
    args = p.parse_args()
    print(f"{os.cpu_count()} processors, load average {os.getloadavg()[0]:.1f} at the start")
    for k in args.clusters:
        print(f"\n{ROWS // CHUNK} chunks of {CHUNK} x {DIM}, {k} clusters")
        print(f"{'contender':<26}{'seconds':>9}{'feed':>8}{'label':>8}{'ARI':>8}{'vs ours':>9}", flush=True)
        ours = None
        for name in CONTENDERS:
            r = run_limited(_run, (name, k, args.repeat), args.limit)
            if r is None:
                print(f"{name:<26}{'> ' + format(args.limit, '.0f'):>9}", flush=True)
                continue
            seconds, fed, labelled, ari = r
            ours = ours or seconds
            print(f"{name:<26}{seconds:>9.3f}{fed:>8.3f}{labelled:>8.3f}{ari:>8.4f}{seconds / ours:>9.2f}", flush=True)
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
