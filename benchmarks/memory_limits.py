"""Wide sparse rows inside memory limits: every call lives, and clusters or is refused with a message.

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

Wherever a call is refused, the `max_leaves` its message advises is run in a fresh process under the same limit.
Each line says what the call did: "clustered" (with the clusters and seconds), "refused" (with the message), "killed"
(the process ended by a signal) or "bare MemoryError" (no message). Pass --quick for the 1.5 GB runs at 270,000
columns only.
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
from fresh import unit_rows_csr

N, PER_ROW = 3600, 360
WIDTHS = (50_000, 270_000, 1_000_000)
LIMITS = (1_500_000_000, 3_000_000_000)
STREAMS = ("stream 40 + 3,560", "stream 360-row chunks")
GROUP_CALLS = ("fit_predict_sparse kmeans", "fit_predict_sparse gmm")
SPACE_CALLS = ("fit_predict_sparse", "fit_csr", "fit_predict_csr", "partial_fit_csr")
GMM_FULL_WIDTH, GMM_FULL_PER_ROW, GMM_FULL_LIMIT = 5000, 60, 6_000_000_000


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
    matrix = unit_rows_csr(N, d, plan.get("per_row", PER_ROW))
    extra = {"max_leaves": plan["max_leaves"]} if plan.get("max_leaves") else {}
    if call.startswith("stream"):
        model = core.Sorvan(method="kmeans", **extra)
        chunks = [(0, 40), (40, N)] if "3,560" in call else [(a, a + 360) for a in range(0, N, 360)]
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
            loaded = core.Sorvan.load(path)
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
        found = re.search(r"max_leaves=(\d+) or fewer", line.get("message", ""))
        if line["outcome"] == "refused" and found:
            return int(found.group(1))
    return None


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
            advised = re.search(r"max_leaves=(\d+) or fewer", message)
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


def _scenario(plan, label, make_group=None):
    """One call and, when it is refused, its advised max_leaves in a fresh process under the same limit; returns
    whether every process lived and every MemoryError had a message."""
    def once(s):
        if make_group is None:
            return _run(s)
        with make_group() as group:
            return _run(s, group)

    lines = once(plan)
    _show(label, lines)
    _refusals.extend(line["seconds"] for line in lines if line["outcome"] == "refused")
    sound = all(not line["outcome"].startswith(("killed", "bare", "failed")) for line in lines)
    advised = _advised(lines)
    if advised:
        followed = once({**plan, "max_leaves": advised})
        _show(f"{label}, max_leaves={advised} as advised, in a fresh process", followed)
        clustered = all(line["outcome"] == "done" for line in followed)
        _followed.append(clustered)
        sound = sound and clustered
    return sound


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        _child(json.loads(sys.argv[2]))
        return
    quick = "--quick" in sys.argv
    widths = (270_000,) if quick else WIDTHS
    limits = LIMITS[:1] if quick else LIMITS
    print(f"{N} unit rows, {PER_ROW} non-zeros each; threads: the default pool ({os.cpu_count()} processors)")
    results = []
    can_group = os.geteuid() == 0 and _memory_group() is not None
    if can_group:
        try:
            with Group(limits[0]):
                pass
        except OSError as e:
            can_group = False
            print(f"control groups: cannot make a child group here ({e}); those runs are left out")
    else:
        print("control groups: not root, or no memory control group; those runs are left out")
    for limit in limits:
        for d in widths:
            print(f"\n{d:,} columns, limit {limit / 1e9:g} GB")
            if can_group:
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
    print(f"\n{sum(results)} of {len(results)} runs lived, every MemoryError with its message, and every advised "
          "max_leaves clustered")
    if quick or not can_group:
        return
    where = "`benchmarks/memory_limits.py` runs the acceptance"
    figure.exact(where, "runs where the process lived", "In all {} runs the process lived",
                 len(results) if all(results) else f"{sum(results)} of {len(results)}")
    figure.claim(where, "every refusal within 8 s", "refused with its message within 8 s",
                 max(_refusals, default=0.0) <= 8.0, f"the slowest after {max(_refusals, default=0.0):.1f} s")
    figure.exact(where, "advised max_leaves that clustered", "each of the {} `max_leaves` advised clustered",
                 len(_followed) if all(_followed) else f"{sum(_followed)} of {len(_followed)}")
    slowest = f"{len(square)} refused, the slowest after {max(square, default=0.0):.2f} s"
    figure.claim(where, "gmm-full refused in under 0.1 s", "refused in under 0.1 s",
                 len(square) == 2 and max(square) < 0.1, slowest)
    figure.summary("memory_limits")


if __name__ == "__main__":
    main()
