"""The loader on small files that stand for huge lists, and on a large model.

For each list of the loader-memory table (per-leaf labels, the posterior table, one feature's mean, a point rule's
labels and rows) it writes a fitted image whose list holds as many items as the table says, once in the order the
writer uses and once with the list ahead of every size that bounds it, loads each in a fresh process and prints
the file size, the message and the process's peak resident memory. Then it times the load of a large model.

    PYTHONPATH=build/python python benchmarks/loader_memory.py [--skip-table] [--repeat 20]
"""

import argparse
import gzip
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

import cbor2
import numpy as np

from sorvan_cluster._core import Sorvan

MARKER = b"\x00the list\x00"


def fitted(method):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(300, 4)) + rng.integers(0, 3, size=(300, 1)) * 8.0
    est = Sorvan(method=method, n_clusters=3, seed=2, max_leaves=40, leaf_cap=4, branching=4).fit(x)
    return cbor2.loads(gzip.decompress(est.__getstate__()))[1]


def first(mapping, key):
    items = {key: mapping[key]} | {k: v for k, v in mapping.items() if k != key}
    mapping.clear()
    mapping.update(items)


def tree(record):
    return next(iter(record["state64"].values()))


def image(record, head_item, item, count):
    """The gzip member of [2, record] with MARKER replaced by `head_item` and `count` copies of `item`, compressed as
    it is made."""
    head, tail = cbor2.dumps([2, record]).split(cbor2.dumps(MARKER))
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    parts = [z.compress(head + head_item)]
    block = item * ((1 << 20) // len(item))
    per = len(block) // len(item)
    for at in range(0, count, per):
        parts.append(z.compress(block[: min(per, count - at) * len(item)]))
    parts += [z.compress(tail), z.flush()]
    return b"".join(parts)


def table():
    """(name, order, image) for each row of the table in both orders."""
    zeros, halves = b"\x00", b"\xf9\x00\x00"
    bytes_head = lambda n: b"\x5a" + n.to_bytes(4, "big")  # noqa: E731
    array_head = lambda n: b"\x9a" + n.to_bytes(4, "big")  # noqa: E731
    rows = [
        ("labels: 4e8 zeros", "kmeans", lambda r: (r, "labels", r), bytes_head, zeros, 400_000_000),
        ("proba: 2e7 half floats", "gmm", lambda r: (r, "proba", r), array_head, halves, 20_000_000),
        ("a feature mean: 3e8 half floats", "kmeans", lambda r: (tree(r)["entries"][0], "mean", r), array_head,
         halves, 300_000_000),
        ("a rule's labels: 3e8 items", "kmeans", lambda r: (r["rule"]["Centers"], "labels", r), bytes_head, zeros,
         300_000_000),
        ("a rule's rows: 3e8 half floats", "kmeans", lambda r: (r["rule"]["Centers"], "rows", r), array_head,
         halves, 300_000_000),
    ]
    top = {"labels": "labels", "proba": "proba", "mean": "state64"}
    for name, method, where, head_of, item, count in rows:
        for order in ("written", "list first"):
            record = fitted(method)
            holder, key, _ = where(record)
            if key == "proba":
                holder[key][0] = MARKER
            else:
                holder[key] = MARKER
            if order == "list first":
                first(holder, key)
                first(record, top.get(key, "rule"))
            yield name, order, image(record, head_of(count), item, count)


def load_in_child(path):
    script = (
        "import json, sys\n"
        "import sorvan_cluster._core as core\n"
        "try:\n"
        "    core.Sorvan.load(sys.argv[1])\n"
        "    message = 'loaded'\n"
        "except ValueError as e:\n"
        "    message = str(e)\n"
        "peak = next(line for line in open('/proc/self/status') if line.startswith('VmHWM:'))\n"
        "print(json.dumps([message, int(peak.split()[1]) // 1024]))\n"
    )
    run = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, env=dict(os.environ))
    if run.returncode != 0:
        return f"exit {run.returncode}: {run.stderr.strip()[-200:]}", None
    return json.loads(run.stdout)


def large_model():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(200_000, 32)) + rng.integers(0, 50, size=(200_000, 1)) * 3.0
    est = Sorvan(method="kmeans", n_clusters=50, max_leaves=20_000, seed=1).fit(x)
    return est.__getstate__()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--skip-table", action="store_true")
    ap.add_argument("--repeat", type=int, default=20)
    args = ap.parse_args()
    if not args.skip_table:
        with tempfile.TemporaryDirectory() as d:
            for name, order, data in table():
                path = os.path.join(d, "image.sorvan")
                with open(path, "wb") as f:
                    f.write(data)
                message, peak = load_in_child(path)
                print(f"{name:34s} {order:10s} {len(data) / 1e6:5.2f} MB  peak {peak} MB  {message[:90]}")
    state = large_model()
    raw = len(gzip.decompress(state))
    times = []
    for _ in range(args.repeat):
        t = time.perf_counter()
        Sorvan().__setstate__(state)
        times.append(time.perf_counter() - t)
    print(f"large model ({len(state) / 1e6:.1f} MB, {raw / 1e6:.1f} MB decompressed): load median "
          f"{statistics.median(times) * 1e3:.1f} ms, min {min(times) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
