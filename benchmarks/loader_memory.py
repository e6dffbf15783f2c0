"""The loader on small files that stand for huge lists, on files whose sizes agree, and on large saved models.

Three tables, each image loaded in a fresh process, its peak resident memory (VmHWM) printed:
- lists: for each list of the first loader-memory table (per-leaf labels, the posterior table, one feature's mean, a
  point rule's labels and rows) a fitted image whose list holds as many items as the row says, once in the order
  the writer uses and once with the list ahead of every size that bounds it;
- sizes: images whose sizes disagree (a tree's dim beside the record's, empty rows where values belong, children
  past both arenas, a mixture's lists, components past their width, a tree in each precision, a posterior table
  past the leaves, components without their error, copies of an entry past the labels, centres past what the head
  finds, a rule without a tree), each refused before any list is held, and images whose sizes agree (3e7 centres of
  4 values, with as many clusters asked for; an unfitted estimator with one long component), which load
  within 50 MB plus four bytes per byte of their decompressed content (`--items` sets the count, 3e7 by default);
- saved: models `save` writes, with the memory a load adds: the rise a process's first load gives (a model of a few
  KiB: nearly all of it the pages of the module's code that the load runs, mapped as it first runs them, which move
  with the build's layout from commit to commit), then, in a process that has loaded that model and so mapped that
  code, what each model's load adds, in all and per byte of its decompressed content; printed beside the README's
  figures (see readme_figures.py).
- room: models whose load is measured against what the process may still take (their state past 64 MiB: wide
  sparse leaves, many narrow leaves, single precision, full and fd features), each saved, then loaded in two fresh
  processes after the small model: one under an address-space limit 32 MB above what it maps and the file it reads,
  whose refusal names the bytes the load counts on beyond the file, and one without a limit, whose peak rise less
  the file is what the load took beyond it; the figure must never be below that nor above twice it and 64 MiB.
Then it times the load of a large model.

    PYTHONPATH=build/python python benchmarks/loader_memory.py [--skip-table] [--skip-room] [--items 1e8]
        [--repeat 20]
"""

import argparse
import copy
import gzip
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
import zlib

import cbor2
import numpy as np

import readme_figures as figure
from fresh import unit_rows_csr
from sorvan_cluster._core import Sorvan

MARKER = b"\x00the list\x00"
HALF = b"\xf9\x3c\x00"  # 1.0 in half precision


def fitted(method, **params):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(300, 4)) + rng.integers(0, 3, size=(300, 1)) * 8.0
    est = Sorvan(method=method, n_clusters=3, seed=2, max_leaves=40, leaf_cap=4, branching=4, **params).fit(x)
    return cbor2.loads(gzip.decompress(est.__getstate__()))[1]


def first(mapping, key):
    items = {key: mapping[key]} | {k: v for k, v in mapping.items() if k != key}
    mapping.clear()
    mapping.update(items)


def tree(record):
    return next(iter(record["state64"].values()))


def image(record, fills):
    """The gzip member of [2, record] with each MARKER replaced, in order, by (head, item, count): the head and then
    `count` copies of `item`, compressed as they are made; and the length of the CBOR inside."""
    pieces = cbor2.dumps([2, record]).split(cbor2.dumps(MARKER))
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    parts, size = [], 0
    for i, piece in enumerate(pieces):
        parts.append(z.compress(piece))
        size += len(piece)
        if i == len(fills):
            break
        head, item, count = fills[i]
        parts.append(z.compress(head))
        size += len(head) + count * len(item)
        block = item * max(1, (1 << 20) // len(item))
        per = len(block) // len(item)
        for at in range(0, count, per):
            parts.append(z.compress(block[: min(per, count - at) * len(item)]))
    parts.append(z.flush())
    return b"".join(parts), size


def bytes_head(n):
    return b"\x5b" + n.to_bytes(8, "big")


def array_head(n):
    return b"\x9b" + n.to_bytes(8, "big")


def lists():
    """(name, order, record, fills) for each row of the first table in both orders."""
    rows = [
        ("labels: 4e8 zeros", "kmeans", lambda r: (r, "labels"), bytes_head, b"\x00", 400_000_000),
        ("proba: 2e7 half floats", "gmm", lambda r: (r, "proba"), array_head, HALF, 20_000_000),
        ("a feature mean: 3e8 half floats", "kmeans", lambda r: (tree(r)["entries"][0], "mean"), array_head, HALF,
         300_000_000),
        ("a rule's labels: 3e8 items", "kmeans", lambda r: (r["rule"]["Centers"], "labels"), bytes_head, b"\x00",
         300_000_000),
        ("a rule's rows: 3e8 half floats", "kmeans", lambda r: (r["rule"]["Centers"], "rows"), array_head, HALF,
         300_000_000),
    ]  # fmt: skip
    top = {"labels": "labels", "proba": "proba", "mean": "state64"}
    for name, method, where, head_of, item, count in rows:
        for order in ("written", "list first"):
            record = fitted(method)
            holder, key = where(record)
            if key == "proba":
                holder[key][0] = MARKER
            else:
                holder[key] = MARKER
            if order == "list first":
                first(holder, key)
                first(record, top.get(key, "rule"))
            yield name, order, record, [(head_of(count), item, count)]


def sizes(n):
    """(name, record, fills) for records whose sizes disagree, then for records whose sizes agree."""
    r = fitted("kmeans")
    tree(r)["dim"] = 3 * n
    tree(r)["entries"][0]["mean"] = MARKER
    yield "the tree's dim 3N, an entry's mean of 3N half floats", r, [(array_head(3 * n), HALF, 3 * n)]
    r = fitted("kmeans", feature="fd")
    tree(r)["dim"] = n
    tree(r)["entries"][0]["sketch"] = MARKER
    yield "the tree's dim N, an fd sketch of N empty rows", r, [(array_head(n), b"\x80", n)]
    r = fitted("kmeans", feature="fd")
    tree(r)["dim"] = r["dim"] = n
    tree(r)["entries"][0]["sketch"] = MARKER
    yield "both dims N, an fd sketch of N empty rows", r, [(array_head(n), b"\x80", n)]
    r = fitted("kmeans")
    r["dim"] = n
    r["rule"]["Centers"]["rows"] = MARKER
    yield "the record's dim N, a rule's rows of 3N half floats", r, [(array_head(3 * n), HALF, 3 * n)]
    r = fitted("kmeans")
    tree(r)["branching"] = tree(r)["leaf_cap"] = 2**40
    tree(r)["nodes"][0]["children"] = MARKER
    yield "branching 2^40, node 0's children N zeros", r, [(array_head(n), b"\x00", n)]
    r = fitted("gmm")
    r["rule"]["Posterior"]["logw"] = r["rule"]["Posterior"]["kernel"]["Diagonal"]["means"] = MARKER
    yield "a mixture's logw N, means N empty lists", r, [(array_head(n), HALF, n), (array_head(n), b"\x80", n)]
    r = fitted("gmm")
    r["nmf_dim"] = 2**40
    r["nmf_components"] = MARKER
    r["nmf_reconstruction_err"] = 0.5
    yield "nmf_dim 2^40, N empty components (stepped over)", r, [(array_head(n), b"\x80", n)]
    r = fitted("kmeans")
    r["state32"] = copy.deepcopy(r["state64"])
    tree(r)["dim"] = n
    tree(r)["entries"][0]["mean"] = MARKER
    yield "a tree in each precision, one of dim N and a mean of N", r, [(array_head(n), HALF, n)]
    r = fitted("gmm")
    tree(r)["entries"] += [tree(r)["entries"][0]] * int(n**0.5)
    r["labels"] = [0] * len(tree(r)["entries"])
    r["proba"] = [MARKER, 3]
    yield "sqrt(N) entries more, a posterior table of N zeros", r, [(bytes_head(n), b"\x00", n)]
    r = cbor2.loads(gzip.decompress(Sorvan(method="kmeans", projection="svd", projection_dim=2).__getstate__()))[1]
    r["nmf_components"] = [MARKER]
    yield "a component of N half floats without its error", r, [(array_head(n), HALF, n)]
    r = fitted("kmeans")
    item = cbor2.dumps(tree(r)["entries"][0])
    tree(r)["entries"] = MARKER
    yield "N/30 copies of an entry, the labels of the tree", r, [(array_head(n // 30), item, n // 30)]
    r = fitted("kmeans")
    r["rule"]["Centers"]["labels"] = r["rule"]["Centers"]["rows"] = MARKER
    yield "n_clusters 3, a rule of N centres of 4 half floats", r, [(bytes_head(n), b"\x00", n),
                                                                   (array_head(4 * n), HALF, 4 * n)]
    r = cbor2.loads(gzip.decompress(Sorvan(method="kmeans").__getstate__()))[1]
    r["rule"] = {"Centers": {"labels": MARKER, "rows": []}}
    yield "unfitted, a rule of width 0 and N labels", r, [(bytes_head(n), b"\x00", n)]
    r = fitted("kmeans")
    r["n_clusters"] = n
    r["rule"]["Centers"]["labels"] = r["rule"]["Centers"]["rows"] = MARKER
    yield "agree: n_clusters N, a rule's labels N zeros, rows 4N half floats", r, [(bytes_head(n), b"\x00", n),
                                                                                   (array_head(4 * n), HALF, 4 * n)]
    r = cbor2.loads(gzip.decompress(Sorvan(method="kmeans", projection="svd", projection_dim=2).__getstate__()))[1]
    r["nmf_components"] = [MARKER]
    r["nmf_reconstruction_err"] = 0.5
    yield "agree: unfitted, one component of N half floats", r, [(array_head(n), HALF, n)]


def saved_models():
    """(name, estimator, rows): first a model of a few KiB, loaded first in each child, then large ones."""
    yield "kmeans, 4 columns, 40 leaves", Sorvan(method="kmeans", n_clusters=3, max_leaves=40), \
        np.random.default_rng(5).normal(size=(300, 4))
    rng = np.random.default_rng(0)
    integers = rng.integers(0, 10**6, size=(300_000, 1)).astype(float)
    yield "kmeans, 32 columns, 20,000 leaves", Sorvan(method="kmeans", n_clusters=50, max_leaves=20_000), \
        rng.normal(size=(200_000, 32))
    yield "kmeans, spherical, one column of integers", Sorvan(method="kmeans", feature="spherical", n_clusters=5,
                                                              max_leaves=100_000, leaf_cap=2, branching=2), integers
    yield "gmm-full, full, one column of integers", Sorvan(method="gmm-full", feature="full", n_clusters=5,
                                                           max_leaves=100_000), integers
    yield "gmm, fd, 8 columns", Sorvan(method="gmm", feature="fd", n_clusters=5, max_leaves=20_000), \
        rng.normal(size=(100_000, 8))


def load_in_child(path, first=None):
    """(message, peak MB, MB the load added to what the process held); with `first`, the child loads that file before,
    then resets its peak (clear_refs 5), and the last item is what that first load added."""
    script = (
        "import json, sys\n"
        "import sorvan_cluster._core as core\n"
        "def kb(key):\n"
        "    return int(next(line for line in open('/proc/self/status') if line.startswith(key)).split()[1])\n"
        "core.Sorvan.load\n"
        "first = None\n"
        "if len(sys.argv) > 2:\n"
        "    before = kb('VmRSS:')\n"
        "    core.Sorvan.load(sys.argv[2])\n"
        "    first = (kb('VmHWM:') - before) / 1024\n"
        "    with open('/proc/self/clear_refs', 'w') as f:\n"
        "        f.write('5')\n"
        "before = kb('VmRSS:')\n"
        "try:\n"
        "    core.Sorvan.load(sys.argv[1])\n"
        "    message = 'loaded'\n"
        "except ValueError as e:\n"
        "    message = str(e)\n"
        "print(json.dumps([message, kb('VmHWM:') / 1024, (kb('VmHWM:') - before) / 1024, first]))\n"
    )
    run = subprocess.run([sys.executable, "-c", script, path] + ([first] if first else []), capture_output=True,
                         text=True, env=dict(os.environ))
    if run.returncode != 0:
        return f"exit {run.returncode}: {run.stderr.strip()[-200:]}", None, None, None
    return json.loads(run.stdout)


def room_models():
    """(name, the state of a model whose load takes more than 64 MiB)."""
    rng = np.random.default_rng(2)
    d = 50_000
    data, indices, indptr = unit_rows_csr(1350, d, 360)
    wide = Sorvan(method="kmeans", n_clusters=5)
    wide.partial_fit_csr(data, indices, indptr, d)
    yield "1,350 leaves of 50,000 columns (sparse rows)", wide.__getstate__()
    del wide
    yield "2,000 leaves of 6,000 columns, float32", Sorvan(method="kmeans", n_clusters=5, max_leaves=2000).fit(
        rng.normal(size=(3000, 6000)).astype(np.float32)).__getstate__()
    yield "200,000 leaves of 32 columns", Sorvan(method="kmeans", n_clusters=50, max_leaves=200_000).fit(
        rng.normal(size=(400_000, 32))).__getstate__()
    yield "4,000 full leaves of 100 columns", Sorvan(method="kmeans", feature="full", n_clusters=5,
                                                     max_leaves=4000).fit(rng.normal(size=(8000, 100))).__getstate__()
    yield "8,000 fd leaves of 128 columns", Sorvan(method="kmeans", feature="fd", n_clusters=5, max_leaves=8000).fit(
        rng.normal(size=(16_000, 128))).__getstate__()


def counted_in_child(path, first):
    """The bytes a load of `path` counts on beyond its file, from its refusal in a fresh process (which loads `first`
    before) under an address-space limit 32 MB above what it maps and the file; None when it is not refused so."""
    script = (
        "import os, resource, sys\n"
        "import sorvan_cluster._core as core\n"
        "core.Sorvan.load(sys.argv[2])\n"
        "size = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024\n"
        "room = size + os.path.getsize(sys.argv[1]) + 32_000_000\n"
        "resource.setrlimit(resource.RLIMIT_AS, (room, resource.RLIM_INFINITY))\n"
        "try:\n"
        "    core.Sorvan.load(sys.argv[1])\n"
        "except MemoryError as e:\n"
        "    print(e)\n"
    )
    run = subprocess.run([sys.executable, "-c", script, path, first], capture_output=True, text=True,
                         env=dict(os.environ))
    found = re.search(r"its state takes about ([\d.]+) ([kMG]?B)", run.stdout)
    if not found:
        return None
    return float(found.group(1)) * {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9}[found.group(2)]


def room_table(folder, small):
    print("room: the bytes a load counts on beyond its file, against its peak rise less the file")
    ratios, sound = [], True
    for name, state in room_models():
        path = os.path.join(folder, "room.sorvan")
        with open(path, "wb") as f:
            f.write(state)
        counted = counted_in_child(path, small)
        _, _, rise, _ = load_in_child(path, small)
        rise_bytes = rise * 2**20 - len(state)
        ok = counted is not None and rise_bytes <= counted <= 2 * rise_bytes + 2**26
        sound = sound and ok
        if counted is not None:
            ratios.append(counted / rise_bytes)
        shown = "not refused" if counted is None else f"{counted / 1e6:8.1f} MB counted"
        print(f"  {name:46s} {len(state) / 1e6:6.1f} MB file  {shown}  rise {rise_bytes / 1e6:8.1f} MB  "
              f"{'' if counted is None else f'{counted / rise_bytes:.2f}x'}  {'ok' if ok else 'OUT OF BOUNDS'}")
    where = "The bytes are those the first pass counts"
    figure.claim(where, "every load counted at or above its peak rise, within twice it and 64 MiB",
                 "never below the peak a load reaches", sound, f"{min(ratios):.2f}x to {max(ratios):.2f}x")
    figure.span(where, "counted over the peak rise", "{} to {} times", ratios, digits=2)


def large_model():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(200_000, 32)) + rng.integers(0, 50, size=(200_000, 1)) * 3.0
    est = Sorvan(method="kmeans", n_clusters=50, max_leaves=20_000, seed=1).fit(x)
    return est.__getstate__()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--skip-table", action="store_true")
    ap.add_argument("--skip-room", action="store_true")
    ap.add_argument("--items", type=float, default=3e7, help="N of the sizes table")
    ap.add_argument("--repeat", type=int, default=20)
    args = ap.parse_args()
    if not args.skip_table:
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "image.sorvan")
            print("lists")
            for name, order, record, fills in lists():
                data, _ = image(record, fills)
                with open(path, "wb") as f:
                    f.write(data)
                message, peak, _, _ = load_in_child(path)
                print(f"  {name:34s} {order:10s} {len(data) / 1e6:5.2f} MB  peak {peak:6.0f} MB  {message[:90]}")
            n = int(args.items)
            print(f"sizes, N = {n:.0e}")
            for name, record, fills in sizes(n):
                data, size = image(record, fills)
                with open(path, "wb") as f:
                    f.write(data)
                message, peak, _, _ = load_in_child(path)
                limit = 50 + 4 * size / 2**20
                print(f"  {name:52s} {len(data) / 1e6:5.2f} MB ({size / 2**20:6.0f} MiB inside)  peak {peak:6.0f} MB "
                      f"(50 + 4 per byte: {limit:5.0f})  {message[:80]}")
            print("saved")
            small = os.path.join(d, "small.sorvan")
            code, alone, per_byte = None, None, []
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for name, est, x in saved_models():
                    data = est.fit(x).__getstate__()
                    size = len(gzip.decompress(data))
                    if code is None:
                        with open(small, "wb") as f:
                            f.write(data)
                        _, _, alone, code = load_in_child(small, small)
                        print(f"  {name:44s} {size / 2**10:5.1f} KiB inside: a process's first load adds "
                              f"{code:5.2f} MiB (the module's code it maps); the next adds {alone:5.2f} MiB")
                        continue
                    with open(path, "wb") as f:
                        f.write(data)
                    _, _, rise, _ = load_in_child(path, small)
                    per_byte.append(rise / (size / 2**20))
                    print(f"  {name:44s} {size / 2**20:5.1f} MiB inside, after the small one the load adds "
                          f"{rise:5.1f} MiB: {per_byte[-1]:.2f} bytes per byte")
            where = "The loader reads a file twice:"
            figure.span(where, "bytes per byte of the large models", "adds {} to {} bytes per byte", per_byte)
            figure.claim(where, "the small model, loaded again: under 0.1 MiB", "adds less than 0.1 MiB", alone < 0.1,
                         f"{alone:.3f} MiB")
            figure.span(where, "a process's first load: the module's code, MiB", "maps {} to {} MiB", [code])
    if not args.skip_room:
        with tempfile.TemporaryDirectory() as d:
            small = os.path.join(d, "small.sorvan")
            with open(small, "wb") as f:
                f.write(Sorvan(method="kmeans", n_clusters=3, max_leaves=40).fit(
                    np.random.default_rng(5).normal(size=(300, 4))).__getstate__())
            room_table(d, small)
    if not (args.skip_table and args.skip_room):
        figure.summary("loader_memory")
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
