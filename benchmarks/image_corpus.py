"""A corpus of saved estimator images, to show that a change of code leaves the saved form byte for byte as it was.

Run once on the old build with --save DIR and once on the new build with --check DIR (same machine, same
SORVAN_FORCE_SCALAR setting). --save fits every head on every feature kind in both precisions (and a few states
beside: unfitted, streamed but not finalised, projected, with noise leaves, refined) and writes each image to DIR.
--check reads every image, saves it again and compares the bytes, then fits each case anew and compares those bytes
with the stored image too, so both the reader and the writer are held to the old form.

    PYTHONPATH=build/python python benchmarks/image_corpus.py --save /tmp/corpus
    PYTHONPATH=build/python python benchmarks/image_corpus.py --check /tmp/corpus
"""

import argparse
import hashlib
import itertools
import json
import pathlib
import sys
import warnings

import numpy as np

from sorvan_cluster._core import Sorvan

warnings.simplefilter("ignore")  # some cases fit heads on purpose where they warn; the bytes are the point

METHODS = [
    "kmeans", "xmeans", "kmedoids", "fuzzy-cmeans", "gmm", "gmm-full", "mppca", "mfa", "ward", "average", "weighted",
    "centroid", "median", "spectral", "leiden", "leiden-cpm", "spherical-kmeans", "vmf", "watson", "hyperbolic",
    "gmm-toeplitz", "gmm-toeplitz-full", "gmm-toeplitz-gs", "hdbscan", "dc-center", "dc-median", "scale-space",
]  # fmt: skip
FEATURES = ["spherical", "diagonal", "full", "fd"]
TREE = dict(max_leaves=40, branching=8, leaf_cap=8)


def _data(dtype, noise=False):
    rng = np.random.default_rng(7)
    centres = rng.normal(scale=5.0, size=(3, 6))
    x = centres[rng.integers(0, 3, size=300)] + rng.normal(size=(300, 6))
    if noise:
        x = np.vstack([x, rng.uniform(-15, 15, size=(40, 6))])
    return np.ascontiguousarray(x, dtype=dtype)


def cases():
    """(name, constructor keywords, what to do with the estimator)."""
    for method, feature, dtype in itertools.product(METHODS, FEATURES, ["float64", "float32"]):
        yield f"{method} {feature} {dtype}", dict(method=method, feature=feature, n_clusters=3, **TREE), ("fit", dtype)
    for dtype in ["float64", "float32"]:
        yield f"unfitted {dtype}", dict(method="gmm"), ("none", dtype)
        yield f"streamed {dtype}", dict(method="kmeans", n_clusters=3, decay=0.5, **TREE), ("stream", dtype)
        yield f"noise hdbscan {dtype}", dict(method="hdbscan", max_leaves=200), ("noise", dtype)
        for proj in ["svd", "weighted-nmf", "weighted-nmf-kl"]:
            for method in ["kmeans", "gmm"]:
                kw = dict(method=method, n_clusters=3, projection=proj, projection_dim=3, **TREE)
                yield f"{proj} {method} {dtype}", kw, ("fit-positive", dtype)
        yield f"refined {dtype}", dict(method="kmeans", n_clusters=3, refine=2, huber_k=2.0, **TREE), ("fit", dtype)
        yield f"beam {dtype}", dict(method="ward", n_clusters=3, route_beam=3, absorb="chi2", chi2_scale=1.0, **TREE), ("fit", dtype)


def build(kw, how):
    action, dtype = how
    est = Sorvan(**kw)
    if action == "fit":
        est.fit(_data(dtype))
    elif action == "fit-positive":
        est.fit(np.abs(_data(dtype)))
    elif action == "noise":
        est.fit(_data(dtype, noise=True))
    elif action == "stream":
        x = _data(dtype)
        for chunk in np.array_split(x, 3):
            est.partial_fit(chunk)
    return est


def _file(root, name):
    return root / (hashlib.sha256(name.encode()).hexdigest()[:16] + ".sorvan")


def save(root):
    root.mkdir(parents=True, exist_ok=True)
    index = {}
    for name, kw, how in cases():
        try:
            est = build(kw, how)
        except (ValueError, TypeError) as e:  # a combination the estimator refuses is refused the same way
            index[name] = f"refused: {e}"
            continue
        path = _file(root, name)
        est.save(str(path))
        index[name] = path.name
    (root / "index.json").write_text(json.dumps(index, indent=1))
    print(f"{len(index)} cases saved in {root}")


def check(root):
    index = json.loads((root / "index.json").read_text())
    known = {name: (kw, how) for name, kw, how in cases()}
    bad = []
    for name, stored in index.items():
        kw, how = known[name]
        try:
            fresh = build(kw, how)
        except (ValueError, TypeError) as e:
            if stored != f"refused: {e}":
                bad.append(f"{name}: {stored} -> refused: {e}")
            continue
        if stored.startswith("refused: "):
            bad.append(f"{name}: {stored} -> fits now")
            continue
        want = (root / stored).read_bytes()
        again = root / (stored + ".again")
        try:
            Sorvan.load(str(root / stored)).save(str(again))
            if again.read_bytes() != want:
                bad.append(f"{name}: loaded and saved again, the bytes differ")
        except ValueError as e:
            bad.append(f"{name}: does not load: {e}")
        fresh.save(str(again))
        if again.read_bytes() != want:
            bad.append(f"{name}: fitted anew, the bytes differ")
        again.unlink()
    for line in bad:
        print(f"differs: {line}")
    print(f"{len(index) - len(bad)} of {len(index)} cases identical")
    return 1 if bad else 0


def main():
    p = argparse.ArgumentParser()
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--save", type=pathlib.Path)
    g.add_argument("--check", type=pathlib.Path)
    a = p.parse_args()
    if a.save:
        save(a.save)
        return 0
    return check(a.check)


if __name__ == "__main__":
    sys.exit(main())
