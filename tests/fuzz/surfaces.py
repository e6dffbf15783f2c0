"""What the module fuzz driver calls: one row per public entry point, and one generator per parameter name.

The driver calls every public name of the module that exists at run time: the rows below only add weight, a sweep of
keyword sets, or generators for parameters whose name means something else there. A row whose name the module does
not have is skipped, so rows for entry points that are still being written can stand here already.

Adding an entry point: if its parameters are named as below, nothing is needed; otherwise add a row naming it, with
generators for its own parameters (`params`, or `joint` for parameters that only make sense together), and for a
class `methods` with per-method overrides. Byte-string readers take `state_bytes(corpus)`: valid states, damaged.
"""

import dataclasses
import itertools
import math
from typing import Callable

import numpy as np

from inputs import (
    WORK_INTS,
    anything,
    count,
    csr,
    edge,
    flag,
    from_list,
    index_pairs,
    matrix,
    mixtures,
    path_to,
    peer,
    real,
    state_bytes,
    text,
    vector,
)

METHODS = [
    "kmeans", "xmeans", "kmedoids", "fuzzy-cmeans", "gmm", "gmm-full", "mppca", "mfa", "ward", "average", "weighted",
    "centroid", "median", "spectral", "leiden", "leiden-cpm", "spherical-kmeans", "vmf", "watson", "hyperbolic",
    "gmm-toeplitz", "gmm-toeplitz-full", "gmm-toeplitz-gs", "hdbscan", "dc-center", "dc-median", "scale-space",
]  # fmt: skip
FEATURES = ["spherical", "diagonal", "full", "fd"]
ABSORBS = ["euclidean", "manhattan", "average", "diameter", "ward", "radius", "chi2", "subspace"]
DISTANCES = ["euclidean", "manhattan", "ward", "average"]


def spread(methods, rests, stride=5):
    """Every method with every rest once, as runs of len(methods) sets holding each method once: run r gives method i
    rest stride * (r + i), so a method's successive rests lie `stride` apart (coprime with their count: each comes
    once). A few hundred cases, as in CI, then bring every head together with every feature, gate and distance."""
    n = len(rests)
    assert math.gcd(stride, n) == 1
    return [dict(method=m, **rests[stride * (r + i) % n]) for r in range(n) for i, m in enumerate(methods)]


# Every head on every feature, gate and routing distance.
COMBOS = spread(
    METHODS, [dict(feature=f, absorb=a, distance=d) for a, d, f in itertools.product(ABSORBS, DISTANCES, FEATURES)]
)

# Generators by parameter name, for every entry point.
PARAMS = {
    # rows and arrays
    "data": matrix,
    "sample": matrix,
    "x": real(-10, 10),
    "value": real(-10, 10),
    "q": real(0, 1),
    "qs": vector(lo=0, hi=1),
    "times": vector(length="n", lo=0, hi=100),
    "must_link": index_pairs,
    "other": peer,
    "cannot_link": index_pairs,
    # text choices
    "method": text(METHODS),
    "feature": text(FEATURES),
    "absorb": text(ABSORBS),
    "distance": text(DISTANCES),
    "projection": text(["none"] * 6 + ["svd", "weighted-nmf", "weighted-nmf-kl"]),
    "metric": text(["radius", "mahalanobis"]),
    "divergence": text(["euclidean", "kl", "itakura-saito", "logistic"]),
    "lens": text(["density", "coordinate"]),
    "link": text(["centroid"]),
    # counts
    "n_clusters": count(0, 10),
    "k": count(1, 10),
    "branching": count(2, 40),
    "leaf_cap": count(2, 40),
    "max_leaves": count(1, 300),
    "max_iter": count(1, 200, edges=WORK_INTS),
    "n_init": count(1, 4, edges=WORK_INTS),
    "min_samples": edge(["auto", None, 0, -3, 2.5, "AUTO", 2**63], 0.85, count(1, 20)),
    "min_cluster_size": count(1, 20),
    "min_weight": real(0, 5),
    "seed": count(0, 2**64 - 1),
    "n_shards": edge([None], 0.8, count(1, 9)),
    "tangent_rank": count(0, 6),
    "rank": count(0, 6),
    "graph_degree": count(0, 12),
    "auto_k_max": count(0, 30),
    "leaf_refit": count(0, 3, edges=WORK_INTS),
    "refine": count(0, 5, edges=WORK_INTS),
    "route_beam": count(1, 6),
    "projection_dim": count(1, 8),
    "projection_max_iter": count(1, 50, edges=WORK_INTS),
    "cap": count(1, 50),
    "size": count(1, 50),
    "capacity": count(1, 100),
    "max_micros": count(1, 300),
    "max_bins": count(1, 4096),
    "density_k": count(1, 10),
    "coordinate": count(0, 5),
    "dim": count(0, 40),
    # reals
    "threshold": real(0, 3),
    "chi2_p": real(0.01, 0.99),
    "chi2_scale": edge([0.0, -1.0, float("nan")], 0.9, real(0.01, 10, log=True)),
    "decay": real(0, 1, extra=[-0.5, 2.0, -1e-300]),
    "huber_k": edge([None], 0.5, real(0.5, 5)),
    "balance": edge([None, "auto", "Auto", 0, -1.0], 0.6, real(0.5, 8)),
    "resolution": real(0.1, 3),
    "covariance_weight": real(0, 1),
    "tangent_weight": real(0, 1),
    "fuzzifier": real(1.05, 4),
    "beta": real(0.1, 3),
    "alpha": real(0.001, 0.5),
    "eps": real(0.1, 5),
    "mu": real(1, 20),
    "r": real(0.1, 5),
    "gamma": edge([None], 0.5, real(0.1, 5)),
    "gamma_dir": edge([None], 0.5, real(0.1, 5)),
    "frame_width": real(0.1, 10),
    "t0": real(0, 50),
    "t1": real(0, 100),
    "bandwidth": edge([None], 0.5, real(0.1, 5)),
    "gain": real(0.05, 0.9),
    "link_scale": real(0.1, 3),
    "min_node_mass": real(0, 3),
    # flags
    "normalize": flag(),
    "canonical_order": flag(),
    "deep": flag(),
}


@dataclasses.dataclass
class Surface:
    """One public entry point of a module: a function or a class."""

    name: str
    module: str = "sorvan_cluster._core"
    weight: int = 1  # cases per round, against 1 for a name without a row
    params: dict = dataclasses.field(default_factory=dict)  # generators over PARAMS, for this entry point
    joint: Callable | None = None  # (rng, ctx) -> ({parameter: value}, text), for parameters drawn together
    sweep: list | None = None  # keyword sets the row's cases cycle through, one per case
    methods: dict = dataclasses.field(default_factory=dict)  # class only: method name -> params overrides
    steps: int = 5  # class only: at most this many method calls after construction


_STATE_CACHE = {}


def sorvan_states(ctx):
    """States of a few fitted estimators (once persistence exists): the corpus the state readers are fed, damaged."""
    import sorvan_cluster._core as core

    if "__getstate__" not in vars(core.Sorvan):
        return []
    if "sorvan" not in _STATE_CACHE:
        rng = np.random.default_rng(0)
        x = rng.normal(size=(200, 3))
        _STATE_CACHE["sorvan"] = [core.Sorvan().__getstate__()] + [
            core.Sorvan(n_clusters=3, method=m, feature=f, **kw).fit(x.astype(t)).__getstate__()
            for m, f, t, kw in (("gmm", "diagonal", np.float64, {}), ("kmeans", "full", np.float32, {}),
                                ("hdbscan", "spherical", np.float64, {}), ("fuzzy-cmeans", "fd", np.float32, {}),
                                ("hyperbolic", "diagonal", np.float64, {}), ("ward", "full", np.float32, {}),
                                ("kmeans", "fd", np.float32, dict(absorb="subspace", chi2_scale=1.0)),
                                ("gmm", "diagonal", np.float64, dict(projection="svd", projection_dim=2)))  # fmt: skip
        ]
    return _STATE_CACHE["sorvan"]


SURFACES = [
    Surface("fit_predict", weight=8, sweep=COMBOS),
    Surface("canonical_pilot_rows"),
    Surface(
        "Sorvan",
        weight=8,
        sweep=COMBOS,
        methods={
            "__setstate__": {"state": state_bytes(sorvan_states)},
            "load": {"path": path_to(write=state_bytes(sorvan_states))},
            "save": {"path": path_to()},
        },
    ),
    Surface("fit_predict_sparse", weight=2, joint=csr, params={"method": text(METHODS[:6] + ["spherical-kmeans"])}),
    Surface("mixture_w2", weight=2, joint=mixtures),
    Surface("BregmanSorvan", weight=2),
    Surface("KPrototypes", weight=2, params={"categorical": from_list([None, [0], [0, 1], [5], [-1], "0"]),
                                             "directional": from_list([None, [1], [1, 2], [0], [9]])}),  # fmt: skip
    Surface("DenStream", weight=2),
    Surface("DbStream", weight=2),
    Surface("WindowStream", weight=2),
    Surface("KllSketch", params={"data": vector(), "k": count(8, 400)}),
    Surface("DdSketch", params={"data": vector(lo=-1e6, hi=1e6)}),
]

# Every parameter not in PARAMS or a row takes this.
FALLBACK = anything


@dataclasses.dataclass
class Regression:
    """A call that once ended badly, with the outcome it must have now: the first cases of every run."""

    what: str
    call: Callable  # the core module -> anything
    expect: str  # "returned" or the name of the exception type


def _rows(n, d, scale=1.0, dtype=np.float64, seed=0):
    return (np.random.default_rng(seed).normal(size=(n, d)) * scale).astype(dtype)


REGRESSIONS = [
    Regression(
        "float64 rows whose squared distances overflow: the fd tree rebuilt on every row for minutes",
        lambda core: core.fit_predict(_rows(3000, 4, 1e200), feature="fd", method="kmeans", max_leaves=50),
        "ValueError",
    ),
    Regression(
        "float32 rows whose squared distances overflow: the labels collapsed and outlier scores turned NaN",
        lambda core: core.Sorvan(method="kmeans", feature="fd").fit(_rows(3000, 4, 1e20, np.float32)),
        "ValueError",
    ),
    Regression(
        "rows beyond the bound given to predict after a fit on ordinary rows",
        lambda core: core.Sorvan(method="kmeans").fit(_rows(200, 3)).outlier_scores(_rows(5, 3, 1e160)),
        "ValueError",
    ),
    Regression(
        "method='hyperbolic' on one column reached a program fault in the head",
        lambda core: core.fit_predict(_rows(100, 1), method="hyperbolic", n_clusters=3),
        "ValueError",
    ),
    Regression(
        "the estimator's hyperbolic head on one column",
        lambda core: core.Sorvan(method="hyperbolic", n_clusters=2).fit(_rows(100, 1, dtype=np.float32)),
        "ValueError",
    ),
    Regression(
        "n_init=2**63: std::length_error reached the program-fault path",
        lambda core: core.fit_predict(_rows(100, 2), method="kmeans", n_clusters=2, n_init=2**63),
        "MemoryError",
    ),
    Regression(
        "a negative decay gave the leaves negative weight",
        lambda core: core.Sorvan(decay=-0.5).partial_fit(_rows(100, 2)).partial_fit(_rows(100, 2)).partial_fit(),
        "ValueError",
    ),
    Regression(
        "byte-swapped float64 rows were refused as not being float64",
        lambda core: core.fit_predict(_rows(300, 3).astype(">f8"), method="kmeans", n_clusters=3),
        "returned",
    ),
    Regression(
        "byte-swapped float32 rows, fitted and predicted by the estimator",
        lambda core: core.Sorvan(method="kmeans", n_clusters=3)
        .fit(_rows(300, 3, dtype=np.dtype(">f4")))
        .predict(_rows(10, 3, dtype=np.dtype(">f4"))),
        "returned",
    ),
]

# Head keywords by the methods that read them: a clean case passes one only to a head that reads it.
READERS = {
    "n_init": {"kmeans", "spherical-kmeans", "spectral"},
    "min_samples": {"hdbscan", "dc-center", "dc-median"},
    "graph_degree": {"hdbscan", "dc-center", "dc-median"},
    "min_cluster_size": {"hdbscan"},
    "resolution": {"leiden", "leiden-cpm"},
    "covariance_weight": {"leiden", "leiden-cpm"},
    "tangent_weight": {"leiden", "leiden-cpm"},
    "tangent_rank": {"leiden", "leiden-cpm"},
    "rank": {"mppca", "mfa"},
    "fuzzifier": {"fuzzy-cmeans"},
}
# Parameters a clean case always passes: the chi-square gates need a variance scale.
ALWAYS = {"chi2_scale"}
# Keywords a clean case drops when the others make them an error.
CLASHES = {"n_shards": lambda kwargs: kwargs.get("canonical_order") is True}
