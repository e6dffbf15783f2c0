"""fit_predict against scikit-learn and FAISS on Gaussian blobs: seconds, peak extra memory, adjusted Rand index.

Each contender runs in a fresh process on the same data (same seed), so the peak memory of one does not leak into
the next. Peak memory is the growth of the resident set during the fit (the process's peak is reset first). A
contender that has not finished within --limit seconds is stopped and shown as such. The thread scaling runs our
sharded kmeans with SORVAN_NUM_THREADS set before the library loads.

    python benchmarks/oneshot.py                       # every shape of the table
    python benchmarks/oneshot.py --shapes 1000000x16   # one shape
    python benchmarks/oneshot.py --scaling-only
    python benchmarks/oneshot.py --shapes 1000000x16 --picture docs/speed.svg

--picture draws seconds against the adjusted Rand index of every contender on 1,000,000 x 16 (k = 10), with the
streaming pair of benchmarks/streaming.py (ours and MiniBatchKMeans.partial_fit, 100 chunks, then labelling every
row) on the same blobs, into an SVG file.
"""

import argparse
import os
import platform

from fresh import run_limited, timed_fit

# (rows, columns, clusters)
SHAPES = {
    "1000000x16": (1_000_000, 16, 10),
    "4000000x16": (4_000_000, 16, 10),
    "1000000x64": (1_000_000, 64, 20),
    "200000x256": (200_000, 256, 10),
}
SEED = 0
SCALING_SHAPE = "1000000x16"
SCALING_THREADS = [1, 2, 4, 8]

OURS = [
    f"sorvan {method} shards={shards} {dtype}"
    for method in ("kmeans", "gmm")
    for shards in (1, 8)
    for dtype in ("float64", "float32")
]
PEERS = [
    "sklearn KMeans",
    "sklearn MiniBatchKMeans",
    "sklearn MiniBatchKMeans batch=4096",
    "sklearn Birch+KMeans",
    "sklearn GaussianMixture diag",
    "faiss kmeans float32",
]


def _data(shape):
    import numpy as np
    from sklearn.datasets import make_blobs

    n, d, k = SHAPES[shape]
    x, truth = make_blobs(n_samples=n, n_features=d, centers=k, random_state=SEED)
    return np.ascontiguousarray(x), truth


def _fit(name, k):
    import numpy as np

    if name.startswith("sorvan"):
        import sorvan_cluster._core as core

        _, method, shards, dtype = name.split()
        shards = int(shards.split("=")[1])
        return lambda x: core.fit_predict(x.astype(dtype, copy=False), method=method, n_clusters=k, n_shards=shards)
    if name == "faiss kmeans float32":
        import faiss

        def fit(x):
            xf = np.ascontiguousarray(x, dtype=np.float32)
            km = faiss.Kmeans(xf.shape[1], k, niter=20, seed=SEED)
            km.train(xf)
            return km.index.search(xf, 1)[1].ravel()

        return fit
    from sklearn.cluster import Birch, KMeans, MiniBatchKMeans
    from sklearn.mixture import GaussianMixture

    fits = {
        "sklearn KMeans": lambda x: KMeans(n_clusters=k, n_init=1, random_state=SEED).fit_predict(x),
        "sklearn MiniBatchKMeans": lambda x: MiniBatchKMeans(n_clusters=k, n_init=1, random_state=SEED).fit_predict(
            x
        ),
        "sklearn MiniBatchKMeans batch=4096": lambda x: MiniBatchKMeans(
            n_clusters=k, n_init=1, batch_size=4096, random_state=SEED
        ).fit_predict(x),
        "sklearn Birch+KMeans": lambda x: Birch(
            threshold=1.0, n_clusters=KMeans(n_clusters=k, n_init=1, random_state=SEED)
        ).fit_predict(x),
        "sklearn GaussianMixture diag": lambda x: GaussianMixture(
            n_components=k, covariance_type="diag", random_state=SEED
        ).fit_predict(x),
    }
    return fits[name]


def _run(shape, name, threads, out):
    if threads:
        os.environ["SORVAN_NUM_THREADS"] = str(threads)
    from sklearn.metrics import adjusted_rand_score

    x, truth = _data(shape)
    x_in = x.astype("float32") if name.endswith("float32") and name.startswith("sorvan") else x
    labels, seconds, peak = timed_fit(_fit(name, SHAPES[shape][2]), x_in)
    out.put((seconds, peak, adjusted_rand_score(truth, labels)))


def _one(shape, name, limit, threads=None):
    """(seconds, peak MiB, ARI), or None when the contender did not finish within the limit."""
    return run_limited(_run, (shape, name, threads), limit)


def _machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    load = os.getloadavg()[0]
    return f"{model or platform.processor()}, {os.cpu_count()} processors, load average {load:.1f} at the start"


def table(shape, limit):
    n, d, k = SHAPES[shape]
    names = OURS + PEERS
    results = {name: _one(shape, name, limit) for name in names}
    print(f"\n{n} x {d} blobs, k = {k} (input {n * d * 8 / 2**20:.0f} MiB as float64)")
    print(f"| contender | seconds | peak extra MiB | ARI |")
    print(f"| --- | ---: | ---: | ---: |")
    for name in names:
        r = results[name]
        if r is None:
            print(f"| {name} | > {limit:.0f} | | |")
        else:
            print(f"| {name} | {r[0]:.2f} | {r[1]:.1f} | {r[2]:.4f} |")
    print()
    for ours in OURS:
        mine = results[ours]
        if mine is None:
            continue
        ratios = ", ".join(
            f"{results[p][0] / mine[0]:.1f}x {p}" if results[p] else f"> {limit / mine[0]:.1f}x {p}" for p in PEERS
        )
        print(f"{ours} speed against: {ratios}")
    return results


def scaling(limit):
    n, d, k = SHAPES[SCALING_SHAPE]
    print(f"\nthread scaling, {n} x {d} float64, k = {k}")
    print("| method | " + " | ".join(f"{t} threads" for t in SCALING_THREADS) + " |")
    print("| --- | " + " | ".join("---:" for _ in SCALING_THREADS) + " |")
    for name in ("sorvan kmeans shards=1 float64", "sorvan kmeans shards=8 float64"):
        cells = []
        for t in SCALING_THREADS:
            r = _one(SCALING_SHAPE, name, limit, threads=t)
            cells.append(f"{r[0]:.2f} s" if r else f"> {limit:.0f} s")
        print(f"| {name} | " + " | ".join(cells) + " |")


def picture(path, results, limit):
    import picture as draw
    import streaming

    n, d, k = SHAPES["1000000x16"]
    points = [
        (name, r[0], r[2], "ours" if name.startswith("sorvan") else "peer")
        for name, r in results.items()
        if r is not None
    ]
    missing = [name for name, r in results.items() if r is None]
    for name in ("sorvan kmeans", "sklearn MiniBatchKMeans"):
        r = run_limited(streaming._run, (name, k, 1), limit)
        if r is not None:
            group = "ours, streaming" if name.startswith("sorvan") else "peer, streaming"
            points.append((f"{name} partial_fit + predict", r[0], r[3], group))
        else:
            missing.append(f"{name} partial_fit + predict")
    notes = [f"no point: {name} (stopped after {limit:g} s)" for name in missing]
    draw.scatter(path, f"fit_predict on {n:,} x {d} blobs, k = {k}: seconds against agreement with the truth", points,
                 notes)
    print(f"\npicture written to {path}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--shapes", nargs="*", default=list(SHAPES), choices=list(SHAPES))
    p.add_argument("--limit", type=float, default=300.0, help="seconds before a contender is stopped")
    p.add_argument("--scaling-only", action="store_true")
    p.add_argument("--picture", help="an SVG file for the seconds-against-ARI picture of 1000000x16")
    a = p.parse_args()
    print(_machine())
    if not a.scaling_only:
        for shape in a.shapes:
            results = table(shape, a.limit)
            if a.picture and shape == "1000000x16":
                picture(a.picture, results, a.limit)
    scaling(a.limit)


if __name__ == "__main__":
    main()
