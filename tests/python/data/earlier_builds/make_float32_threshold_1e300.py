"""Writes float32_threshold_1e300.sorvan beside this script: a float32 fit given threshold=1e300, which the build
that wrote it stored as a tree threshold of +inf (its loader then refused the file).

Run with that build on the path: PYTHONPATH=<that build>/python python make_float32_threshold_1e300.py
"""

import pathlib

import numpy as np

from sorvan_cluster import Sorvan

rng = np.random.default_rng(3)
rows = np.concatenate([c + rng.normal(size=(20, 3)) for c in ([0, 0, 0], [10, 0, 0], [0, 10, 0])])
est = Sorvan(method="kmeans", n_clusters=1, threshold=1e300, seed=0).fit(rows.astype(np.float32))
assert est.threshold_ == float("inf")
est.save(str(pathlib.Path(__file__).with_name("float32_threshold_1e300.sorvan")))
