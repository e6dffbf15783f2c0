"""The README against the module: its keyword reference names every keyword with its default and the heads that
read it, which keywords a head refuses or ignores, and its code blocks run as written."""

import inspect
import os
import pathlib
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import _sorvan_testkit as tk
from sorvan_cluster import _core

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# A value other than the default for every keyword, valid with at least one head: the constructor refuses a head
# keyword passed to a head that does not read it, which tells the readers apart.
PROBES = dict(
    n_clusters=3, feature="full", method="kmeans", threshold=0.5, branching=8, leaf_cap=8, max_leaves=100,
    max_iter=10, n_init=3, min_samples=5, min_cluster_size=9, seed=1, distance="manhattan", absorb="radius",
    chi2_p=0.9, chi2_scale=1.0, decay=0.5, normalize=True, huber_k=2.0, balance="auto", resolution=0.5,
    covariance_weight=1.0, tangent_weight=1.0, tangent_rank=3, rank=3, fuzzifier=1.5, graph_degree=5,
    auto_k_max=10, refine=2, leaf_refit=1, canonical_order=True, route_beam=4, projection="svd",
    projection_dim=8, projection_max_iter=50,
)  # fmt: skip

# Keywords that every head accepts but only some read: the heads' table says which.
BY_TRAIT = {
    "n_clusters": lambda t: t["auto_k"] != "ignored",
    "auto_k_max": lambda t: t["auto_k"] == "chooses",
    "refine": lambda t: t["plain_means"],
}


def _section(title):
    text = README.read_text()
    start = text.index(f"## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start : end if end >= 0 else len(text)]


def _tables(section):
    """The section's tables, each a list of rows of cells, header and rule dropped."""
    tables, rows = [], []
    for line in section.splitlines() + [""]:
        if line.startswith("|"):
            rows.append([c.strip() for c in line.strip().strip("|").split("|")])
        elif rows:
            tables.append(rows[2:])
            rows = []
    return tables


def _names(cell):
    return re.findall(r"`([^`]+)`", cell)


def _methods():
    return [t["method"] for t in tk.model_head_traits()]


def _refusals(keyword):
    """{method: message} for the heads whose constructor refuses the keyword's probe value."""
    refused = {}
    for m in _methods():
        try:
            _core.Sorvan(method=m, **{keyword: PROBES[keyword]})
        except ValueError as e:
            refused[m] = str(e)
    return refused


def _readers(keyword):
    if keyword in BY_TRAIT:
        return {t["method"] for t in tk.model_head_traits() if BY_TRAIT[keyword](t)}
    if keyword == "method":
        return set(_methods())
    return set(_methods()) - set(_refusals(keyword))


def _keyword_rows():
    return {row[0].strip("`"): row for row in _tables(_section("Keyword reference"))[0]}


def test_every_keyword_has_a_row_with_its_default():
    rows = _keyword_rows()
    params = _core.Sorvan().get_params()
    oneshot = {k: p.default for k, p in inspect.signature(_core.fit_predict).parameters.items() if k != "data"}
    assert set(rows) == set(params) | set(oneshot)
    for key, row in rows.items():
        default = params[key] if key in params else oneshot[key]
        assert row[1] == f"`{default!r}`", key
        only_sorvan, only_oneshot = key not in oneshot, key not in params
        assert row[2].startswith("`Sorvan` only") == only_sorvan, key
        assert row[2].startswith("`fit_predict` only") == only_oneshot, key


def test_read_by_matches_the_heads():
    methods = set(_methods())
    for key, row in _keyword_rows().items():
        cell = row[3]
        if key == "n_shards":
            assert cell == "all"
            continue
        if cell == "all":
            listed = methods
        elif cell.startswith("all but"):
            listed = methods - set(_names(cell.split(", which")[0]))
        else:
            listed = set(_names(cell))
        assert listed == _readers(key), key


def _listed(marker):
    """The keywords named by the intro's list item that starts with `marker`."""
    items = re.split(r"\n(?=- |\n)", _section("Keyword reference"))
    item = next(i for i in items if i.startswith(f"- {marker}"))
    return set(_names(item)) & set(_keyword_rows())


def test_refused_and_ignored_keywords_are_the_listed_ones():
    keywords = [k for k in PROBES if k != "method"]
    refused = {k for k in keywords if _refusals(k)}
    ignored = {k for k in keywords if k not in refused and _readers(k) != set(_methods())}
    assert _listed("Refused") == refused
    for key in refused:
        for message in _refusals(key).values():
            assert all(f"'{m}'" in message for m in _readers(key)), message
    assert _listed("Accepted") == ignored


def test_fit_predict_refuses_and_ignores_as_listed():
    # More rows than leaves, so that a head which took a driver setting would answer differently.
    x = np.random.default_rng(0).normal(size=(300, 3))
    traits = {t["method"]: t for t in tk.model_head_traits()}
    for key in sorted(_listed("Refused")):
        refused = _refusals(key)
        for m in _methods():
            try:
                _core.fit_predict(x, method=m, max_leaves=20, **{key: PROBES[key]})
                message = None
            except ValueError as e:
                message = str(e)
            assert message == refused.get(m), (key, m)
    for key in sorted(_listed("Accepted")):
        for m in sorted(set(_methods()) - _readers(key)):
            base = dict(method=m, max_leaves=20)
            if key == "auto_k_max" and traits[m]["auto_k"] != "refused":
                base["n_clusters"] = 0  # the only count auto_k_max bounds
            probe = {key: PROBES[key]}
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                np.testing.assert_array_equal(_core.fit_predict(x, **base, **probe), _core.fit_predict(x, **base))
                a, b = _core.Sorvan(**base, **probe).fit(x), _core.Sorvan(**base).fit(x)
            np.testing.assert_array_equal(a.predict(x), b.predict(x))
            np.testing.assert_array_equal(a.cluster_centers_, b.cluster_centers_)


def test_other_classes_rows_match_their_constructors():
    documented = {}
    for cls, keys, defaults, _ in _tables(_section("Keyword reference"))[1]:
        names = _names(keys)
        values = _names(defaults) if defaults != "required" else ["required"]
        assert len(values) == len(names), keys
        documented.update({(cls.strip("`"), k): v for k, v in zip(names, values)})
    for name in ("BregmanSorvan", "DenStream", "DbStream", "WindowStream", "KPrototypes", "KllSketch", "DdSketch"):
        cls = getattr(_core, name)
        parameters = inspect.signature(cls).parameters
        made = cls(eps=1.0) if name == "DenStream" else cls()
        params = made.get_params() if hasattr(made, "get_params") else {}
        assert {k for (c, k) in documented if c == name} == set(parameters), name
        for key, p in parameters.items():
            expected = "required" if p.default is inspect.Parameter.empty else repr(params.get(key, p.default))
            assert documented[(name, key)] == expected, (name, key)


@pytest.mark.parametrize("index", range(len(re.findall(r"^```python$", README.read_text(), re.M))))
def test_code_block_runs(index, tmp_path):
    blocks = re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.M | re.S)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", blocks[index]], cwd=tmp_path, capture_output=True, text=True,
                       env=env, timeout=600)
    assert r.returncode == 0, r.stderr
