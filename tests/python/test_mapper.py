"""Sorvan.mapper: the result's surface, its errors, and cross-checks of the graph against NumPy and SciPy."""

import inspect
import pickle
import re

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components, minimum_spanning_tree

import _sorvan_testkit as kit
from sorvan_cluster._core import Sorvan

KEYS = [
    ("node_members", None, None),
    ("node_mass", np.float64, 1),
    ("node_bin", np.int64, 1),
    ("node_lens", np.float64, 1),
    ("node_centroids", np.float64, 2),
    ("edges", np.int64, 2),
    ("branch_points", np.int64, 1),
    ("bridges", np.int64, 1),
    ("edge_overlap", np.float64, 1),
    ("persistence_overlap", np.float64, 2),
    ("persistence_lens", np.float64, 2),
]
MSG_LENS = "lens must be 'density', 'radius', 'l2norm', 'coordinate' or 'eccentricity'"
MSG_COORDINATE = "coordinate index out of range for the fitted dimensionality"
MSG_LINK = "link must be 'centroid' or 'bhattacharyya'"
MSG_UNFITTED = "call fit() or partial_fit() before mapper()"


def noisy_circle(n=4000, noise=0.05, seed=0):
    rng = np.random.default_rng(seed)
    t = rng.uniform(0.0, 2.0 * np.pi, n)
    return np.c_[np.cos(t), np.sin(t)] + rng.normal(0.0, noise, (n, 2))


def figure_eight(n=6000, noise=0.04, seed=1):
    rng = np.random.default_rng(seed)
    t = rng.uniform(0.0, 2.0 * np.pi, n)
    side = rng.choice([-1.0, 1.0], n)
    return np.c_[side * (1.0 - np.cos(t)), np.sin(t)] + rng.normal(0.0, noise, (n, 2))


def tree_of(X, **kwargs):
    """An estimator holding a tree of X, never finalised."""
    params = dict(threshold=0.002, max_leaves=400)
    params.update(kwargs)
    return Sorvan(**params).partial_fit(X)


@pytest.fixture(scope="module")
def circle_tree():
    return tree_of(noisy_circle())


def n_components(n, edges):
    if n == 0:
        return 0
    graph = coo_matrix((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(n, n))
    return connected_components(graph, directed=False)[0]


def bridges_by_removal(n, edges):
    """The edges whose removal raises SciPy's component count."""
    whole = n_components(n, edges)
    return [e for e in range(len(edges)) if n_components(n, np.delete(edges, e, axis=0)) > whole]


# ----- the result -----


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_eleven_keys_in_order_with_their_types(dtype):
    est = tree_of(noisy_circle(2000).astype(dtype))
    g = est.mapper()
    assert [k for k, _, _ in KEYS] == list(g)
    for key, dtype_, ndim in KEYS[1:]:
        assert isinstance(g[key], np.ndarray) and g[key].dtype == dtype_ and g[key].ndim == ndim, key
    n, m = len(g["node_members"]), len(g["edges"])
    assert n > 0 and m > 0
    assert all(type(members) is list and all(type(i) is int for i in members) for members in g["node_members"])
    assert g["node_centroids"].shape == (n, 2) and g["edges"].shape == (m, 3)
    assert g["node_mass"].shape == g["node_bin"].shape == g["node_lens"].shape == (n,)
    assert g["edge_overlap"].shape == (m,)
    assert g["persistence_overlap"].shape == g["persistence_lens"].shape == (n, 2)
    assert np.all((g["edge_overlap"] >= 0.0) & (g["edge_overlap"] <= 1.0))
    # Leaves are numbered as the micro-cluster attributes list them.
    for members, mass, centre in zip(g["node_members"], g["node_mass"], g["node_centroids"]):
        w = est.microcluster_weights_[members].astype(np.float32 if dtype == np.float32 else np.float64)
        np.testing.assert_allclose(mass, w.astype(np.float64).sum(), rtol=1e-12)
        np.testing.assert_allclose(centre, w @ est.microcluster_centers_[members] / w.sum(), rtol=1e-6)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_two_calls_and_a_loaded_copy_give_identical_graphs(circle_tree, dtype):
    est = circle_tree if dtype == np.float64 else tree_of(noisy_circle().astype(dtype))
    a, b = est.mapper(link="bhattacharyya"), est.mapper(link="bhattacharyya")
    c = pickle.loads(pickle.dumps(est)).mapper(link="bhattacharyya")
    assert a["node_members"] == b["node_members"] == c["node_members"]
    for key, _, _ in KEYS[1:]:
        np.testing.assert_array_equal(a[key], b[key])
        np.testing.assert_array_equal(a[key], c[key])


def test_signature():
    assert str(inspect.signature(Sorvan().mapper)) == (
        "(lens='density', resolution=10, gain=0.3, link_scale=1.0, min_node_mass=0.0, density_k=5, "
        "coordinate=0, link='centroid')"
    )
    assert Sorvan.mapper.__doc__.startswith("Mapper topological-skeleton graph over the leaf microclusters")


def test_no_nodes_and_one_leaf():
    est = tree_of(np.random.default_rng(0).normal(size=(200, 3)))
    g = est.mapper(min_node_mass=1e9)
    assert g["node_members"] == []
    shapes = {key: g[key].shape for key, _, _ in KEYS[1:]}
    assert shapes == {
        "node_mass": (0,), "node_bin": (0,), "node_lens": (0,), "node_centroids": (0, 3), "edges": (0, 3),
        "branch_points": (0,), "bridges": (0,), "edge_overlap": (0,), "persistence_overlap": (0, 2),
        "persistence_lens": (0, 2),
    }
    one = tree_of(np.ones((50, 2))).mapper()
    assert one["node_members"] == [[0]] and one["node_bin"].tolist() == [0] and one["node_lens"].tolist() == [0.0]
    assert one["edges"].shape == (0, 3)
    assert one["persistence_overlap"].tolist() == one["persistence_lens"].tolist() == [[0.0, np.inf]]


# ----- errors -----


@pytest.mark.parametrize(
    "fitted, kwargs, error, message",
    [
        (False, {}, ValueError, MSG_UNFITTED),
        (False, {"lens": "coordinate", "coordinate": 99}, ValueError, MSG_UNFITTED),
        (False, {"lens": "Density"}, ValueError, MSG_LENS + ', got "Density"'),  # a bad lens is reported before the missing fit
        (False, {"link": "Centroid"}, ValueError, MSG_LINK + ', got "Centroid"'),
        (True, {"lens": "L2Norm"}, ValueError, MSG_LENS + ', got "L2Norm"'),
        (True, {"lens": ""}, ValueError, MSG_LENS + ', got ""'),
        (True, {"lens": "coord", "coordinate": 3}, ValueError, MSG_COORDINATE),
        (True, {"lens": "coordinate", "coordinate": 3, "link": "nope"}, ValueError, MSG_COORDINATE),
        (True, {"resolution": -1}, ValueError, "resolution must be a non-negative integer, got -1"),
        (True, {"density_k": -1}, ValueError, "density_k must be a non-negative integer, got -1"),
        (True, {"resolution": 2**63 - 1}, ValueError,
         "resolution 9223372036854775807 is past 2^53 = 9007199254740992 intervals, beyond which the bounds of "
         "neighbouring cover intervals round to the same values and cannot be told apart; use a smaller resolution"),
        (True, {"resolution": None}, TypeError, "resolution"),
        (True, {"gain": None}, TypeError, "gain"),
        (True, {"lens": None}, TypeError, "lens"),
        (True, {"lens": 3, "resolution": "x"}, TypeError, "lens"),  # conversion in parameter order
        (True, {"lenz": "density"}, TypeError, "lenz"),
    ],
)
def test_errors(fitted, kwargs, error, message):
    est = Sorvan()
    if fitted:
        est.partial_fit(np.random.default_rng(0).normal(size=(100, 3)))
    with pytest.raises(error, match=re.escape(message)) as info:
        est.mapper(**kwargs)
    if error is ValueError:
        assert str(info.value) == message


def test_coordinate_and_aliases():
    est = tree_of(np.random.default_rng(0).normal(size=(500, 3)))
    np.testing.assert_array_equal(est.mapper(lens="coordinate", coordinate=2)["node_lens"],
                                  est.mapper(lens="coord", coordinate=2)["node_lens"])
    # Other lenses ignore the coordinate.
    np.testing.assert_array_equal(est.mapper(coordinate=3)["node_lens"], est.mapper()["node_lens"])
    for short, long in [("l2", "l2norm"), ("ecc", "eccentricity")]:
        assert est.mapper(lens=short)["node_members"] == est.mapper(lens=long)["node_members"]
    # Every double passes, NaN included: a NaN gain covers nothing.
    assert est.mapper(gain=float("nan"))["node_members"] == []
    assert len(est.mapper(resolution=10**9)["node_members"]) > 0
    # A lens whose range is tiny against its values: neighbouring bounds round together, and a leaf lies in every
    # interval whose bounds hold it, as many as that is; the graph is still built.
    rng = np.random.default_rng(1)
    narrow = tree_of(np.column_stack([1e6 + 1e-9 * rng.normal(size=500), rng.normal(size=(500, 2))]))
    graph = narrow.mapper(lens="coordinate", coordinate=0, resolution=100)
    assert len(graph["node_members"]) > 0


ROOM_SCRIPT = r"""
import numpy as np
from sorvan_cluster._core import Sorvan

rng = np.random.default_rng(1)
narrow = Sorvan(threshold=0.002, max_leaves=400).partial_fit(
    np.column_stack([1e6 + 1e-9 * rng.normal(size=500), rng.normal(size=(500, 2))]))
est = Sorvan().fit(np.random.default_rng(0).normal(size=(300, 3)))
limit_address_space(300_000_000)
try:
    narrow.mapper(lens="coordinate", coordinate=0, resolution=2**40)
except ValueError as e:
    print(e)
print(len(est.mapper(resolution=10**9)["node_members"]))
"""


def test_a_resolution_whose_graph_cannot_be_held_is_refused_at_once(limited_child):
    # A lens whose range is a few ulps of its values: at 2^40 intervals rounding merges the bounds of millions of
    # neighbouring intervals, each leaf lies in every one of them, and the graph (a node per interval, an edge per
    # pair) would take far more than the limit: refused before any of it is held, naming the resolution, where a
    # fine resolution that rounding leaves apart still clusters.
    refusal, nodes = limited_child(ROOM_SCRIPT)
    assert re.fullmatch(r"resolution 1099511627776 (gives the \d+ leaves a graph of up to \S+ nodes and \S+ edges, "
                        r"which would take \S+ [kMGTPEZY]?B, more than the \S+ [MG]B this process may take|places the "
                        r"leaves in more cover intervals than can be held in memory); use a smaller resolution",
                        refusal), refusal
    assert int(nodes) > 0


def test_the_lock_is_released_while_the_graph_is_built(borrow_errors):
    est = tree_of(np.random.default_rng(5).normal(size=(20_000, 6)), threshold=0.01, max_leaves=3000)

    def work():
        for _ in range(10):
            est.mapper(lens="eccentricity", resolution=2)

    errors = borrow_errors(work, {"partial_fit": lambda: est.partial_fit(np.zeros((1, 6)))})
    assert errors == {"partial_fit": "Already borrowed"}


# ----- cross-checks -----


def reference_mapper(centres, weights, radii, lens, k=5, coordinate=0, resolution=10, gain=0.3, link_scale=1.0):
    """The Mapper graph of a leaf summary in NumPy and SciPy: nodes as member lists with their bins, and edges."""
    n = len(centres)
    dist = np.sqrt(((centres[:, None, :] - centres[None, :, :]) ** 2).sum(-1))
    off = dist + np.diag(np.full(n, np.inf))
    if lens == "density":
        kk = min(max(k, 1), n - 1)
        m = np.sort(off, axis=1)[:, :kk].mean(axis=1)
        values = np.where(m > 0, 1.0 / np.where(m > 0, m, 1.0), np.inf)
    elif lens == "eccentricity":
        values = dist.sum(axis=1) / (n - 1)
    elif lens == "l2norm":
        values = np.sqrt((centres**2).sum(axis=1))
    elif lens == "radius":
        values = radii
    else:
        values = centres[:, coordinate]
    finite = values[np.isfinite(values)]
    lo, hi = finite.min(), finite.max()
    values = np.where(np.isfinite(values), values, lo)
    width = (hi - lo) / resolution if hi > lo else 1.0
    half = min(0.999, max(gain, 0.0)) * width * 0.5
    nodes = []
    for b in range(resolution):
        low = (lo if b == 0 else b * width + lo) - half
        high = (hi if b == resolution - 1 else (b + 1) * width + lo) + half
        members = np.flatnonzero((values >= low) & (values <= high))
        if len(members) == 0:
            continue
        sub = dist[np.ix_(members, members)]
        if len(members) > 1:
            gap = np.sort(off[np.ix_(members, members)].min(axis=1))[len(members) // 2]
            count, label = connected_components((sub <= gap * link_scale).astype(float), directed=False)
        else:
            count, label = 1, np.zeros(1, dtype=int)
        groups = [members[label == c].tolist() for c in range(count)]
        nodes += [(b, g) for g in sorted(groups)]
    edges = []
    for a in range(len(nodes)):
        for c in range(a + 1, len(nodes)):
            shared = len(set(nodes[a][1]) & set(nodes[c][1]))
            if shared:
                edges.append([a, c, shared])
    return nodes, np.array(edges, dtype=np.int64).reshape(-1, 3), values


@pytest.mark.parametrize("lens", ["density", "eccentricity", "l2norm", "radius", "coordinate"])
def test_graph_matches_numpy_and_scipy(circle_tree, lens):
    est = circle_tree
    g = est.mapper(lens=lens, coordinate=1, resolution=8, gain=0.35, link_scale=1.5)
    nodes, edges, values = reference_mapper(est.microcluster_centers_, est.microcluster_weights_,
                                            est.microcluster_radii_, lens, coordinate=1, resolution=8, gain=0.35,
                                            link_scale=1.5)
    assert g["node_members"] == [members for _, members in nodes]
    assert g["node_bin"].tolist() == [b for b, _ in nodes]
    np.testing.assert_array_equal(g["edges"], edges)
    np.testing.assert_allclose(g["node_lens"], [values[m].mean() for _, m in nodes], rtol=1e-12)
    n = len(nodes)
    degree = np.bincount(edges[:, :2].ravel(), minlength=n)
    assert g["branch_points"].tolist() == np.flatnonzero(degree > 2).tolist()


@pytest.mark.parametrize("make, lens", [(noisy_circle, "coordinate"), (figure_eight, "coordinate"),
                                        (figure_eight, "eccentricity")])
def test_bridges_and_components_match_scipy(make, lens):
    g = tree_of(make()).mapper(lens=lens, link="bhattacharyya", resolution=12)
    n, edges = len(g["node_members"]), g["edges"]
    assert g["bridges"].tolist() == bridges_by_removal(n, edges)
    components = n_components(n, edges)
    for key in ("persistence_overlap", "persistence_lens"):
        assert len(g[key]) == n
        assert np.isinf(g[key][:, 1]).sum() == components


def test_bridges_of_random_graphs_match_scipy():
    rng = np.random.default_rng(2)
    for n, m in [(1, 0), (6, 5), (12, 11), (12, 14), (30, 29), (30, 40), (50, 45)]:
        pairs = {tuple(sorted(rng.choice(n, 2, replace=False))) for _ in range(m)} if n > 1 else set()
        edges = np.array(sorted(pairs), dtype=np.int64).reshape(-1, 2)
        assert kit.mapper_bridges(n, edges).tolist() == bridges_by_removal(n, edges)


def test_overlap_persistence_is_a_maximum_overlap_spanning_forest():
    rng = np.random.default_rng(4)
    for n, m in [(5, 4), (20, 30), (40, 35), (60, 120)]:
        pairs = sorted({tuple(sorted(rng.choice(n, 2, replace=False))) for _ in range(m)})
        edges = np.array(pairs, dtype=np.int64)
        overlap = rng.uniform(0.01, 0.99, len(edges))
        lens = rng.normal(size=n)
        diagram = kit.mapper_persistence(lens, edges, overlap, False)
        deaths = diagram[np.isfinite(diagram[:, 1]), 1]
        forest = minimum_spanning_tree(coo_matrix((1.0 - overlap, (edges[:, 0], edges[:, 1])), shape=(n, n)))
        np.testing.assert_allclose(np.sort(deaths), np.sort(forest.data), rtol=1e-12)
        assert np.isinf(diagram[:, 1]).sum() == n_components(n, edges)
        # Longest first; in the lens filtration every pair is born at a node lens and dies no earlier.
        persistence = diagram[:, 1] - diagram[:, 0]
        assert np.all(np.diff(persistence[np.isfinite(persistence)]) <= 0)
        by_lens = kit.mapper_persistence(lens, edges, overlap, True)
        assert len(by_lens) == n and np.all(by_lens[:, 1] >= by_lens[:, 0])
        assert set(by_lens[:, 0]) <= set(lens)


def bhattacharyya_coefficient(a, b, spherical):
    va, vb = a.var(axis=0), b.var(axis=0)
    if spherical:
        va, vb = np.full_like(va, va.mean()), np.full_like(vb, vb.mean())
    va, vb = va + 1e-12, vb + 1e-12
    s = (va + vb) / 2
    d = a.mean(axis=0) - b.mean(axis=0)
    return np.exp(-(0.5 * (np.log(s) - 0.5 * (np.log(va) + np.log(vb))) + d * d / 8 / s).sum())


# A sketch keeps only some directions of its rows, so "fd" summaries are not exact.
@pytest.mark.parametrize("kind", ["spherical", "diagonal", "full"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_edge_overlaps_are_the_coefficients_of_the_nodes_rows(kind, dtype):
    # 40 leaves of 3 rows along an arc: a node's summary is the Gaussian of all its rows.
    rng = np.random.default_rng(8)
    leaf_of = np.repeat(np.arange(40), 3)
    t = leaf_of * 0.05 + rng.normal(0.0, 0.01, len(leaf_of))
    rows = np.c_[np.cos(t), np.sin(t), rng.normal(0.0, 0.02, len(t))].astype(dtype)
    members, edges, overlap, _, _ = kit.mapper_leaves(rows, leaf_of, kind, 3, 0, 6, 0.4, 3.0, True)
    assert len(edges) > 0
    rows64 = rows.astype(np.float64)
    expected = [
        bhattacharyya_coefficient(rows64[np.isin(leaf_of, members[a])], rows64[np.isin(leaf_of, members[b])],
                                  kind == "spherical")
        for a, b, _ in edges
    ]
    np.testing.assert_allclose(overlap, expected, rtol=1e-8 if dtype == np.float64 else 2e-3)


# ----- the loops it finds -----


@pytest.mark.parametrize("make, loops", [(noisy_circle, 1), (figure_eight, 2)])
def test_the_graph_holds_the_loops_of_the_data(make, loops):
    # Nodes of less than half a percent of the rows are noise at the edge of the band.
    g = tree_of(make()).mapper(lens="coordinate", resolution=12, gain=0.3, link_scale=3.0, min_node_mass=20.0)
    n, edges = len(g["node_members"]), g["edges"]
    # First Betti number of the graph: independent cycles.
    assert len(edges) - n + n_components(n, edges) == loops
    assert n_components(n, edges) == 1
