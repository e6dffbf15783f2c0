"""The room model against what each call takes: the peak the memory checks expect, beside the peak a process reaches.

Before its leaves grow, every call that clusters compares the peak its leaves and their clustering will reach (the
room model: `model::head_need` for the head, the tree's and the leader pass's terms around it) with what the process
may still take. Here each case is one call in a fresh process, at the default thread count:

- the expected peak: what the call's check compares with the room (read through the test-only module), and the
  copy of the rows a call whose head prepares them makes before its check;
- the call's growth: the resident set's peak (VmHWM, what a memory control group charges) less the resident set
  before the call, and the address space's peak (VmPeak, what `prlimit --as` charges) less its size before the
  call, the interpreter, NumPy, the data and the worker pool being in place before (their size is printed);
- the same call run inside a limit of the expected peak plus 64 MiB (what the call copies of its rows before it
  checks, and the interpreter's own, come out of that): a memory control group of its own whose limit is its usage
  plus that much (as root), and an address-space limit of the process's size plus that much. It must cluster there.

The shapes stress different terms of the model: narrow rows on many leaves (two moons of 50,000 x 2 at 10,000 and
40,000 leaves, 60,000 x 3 at 20,000), wide sparse rows on few leaves (3,600 unit rows of 360 non-zeros at 50,000,
270,000 and 1,000,000 columns), heads with d x d tables (rows of 120 to 300 columns), automatic counts, projections
and streams. Every head runs through fit_predict, Sorvan.fit and a partial_fit stream on the moons; the other entry
points (partial_fit(), fit_constrained, fit_csr, fit_predict_csr, partial_fit_csr, fit_predict_sparse) on the shapes
they serve. A case passes when it clustered inside its limit and the expected peak is at least the growth (the
larger of the two) and at most twice it plus 64 MiB; the README states how many do. Pass --quick for one case
of each kind.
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
from fresh import unit_rows_csr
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
}
WIDTHS = {"csr50k": 50_000, "csr270k": 270_000, "csr1m": 1_000_000}


def case(entry, method, shape, max_leaves, **kw):
    if method not in OWN_COUNT and "n_clusters" not in kw:
        kw["n_clusters"] = 2 if shape == "moons" else 5
    return {"entry": entry, "method": method, "shape": shape, "max_leaves": max_leaves, "kw": kw}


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


def _copied(c, n_features, rows):
    """The bytes of the prepared copy of the rows the call makes before its check."""
    if c["shape"] in WIDTHS or c["entry"] in ("partial_fit()", "fit_predict_sparse"):
        return 0
    if c["method"] in PREPARED.get(c["entry"], ESTIMATOR_PREPARED):
        return 8 * rows * n_features
    return 0


def _road(c, n_features, rows, model):
    """The peak the call expects: its check's (the larger of its roads), and the copy of its rows it makes before the
    check, in bytes."""
    return _checked(c, n_features, rows, model) + _copied(c, n_features, rows)


def _checked(c, n_features, rows, model):
    """The peak the call's check expects (the larger of its roads), in bytes."""
    import _sorvan_testkit as kit

    kw = {key: value for key, value in c["kw"].items() if key in (
        "n_clusters", "n_init", "auto_k_max", "feature", "projection", "projection_dim", "covariance_weight",
        "tangent_weight", "rank", "graph_degree", "min_samples")}
    settings = {"max_leaves": c["max_leaves"], **kw}
    entry, method = c["entry"], c["method"]
    if entry == "fit_predict_sparse":
        return kit.room_peak("leader", method, n_features, rows=rows, **settings)
    if entry == "fit_predict":
        return kit.room_peak("one-shot", method, n_features, rows=rows, **settings)
    if entry == "partial_fit()":
        return kit.room_peak("clustering", method, n_features, leaves=model.n_leaves_, **settings)
    return kit.room_peak("tree", method, n_features, rows=rows, leaves=model.n_leaves_ if model else 0, **settings)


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

    model = None
    steps = []  # (what the step expects, the call)
    if entry == "fit_predict":
        steps.append((lambda: _road(c, n_features, rows, None), lambda: core.fit_predict(data, **kw)))
    elif entry == "fit_predict_sparse":
        steps.append((lambda: _road(c, n_features, rows, None), lambda: core.fit_predict_sparse(*data, n_features, **kw)))
    elif entry in ("fit", "fit_csr", "fit_predict_csr", "fit_constrained"):
        model = core.Sorvan(**kw)
        calls = {
            "fit": lambda: model.fit(data),
            "fit_csr": lambda: model.fit_csr(*data, n_features),
            "fit_predict_csr": lambda: model.fit_predict_csr(*data, n_features),
            "fit_constrained": lambda: model.fit_constrained(
                data, np.array([[0, 2], [4, 6]], dtype=np.int64), np.array([[0, 1]], dtype=np.int64)),
        }
        steps.append((lambda: _road(c, n_features, rows, None), calls[entry]))
    else:
        model = core.Sorvan(**kw)
        for a, b in chunks(360 if sparse else 5_000):
            if entry == "partial_fit()":
                model.partial_fit(data[a:b])
                continue
            part = (lambda a=a, b=b: model.partial_fit_csr(*csr_rows(a, b))) if sparse else (
                lambda a=a, b=b: model.partial_fit(data[a:b]))
            steps.append((lambda a=a, b=b: _road(c, n_features, b - a, model), part))
        steps.append((lambda: _road({**c, "entry": "partial_fit()"}, n_features, rows, model), model.partial_fit))
    group = _Group() if os.environ.get("ROOM_GROUP") == "1" else None
    worst = None
    start = time.perf_counter()
    for expect, call in steps:
        expected = expect()
        if group:
            group.limit(group.usage() + int(expected) + MARGIN)
        before = _status()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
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
        step = {
            "expected": expected,
            "resident": after["VmHWM"] - before["VmRSS"],
            # The address space's earlier peak hides a call's that stays below it.
            "space": after["VmPeak"] - before["VmSize"] if after["VmPeak"] > before["VmPeak"] else None,
            "base_resident": before["VmRSS"],
            "base_space": before["VmSize"],
            "outcome": outcome,
        }
        if worst is None or _margin(step) < _margin(worst) or outcome != "clustered":
            worst = step
        if outcome != "clustered":
            break
    worst["seconds"] = time.perf_counter() - start
    worst["leaves"] = model.n_leaves_ if model is not None else None
    if group:
        group.leave()
    print(json.dumps(worst), flush=True)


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
    return max(step["resident"], step["space"] or 0)


def _margin(step):
    """How far the expected peak lies above the growth, relative to it."""
    return step["expected"] / max(_measured(step), 1)


# ----- the parent -----


def _run(c, grouped):
    env = dict(os.environ, ROOM_GROUP="1" if grouped else "0")
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(c)], env=env,
                          capture_output=True, text=True, timeout=3600)
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    for line in lines:
        if "group" in line:
            for _ in range(50):
                try:
                    os.rmdir(line["group"])
                    break
                except OSError:
                    time.sleep(0.1)
    results = [line for line in lines if "expected" in line]
    if proc.returncode != 0 or not results:
        tail = "".join(proc.stderr.strip().splitlines()[-1:])
        return {"outcome": f"ended with status {proc.returncode} {tail}".strip()}
    return results[-1]


def _label(c):
    extra = ", ".join(f"{k}={v}" for k, v in c["kw"].items() if k not in ("n_clusters",) or v == 0)
    return f"{c['entry']} {c['method']}" + (f" ({extra})" if extra else "")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        _child(json.loads(sys.argv[2]))
        return
    quick = "--quick" in sys.argv
    grouped = os.geteuid() == 0 and _memory_group() is not None
    print(f"threads: the default pool ({os.cpu_count()} processors); each call inside "
          + ("a memory control group of its usage + its expected peak + 64 MiB and " if grouped else "")
          + "an address-space limit of its size + its expected peak + 64 MiB")
    print("MiB: expected peak, growth of the resident set and of the address space during the call (- where it "
          "stayed below an earlier peak); ratio: expected / the larger growth")
    header = (f"{'shape':<10}{'max_leaves':>10}{'leaves':>7}  {'call':<56}{'expected':>9}{'resident':>9}{'space':>7}"
              f"{'ratio':>7}  ")
    print(header + "result")
    total, clustered, below, above, lowest, highest, base = 0, 0, 0, [], float("inf"), 0.0, None
    moons = []  # (expected, growth) of the calls on the two moons at 10,000 leaves
    for c in cases(quick):
        r = _run(c, grouped)
        total += 1
        leaves = f"{r['leaves']:>7}" if r.get("leaves") is not None else f"{'':>7}"
        label = f"{c['shape']:<10}{c['max_leaves']:>10}{leaves}  {_label(c):<56}"
        if "expected" not in r or r["outcome"] != "clustered":
            print(label + f"{'':>32}  FAIL: {r['outcome'][:160]}", flush=True)
            continue
        clustered += 1
        measured = _measured(r)
        low, high = r["expected"] < measured, r["expected"] > 2 * measured + SLACK
        below += low
        if high:
            above.append(r["expected"] / max(measured, 1))
        lowest = min(lowest, r["expected"] / max(measured, 1))
        highest = max(highest, (r["expected"] - SLACK) / max(measured, 1))
        base = base or (r["base_resident"], r["base_space"])
        if c["shape"] == "moons" and c["max_leaves"] == 10_000:
            moons.append((r["expected"], measured))
        space = f"{r['space'] / MIB:>7.1f}" if r["space"] is not None else f"{'-':>7}"
        print(label + f"{r['expected'] / MIB:>9.1f}{r['resident'] / MIB:>9.1f}{space}"
              f"{r['expected'] / max(measured, 1):>7.2f}  " + ("FAIL" if low or high else "pass"), flush=True)
    if base:
        print(f"\nbefore each call the process held about {base[0] / MIB:.0f} MiB resident and {base[1] / MIB:.0f} MiB "
              "of address space (interpreter, NumPy, data, worker pool)")
    print(f"{clustered} of {total} cases clustered inside their limit; expected below the growth in {below}, above "
          f"2 x growth + 64 MiB in {len(above)}; expected / growth from {lowest:.2f}, and (expected - 64 MiB) / growth "
          f"at most {highest:.2f}")
    if quick:
        return
    where = "`benchmarks/room_model.py` holds these figures"
    figure.exact(where, "cases", "Its {} cases are every head", total)
    figure.exact(where, "clustered", "{} of them clustered inside their limit", f"{clustered:,}")
    figure.exact(where, "expected below the growth", "the expected peak lay below the growth in {}",
                 figure.words(below))
    figure.exact(where, "expected past the bound", "plus 64 MiB in all but {}", figure.words(len(above)))
    if above:
        figure.about(where, "the largest ratio past the bound", "expect up to {} times the growth", max(above),
                     f"{max(above):.1f}")
    if moons:
        growth, expected = max(m for _, m in moons) / MIB, max(e for e, _ in moons) / MIB
        figure.about(where, "largest growth on the moons", "the largest growth of any head is about {} MiB", growth,
                     f"{growth:.0f}")
        figure.about(where, "largest expected on the moons", "the largest peak expected about {} MiB", expected,
                     f"{expected:.0f}")
    figure.summary("room_model")


if __name__ == "__main__":
    main()
