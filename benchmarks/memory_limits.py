"""Wide sparse rows inside memory limits: every call lives, and clusters or is refused with advice that can be followed.

The rows: 3,600 unit rows with 360 non-zeros each, at 50,000, 270,000 and 1,000,000 columns. Each run is a fresh
process under a limit of 1.5 GB or 3 GB:

- in a memory control group of its own, a child of the group this process is in (as root; cgroup v1's
  memory.limit_in_bytes, and memory.memsw.limit_in_bytes where swap is accounted, or v2's memory.max): there an
  allocation never fails, the kernel ends the process instead. `partial_fit_csr` of 40 rows then of 3,560, then
  `partial_fit()`; the same rows in chunks of 360; `fit_predict_sparse` with `kmeans` and with `gmm`. After the
  stream the model is saved and loaded again.
- under an address-space limit (`RLIMIT_AS`, as `prlimit --as` sets), at the default thread count:
  `fit_predict_sparse`, `Sorvan.fit_csr`, `Sorvan.fit_predict_csr`, and `partial_fit_csr` with `partial_fit()`.
- `gmm-full` (a 5,000 x 5,000 matrix per leaf and per component) on 3,600 x 5,000 rows with 60 non-zeros each at
  `max_leaves=64` under an address-space limit of 6 GB, through `fit_predict_sparse` and `Sorvan.fit_predict_csr`.

Then the grid of advice: 2,000 rows with 30 non-zeros each as `scipy.sparse.random` makes them (uniform values, no two
rows alike: the tree keeps a leaf per row until it rebuilds, and rebuilds throughout) at 20,000, 100,000, 270,000 and
1,000,000 columns, under address-space limits of 1.5, 3 and 6 GB and in control groups of 1.5 and 3 GB:
`Sorvan.fit_csr`, `Sorvan.fit_predict_csr`, `partial_fit_csr` in chunks of 200 rows with `partial_fit()`, and
`fit_predict_sparse`, from the default `max_leaves`; and `fit_csr` at `max_leaves=150` on 100,000 columns under 3 GB.

Wherever a call is refused, the `max_leaves` its message advises is run in a fresh process under the same limit (and,
should that be refused too, its own advice, twice at most). Each line says what the call did: "clustered" (with the
clusters and seconds), "refused" (with the message), "killed" (the process ended by a signal) or "bare MemoryError"
(no message). A run fails where a process did not live, where an advice is not below the `max_leaves` refused, where
the advice followed did not cluster, and where a stream's refusal, its model holding leaves, does not say so
("max_leaves cannot shrink the N leaves this model holds"). Pass --quick for the 1.5 GB runs at 270,000 columns only,
--grid for the grid only.
"""

import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

import readme_figures as figure
from fresh import uniform_rows_csr, unit_rows_csr

N, PER_ROW = 3600, 360
WIDTHS = (50_000, 270_000, 1_000_000)
LIMITS = (1_500_000_000, 3_000_000_000)
STREAMS = ("stream 40 + 3,560", "stream 360-row chunks")
GROUP_CALLS = ("fit_predict_sparse kmeans", "fit_predict_sparse gmm")
SPACE_CALLS = ("fit_predict_sparse", "fit_csr", "fit_predict_csr", "partial_fit_csr")
GMM_FULL_WIDTH, GMM_FULL_PER_ROW, GMM_FULL_LIMIT = 5000, 60, 6_000_000_000
GRID_N, GRID_PER_ROW, GRID_CHUNK = 2000, 30, 200
GRID_WIDTHS = (20_000, 100_000, 270_000, 1_000_000)
GRID_SPACES = (1_500_000_000, 3_000_000_000, 6_000_000_000)
GRID_GROUPS = (1_500_000_000, 3_000_000_000)
GRID_CALLS = ("fit_csr", "fit_predict_csr", f"stream {GRID_CHUNK}-row chunks", "fit_predict_sparse")
# The max_leaves a call takes when none is passed.
DEFAULT_LEAVES = {"fit_predict_sparse": 2048}


def _rows(matrix, a, b):
    data, indices, indptr = matrix
    return data[indptr[a] : indptr[b]], indices[indptr[a] : indptr[b]], indptr[a : b + 1] - indptr[a]


def _report(step, outcome, **figures):
    print(json.dumps({"step": step, "outcome": outcome, **figures}), flush=True)


def _attempt(step, call, labels=False):
    """Runs call(), reporting what it did (with the clusters of the `labels` it returns); False when it raised
    MemoryError."""
    start = time.perf_counter()
    try:
        result = call()
    except ValueError as e:
        # A model the refusal left without rows has nothing to cluster.
        _report(step, "ValueError", message=str(e), seconds=time.perf_counter() - start)
        return False
    except MemoryError as e:
        seconds = time.perf_counter() - start
        if str(e):
            _report(step, "refused", message=str(e), seconds=seconds)
        else:
            _report(step, "bare MemoryError", seconds=seconds)
        return False
    _report(step, "done", seconds=time.perf_counter() - start, clusters=_clusters(result) if labels else None)
    return True


def _clusters(result):
    import numpy as np

    if isinstance(result, np.ndarray):
        return len(np.unique(result))
    return None


def _child(plan):
    """The body of one run: the calls of `plan`, each reported on its own line."""
    import warnings

    import sorvan_cluster._core as core

    warnings.simplefilter("ignore")
    d, call = plan["width"], plan["call"]
    if plan.get("uniform"):
        n, matrix = GRID_N, uniform_rows_csr(GRID_N, d, GRID_PER_ROW)
    else:
        n, matrix = N, unit_rows_csr(N, d, plan.get("per_row", PER_ROW))
    extra = {"max_leaves": plan["max_leaves"]} if plan.get("max_leaves") else {}
    if call.startswith("stream"):
        model = core.Sorvan(method="kmeans", **extra)
        if "3,560" in call:
            chunks = [(0, 40), (40, n)]
        else:
            size = int(call.split()[1].split("-")[0])
            chunks = [(a, min(a + size, n)) for a in range(0, n, size)]
        for a, b in chunks:
            if not _attempt(f"partial_fit_csr rows {a}-{b}", lambda: model.partial_fit_csr(*_rows(matrix, a, b), d)):
                _report("leaves kept", "done", leaves=model.n_leaves_)
        _attempt("partial_fit()", lambda: model.partial_fit())
        for name, read in (("microcluster_weights_", lambda: model.microcluster_weights_),
                           ("microcluster_radii_", lambda: model.microcluster_radii_)):
            _attempt(name, read)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "model.sorvan")
            model.save(path)
            start = time.perf_counter()
            try:
                # The model and its copy side by side: under an address-space limit the load may not fit.
                loaded = core.Sorvan.load(path)
            except MemoryError as e:
                _report("save and load", "refused" if str(e) else "bare MemoryError", message=str(e),
                        seconds=time.perf_counter() - start)
                return
            _report("save and load", "done" if loaded.n_leaves_ == model.n_leaves_ else "changed",
                    leaves=loaded.n_leaves_)
        return
    method = call.split()[1] if call.startswith(("fit_predict_sparse ", "fit_predict_csr ")) else "kmeans"
    if call.startswith("fit_predict_sparse"):
        _attempt(call, lambda: core.fit_predict_sparse(*matrix, d, method=method, **extra), labels=True)
    elif call == "fit_csr":
        _attempt(call, lambda: core.Sorvan(method=method, **extra).fit_csr(*matrix, d))
    elif call.startswith("fit_predict_csr"):
        _attempt(call, lambda: core.Sorvan(method=method, **extra).fit_predict_csr(*matrix, d), labels=True)
    else:
        model = core.Sorvan(method=method, **extra)
        if not _attempt(call, lambda: model.partial_fit_csr(*matrix, d)):
            _report("leaves kept", "done", leaves=model.n_leaves_)
        _attempt("partial_fit()", lambda: model.partial_fit())


# ----- control groups -----


def _memory_group():
    """(mount, own group path, version) of this process's memory control group, or None."""
    with open("/proc/self/cgroup") as f:
        lines = f.read().splitlines()
    for line in lines:
        _, controllers, path = line.split(":", 2)
        if "memory" in controllers.split(","):
            mount = "/sys/fs/cgroup/memory"
            if os.path.isdir(mount + path):
                return mount, path, 1
    for line in lines:
        _, controllers, path = line.split(":", 2)
        if controllers == "":
            for mount in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
                if os.path.exists(mount + path + "/cgroup.controllers"):
                    return mount, path, 2
    return None


class Group:
    """A child memory control group of `limit` bytes under this process's own, removed on exit."""

    def __init__(self, limit):
        found = _memory_group()
        if found is None:
            raise OSError("no memory control group found")
        mount, path, self.version = found
        self.dir = f"{mount}{path}/sorvan-limit-{os.getpid()}-{limit}"
        os.mkdir(self.dir)
        try:
            if self.version == 1:
                self._write("memory.limit_in_bytes", limit)
                if os.path.exists(self.dir + "/memory.memsw.limit_in_bytes"):
                    self._write("memory.memsw.limit_in_bytes", limit)
            else:
                self._write("memory.max", limit)
                if os.path.exists(self.dir + "/memory.swap.max"):
                    self._write("memory.swap.max", 0)
        except OSError:
            os.rmdir(self.dir)
            raise

    def _write(self, name, value):
        with open(f"{self.dir}/{name}", "w") as f:
            f.write(str(value))

    def enter(self):
        self._write("cgroup.procs", os.getpid())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for _ in range(50):
            try:
                os.rmdir(self.dir)
                return
            except OSError:
                time.sleep(0.1)


# ----- the runs -----


def _run(plan, group=None, timeout=900):
    """The lines of one child run, the last one saying how it ended when it did not end by itself."""
    command = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(plan)]

    def limit():
        # As `prlimit --as` does: the limit holds from the interpreter's start.
        if group:
            group.enter()
        if plan.get("address_space"):
            resource.setrlimit(resource.RLIMIT_AS, (plan["address_space"], resource.RLIM_INFINITY))

    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limit)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    if proc.returncode < 0:
        lines.append({"step": "(next step)", "outcome": f"killed ({signal.Signals(-proc.returncode).name})"})
    elif proc.returncode != 0:
        lines.append({"step": "(process)", "outcome": "failed", "message": "".join(err.strip().splitlines()[-1:])})
    return lines


def _advised(lines):
    for line in lines:
        found = re.search(r"max_leaves=(\d+)(?: and n_clusters=\d+)? or fewer", line.get("message", ""))
        if line["outcome"] == "refused" and found:
            return int(found.group(1))
    return None


def _faults(plan, lines):
    """What a run did wrong: a process that did not live, an advice not below the max_leaves refused, a stream's
    refusal that does not speak of the leaves its model holds."""
    faults = [f"{line['step']}: {line['outcome']}" for line in lines
              if line["outcome"].startswith(("killed", "bare", "failed"))]
    asked = plan.get("max_leaves") or DEFAULT_LEAVES.get(plan["call"].split()[0], 2000)
    for i, line in enumerate(lines):
        if line["outcome"] != "refused":
            continue
        message = line.get("message", "")
        advised = re.search(r"max_leaves=(\d+)(?: and n_clusters=\d+)? or fewer", message)
        if advised and int(advised.group(1)) >= asked:
            faults.append(f"{line['step']}: advises max_leaves={advised.group(1)}, refused at {asked}")
        kept = next((later["leaves"] for later in lines[i + 1 : i + 2] if later["step"] == "leaves kept"), 0)
        if kept and f"max_leaves cannot shrink the {kept} leaves this model holds" not in message:
            faults.append(f"{line['step']}: the model holds {kept} leaves, and the refusal does not say so")
    return faults


def _show(label, lines):
    print(f"  {label}")
    shown = set()
    for line in lines:
        figures = []
        if line.get("seconds") is not None:
            figures.append(f"{line['seconds']:.1f} s")
        if line.get("clusters") is not None:
            figures.append(f"{line['clusters']} clusters")
        if line.get("leaves") is not None:
            figures.append(f"{line['leaves']} leaves")
        text = f"    {line['step']}: {line['outcome']}" + (f" ({', '.join(figures)})" if figures else "")
        message = line.get("message")
        if message and line["outcome"] == "refused" and line["step"].split(" rows ")[0] in shown:
            # Later refusals of a stream's chunks differ only in their figures.
            advised = re.search(r"max_leaves=(\d+)(?: and n_clusters=\d+)? or fewer", message)
            text += f": advises max_leaves={advised.group(1)}" if advised else ""
            message = None
        print(text)
        if message:
            print(f"      {message}")
        if line["outcome"] == "refused":
            shown.add(line["step"].split(" rows ")[0])


# What the runs came to, for the README's figures: the advised max_leaves run, and the slowest refusal.
_followed = []
_refusals = []
_can_group = False


def _scenario(plan, label, make_group=None):
    """One call and, when it is refused, its advised max_leaves in a fresh process under the same limit (and that
    one's advice, should it be refused too, twice at most); returns whether the runs had no fault."""
    def once(s):
        if make_group is None:
            return _run(s)
        with make_group() as group:
            return _run(s, group)

    lines = once(plan)
    _show(label, lines)
    _refusals.extend(line["seconds"] for line in lines if line["outcome"] == "refused")
    faults = _faults(plan, lines)
    advised = _advised(lines)
    for attempt in range(3):
        if not advised:
            break
        followed_plan = {**plan, "max_leaves": advised}
        followed = once(followed_plan)
        _show(f"{label}, max_leaves={advised} as advised, in a fresh process", followed)
        faults += _faults(followed_plan, followed)
        clustered = all(line["outcome"] == "done" for line in followed)
        if attempt == 0:
            _followed.append(clustered)
        if clustered:
            break
        faults.append(f"max_leaves={advised} as advised did not cluster")
        advised = _advised(followed)
    for fault in faults:
        print(f"    FAULT {fault}")
    return not faults


def _grid():
    """The grid of advice, its outcome beside the README's figures (where the control groups ran too)."""
    results = []
    print(f"\n{GRID_N:,} rows of {GRID_PER_ROW} non-zeros each, uniform values (as scipy.sparse.random)")
    for limit in GRID_SPACES:
        for d in GRID_WIDTHS:
            print(f"\n{d:,} columns, address-space limit {limit / 1e9:g} GB")
            for call in GRID_CALLS:
                plan = {"width": d, "call": call, "uniform": True, "address_space": limit}
                results.append(_scenario(plan, f"address-space limit: {call}"))
    if _can_group:
        for limit in GRID_GROUPS:
            for d in GRID_WIDTHS:
                print(f"\n{d:,} columns, memory control group {limit / 1e9:g} GB")
                for call in GRID_CALLS:
                    plan = {"width": d, "call": call, "uniform": True}
                    results.append(_scenario(plan, f"memory control group: {call}", lambda: Group(limit)))
    print("\n100,000 columns, address-space limit 3 GB")
    plan = {"width": 100_000, "call": "fit_csr", "uniform": True, "max_leaves": 150, "address_space": 3_000_000_000}
    results.append(_scenario(plan, "address-space limit: fit_csr, max_leaves=150"))
    print(f"\n{sum(results)} of {len(results)} runs of the grid without a fault")
    if not _can_group:
        return
    _figures("The same script then runs a grid of advice", results, _followed)


def _figures(where, results, followed):
    """The README's count of runs that lived and of advice that clustered, in the passage `where`."""
    figure.exact(where, "runs without a fault", "In {} of the {} runs the process lived", sum(results), len(results))
    figure.exact(where, "advised max_leaves that clustered", "each of the {} `max_leaves` advised clustered",
                 len(followed) if all(followed) else f"{sum(followed)} of {len(followed)}")


def _group_check():
    """Whether this process can make memory control groups, saying why not where it cannot."""
    if os.geteuid() != 0 or _memory_group() is None:
        print("control groups: not root, or no memory control group; those runs are left out")
        return False
    try:
        with Group(LIMITS[0]):
            pass
    except OSError as e:
        print(f"control groups: cannot make a child group here ({e}); those runs are left out")
        return False
    return True


def main():
    global _can_group
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        _child(json.loads(sys.argv[2]))
        return
    quick = "--quick" in sys.argv
    print(f"threads: the default pool ({os.cpu_count()} processors)")
    _can_group = _group_check()
    if "--grid" in sys.argv:
        _grid()
        figure.summary("memory_limits")
        return
    widths = (270_000,) if quick else WIDTHS
    limits = LIMITS[:1] if quick else LIMITS
    print(f"{N} unit rows, {PER_ROW} non-zeros each")
    results = []
    for limit in limits:
        for d in widths:
            print(f"\n{d:,} columns, limit {limit / 1e9:g} GB")
            if _can_group:
                for call in STREAMS + GROUP_CALLS:
                    ok = _scenario({"width": d, "call": call}, f"memory control group: {call}", lambda: Group(limit))
                    results.append(ok)
            for call in SPACE_CALLS:
                ok = _scenario({"width": d, "call": call, "address_space": limit}, f"address-space limit: {call}")
                results.append(ok)
    # A d x d matrix per leaf and per component: no count of leaves helps, and the refusal comes before the pass.
    print(f"\n{N} unit rows of {GMM_FULL_WIDTH:,} columns, {GMM_FULL_PER_ROW} non-zeros each, max_leaves=64, "
          f"address-space limit {GMM_FULL_LIMIT / 1e9:g} GB")
    square = []
    for call in ("fit_predict_sparse gmm-full", "fit_predict_csr gmm-full"):
        plan = {"width": GMM_FULL_WIDTH, "per_row": GMM_FULL_PER_ROW, "call": call, "max_leaves": 64,
                "address_space": GMM_FULL_LIMIT}
        lines = _run(plan)
        _show(f"address-space limit: {call}", lines)
        results.append(all(line["outcome"] in ("done", "refused") for line in lines))
        square.extend(line["seconds"] for line in lines if line["outcome"] == "refused")
    print(f"\n{sum(results)} of {len(results)} runs without a fault: every process lived, every MemoryError with its "
          "message, every advice below the value refused, and every advised max_leaves clustered")
    followed, refusals = list(_followed), list(_refusals)
    if quick:
        return
    _followed.clear()
    _grid()
    if not _can_group:
        return
    where = "`benchmarks/memory_limits.py` runs the acceptance"
    _figures(where, results, followed)
    figure.claim(where, "every refusal within 8 s", "refused with its message within 8 s",
                 max(refusals, default=0.0) <= 8.0, f"the slowest after {max(refusals, default=0.0):.1f} s")
    slowest = f"{len(square)} refused, the slowest after {max(square, default=0.0):.2f} s"
    figure.claim(where, "gmm-full refused in under 0.1 s", "refused in under 0.1 s",
                 len(square) == 2 and max(square) < 0.1, slowest)
    figure.summary("memory_limits")


if __name__ == "__main__":
    main()
