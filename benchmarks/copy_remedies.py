"""Calls that copy their rows before their own check, inside tight memory limits: every process lives, and every
remedy a refusal names, followed once in a fresh process under the same limit, clusters.

The calls: `fit_predict_sparse` with `vmf`, `spherical-kmeans`, `kmeans`, `ward` and `gmm` at 2,048 leaves on 50,000
unit rows of 5,000 columns with 200 non-zeros (most rows store a column twice, which the call sums in a copy of its
own), and `Sorvan(normalize=True).fit` with `kmeans` and `gmm` and `fit_predict(..., normalize=True)` with `kmeans` at
2,000 leaves on 300,000 x 64 rows of |N(0, 1)| values (their unit-length copy takes 154 MB). Each runs in a fresh
process, with the rows made and the worker pool started first, inside a memory control group of its own whose limit
is its usage plus a margin (as root; see memory_limits.py), or under an address-space limit of its size plus the
same margin (as `prlimit --as` sets): 50, 100, 200, 300 and 360 MiB for the sparse rows, 50, 100 and 200 MiB for the
dense ones. Where it is refused, the remedy the message names (a `max_leaves`, or memory to give the process) is run
in a fresh process under that limit, and so on, three times at most. A chain fails where a process did not live
(ended by a signal), where a MemoryError names no bytes, or where a remedy followed is refused again.

    PYTHONPATH=build/python python benchmarks/copy_remedies.py
"""

import json
import os
import re
import resource
import subprocess
import sys

import readme_figures as figure
from fresh import unit_rows_csr
from memory_limits import _memory_group

MIB = 2**20
SPARSE = ("vmf", "spherical-kmeans", "kmeans", "ward", "gmm")
SPARSE_MARGINS = (50, 100, 200, 300, 360)
DENSE = ("fit kmeans", "fit gmm", "fit_predict kmeans")
DENSE_MARGINS = (50, 100, 200)
UNITS = {"bytes": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9}


def _child(call, margin, max_leaves, limit):
    import warnings

    import numpy as np
    import sorvan_cluster._core as core

    warnings.simplefilter("ignore")
    sparse = not call.startswith("fit")
    if sparse:
        rows = unit_rows_csr(50_000, 5_000, 200)
    else:
        rows = np.abs(np.random.default_rng(0).normal(0, 1, (300_000, 64)))
    core.fit_predict(np.ones((8, 2)) + np.arange(8)[:, None], method="kmeans", n_clusters=2)
    if limit == "space":
        size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + margin, resource.RLIM_INFINITY))
    else:
        mount, path, version = _memory_group()
        group = f"{mount}{path}/sorvan-copies-{os.getpid()}"
        os.mkdir(group)
        print(json.dumps({"group": group}), flush=True)
        with open(f"{group}/cgroup.procs", "w") as f:
            f.write(str(os.getpid()))
        usage = int(open(f"{group}/{'memory.usage_in_bytes' if version == 1 else 'memory.current'}").read())
        names = ["memory.limit_in_bytes", "memory.memsw.limit_in_bytes"] if version == 1 else ["memory.max"]
        for name in names:
            if os.path.exists(f"{group}/{name}"):
                with open(f"{group}/{name}", "w") as f:
                    f.write(str(usage + margin))
    try:
        if sparse:
            core.fit_predict_sparse(*rows, 5_000, method=call, n_clusters=5, max_leaves=max_leaves)
        elif call.startswith("fit "):
            core.Sorvan(method=call.split()[1], n_clusters=5, max_leaves=max_leaves, normalize=True).fit(rows)
        else:
            core.fit_predict(rows, method=call.split()[1], n_clusters=5, max_leaves=max_leaves, normalize=True)
        print(json.dumps({"outcome": "clustered"}), flush=True)
    except MemoryError as e:
        print(json.dumps({"outcome": str(e) or "bare MemoryError"}), flush=True)


def _run(call, margin, max_leaves, limit):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child",
                           json.dumps([call, margin, max_leaves, limit])], capture_output=True, text=True)
    outcome = None
    for line in proc.stdout.splitlines():
        found = json.loads(line)
        if "group" in found:
            try:
                os.rmdir(found["group"])
            except OSError:
                pass
        else:
            outcome = found["outcome"]
    if proc.returncode != 0:
        return f"ended with status {proc.returncode}"
    return outcome or "reported nothing"


def _chain(call, margin_mib, max_leaves, limit):
    """The calls run, each (margin, max_leaves, outcome), and what failed (None where the chain clustered)."""
    margin, steps = margin_mib * MIB, []
    for _ in range(4):
        outcome = _run(call, margin, max_leaves, limit)
        steps.append((margin, max_leaves, outcome))
        if outcome == "clustered":
            return steps, ("refused again after its remedy" if len(steps) > 2 else None)
        if "does not fit in memory" not in outcome:  # ended by a signal, or a MemoryError without bytes
            return steps, outcome
        advised = re.search(r"pass max_leaves=(\d+)", outcome)
        more = re.search(r"give the process (?:at least )?([0-9.]+) (bytes|kB|MB|GB) more", outcome)
        if advised:
            max_leaves = int(advised[1])
        elif more:
            margin += round(float(more[1]) * UNITS[more[2]])
        else:
            return steps, "a refusal with no remedy"
    return steps, "refused four times"


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        _child(*json.loads(sys.argv[2]))
        return
    if os.geteuid() != 0 or _memory_group() is None:
        print("skipped: the memory control groups need root and a memory controller")
        return
    cases = [(call, m, 2_048) for call in SPARSE for m in SPARSE_MARGINS]
    cases += [(call, m, 2_000) for call in DENSE for m in DENSE_MARGINS]
    results = {"sparse": [0, 0, 0], "dense": [0, 0, 0]}  # chains, refused at first, clustered after one remedy
    faults = 0
    for call, margin, leaves in cases:
        for limit in ("group", "space"):
            steps, fault = _chain(call, margin, leaves, limit)
            kind = results["sparse" if call in SPARSE else "dense"]
            kind[0] += 1
            kind[1] += steps[0][2] != "clustered"
            kind[2] += steps[0][2] != "clustered" and fault is None
            faults += fault is not None
            trail = " -> ".join(
                f"+{m / MIB:.1f} MiB max_leaves={l}: " + ("clustered" if o == "clustered" else o[:110] + "...")
                for m, l, o in steps)
            print(f"{call:<20}{limit:<6}{'FAIL: ' + fault if fault else 'pass'}\n    {trail}", flush=True)
    chains, refused, followed = results["sparse"]
    print(f"\nsparse rows: {chains} calls, {refused} refused at first, {followed} of them clustered after one remedy; "
          f"dense rows: {results['dense'][0]} calls, {results['dense'][1]} refused at first, {results['dense'][2]} "
          f"clustered after one remedy; {faults} failed")
    where = "The memory a copy's refusal names"
    figure.exact(where, "sparse calls", "each of the {} calls is refused", chains if refused == chains else refused)
    figure.claim(where, "each remedy followed once clusters", "its remedy followed once", followed == refused,
                 f"{followed} of {refused}")
    dense, dense_refused, dense_followed = results["dense"]
    figure.exact(where, "dense calls refused", "{} of the {} calls are refused naming their copy", dense_refused,
                 dense)
    figure.claim(where, "each dense remedy clusters", "each clusters after its remedy", dense_followed == dense_refused,
                 f"{dense_followed} of {dense_refused}")
    figure.summary("copy_remedies")


if __name__ == "__main__":
    main()
