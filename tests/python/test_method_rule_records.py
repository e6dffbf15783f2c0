"""The head selector and point-rule records against cbor2: what cbor2 writes in the documented layout, our readers
take, and what our writers give back, cbor2 reads as the same layout with the keys in declaration order."""

import math

import cbor2
import pytest

import _sorvan_testkit as kit

UNIT_METHODS = [
    "KMeans", "XMeans", "Gmm", "GmmFull", "Ward", "Spectral", "KMedoids", "SphericalKMeans", "Movmf", "Watson",
    "GmmToeplitz", "GmmToeplitzFull", "GmmToeplitzGs", "Hyperbolic",
]

KINDS = (
    [{"Parametric": name} for name in UNIT_METHODS]
    + [{"Parametric": {"Agglomerative": {"linkage": link}}}
       for link in ["Average", "Weighted", "Centroid", "Median", "Ward"]]
    + [
        {"Parametric": {"Leiden": {"resolution": 0.1, "cpm": True, "cov_weight": 65520.0, "tangent_weight": -0.0,
                                   "tangent_rank": 2**64 - 1}}},
        {"Parametric": {"Leiden": {"resolution": 1.0, "cpm": False, "cov_weight": math.inf, "tangent_weight": 1e300,
                                   "tangent_rank": 0}}},
        {"Parametric": {"FuzzyCMeans": {"fuzzifier": 1.5}}},
        {"Parametric": {"Mppca": {"rank": 3}}},
        {"Parametric": {"Mfa": {"rank": 24}}},
        {"Hdbscan": {"min_samples": 0, "min_cluster_size": 5, "graph_degree": 2**32}},
        {"DcDist": {"objective": "Median", "min_samples": 3, "graph_degree": 10}},
        {"DcDist": {"objective": "Center", "min_samples": 0, "graph_degree": 0}},
        "ScaleSpace",
    ]
)

RULES = [
    {"Centers": {"labels": [0, 24], "rows": [1.5, 0.1]}},
    {"Fuzzy": {"labels": [0, -1, -(2**63), 2**63 - 1], "rows": [0.25, -3.0, math.inf, 1e-300], "m": 2.0}},
    {"Lorentz": {"labels": [], "rows": []}},
    {"Projected": {"centre": [0.0], "basis": [[1.0], []],
                   "inner": {"Projected": {"centre": [], "basis": [],
                                           "inner": {"Centers": {"labels": [-1], "rows": [2.0]}}}}}},
]


def ordered(value):
    """The value with every dict as its list of pairs, so that comparisons see the key order."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


def has_float(value):
    if isinstance(value, dict):
        return any(has_float(v) for v in value.values())
    if isinstance(value, list):
        return any(has_float(v) for v in value)
    return isinstance(value, float)


@pytest.mark.parametrize("rewrite, records", [(kit.kind_rewrite, KINDS), (kit.rule_rewrite, RULES)],
                         ids=["kind", "rule"])
def test_records_written_by_cbor2_read_back_in_declaration_order(rewrite, records):
    for record in records:
        # cbor2 writes floats as doubles; its canonical form takes the narrowest width and sorts the keys.
        for data in (cbor2.dumps(record), cbor2.dumps(record, canonical=True)):
            ours = rewrite(data)
            assert ordered(cbor2.loads(ours)) == ordered(record), record
            assert rewrite(ours) == ours
        if not has_float(record):
            assert ours == cbor2.dumps(record), record
