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

from sorvan_cluster._core import Sorvan, fit_predict, fit_predict_sparse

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


def _scale_space_digests(out):
    for ((n, d), feature), dtype in itertools.product(SCALE_SPACE, ["float64", "float32"]):
        x = _data(n, d, dtype)
        h = hashlib.sha256(fit_predict(x, method="scale-space", feature=feature, **SCALE_SPACE_TREE).tobytes())
        est = Sorvan(method="scale-space", feature=feature, **SCALE_SPACE_TREE).fit(x)
        h.update(est.predict(x).tobytes() + np.int64(est.n_clusters_).tobytes())
        for name in ["cluster_centers_", "cluster_radii_", "cluster_sizes_"]:
            h.update(np.ascontiguousarray(getattr(est, name)).tobytes())
        out[f"scale-space {n}x{d} {dtype} {feature}"] = h.hexdigest()[:20]


def run():
    out = {}
    _label_digests(out)
    _scale_space_digests(out)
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
