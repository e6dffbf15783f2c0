"""The Mapper graph of a noisy circle and of a figure eight: the loops of the data show as cycles of the graph.

Each data set streams into a Sorvan tree; `mapper` covers the first coordinate of the leaf micro-clusters with
overlapping intervals, links the leaves of each interval into nodes and joins nodes that share leaves. Edges on a
cycle (not bridges) are drawn in red, so the picture shows the loops the graph found; the first Betti number
(edges - nodes + components) counts them. Saves examples/mapper.png.

Run it with `.venv/bin/python examples/mapper.py` after `make build`: it imports the module from build/python
(or from SORVAN_BUILD_DIR) when no installed copy is found.
"""

import os
import pathlib
import sys

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from scipy.sparse import coo_matrix  # noqa: E402
from scipy.sparse.csgraph import connected_components  # noqa: E402

_root = pathlib.Path(__file__).resolve().parents[1]
_build = pathlib.Path(os.environ.get("SORVAN_BUILD_DIR", _root / "build")) / "python"
try:
    import sorvan_cluster  # noqa: F401
except ImportError:
    sys.path.insert(0, str(_build))
from sorvan_cluster import Sorvan  # noqa: E402

OUT = pathlib.Path(__file__).with_name("mapper.png")


def noisy_circle(rng, n=20_000):
    t = rng.uniform(0.0, 2.0 * np.pi, n)
    return np.c_[np.cos(t), np.sin(t)] + rng.normal(0.0, 0.06, (n, 2))


def figure_eight(rng, n=30_000):
    # Two unit circles touching at the origin.
    t = rng.uniform(0.0, 2.0 * np.pi, n)
    side = rng.choice([-1.0, 1.0], n)
    return np.c_[side * (1.0 - np.cos(t)), np.sin(t)] + rng.normal(0.0, 0.05, (n, 2))


def components(n, edges):
    graph = coo_matrix((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(n, n))
    return connected_components(graph, directed=False)[0]


def draw(ax, title, X, graph):
    shown = np.random.default_rng(0).choice(len(X), size=min(len(X), 6000), replace=False)
    ax.scatter(X[shown, 0], X[shown, 1], s=1, color="0.8", zorder=0)
    centres, edges = graph["node_centroids"], graph["edges"]
    on_cycle = np.ones(len(edges), dtype=bool)
    on_cycle[graph["bridges"]] = False
    for (a, b, _), cycle in zip(edges, on_cycle):
        ax.plot(*centres[[a, b]].T, color="tab:red" if cycle else "0.3", lw=2.5 if cycle else 1.5, zorder=1)
    mass = graph["node_mass"]
    nodes = ax.scatter(centres[:, 0], centres[:, 1], s=20 + 400 * mass / mass.max(), c=graph["node_lens"],
                       cmap="viridis", edgecolors="black", linewidths=0.6, zorder=2)
    branch = graph["branch_points"]
    ax.scatter(centres[branch, 0], centres[branch, 1], s=60, marker="x", color="black", zorder=3)
    n = len(centres)
    loops = len(edges) - n + components(n, edges)
    ax.set_title(f"{title}: {n} nodes, {len(edges)} edges, {loops} loop{'s' if loops != 1 else ''}")
    ax.set_aspect("equal")
    ax.set_xticks([])
    ax.set_yticks([])
    return nodes, loops


def main():
    rng = np.random.default_rng(7)
    data = [("noisy circle", noisy_circle(rng)), ("figure eight", figure_eight(rng))]
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8), layout="constrained", gridspec_kw={"width_ratios": [1, 1.6]})
    for ax, (title, X) in zip(axes, data):
        est = Sorvan(threshold=0.002, max_leaves=600).partial_fit(X)
        # Nodes of less than half a percent of the rows are noise at the edge of the band.
        graph = est.mapper(lens="coordinate", coordinate=0, resolution=12, gain=0.3, link_scale=3.0,
                           min_node_mass=0.005 * len(X))
        nodes, loops = draw(ax, title, X, graph)
        fig.colorbar(nodes, ax=ax, label="node lens (first coordinate)", shrink=0.8)
        print(f"{title}: {len(X)} rows -> {est.n_leaves_} leaves -> {len(graph['node_members'])} nodes, "
              f"{len(graph['edges'])} edges, {len(graph['bridges'])} bridges, "
              f"{len(graph['branch_points'])} branch points, {loops} loop(s)")
    fig.suptitle("Mapper graphs of the leaf micro-clusters: red edges lie on a cycle, grey ones are bridges, "
                 "x marks a branch point")
    fig.savefig(OUT, dpi=110)
    print(f"picture saved to {OUT}")


if __name__ == "__main__":
    main()
