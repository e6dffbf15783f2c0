"""The room model against what each call takes: the peak the memory checks expect, beside the peak a process reaches.

Before its leaves grow, every call that clusters compares the peak its leaves and their clustering will reach (the
room model: `model::head_need` for the head, the tree's and the leader pass's terms around it) with what the process
may still take. Here each case is one call, or a stream of calls, in a fresh process at the default thread count, and
every call of a stream (each chunk of partial_fit or partial_fit_csr, then partial_fit()) is a step judged alone:

- the expected peak: what the step's check compares with the room (read through the test-only module, before the
  step, on the leaves the model then holds), and the copies of the rows the call makes before that check, each
  measured by a check of its own (rows scaled or prepared for the head, an array the core cannot borrow, a CSR
  road's index arrays, fit_predict_sparse's copy of rows that store a column twice, with such columns summed);
- the step's growth: the resident set's peak (VmHWM, what a memory control group charges) less the resident set
  before it, and the address space's peak (VmPeak, what `prlimit --as` charges) less its size before it, the
  interpreter, NumPy, the data and the worker pool being in place before (their size is printed). The gap between
  the address space's size and its earlier peak (the warm-up's, the data's, an earlier step's) is reserved before
  the step, so that a step growing less than the gap shows its growth too;
- the same step run inside a limit of the expected peak plus 64 MiB (what the call copies of its rows before it
  checks, and the interpreter's own, come out of that): a memory control group of its own whose limit is its usage
  plus that much (as root), and an address-space limit of the process's size plus that much. It must cluster there.
  A fit of a whole batch (fit, fit_csr, fit_predict_csr) measures its tree against each kind of limit apart: in
  resident memory the clustering takes again the pages the tree's blocks of means gave back. Its resident figure is
  judged against the resident growth alone, and its group's limit is its usage plus that figure plus 64 MiB.

The shapes stress different terms of the model: narrow rows on many leaves (two moons of 50,000 x 2 at 10,000 and
40,000 leaves, 60,000 x 3 at 20,000), wide sparse rows on few leaves (3,600 unit rows of 360 non-zeros at 50,000,
270,000 and 1,000,000 columns), heads with d x d tables (rows of 120 to 1,000 columns), automatic counts, projections
and streams; copies of the rows (normalize=True, arrays the core cannot borrow, the canonical order); sparse rows of
10 to 200 non-zeros at 5,000 to 500,000 columns, unit rows and rows no two alike that never absorb; graph heads with
their covariance and tangent weights and their degree. Every head runs through fit_predict, Sorvan.fit and a
partial_fit stream on the moons; the other entry points (partial_fit(), fit_constrained, fit_csr, fit_predict_csr,
partial_fit_csr, fit_predict_sparse) on the shapes they serve. A step passes when it clustered inside its limit and
the expected peak is at least the growth (the larger of the two) and at most twice it plus 64 MiB; the README states
how many do. Pass --quick for one case of each entry point and shape, and --held-out for the held-out part alone;
each run checks its own figures in the README.
"""

import json
import os
import resource
import subprocess
import sys
import time

MIB = 2**20
MARGIN = 64 * MIB
SLACK = 64 * MIB

import readme_figures as figure
from fresh import uniform_rows_csr, unit_rows_csr
from memory_limits import _memory_group

HEADS = ("kmeans", "xmeans", "gmm", "gmm-full", "ward", "average", "weighted", "centroid", "median", "spectral",
         "leiden", "leiden-cpm", "kmedoids", "fuzzy-cmeans", "spherical-kmeans", "vmf", "watson", "gmm-toeplitz",
         "gmm-toeplitz-full", "gmm-toeplitz-gs", "mppca", "mfa", "hyperbolic", "hdbscan", "dc-center", "dc-median",
         "scale-space")
# The heads that find their own count.
OWN_COUNT = ("leiden", "leiden-cpm", "hdbscan", "scale-space")
# Scale-space's time grows with the cube of the leaves: it runs on fewer.
FEW_LEAVES = {"scale-space": 2000}


def moons(n, seed=0):
    """Two interleaved half circles of n rows, Gaussian noise 0.05 (as scikit-learn's make_moons)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    upper = n // 2
    t_out, t_in = np.linspace(0, np.pi, upper), np.linspace(0, np.pi, n - upper)
    x = np.concatenate([np.c_[np.cos(t_out), np.sin(t_out)], np.c_[1 - np.cos(t_in), 0.5 - np.sin(t_in)]])
    return np.ascontiguousarray(x + rng.normal(0, 0.05, x.shape))


def blobs(n, d, k=5, seed=0):
    """n rows of d columns around k centres 8 apart (spread 1), positive (for the NMF projection)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 8, (k, d))
    return np.ascontiguousarray(np.abs(centres[np.arange(n) % k] + rng.normal(0, 1, (n, d))))


def positive(n, d, seed=0):
    """n rows of d columns of |N(0, 1)| values: rows far from unit length, for normalize=True."""
    import numpy as np

    return np.abs(np.random.default_rng(seed).normal(0, 1, (n, d)))


def fortran(x):
    """The rows in column-major order: an array the core copies into row order."""
    import numpy as np

    return np.asfortranarray(x)


SHAPES = {
    "moons": lambda: moons(50_000),
    "narrow3": lambda: blobs(60_000, 3),
    "square120": lambda: blobs(3_000, 120),
    "square300": lambda: blobs(2_000, 300),
    "mid20": lambda: blobs(20_000, 20),
    "dense2000": lambda: blobs(3_000, 2_000),
    "csr50k": lambda: unit_rows_csr(3_600, 50_000, 360),
    "csr270k": lambda: unit_rows_csr(3_600, 270_000, 360),
    "csr1m": lambda: unit_rows_csr(3_600, 1_000_000, 360),
    # Copies of the rows: unit-length rows made from them, and arrays whose layout the core cannot borrow.
    "abs64": lambda: positive(150_000, 64),
    "fortran32": lambda: fortran(blobs(150_000, 32)),
    "strided32": lambda: blobs(150_000, 64)[:, ::2],
    # Sparse rows of other densities, and rows no two alike (a leaf each until the tree rebuilds, and rebuilds on).
    "csr5k": lambda: unit_rows_csr(20_000, 5_000, 200),
    "rand30k": lambda: uniform_rows_csr(5_000, 30_000, 100),
    "rand100k": lambda: uniform_rows_csr(2_000, 100_000, 30),
    "rand500k": lambda: uniform_rows_csr(2_000, 500_000, 10),
    # Heads with d x d tables at 500 and 1,000 columns, and graph heads with their weights.
    "square500": lambda: blobs(3_000, 500),
    "square1000": lambda: blobs(2_000, 1_000),
    "graph48": lambda: blobs(30_000, 48),
    # Narrow rows by the million, whose canonical order takes more than their tree.
    "moons2m": lambda: moons(2_000_000),
}
WIDTHS = {"csr50k": 50_000, "csr270k": 270_000, "csr1m": 1_000_000, "csr5k": 5_000, "rand30k": 30_000,
          "rand100k": 100_000, "rand500k": 500_000}

# The held-out part: shapes and settings fixed before any figure of the model was read against them, run only with
# --held-out, so that a change tuned on the shapes above is judged on rows it never saw.
HELD_OUT_SHAPES = {
    "h-abs40": lambda: positive(120_000, 40, seed=7),
    "h-fortran12": lambda: fortran(blobs(200_000, 12, k=7, seed=3)),
    "h-moons": lambda: moons(80_000, seed=5),
    "h-narrow5": lambda: blobs(90_000, 5, k=9, seed=8),
    "h-square700": lambda: blobs(2_500, 700, k=4, seed=2),
    "h-square160": lambda: blobs(4_000, 160, k=6, seed=4),
    "h-graph30": lambda: blobs(25_000, 30, k=6, seed=6),
    "h-csr8k": lambda: unit_rows_csr(12_000, 8_000, 120, seed=11),
    "h-csr120k": lambda: unit_rows_csr(2_400, 120_000, 200, seed=12),
    "h-rand20k": lambda: uniform_rows_csr(4_000, 20_000, 60, seed=13),
    "h-rand300k": lambda: uniform_rows_csr(1_500, 300_000, 15, seed=14),
    "h-blobs1m": lambda: blobs(1_500_000, 4, k=6, seed=9),
}
HELD_OUT_WIDTHS = {"h-csr8k": 8_000, "h-csr120k": 120_000, "h-rand20k": 20_000, "h-rand300k": 300_000}
SHAPES.update(HELD_OUT_SHAPES)
WIDTHS.update(HELD_OUT_WIDTHS)


def case(entry, method, shape, max_leaves, **kw):
    if method not in OWN_COUNT and "n_clusters" not in kw:
        kw["n_clusters"] = 2 if shape.endswith("moons") else 5
    return {"entry": entry, "method": method, "shape": shape, "max_leaves": max_leaves, "kw": kw}


def held_out():
    """The held-out cases (see HELD_OUT_SHAPES)."""
    return [
        case("fit", "spherical-kmeans", "h-abs40", 3_000, normalize=True),
        case("fit_predict", "gmm", "h-abs40", 1_500, normalize=True),
        case("fit_predict", "xmeans", "h-fortran12", 3_000),
        case("partial_fit", "gmm", "h-moons", 12_000),
        case("fit", "dc-center", "h-moons", 20_000),
        case("fit_predict", "average", "h-narrow5", 15_000),
        case("fit", "fuzzy-cmeans", "h-narrow5", 6_000),
        case("fit_predict", "gmm-full", "h-square700", 120),
        case("fit", "mppca", "h-square700", 150),
        case("fit_predict", "watson", "h-square160", 800),
        case("fit", "gmm-toeplitz-full", "h-square160", 600),
        case("fit_predict", "leiden", "h-graph30", 3_000, tangent_weight=0.3),
        case("fit_predict", "leiden-cpm", "h-graph30", 2_500, covariance_weight=0.8, tangent_weight=0.2),
        case("fit_predict_sparse", "spherical-kmeans", "h-csr8k", 1_024),
        case("fit_predict_sparse", "gmm", "h-csr8k", 512),
        case("partial_fit_csr", "gmm", "h-csr120k", 96),
        case("fit_predict_csr", "kmeans", "h-csr120k", 96, feature="spherical"),
        case("fit_csr", "ward", "h-rand20k", 300),
        case("partial_fit_csr", "kmeans", "h-rand20k", 300),
        case("fit_predict_sparse", "vmf", "h-rand300k", 24),
        case("fit_csr", "spherical-kmeans", "h-rand300k", 24),
        case("fit", "gmm", "h-blobs1m", 3_000, canonical_order=True),
    ]


def cases(quick):
    out = []
    # Narrow rows on many leaves: every head, through the three dense entry points.
    for method in HEADS:
        leaves = FEW_LEAVES.get(method, 10_000)
        for entry in ("fit_predict", "fit", "partial_fit"):
            out.append(case(entry, method, "moons", leaves))
    for method in ("kmeans", "hdbscan", "spectral", "leiden", "kmedoids", "dc-median", "gmm"):
        out.append(case("fit_predict", method, "moons", 40_000))
        out.append(case("fit", method, "moons", 40_000))
    for method in ("kmeans", "hdbscan", "spectral", "ward", "gmm-full"):
        out.append(case("fit_predict", method, "narrow3", 20_000))
    out.append(case("fit_constrained", "kmeans", "moons", 10_000))
    out.append(case("partial_fit()", "spectral", "moons", 10_000))
    out.append(case("partial_fit()", "hdbscan", "moons", 10_000))
    # Heads with d x d tables.
    for method in ("gmm-full", "mppca", "mfa", "watson", "gmm-toeplitz-full"):
        out.append(case("fit_predict", method, "square300", 300))
        out.append(case("fit", method, "square120", 1_000))
    out.append(case("fit", "kmeans", "square120", 1_000, feature="full"))
    out.append(case("fit_predict", "leiden", "square120", 1_000, covariance_weight=0.5))
    out.append(case("fit_predict", "leiden", "square120", 1_000, tangent_weight=0.5))
    # Automatic counts.
    for method in ("kmeans", "xmeans", "gmm", "gmm-full", "ward", "spherical-kmeans", "vmf", "watson", "gmm-toeplitz",
                   "fuzzy-cmeans", "kmedoids", "mppca"):
        out.append(case("fit_predict", method, "mid20", 2_000, n_clusters=0))
    out.append(case("fit", "kmeans", "mid20", 2_000, n_clusters=0, auto_k_max=40))
    # Projections.
    out.append(case("fit_predict", "kmeans", "dense2000", 1_000, projection="svd"))
    out.append(case("fit", "gmm", "dense2000", 1_000, projection="weighted-nmf", projection_dim=16))
    # Wide sparse rows on few leaves.
    for shape, leaves in (("csr50k", 512), ("csr270k", 128), ("csr1m", 32)):
        for entry in ("fit_csr", "fit_predict_csr", "partial_fit_csr"):
            out.append(case(entry, "kmeans", shape, leaves))
        for method in ("kmeans", "gmm", "ward", "spherical-kmeans"):
            out.append(case("fit_predict_sparse", method, shape, leaves))
    out.append(case("fit_predict_csr", "kmeans", "csr270k", 128, feature="spherical"))
    out.append(case("partial_fit_csr", "vmf", "csr50k", 512))
    for method in ("kmeans", "vmf"):
        out.append(case("fit_predict_sparse", method, "csr50k", 256, n_clusters=0))
    # Copies of the rows: normalize=True, a Fortran-ordered array, a strided view, the canonical order.
    out.append(case("fit", "kmeans", "abs64", 2_000, normalize=True))
    out.append(case("fit", "gmm", "abs64", 2_000, normalize=True))
    out.append(case("fit_predict", "kmeans", "abs64", 2_000, normalize=True))
    out.append(case("partial_fit", "kmeans", "abs64", 2_000, normalize=True))
    out.append(case("fit_predict", "kmeans", "fortran32", 2_000))
    out.append(case("fit", "gmm", "fortran32", 2_000))
    out.append(case("fit_predict", "ward", "strided32", 2_000))
    out.append(case("fit_predict", "kmeans", "fortran32", 2_000, canonical_order=True))
    out.append(case("fit_predict", "kmeans", "moons2m", 2_000, canonical_order=True))
    out.append(case("fit", "kmeans", "moons2m", 2_000, canonical_order=True))
    # Sparse rows of other densities, and rows that never absorb.
    for method in ("vmf", "spherical-kmeans", "kmeans", "ward", "gmm"):
        out.append(case("fit_predict_sparse", method, "csr5k", 2_048))
    out.append(case("fit_csr", "kmeans", "csr5k", 2_000))
    out.append(case("partial_fit_csr", "kmeans", "csr5k", 2_000))
    for entry in ("fit_csr", "fit_predict_csr", "partial_fit_csr"):
        out.append(case(entry, "kmeans", "rand30k", 400))
    out.append(case("fit_predict_csr", "kmeans", "rand30k", 400, feature="spherical"))
    out.append(case("fit_csr", "kmeans", "rand100k", 150))
    out.append(case("fit_predict_sparse", "gmm", "rand100k", 150))
    out.append(case("fit_csr", "gmm", "rand500k", 16))
    out.append(case("fit_predict_sparse", "vmf", "rand500k", 32))
    out.append(case("partial_fit_csr", "spherical-kmeans", "rand500k", 32))
    # d x d heads at 500 and 1,000 columns.
    out.append(case("fit", "gmm-full", "square500", 300, feature="fd"))
    for method in ("gmm-full", "mppca", "mfa", "gmm-toeplitz-full"):
        out.append(case("fit_predict", method, "square500", 200))
    out.append(case("fit", "kmeans", "square500", 300, feature="full"))
    for method in ("watson", "gmm-full", "mfa"):
        out.append(case("fit_predict", method, "square1000", 100))
    out.append(case("fit", "watson", "square1000", 100))
    # Graph heads with their weights.
    out.append(case("fit_predict", "leiden", "graph48", 4_000, covariance_weight=0.5, tangent_weight=0.5))
    out.append(case("fit_predict", "leiden-cpm", "graph48", 4_000, covariance_weight=0.5))
    out.append(case("fit", "leiden", "graph48", 4_000, tangent_weight=0.5))
    out.append(case("fit_predict", "dc-median", "graph48", 4_000, graph_degree=40))
    out.append(case("fit_predict", "hdbscan", "graph48", 4_000, min_samples=20))
    if quick:
        kept, seen = [], set()
        for c in out:
            kind = (c["entry"], c["shape"])
            if kind not in seen:
                seen.add(kind)
                kept.append(c)
        out = kept
    return out


# ----- the child: one call -----


def _status():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmPeak", "VmRSS", "VmSize"):
                out[key] = int(value.split()[0]) * 1024
    return out


# The heads whose rows fit_predict prepares (unit length, or the lift onto the hyperboloid), and the one whose rows
# the estimator prepares: a copy of the rows a call makes before its check, in the process's usage when it probes.
PREPARED = {"fit_predict": ("spherical-kmeans", "vmf", "watson", "hyperbolic")}
ESTIMATOR_PREPARED = ("hyperbolic",)
# The arrays whose layout the core cannot borrow: copied in row order.
COPIED_LAYOUT = ("fortran32", "strided32", "h-fortran12")
# The heads of fit_predict_sparse that copy the values scaled to unit length as well.
SPARSE_SCALED = ("spherical-kmeans", "vmf")


def _copied(c, n_features, rows, nnz, repeats=False):
    """The bytes of the copies of the rows the call makes before its leaves' check (each measured by a check of its
    own, with the leaves' figure after it): the dense rows prepared, scaled by normalize=True or in an array the core
    cannot borrow; the index arrays of a CSR road, and for the unit-length heads of fit_predict_sparse its values
    scaled; and where a row stores a column twice (`repeats`), fit_predict_sparse's copy of the rows with such columns
    summed, into which those heads write the scaled values instead."""
    if c["entry"] == "partial_fit()":
        return 0
    if c["shape"] in WIDTHS:
        sparse = c["entry"] == "fit_predict_sparse"
        scaled = sparse and c["method"] in SPARSE_SCALED
        summed = 16 * nnz + 8 * (rows + 1) if sparse and repeats else 0
        # Values scaled to unit length are written into the summed copy where there is one, not beside it.
        return 8 * (nnz + rows + 1) + (8 * nnz if scaled and not summed else 0) + summed
    if (c["kw"].get("normalize") or c["shape"] in COPIED_LAYOUT
            or c["method"] in PREPARED.get(c["entry"], ESTIMATOR_PREPARED)):
        return 8 * rows * n_features
    return 0


# The entry points that put a whole batch in the canonical order where asked, before their check.
CANONICAL = ("fit_predict", "fit", "fit_csr", "fit_predict_csr")
# The fits of a whole batch, whose tree is measured against resident memory and address space apart.
FITS = ("fit", "fit_csr", "fit_predict_csr")


def _repeats(values, indices, indptr):
    """Whether a row of sorted CSR rows stores a column twice."""
    import numpy as np

    same = np.diff(indices) == 0
    starts = indptr[1:-1]
    same[starts[(starts > 0) & (starts < len(indices))] - 1] = False
    return bool(same.any())


def _road(c, n_features, rows, model, nnz=0, resident=False, repeats=False):
    """The peak the call expects: its check's (the larger of its roads), and the copies of its rows it makes before
    the check, in bytes. The canonical order's arrays come between the copies and the check, measured by a check of
    their own; only its permutation (4 bytes a row) stays through the call's. `resident`: a fit's figure against
    resident memory."""
    import _sorvan_testkit as kit

    checked = _checked(c, n_features, rows, model, resident)
    if c["kw"].get("canonical_order") and c["entry"] in CANONICAL:
        ordered = kit.room_peak("canonical-order", c["method"], n_features, rows=rows)
        checked = max(ordered, checked + 4 * rows)
    return checked + _copied(c, n_features, rows, nnz, repeats)


def _checked(c, n_features, rows, model, resident=False):
    """The peak the call's check expects (the larger of its roads), in bytes; `resident`: a fit's against resident
    memory."""
    import _sorvan_testkit as kit

    kw = {key: value for key, value in c["kw"].items() if key in (
        "n_clusters", "n_init", "auto_k_max", "feature", "projection", "projection_dim", "covariance_weight",
        "tangent_weight", "rank", "graph_degree", "min_samples", "canonical_order")}
    settings = {"max_leaves": c["max_leaves"], **kw}
    entry, method = c["entry"], c["method"]
    if entry == "fit_predict_sparse":
        return kit.room_peak("leader", method, n_features, rows=rows, **settings)
    if entry == "fit_predict":
        return kit.room_peak("one-shot", method, n_features, rows=rows, **settings)
    if entry == "partial_fit()":
        return kit.room_peak("clustering", method, n_features, leaves=model.n_leaves_, **settings)
    # A stream's chunk keeps room for the clustering of its leaves beside its insertion; a fit clusters them after.
    road = "stream" if entry in ("partial_fit", "partial_fit_csr") else "fit-resident" if resident else "tree"
    return kit.room_peak(road, method, n_features, rows=rows, leaves=model.n_leaves_ if model else 0, **settings)


def _child(c):
    import warnings

    import numpy as np
    import sorvan_cluster._core as core

    warnings.simplefilter("ignore")
    data = SHAPES[c["shape"]]()
    sparse = c["shape"] in WIDTHS
    n_features = WIDTHS[c["shape"]] if sparse else data.shape[1]
    rows = (len(data[2]) - 1) if sparse else data.shape[0]
    kw = {"method": c["method"], "max_leaves": c["max_leaves"], **c["kw"]}
    entry = c["entry"]
    # The module, the worker pool and the first-use state come before the measure.
    core.fit_predict(np.ones((8, 2)) + np.arange(8)[:, None], method="kmeans", n_clusters=2)

    def chunks(step):
        return [(a, min(a + step, rows)) for a in range(0, rows, step)]

    def csr_rows(a, b):
        values, indices, indptr = data
        return values[indptr[a] : indptr[b]], indices[indptr[a] : indptr[b]], indptr[a : b + 1] - indptr[a], n_features

    def nnz(a, b):
        return int(data[2][b] - data[2][a]) if sparse else 0

    model = None
    steps = []  # (what the step expects, the call)
    resident_of = None  # a fit's resident figure
    if entry == "fit_predict":
        steps.append((lambda: _road(c, n_features, rows, None), lambda: core.fit_predict(data, **kw)))
    elif entry == "fit_predict_sparse":
        steps.append((lambda: _road(c, n_features, rows, None, nnz(0, rows), repeats=_repeats(*data)),
                      lambda: core.fit_predict_sparse(*data, n_features, **kw)))
    elif entry in ("fit", "fit_csr", "fit_predict_csr", "fit_constrained"):
        model = core.Sorvan(**kw)
        calls = {
            "fit": lambda: model.fit(data),
            "fit_csr": lambda: model.fit_csr(*data, n_features),
            "fit_predict_csr": lambda: model.fit_predict_csr(*data, n_features),
            "fit_constrained": lambda: model.fit_constrained(
                data, np.array([[0, 2], [4, 6]], dtype=np.int64), np.array([[0, 1]], dtype=np.int64)),
        }
        steps.append((lambda: _road(c, n_features, rows, None, nnz(0, rows)), calls[entry]))
        if entry in FITS:
            resident_of = lambda: _road(c, n_features, rows, None, nnz(0, rows), resident=True)
    else:
        model = core.Sorvan(**kw)
        for a, b in chunks(360 if sparse else 5_000):
            if entry == "partial_fit()":
                model.partial_fit(data[a:b])
                continue
            part = (lambda a=a, b=b: model.partial_fit_csr(*csr_rows(a, b))) if sparse else (
                lambda a=a, b=b: model.partial_fit(data[a:b]))
            steps.append((lambda a=a, b=b: _road(c, n_features, b - a, model, nnz(a, b)), part))
        steps.append((lambda: _road({**c, "entry": "partial_fit()"}, n_features, rows, model), model.partial_fit))
    group = _Group() if os.environ.get("ROOM_GROUP") == "1" else None
    # Without limits: the growth of a call refused inside them.
    free = os.environ.get("ROOM_FREE") == "1"
    start = time.perf_counter()
    for i, (expect, call) in enumerate(steps):
        expected = expect()
        expected_resident = resident_of() if resident_of else None
        if group:
            group.limit(group.usage() + int(expected if expected_resident is None else expected_resident) + MARGIN)
        # The address space's peak so far (the warm-up's, the data's, an earlier step's) would hide a call that stays
        # below it: the gap is reserved first, so that the call's growth is the peak's.
        gap = _reserve_gap()
        before = _status()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        if not free:
            resource.setrlimit(resource.RLIMIT_AS, (before["VmSize"] + int(expected) + MARGIN, resource.RLIM_INFINITY))
        try:
            call()
            outcome = "clustered"
        except MemoryError as e:
            outcome = f"MemoryError: {e}"
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        if group:
            group.limit(-1)
        after = _status()
        gap.release()
        step = {
            "step": i + 1,
            "steps": len(steps),
            "expected": expected,
            "expected_resident": expected_resident,
            "resident": after["VmHWM"] - before["VmRSS"],
            "space": after["VmPeak"] - before["VmSize"],
            "base_resident": before["VmRSS"],
            "base_space": before["VmSize"] - gap.size,
            "outcome": outcome,
            "seconds": time.perf_counter() - start,
            "leaves": model.n_leaves_ if model is not None else None,
        }
        print(json.dumps(step), flush=True)
        if outcome != "clustered":
            break
    if group:
        group.leave()


class _Reserved:
    """Address space mapped without access (no memory behind it), released after the call."""

    def __init__(self, size):
        import ctypes

        self._libc = ctypes.CDLL(None, use_errno=True)
        self._libc.mmap.restype = ctypes.c_void_p
        self._libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                    ctypes.c_long]
        self._libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self.size, self._at = size, None
        if size:
            prot_none, private, anonymous, noreserve = 0, 0x02, 0x20, 0x4000
            at = self._libc.mmap(None, size, prot_none, private | anonymous | noreserve, -1, 0)
            if at in (None, ctypes.c_void_p(-1).value):
                raise OSError(ctypes.get_errno(), "mmap of the address-space gap failed")
            self._at = at

    def release(self):
        if self._at is not None:
            self._libc.munmap(self._at, self.size)
            self._at = None


def _reserve_gap():
    now = _status()
    return _Reserved(now["VmPeak"] - now["VmSize"])


class _Group:
    """A memory control group of this process's own, under the one it is in (cgroup v1 or v2): its limit follows
    each call; the parent removes it."""

    def __init__(self):
        mount, path, self.version = _memory_group()
        self.parent = f"{mount}{path}"
        self.dir = f"{self.parent}/sorvan-room-{os.getpid()}"
        os.mkdir(self.dir)
        print(json.dumps({"group": self.dir}), flush=True)
        self._write("cgroup.procs", os.getpid())

    def _write(self, name, value):
        with open(f"{self.dir}/{name}", "w") as f:
            f.write(str(value))

    def usage(self):
        with open(f"{self.dir}/{'memory.usage_in_bytes' if self.version == 1 else 'memory.current'}") as f:
            return int(f.read())

    def limit(self, value):
        """Sets the limit (-1: none), of swap as well where it is accounted."""
        if self.version == 1:
            names = ["memory.limit_in_bytes", "memory.memsw.limit_in_bytes"]
            names = [n for n in names if os.path.exists(f"{self.dir}/{n}")]
            # The combined limit may not be below the memory limit: lifted first, lowered last.
            for name in reversed(names) if value == -1 else names:
                self._write(name, value)
        else:
            self._write("memory.max", "max" if value == -1 else value)
            if os.path.exists(f"{self.dir}/memory.swap.max"):
                self._write("memory.swap.max", 0)

    def leave(self):
        with open(f"{self.parent}/cgroup.procs", "w") as f:
            f.write(str(os.getpid()))


def _measured(step):
    return max(step["resident"], step["space"])


def _ratio(step):
    """How far the expected peak lies above the growth, relative to it."""
    return step["expected"] / max(_measured(step), 1)


def _below(step):
    return step["expected"] < _measured(step)


def _above(step):
    return step["expected"] > 2 * _measured(step) + SLACK


def _resident_below(step):
    """A fit's resident figure below the resident set's growth (None: a step without one)."""
    if step.get("expected_resident") is None:
        return None
    return step["expected_resident"] < step["resident"]


# ----- the parent -----

TIMEOUT = 1800


def _run(c, grouped, free=False):
    """(the steps the call reported, what ended it where it did not cluster, else None); free: without limits."""
    env = dict(os.environ, ROOM_GROUP="1" if grouped and not free else "0", ROOM_FREE="1" if free else "0")
    command = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(c)]
    try:
        proc = subprocess.run(command, env=env, capture_output=True, text=True, timeout=TIMEOUT)
        stdout, stderr, ended = proc.stdout, proc.stderr, proc.returncode
    except subprocess.TimeoutExpired as e:
        def text(out):
            return out.decode() if isinstance(out, bytes) else (out or "")
        stdout, stderr, ended = text(e.stdout), f"took over {TIMEOUT} s", None
    lines = [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]
    for line in lines:
        if "group" in line:
            for _ in range(50):
                try:
                    os.rmdir(line["group"])
                    break
                except OSError:
                    time.sleep(0.1)
    steps = [line for line in lines if "expected" in line]
    failure = None
    if ended != 0:
        tail = "".join(stderr.strip().splitlines()[-1:])
        where = f" after {len(steps)} of its steps" if steps else ""
        failure = f"ended with status {ended}{where} {tail}".strip()
    elif not steps:
        failure = "reported no step"
    elif steps[-1]["outcome"] != "clustered":
        failure = f"step {steps[-1]['step']} of {steps[-1]['steps']}: {steps[-1]['outcome']}"
    return steps, failure


def _label(c):
    extra = ", ".join(f"{k}={v}" for k, v in c["kw"].items() if k not in ("n_clusters",) or v == 0)
    return f"{c['entry']} {c['method']}" + (f" ({extra})" if extra else "")


def _line(c, step, verdict):
    leaves = f"{step['leaves']:>7}" if step.get("leaves") is not None else f"{'':>7}"
    at = f"{step['step']}/{step['steps']}" if step["steps"] > 1 else ""
    return (f"{c['shape']:<11}{c['max_leaves']:>10}{leaves}  {_label(c):<60}{at:>6}{step['expected'] / MIB:>9.1f}"
            f"{step['resident'] / MIB:>9.1f}{step['space'] / MIB:>8.1f}{_shown(_ratio(step)):>7}  {verdict}")


def _shown(ratio):
    """A ratio as the table prints it: a step that grew by nearly nothing has no finite one worth the digits."""
    return f"{ratio:.2f}" if ratio < 1000 else ">999"


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        _child(json.loads(sys.argv[2]))
        return
    quick, held = "--quick" in sys.argv, "--held-out" in sys.argv
    grouped = os.geteuid() == 0 and _memory_group() is not None
    print(f"threads: the default pool ({os.cpu_count()} processors); each step inside "
          + ("a memory control group of its usage + its expected peak + 64 MiB and " if grouped else "")
          + "an address-space limit of its size + its expected peak + 64 MiB")
    print("MiB: expected peak, growth of the resident set and of the address space during the step (the address "
          "space's earlier peak reserved first); ratio: expected / the larger growth. A stream's every chunk is a "
          "step; the line shows its lowest ratio, and its highest where that one is past the bound")
    print(f"{'shape':<11}{'max_leaves':>10}{'leaves':>7}  {'call':<60}{'step':>6}{'expected':>9}{'resident':>9}"
          f"{'space':>8}{'ratio':>7}  result")
    total, clustered, n_steps, below, above = 0, 0, 0, [], []
    resident_steps, resident_below = 0, 0  # the fits' steps judged on their resident figure, and those below
    lowest, highest, base = float("inf"), 0.0, None
    moons = []  # (expected, growth) of the calls on the two moons at 10,000 leaves
    rerun = []  # the cases that did not cluster inside their limit, run again without one
    for c in held_out() if held else cases(quick):
        steps, failure = _run(c, grouped)
        total += 1
        if failure is None:
            clustered += 1
        else:
            print(f"{c['shape']:<11}{c['max_leaves']:>10}{'':>7}  {_label(c):<60}{'':>39}  FAIL: {failure}",
                  flush=True)
            # Its growth without the limit, so that its expected peak is judged as well.
            steps, failure = _run(c, False, free=True)
            rerun.append(c)
        done = [s for s in steps if s["outcome"] == "clustered"]
        if not done:
            print(f"{'':>30}{'without a limit:':<60}{'':>39}  FAIL: {failure}", flush=True)
            continue
        n_steps += len(done)
        low, high = [s for s in done if _below(s)], [s for s in done if _above(s)]
        below += [(c, s) for s in low]
        above += [(c, s) for s in high]
        verdicts = []
        if low:
            verdicts.append(f"below the growth at {len(low)} of {len(done)} steps" if len(done) > 1 else
                            "below the growth")
        if high:
            verdicts.append(f"past the bound at {len(high)} of {len(done)} steps" if len(done) > 1 else
                            "past the bound")
        judged = [s for s in done if _resident_below(s) is not None]
        resident_steps += len(judged)
        low_resident = [s for s in judged if _resident_below(s)]
        resident_below += len(low_resident)
        if low_resident:
            worst = min(low_resident, key=lambda s: s["expected_resident"] / max(s["resident"], 1))
            verdicts.append(f"resident figure {worst['expected_resident'] / MIB:.1f} MiB below the resident growth")
        if failure:
            verdicts.append(failure[:300])
        verdict = "FAIL: " + "; ".join(verdicts) if verdicts else "pass"
        if c in rerun:
            verdict = f"(without a limit) {verdict}"
        worst_low = min(done, key=_ratio)
        print(_line(c, worst_low, verdict), flush=True)
        if high:
            worst_high = max(high, key=_ratio)
            if worst_high is not worst_low:
                print(_line(c, worst_high, "(its highest)"), flush=True)
        lowest = min(lowest, _ratio(worst_low))
        highest = max(highest, max((s["expected"] - SLACK) / max(_measured(s), 1) for s in done))
        base = base or (done[0]["base_resident"], done[0]["base_space"])
        if c["shape"] == "moons" and c["max_leaves"] == 10_000:
            moons += [(s["expected"], _measured(s)) for s in done]
    if base:
        print(f"\nbefore each call the process held about {base[0] / MIB:.0f} MiB resident and {base[1] / MIB:.0f} MiB "
              "of address space (interpreter, NumPy, data, worker pool)")
    cases_below, cases_above = {id(c) for c, _ in below}, {id(c) for c, _ in above}
    print(f"{clustered} of {total} cases clustered inside their limit at every step ({len(rerun)} run again without "
          f"a limit); of the {n_steps} steps judged the expected peak lay below the growth at {len(below)} (in "
          f"{len(cases_below)} cases), above 2 x growth + 64 "
          f"MiB at {len(above)} (in {len(cases_above)} cases); expected / growth from {lowest:.2f}, and (expected - "
          f"64 MiB) / growth at most {highest:.2f}; the fits' resident figure lay below the resident growth at "
          f"{resident_below} of their {resident_steps} steps")
    # Each run's figures stand in a passage of their own: the whole set's, --quick's and --held-out's.
    if held or quick:
        flag = "--held-out" if held else "--quick"
        where = f"`{flag}` runs"
        figure.exact(where, "cases", f"`{flag}` runs {{}} cases", total)
    else:
        where = "`benchmarks/room_model.py` holds these figures"
        figure.exact(where, "cases", "Its {} cases are every head", total)
    figure.exact(where, "steps", "each of their {} steps judged", f"{n_steps:,}")
    figure.exact(where, "clustered", "{} of them clustered inside their limit", f"{clustered:,}")
    figure.exact(where, "expected below the growth", "the expected peak lay below the growth at {}",
                 figure.words(len(below)))
    figure.exact(where, "expected past the bound", "above twice the growth plus 64 MiB at {}",
                 figure.words(len(above)))
    if held or quick:
        figure.exact(where, "resident figure below", "their resident figure lay below the resident growth at {} of "
                     "their {} steps", figure.words(resident_below), resident_steps)
    if moons and not quick:
        growth, expected = max(m for _, m in moons) / MIB, max(e for e, _ in moons) / MIB
        figure.about(where, "largest growth on the moons", "the largest growth of any head is about {} MiB", growth,
                     f"{growth:.0f}")
        figure.about(where, "largest expected on the moons", "the largest peak expected about {} MiB", expected,
                     f"{expected:.0f}")
    figure.summary("room_model")


if __name__ == "__main__":
    main()
