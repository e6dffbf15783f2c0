"""The head selector, point-rule and mixture records against cbor2: what cbor2 writes in the documented layout, our
readers take, and what our writers give back, cbor2 reads as the same layout with the keys in declaration order."""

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

MIXTURES = [
    {"logw": [-0.5, -1.0], "kernel": {"Diagonal": {"means": [[0.0, 1.0], [2.0, 3.0]],
                                                   "inv_var": [[1.0, 0.5], [0.25, 1e300]]}}},
    {"logw": [0.0], "kernel": {"Full": {"means": [[1.0, 2.0]], "chol": [[[1.0, 0.0], [0.5, 2.0]]]}}},
    {"logw": [-0.1, -2.5], "kernel": {"Stationary": {
        "means": [1.5, -0.0],
        "covs": [{"Ar": {"phi": [[], [0.9], [0.5, 0.25]], "v": [1.0, 0.19, 0.1]}},
                 {"Toeplitz": {"chol": [[2.0, 0.0], [1.0, 1.5]], "logdet": 1.3862943611198906}}]}}},
    {"logw": [-1.0], "kernel": {"Vmf": {"means": [[0.6, 0.8]], "kappas": [2.5]}}},
    {"logw": [-1.0, math.inf], "kernel": {"Watson": {"means": [[0.0, 1.0], []], "kappas": [-3.0, 100000.0]}}},
    {"logw": [-0.7], "kernel": {"LowRank": {"means": [[0.5, 1.0]], "loads": [[[1.0, 0.0], [0.0, 1.0]]],
                                            "m_chol": [[[2.0, 0.0], [0.5, 1.0]]], "inv_noise": [4.0]}}},
    {"logw": [-0.7, -0.8], "kernel": {"FactorAnalysis": {"means": [[0.5], [1.0]], "proj": [[[0.5]], []],
                                                         "m_chol": [[[1.5]], []], "inv_noise": [[4.0], [0.1]]}}},
    {"logw": [], "kernel": {"LowRank": {"means": [], "loads": [], "m_chol": [], "inv_noise": []}}},
]

RULES += [{"Posterior": m} for m in MIXTURES]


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


def as_arrays(mixture):
    """The mixture with the kernel body and every covariance body as the list of their field values."""
    (name, body), = mixture["kernel"].items()
    fields = list(body.values())
    if name == "Stationary":
        fields[1] = [{cov_name: list(cov.values())} for element in fields[1] for cov_name, cov in element.items()]
    return {"logw": mixture["logw"], "kernel": {name: fields}}


@pytest.mark.parametrize("mixture", MIXTURES, ids=[next(iter(m["kernel"])) for m in MIXTURES])
def test_mixture_bodies_as_arrays_read_as_the_maps_do(mixture):
    ours = kit.rule_rewrite(cbor2.dumps({"Posterior": mixture}))
    assert kit.rule_rewrite(cbor2.dumps({"Posterior": as_arrays(mixture)})) == ours
    assert kit.rule_rewrite(cbor2.dumps({"Posterior": as_arrays(mixture)}, canonical=True)) == ours
