"""Fingerprints of fitted trees and labels, to show that a speed change leaves every result bit for bit as it was.

Without arguments it prints every case's fingerprint. Run once on the old build with --save FILE and once on the new build with --check FILE (same machine, same
SORVAN_FORCE_SCALAR setting: the vector and scalar paths may round differently). Each case hashes the labels, the
leaf micro-clusters' centres, weights and radii exactly as stored, and the threshold the rebuilds raised (just above
the largest gate distance merged, so it carries the distances' last bits); small trees make rebuilds frequent.

    PYTHONPATH=build/python python benchmarks/fingerprint.py --save /tmp/before.json
    PYTHONPATH=build/python python benchmarks/fingerprint.py --check /tmp/before.json
"""

import argparse
import hashlib
import itertools
import json
import sys

import numpy as np

from sorvan_cluster._core import Sorvan, fit_predict, fit_predict_sparse, mixture_w2

# Dimensions below, at and above the vector kernels' shortest length, one with a tail after the vector blocks.
SHAPES = [(3000, 5), (3000, 16), (2000, 37)]
FEATURES = ["spherical", "diagonal", "full", "fd"]
DISTANCES = ["euclidean", "manhattan", "ward", "average"]
GATES = [dict(absorb="euclidean"), dict(absorb="manhattan"), dict(absorb="radius"),
         dict(absorb="chi2", chi2_scale=1.0), dict(absorb="subspace", chi2_scale=1.0), dict(huber_k=2.0)]
TREE = dict(threshold=0.0, branching=6, leaf_cap=8, max_leaves=150)
ATTRS = ["microcluster_centers_", "microcluster_weights_", "microcluster_radii_"]
# Labelling past the row count where it runs in parallel pieces: the point rules (centres, posterior, projected)
# with their probabilities, and the sparse one-shot road.
LABEL_SHAPE = (6000, 16)
LABEL_FITS = [dict(method="kmeans"), dict(method="gmm"), dict(method="gmm-full"), dict(method="gmm-full", n_clusters=6),
              dict(method="kmeans", projection="svd", projection_dim=4),
              dict(method="gmm", projection="svd", projection_dim=4)]
# Streamed in chunks, finalised, then every row labelled through the centre rule in parallel pieces: rows below, at
# and above the vector kernels' shortest length, one with a tail; centre counts that fill and that leave part of the
# last group of centres measured side by side.
STREAM_SHAPES = [(6000, 5), (6000, 16), (6000, 37)]
STREAM_CHUNK = 1000
STREAM_FITS = [dict(method="kmeans", n_clusters=7), dict(method="kmeans", n_clusters=12),
               dict(method="fuzzy-cmeans", n_clusters=9)]
# The scale-space head on small leaf budgets (its cost grows with the cube of the leaf count): dimensions below, at
# and past the vector kernels' shortest length, every feature on one shape, and rows past the parallel labelling.
SCALE_SPACE = [((3000, 2), "spherical"), ((3000, 2), "diagonal"), ((3000, 2), "full"), ((3000, 2), "fd"),
               ((3000, 16), "spherical"), ((2000, 37), "spherical"), ((6000, 5), "spherical")]
SCALE_SPACE_TREE = dict(threshold=0.0, max_leaves=200)


def _data(n, d, dtype):
    rng = np.random.default_rng(n * 131 + d)
    centres = rng.normal(scale=6.0, size=(8, d))
    x = centres[rng.integers(0, 8, size=n)] + rng.normal(size=(n, d))
    return np.ascontiguousarray(x, dtype=dtype)


def _digest(est, labels):
    h = hashlib.sha256(np.ascontiguousarray(labels).tobytes())
    for name in ATTRS:
        h.update(np.ascontiguousarray(getattr(est, name)).tobytes())
    h.update(np.float64(est.threshold_).tobytes() + np.int64(est.n_rebuilds_).tobytes())
    return h.hexdigest()[:20]


# Wider than the pieces the covariance updates and the gates work through on the stack.
WIDE = (1500, 130)


def cases():
    for (n, d), dtype, feature in itertools.product(SHAPES, ["float64", "float32"], FEATURES):
        for distance in DISTANCES:
            yield (n, d, dtype, feature, distance, GATES[0])
        for gate in GATES[1:]:
            yield (n, d, dtype, feature, "euclidean", gate)
    for dtype, feature, gate in itertools.product(["float64", "float32"], ["full", "fd"], [GATES[0], *GATES[3:5]]):
        yield (*WIDE, dtype, feature, "euclidean", gate)


def _label_digests(out):
    n, d = LABEL_SHAPE
    for dtype, fit in itertools.product(["float64", "float32"], LABEL_FITS):
        x = _data(n, d, dtype)
        est = Sorvan(**{"n_clusters": 8, **fit})
        h = hashlib.sha256(est.fit(x).predict(x).tobytes())
        if fit["method"].startswith("gmm"):
            h.update(est.predict_proba(x).tobytes())
        out[f"labels {n}x{d} {dtype} {json.dumps(fit, sort_keys=True)}"] = h.hexdigest()[:20]
    x = _data(n, d, "float64")
    x[np.abs(x) < 2.0] = 0.0  # a sparse matrix of the same rows
    nz = x != 0.0
    indptr = np.concatenate([[0], np.cumsum(nz.sum(axis=1))]).astype(np.int64)
    indices = np.nonzero(nz)[1].astype(np.int64)
    for method in ["kmeans", "gmm"]:
        labels = fit_predict_sparse(x[nz], indices, indptr, d, n_clusters=8, method=method)
        out[f"sparse {n}x{d} {method}"] = hashlib.sha256(np.ascontiguousarray(labels).tobytes()).hexdigest()[:20]


# mixture_w2 on (k_a, k_b, d, kind): the transport's pivot sequence decides the last bits of the distance. "random":
# diagonal spreads, random weights; "ties": integral one-dimensional means and no spread, so many equal pair costs and
# degenerate pivots; "equal": equal weights on both sides; "holes": zero and negative weights; "far": costs near
# 1e6, where rounding in the potentials exceeds the entering tolerance; "full": full covariances on one side.
W2_CASES = [(1, 1, 2, "random"), (1, 6, 2, "random"), (6, 1, 2, "random"), (2, 2, 1, "ties"), (7, 9, 3, "random"),
            (9, 7, 1, "ties"), (33, 31, 4, "random"), (40, 40, 1, "ties"), (40, 40, 2, "equal"), (50, 45, 3, "holes"),
            (64, 64, 1, "far"), (30, 25, 4, "full"), (100, 100, 8, "random"), (100, 100, 1, "ties"),
            (120, 150, 2, "equal"), (200, 200, 8, "random"), (200, 200, 1, "ties"), (300, 280, 4, "equal")]


def _w2_side(rng, k, d, kind):
    w = np.full(k, 1.0) if kind in ("ties", "equal") else rng.random(k) + 0.05
    if kind == "holes":
        w[rng.integers(0, k, size=k // 4)] = [0.0, -1.0, -0.0][k % 3]
    if kind == "ties":
        return w, rng.integers(0, 6, size=(k, d)).astype(float), np.zeros((k, d))
    m = rng.normal(scale=1e3 if kind == "far" else 3.0, size=(k, d))
    return w, m, rng.random((k, d)) + 0.1


# fit_predict on every leaf kind and both precisions, built sequentially and in shards, in the canonical order, and
# with each later pass over the rows: the second build of an automatic balance (half the rows crowd round one point),
# leaf refits, and Lloyd sweeps where they move labels (more clusters than blobs, few leaves).
ONESHOT_SHAPE = (6000, 16)
ONESHOT_FITS = [dict(), dict(n_shards=4), dict(canonical_order=True), dict(balance="auto", leaf_refit=2, threshold=0.5),
                dict(n_clusters=12, max_leaves=30, refine=3), dict(method="gmm", n_shards=3, leaf_refit=1)]


def _oneshot_digests(out):
    n, d = ONESHOT_SHAPE
    for dtype, feature, fit in itertools.product(["float64", "float32"], FEATURES, ONESHOT_FITS):
        x = _data(n, d, dtype)
        x[: n // 2] = x[0] + 0.01 * x[: n // 2]
        kw = {"n_clusters": 8, "method": "kmeans", "feature": feature, "max_leaves": 300, **fit}
        key = f"oneshot {n}x{d} {dtype} {json.dumps(kw, sort_keys=True)}"
        try:
            out[key] = hashlib.sha256(fit_predict(x, **kw).tobytes()).hexdigest()[:20]
        except ValueError as e:  # a leaf kind the head refuses is refused the same way
            out[key] = f"refused: {e}"


def _mixture_w2_digests(out):
    for ka, kb, d, kind in W2_CASES:
        rng = np.random.default_rng(ka * 1000 + kb)
        a, b = _w2_side(rng, ka, d, kind), _w2_side(rng, kb, d, kind)
        if kind == "full":
            g = rng.normal(size=(ka, d, d))
            a = (a[0], a[1], g @ g.transpose(0, 2, 1) + 0.1 * np.eye(d))
        value = np.float64(mixture_w2(*a, *b))
        out[f"mixture_w2 {ka}x{kb} d={d} {kind}"] = hashlib.sha256(value.tobytes()).hexdigest()[:20]


def _stream_digests(out):
    for (n, d), dtype, fit in itertools.product(STREAM_SHAPES, ["float64", "float32"], STREAM_FITS):
        x = _data(n, d, dtype)
        est = Sorvan(**fit)
        for i in range(0, n, STREAM_CHUNK):
            est.partial_fit(x[i : i + STREAM_CHUNK])
        est.partial_fit()
        out[f"stream {n}x{d} {dtype} {json.dumps(fit, sort_keys=True)}"] = _digest(est, est.predict(x))
def _scale_space_digests(out):
    for ((n, d), feature), dtype in itertools.product(SCALE_SPACE, ["float64", "float32"]):
        x = _data(n, d, dtype)
        h = hashlib.sha256(fit_predict(x, method="scale-space", feature=feature, **SCALE_SPACE_TREE).tobytes())
        est = Sorvan(method="scale-space", feature=feature, **SCALE_SPACE_TREE).fit(x)
        h.update(est.predict(x).tobytes() + np.int64(est.n_clusters_).tobytes())
        for name in ["cluster_centers_", "cluster_radii_", "cluster_sizes_"]:
            h.update(np.ascontiguousarray(getattr(est, name)).tobytes())
        out[f"scale-space {n}x{d} {dtype} {feature}"] = h.hexdigest()[:20]
# The stationary-covariance heads on AR series at a given count and with the count chosen by BIC (n_clusters=0,
# every count up to the default bound of 20), on a dimension below the highest AR orders and one above both.
STATIONARY = ["gmm-toeplitz", "gmm-toeplitz-full", "gmm-toeplitz-gs"]
STATIONARY_SHAPES = [(600, 7, "full"), (900, 20, "diagonal")]


def _ar_rows(n, d, dtype):
    rng = np.random.default_rng(n + d)
    parts = []
    for g, phi in enumerate((-0.6, 0.1, 0.7)):
        e = rng.normal(size=(n // 3, d))
        x = np.empty_like(e)
        x[:, 0] = e[:, 0]
        for t in range(1, d):
            x[:, t] = phi * x[:, t - 1] + e[:, t]
        parts.append(x + 1.5 * g)
    return np.ascontiguousarray(np.vstack(parts), dtype=dtype)


def _stationary_digests(out):
    for (n, d, feature), dtype, method, k in itertools.product(STATIONARY_SHAPES, ["float64", "float32"], STATIONARY,
                                                               [3, 8, 0]):
        x = _ar_rows(n, d, dtype)
        est = Sorvan(n_clusters=k, method=method, feature=feature, max_leaves=80, seed=3).fit(x)
        h = hashlib.sha256(est.predict(x).tobytes())
        h.update(est.predict_proba(x).tobytes())
        out[f"stationary {n}x{d} {dtype} {feature} {method} n_clusters={k}"] = h.hexdigest()[:20]
# The covariance heads with one leaf per row (the default tree on few rows), on leaf kinds that carry a covariance:
# labels and probabilities of the rows. One shape past the row count where leaf and row work runs in pieces, with a
# leaf bound above it; one with many rows per leaf, on every leaf kind; one automatic count.
COV_SHAPES = [(600, 20, {}, ["diagonal", "full"]), (5000, 6, dict(max_leaves=8192), ["diagonal", "full"]),
              (3000, 12, dict(max_leaves=300), FEATURES)]
COV_FITS = [dict(method="gmm-full"), dict(method="mppca", rank=3), dict(method="mfa", rank=3),
            dict(method="mppca", rank=1), dict(method="mfa", rank=2)]


def _covariance_fits():
    for n, d, tree, features in COV_SHAPES:
        for dtype, feature, fit in itertools.product(["float64", "float32"], features, COV_FITS):
            yield n, d, tree, dtype, feature, fit


def _covariance_digests(out):
    for n, d, tree, dtype, feature, fit in _covariance_fits():
        x = _data(n, d, dtype)
        kw = {"n_clusters": 5, "feature": feature, **tree, **fit}
        key = f"covariance {n}x{d} {dtype} {json.dumps(kw, sort_keys=True)}"
        try:
            est = Sorvan(**kw)
            h = hashlib.sha256(est.fit(x).predict(x).tobytes())
        except (ValueError, TypeError) as e:  # a leaf kind the head refuses is refused the same way
            out[key] = f"refused: {e}"
            continue
        h.update(est.predict_proba(x).tobytes())
        out[key] = h.hexdigest()[:20]
    x = _data(400, 10, "float64")
    for fit in COV_FITS[:3]:
        kw = {"n_clusters": 0, "feature": "full", **fit}
        est = Sorvan(**kw)
        h = hashlib.sha256(est.fit(x).predict(x).tobytes())
        h.update(est.predict_proba(x).tobytes())
        out[f"covariance 400x10 float64 {json.dumps(kw, sort_keys=True)}"] = h.hexdigest()[:20]


# The graph heads on the exact kNN graph, at leaf counts past the size where its distances run on the pool: Leiden
# with and without the covariance and subspace terms of its distances, and the spectral head below its switch to the
# approximate graph. Many overlapping groups, so that the communities turn on the graph's last links.
GRAPH_SHAPE = (6000, 6)
GRAPH_FITS = [dict(method="leiden"), dict(method="leiden", feature="full", covariance_weight=0.5),
              dict(method="leiden", feature="full", tangent_weight=1.0, tangent_rank=3),
              dict(method="leiden-cpm", resolution=0.05), dict(method="spectral", n_clusters=8)]


def _graph_digests(out):
    n, d = GRAPH_SHAPE
    for dtype, fit in itertools.product(["float64", "float32"], GRAPH_FITS):
        rng = np.random.default_rng(n + d)
        x = (rng.normal(scale=1.5, size=(40, d))[rng.integers(0, 40, size=n)] + rng.normal(size=(n, d))).astype(dtype)
        est = Sorvan(max_leaves=2000, seed=5, **fit).fit(x)
        h = hashlib.sha256(est.predict(x).tobytes() + np.int64(est.n_clusters_).tobytes())
        out[f"graph {n}x{d} {dtype} {json.dumps(fit, sort_keys=True)}"] = h.hexdigest()[:20]


# The Watson head on unit rows around three axes, each row with a random sign (x and -x are one axis): a given
# count and counts chosen by BIC, where components beyond the groups drive their concentrations to the bound.
WATSON_FITS = [dict(n_clusters=3), dict(n_clusters=0, auto_k_max=6)]


def _axial_rows(n, d, dtype, seed=0):
    rng = np.random.default_rng(seed)
    axes = np.linalg.qr(rng.normal(size=(d, d)))[0][:3]
    x = axes[np.arange(n) % 3] + rng.normal(scale=0.05, size=(n, d))
    x *= rng.choice([-1.0, 1.0], size=(n, 1))
    return np.ascontiguousarray(x / np.linalg.norm(x, axis=1, keepdims=True), dtype=dtype)


def _watson_digests(out):
    def digest(est, x):
        h = hashlib.sha256(est.predict(x).tobytes() + est.predict_proba(x).tobytes())
        h.update(est.__getstate__())
        return h.hexdigest()[:20]

    for dtype, feature, fit in itertools.product(["float64", "float32"], FEATURES, WATSON_FITS):
        x = _axial_rows(600, 3, dtype)
        est = Sorvan(method="watson", feature=feature, max_leaves=60, seed=2, **fit).fit(x)
        out[f"watson 600x3 {dtype} {feature} {json.dumps(fit, sort_keys=True)}"] = digest(est, x)
    x = _axial_rows(60, 3, "float64")
    est = Sorvan(method="watson", n_clusters=0, seed=0).fit(x)  # one leaf per row, every count up to 20
    out["watson 60x3 float64 n_clusters=0"] = digest(est, x)


def run():
    out = {}
    _watson_digests(out)
    _graph_digests(out)
    _stationary_digests(out)
    _mixture_w2_digests(out)
    _label_digests(out)
    _oneshot_digests(out)
    _stream_digests(out)
    _scale_space_digests(out)
    _covariance_digests(out)
    for n, d, dtype, feature, distance, gate in cases():
        key = f"{n}x{d} {dtype} {feature} {distance} {json.dumps(gate, sort_keys=True)}"
        x = _data(n, d, dtype)
        est = Sorvan(n_clusters=8, feature=feature, method="kmeans", distance=distance, **TREE, **gate)
        try:
            labels = est.fit(x).predict(x)
            out[key] = _digest(est, labels)
        except (ValueError, TypeError) as e:  # a combination the estimator refuses is refused the same way
            out[key] = f"refused: {e}"
    return out


def main():
    p = argparse.ArgumentParser()
    g = p.add_mutually_exclusive_group()
    g.add_argument("--save")
    g.add_argument("--check")
    a = p.parse_args()
    got = run()
    if not a.save and not a.check:
        for k, v in got.items():
            print(f"{v}  {k}")
        return 0
    if a.save:
        with open(a.save, "w") as f:
            json.dump(got, f, indent=1)
        print(f"{len(got)} cases saved")
        return 0
    with open(a.check) as f:
        want = json.load(f)
    bad = [k for k in want if got.get(k) != want[k]]
    for k in bad:
        print(f"differs: {k}: {want[k]} -> {got.get(k)}")
    print(f"{len(want) - len(bad)} of {len(want)} cases identical")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
