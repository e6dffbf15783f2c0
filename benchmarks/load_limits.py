"""Loads of wide models, and the reads that make one large table, inside memory limits: every call lives, and
succeeds or is refused with a message that names the bytes.

The models, saved first without a limit:
- the trees that `partial_fit_csr` streams from 3,600 and from 1,350 unit rows of 50,000 columns (360 non-zeros each)
  into `Sorvan(method="kmeans", n_clusters=5)`, not clustered: 1,800 and 1,350 leaves, files of 36 and 22 MB;
- a `kmeans` model of 50 clusters on 5,000 rows of 2,000 columns, whose `outlier_scores(metric="mahalanobis")`
  factors a 2,000 x 2,000 matrix per cluster its rows reach, two at a time;
- a `gmm` model of 200 components on rows of 16 columns, whose `predict_proba` of 1,000,000 rows is a table of
  200 columns.
Each run is a fresh process that loads a model and makes one call, inside a memory control group of its own (as root;
see memory_limits.py) and under an address-space limit of the same size (as `prlimit --as` sets): the loads in
groups of 1, 1.5 and 3 GB, `microcluster_centers_` of the 1,350 leaves, the Mahalanobis scores of 100 rows and the
posteriors in 1.5 GB. Each line says what the call did: "done" (with its seconds), "refused" (with the message),
"killed" (the process ended by a signal) or "bare MemoryError".

    PYTHONPATH=build/python python benchmarks/load_limits.py
"""

import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

from fresh import unit_rows_csr
from memory_limits import Group, _memory_group

WIDTH, PER_ROW = 50_000, 360
GB = 1_000_000_000


def _models(folder):
    """{name: path} of the saved models."""
    import numpy as np

    import sorvan_cluster._core as core

    paths = {}
    for rows in (3600, 1350):
        data, indices, indptr = unit_rows_csr(rows, WIDTH, PER_ROW)
        model = core.Sorvan(method="kmeans", n_clusters=5)
        model.partial_fit_csr(data, indices, indptr, WIDTH)
        paths[f"{model.n_leaves_} leaves"] = os.path.join(folder, f"leaves{model.n_leaves_}.sorvan")
        model.save(paths[f"{model.n_leaves_} leaves"])
    rng = np.random.default_rng(0)
    centres = rng.normal(scale=4.0, size=(50, 2000))
    x = centres[np.arange(5000) % 50] + rng.normal(size=(5000, 2000))
    paths["mahalanobis"] = os.path.join(folder, "mahalanobis.sorvan")
    core.Sorvan(method="kmeans", n_clusters=50).fit(x).save(paths["mahalanobis"])
    centres = rng.normal(scale=6.0, size=(200, 16))
    x = centres[np.arange(100_000) % 200] + rng.normal(size=(100_000, 16))
    paths["posteriors"] = os.path.join(folder, "posteriors.sorvan")
    core.Sorvan(method="gmm", n_clusters=200, max_iter=20).fit(x).save(paths["posteriors"])
    return paths


def _child(plan):
    import numpy as np

    import sorvan_cluster._core as core

    def report(step, outcome, **figures):
        print(json.dumps({"step": step, "outcome": outcome, **figures}), flush=True)

    def attempt(step, call):
        start = time.perf_counter()
        try:
            result = call()
        except MemoryError as e:
            report(step, "refused" if str(e) else "bare MemoryError", message=str(e),
                   seconds=time.perf_counter() - start)
            return None
        report(step, "done", seconds=time.perf_counter() - start)
        return result

    rows = None
    if plan["call"] == "predict_proba":
        rows = np.random.default_rng(1).normal(size=(1_000_000, 16))
    if plan.get("address_space"):
        resource.setrlimit(resource.RLIMIT_AS, (plan["address_space"], resource.RLIM_INFINITY))
    model = attempt("load", lambda: core.Sorvan.load(plan["path"]))
    if model is None or plan["call"] == "load":
        return
    if plan["call"] == "microcluster_centers_":
        attempt("microcluster_centers_", lambda: model.microcluster_centers_)
    elif plan["call"] == "outlier_scores":
        probe = np.zeros((100, 2000))
        attempt("outlier_scores(metric='mahalanobis')", lambda: model.outlier_scores(probe, metric="mahalanobis"))
    else:
        attempt("predict_proba", lambda: model.predict_proba(rows))


def _run(plan, limit, group):
    """The lines of one child run inside a group of `limit` bytes, or under an address-space limit of that size."""
    command = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(
        plan if group else {**plan, "address_space": limit})]

    def enter():
        if group:
            group.enter()

    proc = subprocess.run(command, capture_output=True, text=True, preexec_fn=enter, timeout=900)
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode < 0:
        lines.append({"step": "(next step)", "outcome": f"killed ({signal.Signals(-proc.returncode).name})"})
    elif proc.returncode != 0:
        lines.append({"step": "(process)", "outcome": "failed", "message": proc.stderr.strip().splitlines()[-1:]})
    return lines


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        _child(json.loads(sys.argv[2]))
        return
    can_group = os.geteuid() == 0 and _memory_group() is not None
    if not can_group:
        print("control groups: not root, or no memory control group; those runs are left out")
    runs = [("1800 leaves", "load", limit) for limit in (1.5 * GB, 3 * GB)]
    runs += [("1350 leaves", "load", limit) for limit in (1 * GB, 1.5 * GB)]
    runs += [("1350 leaves", "microcluster_centers_", 1.5 * GB), ("mahalanobis", "outlier_scores", 1.5 * GB),
             ("posteriors", "predict_proba", 1.5 * GB)]
    sound = []
    with tempfile.TemporaryDirectory() as folder:
        paths = _models(folder)
        for model, call, limit in runs:
            for kind in (("memory control group", "address-space limit") if can_group else ("address-space limit",)):
                plan = {"path": paths[model], "call": call}
                if kind == "memory control group":
                    with Group(int(limit)) as group:
                        lines = _run(plan, int(limit), group)
                else:
                    lines = _run(plan, int(limit), None)
                print(f"{model}, {call}, {kind} of {limit / GB:g} GB")
                for line in lines:
                    seconds = f" ({line['seconds']:.1f} s)" if line.get("seconds") is not None else ""
                    print(f"    {line['step']}: {line['outcome']}{seconds}")
                    if line.get("message") and line["outcome"] != "done":
                        print(f"      {line['message']}")
                sound.append(all(line["outcome"] in ("done", "refused") for line in lines))
    print(f"\n{sum(sound)} of {len(sound)} runs lived, each call done or refused with its message")


if __name__ == "__main__":
    main()
