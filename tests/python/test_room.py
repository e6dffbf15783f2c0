"""The peak a call's memory check expects, against what the call takes in a fresh process (benchmarks/room_model.py
measures the whole table)."""

import json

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
    # A factor of 700 x 700 values takes 3.9 MB: the 20 clusters would take 90 MB with one each, but only those
    # with spread get one, and the call runs 40 MB above what the process maps.
    assert limited_child(FACTORS_SCRIPT) == ["True"]
