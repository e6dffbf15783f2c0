"""The one-shot tree build: the tree depends on the shard count, never on the number of worker threads."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _sorvan_testkit as tk

_DIGEST = """
import hashlib, sys
import numpy as np
import _sorvan_testkit as tk
rng = np.random.default_rng(7)
rows = rng.normal(size=({n}, 4)) * 3
t = tk.build_once(rows, n_shards={n_shards}, canonical={canonical}, threshold={threshold}, max_leaves={max_leaves},
                  single={single})
h = hashlib.sha256()
for key in ("weights", "means", "ssd", "links"):
    h.update(np.ascontiguousarray(t[key]).tobytes())
h.update(str((t["root"], t["threshold"])).encode())
print(h.hexdigest())
"""


def _digest(threads, **kw):
    env = dict(os.environ, SORVAN_NUM_THREADS=str(threads))
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run([sys.executable, "-c", _DIGEST.format(**kw)], env=env, capture_output=True, text=True,
                         check=True)
    return out.stdout.strip()


@pytest.mark.parametrize("kw", [
    dict(n=20000, n_shards=8, canonical=False, single=False, threshold=0.2, max_leaves=300),
    dict(n=20000, n_shards=5, canonical=False, single=True, threshold=0.2, max_leaves=300),
    # Two shards of the canonical order.
    dict(n=60000, n_shards=1, canonical=True, single=False, threshold=2.0, max_leaves=4000),
])
def test_same_tree_on_one_and_eight_threads(kw):
    assert _digest(1, **kw) == _digest(8, **kw)


def test_sharded_tree_keeps_the_mass_and_the_threshold():
    rng = np.random.default_rng(8)
    rows = rng.normal(size=(5000, 3))
    one = tk.build_once(rows, n_shards=1, threshold=0.05, max_leaves=64)
    four = tk.build_once(rows, n_shards=4, threshold=0.05, max_leaves=64)
    assert four["threshold"] == 0.05
    for t in (one, four):
        assert t["weights"].sum() == 5000
        np.testing.assert_allclose(t["weights"] @ t["means"], rows.sum(axis=0), rtol=1e-9, atol=1e-9)


def test_canonical_order_ignores_the_row_order():
    rng = np.random.default_rng(9)
    rows = rng.normal(size=(3000, 3))
    a = tk.build_once(rows, canonical=True, threshold=0.1, max_leaves=100)
    b = tk.build_once(rows[rng.permutation(3000)], canonical=True, threshold=0.1, max_leaves=100)
    for key in ("weights", "means", "ssd", "links"):
        np.testing.assert_array_equal(a[key], b[key])
