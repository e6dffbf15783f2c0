"""The peak a call's memory check expects, against what the call takes in a fresh process (benchmarks/room_model.py
measures the whole table)."""

import json
import re

import pytest

ROOM_SCRIPT = r"""
import json, warnings
import numpy as np
import sorvan_cluster._core as core
import _sorvan_testkit as tk

warnings.simplefilter("ignore")
MIB = 2**20
rng = np.random.default_rng(0)
t = np.linspace(0, np.pi, 10_000)
moons = np.concatenate([np.c_[np.cos(t), np.sin(t)], np.c_[1 - np.cos(t), 0.5 - np.sin(t)]])
moons += rng.normal(0, 0.05, moons.shape)
square = np.abs(rng.normal(0, 8, (5, 60))[np.arange(1500) % 5] + rng.normal(size=(1500, 60)))
n, d, per = 400, 100_000, 20
indices = np.concatenate([np.sort(rng.choice(d, per, replace=False)) for _ in range(n)]).astype(np.int64)
csr = (rng.uniform(0.5, 1.5, n * per), indices, np.arange(0, n * per + 1, per, dtype=np.int64), d)
core.fit_predict(moons[:50], method="kmeans", n_clusters=2)  # the pool starts before the limits


def stream(method, **kw):
    model = core.Sorvan(method=method, **kw)
    for a in range(0, len(moons), 5_000):
        model.partial_fit(moons[a : a + 5_000])
    return model


def status(field):
    return int(open("/proc/self/status").read().split(field + ":")[1].split()[0]) * 1024


held = stream("kmedoids", n_clusters=2, max_leaves=3_000)
CASES = [
    ("one-shot", "hdbscan", 2, len(moons), 0, {"max_leaves": 3_000},
     lambda: core.fit_predict(moons, method="hdbscan", max_leaves=3_000)),
    ("tree", "spectral", 2, len(moons), 0, {"max_leaves": 3_000, "n_clusters": 2},
     lambda: core.Sorvan(method="spectral", n_clusters=2, max_leaves=3_000).fit(moons)),
    ("clustering", "kmedoids", 2, 0, held.n_leaves_, {"max_leaves": 3_000, "n_clusters": 2}, held.partial_fit),
    ("one-shot", "gmm-full", 60, len(square), 0, {"max_leaves": 300, "n_clusters": 5},
     lambda: core.fit_predict(square, method="gmm-full", n_clusters=5, max_leaves=300)),
    ("leader", "kmeans", d, n, 0, {"max_leaves": 64, "n_clusters": 5},
     lambda: core.fit_predict_sparse(*csr, method="kmeans", n_clusters=5, max_leaves=64)),
]
for road, method, width, rows, leaves, settings, call in CASES:
    expected = tk.room_peak(road, method, width, rows=rows, leaves=leaves, **settings)
    limit_address_space(int(expected) + 64 * MIB)
    before = status("VmRSS")
    open("/proc/self/clear_refs", "w").write("5")
    try:
        call()
        outcome = "clustered"
    except MemoryError as e:
        outcome = str(e)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(json.dumps([road, method, outcome, expected, status("VmHWM") - before]))
"""


def test_what_a_call_is_expected_to_take_bounds_what_it_takes(limited_child):
    # Narrow rows on thousands of leaves (the density and graph heads hold no table of every pair of leaves), a
    # head with a d x d matrix per leaf and per component, and wide sparse rows: inside an address-space limit of
    # the expected peak (and 64 MiB for the interpreter's own), each call clusters; the resident set grows by no
    # more than the expected peak, and by more than half of what it exceeds 64 MiB by.
    for line in limited_child(ROOM_SCRIPT):
        road, method, outcome, expected, grown = json.loads(line)
        assert outcome == "clustered", (road, method, outcome)
        assert grown <= expected, (road, method, expected, grown)
        assert expected <= 2 * grown + 2**26, (road, method, expected, grown)


REFUSED_SCRIPT = r"""
import warnings
import numpy as np
import sorvan_cluster._core as core

warnings.simplefilter("ignore")
n, d, per = 200, 30_000, 20
rng = np.random.default_rng(0)
indices = np.concatenate([np.sort(rng.choice(d, per, replace=False)) for _ in range(n)]).astype(np.int64)
data = rng.uniform(0.5, 1.5, n * per)
indptr = np.arange(0, n * per + 1, per, dtype=np.int64)
core.fit_predict(rng.random((50, 2)), method="kmeans", n_clusters=2)  # the pool starts before the limit
stream = core.Sorvan(method="kmeans")
stream.partial_fit_csr(data[: 40 * per], indices[: 40 * per], indptr[:41], d)
limit_address_space(150_000_000)
rss, held = int(open("/proc/self/status").read().split("VmRSS:")[1].split()[0]) * 1024, stream.n_leaves_
try:
    stream.partial_fit_csr(data[40 * per :], indices[40 * per :], indptr[40:] - indptr[40], d)
except MemoryError as e:
    print("refused", str(e).startswith("the leaves do not fit in memory"))
grown = int(open("/proc/self/status").read().split("VmRSS:")[1].split()[0]) * 1024 - rss
print(grown, (stream.n_leaves_ - held) * d * 8)
core.Sorvan().__setstate__(stream.__getstate__())
print("loaded")
"""


def test_a_refused_call_gives_back_what_it_freed(limited_child):
    # A stream's chunk refused under an address-space limit keeps the leaves it took; what else it took it frees as
    # it unwinds, and that goes back to the system rather than staying resident with the allocator (where the next
    # call's check, inside a memory control group, would count it as taken). The model's own state then loads in the
    # same process under the same limit.
    refused, grown, loaded = limited_child(REFUSED_SCRIPT)
    assert refused == "refused True"
    grown, leaves = map(int, grown.split())
    # The leaves kept hold a mean and a variance of d values each, and their nodes a little more.
    assert grown <= 2 * leaves + 2**24, (grown, leaves)
    assert loaded == "loaded"


COPY_SCRIPT = r"""
import numpy as np
import sorvan_cluster._core as core

core.fit_predict(np.random.default_rng(0).random((50, 2)), method="kmeans", n_clusters=2)  # the pool starts first
# Rows that take no memory of their own (every row the same one), and CSR arrays whose pages are never written:
# each call must copy what it is given before its own check.
one = np.abs(np.random.default_rng(1).normal(size=64))
rows = np.broadcast_to(one, (150_000, 64))
narrow = np.broadcast_to(one.astype(np.float32), (300_000, 64))
nnz = 5_000_000
csr = (np.zeros(nnz), np.zeros(nnz, dtype=np.int64), np.arange(0, nnz + 1, 100, dtype=np.int64), 5_000)
# The canonical order of a million rows of one column, and copies too small to be measured before they are made.
column = np.random.default_rng(2).random((1_000_000, 1))
limit_address_space(40_000_000)
calls = [
    lambda: core.Sorvan(method="kmeans", normalize=True).fit(rows),
    lambda: core.fit_predict(rows, method="kmeans", normalize=True),
    lambda: core.fit_predict(narrow, method="kmeans"),
    lambda: core.fit_predict_sparse(*csr, method="vmf"),
    lambda: core.Sorvan(canonical_order=True).fit(column),
    lambda: core.fit_predict(column, method="kmeans", canonical_order=True),
    lambda: core.Sorvan(canonical_order=True).fit_csr(column[:, 0], np.zeros(len(column), dtype=np.int64),
                                                      np.arange(len(column) + 1, dtype=np.int64), 1),
    lambda: core.fit_predict(rows[:100_000], method="kmeans", normalize=True),
    lambda: core.fit_predict_sparse(*csr, method="kmeans"),
]
for call in calls:
    try:
        call()
        print("clustered")
    except MemoryError as e:
        print(e)
"""

COPIES = [
    ("data", "a copy of its 150000 rows of 64 values in float64, scaled to unit length, takes", "76.8 MB"),
    ("data", "a copy of its 150000 rows of 64 values in float64, scaled to unit length, takes", "76.8 MB"),
    ("data", "a copy of its 300000 rows of 64 values in float32 takes", "76.8 MB"),
    ("fit_predict_sparse", "a copy of its 5000000 column indices and 50001 row pointers, and one of its values "
     "scaled to unit length, take", "80.4 MB"),
    ("data", "the canonical order of its 1000000 rows takes", "77 MB"),
    ("data", "the canonical order of its 1000000 rows takes", "77 MB"),
    ("data", "the canonical order of its 1000000 rows takes", "77 MB"),
    # Below the size a check measures: the allocation that fails is refused all the same, naming its bytes.
    ("data", "a copy of its 100000 rows of 64 values in float64, scaled to unit length, takes", "51.2 MB"),
    ("fit_predict_sparse", "a copy of its 5000000 column indices and 50001 row pointers takes", "40.4 MB"),
]


def test_a_copy_of_the_rows_is_refused_before_it_is_made_naming_its_bytes(limited_child):
    # Copies of the rows that come before a call's own check (rows scaled to unit length, a conversion, the index
    # arrays of CSR rows and their values scaled for a directional head, the canonical order's arrays), in 40 MB of
    # address space: each call is refused before its copy, naming the copy, the room, and more memory than the copy
    # lacks; a copy too small to be measured first is refused in the same words once its allocation fails.
    size = r"(\d+(?:\.\d+)? [kMG]?B)"
    lines = limited_child(COPY_SCRIPT)
    assert len(lines) == len(COPIES)
    for line, (call, what, copy) in zip(lines, COPIES):
        found = re.fullmatch(rf"{call} does not fit in memory: {re.escape(what)} about {copy}, and this process may "
                             rf"take {size} more; give the process {size} more", line)
        assert found, line
        room, more = _bytes(found.group(1)), _bytes(found.group(2))
        assert room <= 40e6 and more >= _bytes(copy) - room, line


_BYTES = {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9}


def _bytes(text):
    value, unit = text.split()
    return float(value) * _BYTES[unit]


REMEDY_SCRIPT = r"""
import numpy as np
import sorvan_cluster._core as core

rng = np.random.default_rng(0)
SETUP
limit_address_space(HEADROOM)
try:
    CALL
    print("done")
except MemoryError as e:
    print(e)
"""

PROBA = """
x = rng.normal(size=(4000, 2)) + 3 * rng.integers(0, 40, size=(4000, 1))
model = core.Sorvan(method="gmm", n_clusters=40).fit(x)
rows = rng.normal(size=(250_000, 2))
model.predict_proba(rows[:1000])  # the pool starts before the limit
"""

# Rows of no memory of their own (every row the same one), which the call copies before its own check.
COPIED = """
core.fit_predict(rng.random((50, 2)), method="kmeans", n_clusters=2)  # the pool starts before the limit
rows = np.broadcast_to(np.abs(rng.normal(size=64)), (150_000, 64))
"""

# A million rows of one column, whose canonical order takes 77 MB.
COLUMN = """
core.fit_predict(rng.random((50, 2)), method="kmeans", n_clusters=2)  # the pool starts before the limit
column = rng.random((1_000_000, 1))
"""

# The pool starts inside the limit, too tight for its three workers: it starts none, and a fresh process given more
# starts them, each with its stack and malloc arena, before its call measures its room.
COLD = """
import os
os.environ["SORVAN_NUM_THREADS"] = "4"
column = rng.random((2_000_000, 1))
"""

# A model, and nine million rows to label (their labels take 72 MB).
LABELS = """
model = core.Sorvan(method="kmeans", n_clusters=3, max_leaves=50).fit(rng.random((1000, 1)))
column = rng.random((9_000_000, 1))
"""

# Rows of 50 non-zeros at 1,000 columns, each storing a column twice: fit_predict_sparse copies their index arrays
# (40.8 MB), then sums each row's repeated column in a copy of its own (80.8 MB).
REPEATED = """
core.fit_predict(rng.random((50, 2)), method="kmeans", n_clusters=2)  # the pool starts before the limit
n, per = 100_000, 50
columns = np.sort(rng.integers(0, 1_000, size=(n, per)), axis=1)
columns[:, 1] = columns[:, 0]
csr = (rng.random(n * per), columns.ravel(), np.arange(0, n * per + 1, per, dtype=np.int64), 1_000)
"""

REMEDIES = [
    # The posteriors of 250,000 rows in 40 components take 80 MB: refused with a little less than half of that (so
    # that what it lacks has more digits than a message shows).
    (PROBA, "model.predict_proba(rows)", 39_955_000, 40 * 10**6),
    # The unit-length copy of the rows takes 76.8 MB, and the call a little more after it.
    (COPIED, "core.fit_predict(rows, method='kmeans', normalize=True)", 40_000_000, 36_800_000),
    (COLUMN, "core.canonical_pilot_rows(column, 10)", 40_000_000, 36_000_000),
    # The canonical order of two million rows takes 154 MB; what it lacks, and the workers the limit left out.
    (COLD, "core.canonical_pilot_rows(column, 10)", 100_000_000, 3 * 2**27),
    # A copy of 51.2 MB, below the size a check measures before it is made, refused as its allocation fails.
    (COPIED, "core.fit_predict(rows[:100_000], method='kmeans', normalize=True)", 20_000_000, 31_200_000),
    (LABELS, "model.predict(column)", 40_000_000, 32_000_000),
    # The index arrays' copy refused: what it names covers the summed copy after it as well.
    (REPEATED, "core.fit_predict_sparse(*csr, method='kmeans', n_clusters=3, max_leaves=16)", 20_000_000,
     101_600_000),
    # The index arrays copied, the summed copy refused.
    (REPEATED, "core.fit_predict_sparse(*csr, method='kmeans', n_clusters=3, max_leaves=16)", 60_000_000,
     61_000_000),
]


@pytest.mark.parametrize("setup, call, headroom, least", REMEDIES)
def test_more_memory_a_refusal_names_is_enough_in_a_fresh_process(limited_child, setup, call, headroom, least):
    # Refused, then run again in a fresh process with exactly the bytes the message names on top: the call is done.
    units = {"bytes": 1, "kB": 10**3, "MB": 10**6, "GB": 10**9}
    script = REMEDY_SCRIPT.replace("SETUP", setup).replace("CALL", call)
    (refusal,) = limited_child(script.replace("HEADROOM", str(headroom)))
    more = re.search(r"give the process ([0-9.]+) (bytes|kB|MB|GB) more$", refusal)
    assert more, refusal
    given = round(float(more[1]) * units[more[2]])
    assert given >= least, refusal
    assert limited_child(script.replace("HEADROOM", str(headroom + given))) == ["done"]


FACTORS_SCRIPT = r"""
import numpy as np
import sorvan_cluster._core as core

rng = np.random.default_rng(0)
# 24 rows of 700 columns in 20 clusters: most clusters hold one row, whose covariance has no spread to factor.
model = core.Sorvan(method="kmeans", n_clusters=20).fit(rng.normal(size=(24, 700)))
probe = rng.normal(size=(5, 700))
free = model.outlier_scores(probe, metric="mahalanobis")
limit_address_space(40_000_000)
try:
    print(np.array_equal(model.outlier_scores(probe, metric="mahalanobis"), free))
except MemoryError as e:
    print(e)
"""


def test_mahalanobis_scores_count_only_the_factors_they_make(limited_child):
    # A factor of 700 x 700 values takes 3.9 MB: with one for each of the 20 clusters, 17 of them held at once
    # (what fills 64 MiB), they would take 74 MB, but only those with spread get one, and the call runs 40 MB above
    # what the process maps.
    assert limited_child(FACTORS_SCRIPT) == ["True"]
