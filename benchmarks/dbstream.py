"""DbStream against River's `cluster.DBSTREAM` on one stream: two moons, a sparse bridge between them and scattered
noise.

The stream (20,000 moon rows with noise 0.05, 40 rows strewn along the gap between the moons, 200 uniform noise rows,
shuffled) is fed to both in the same order: ours in chunks of 2,000 rows through `partial_fit`, then one offline step
and `predict` over every row; River one row at a time through `learn_one`, then `predict_one` for every row. Time
covers streaming and labelling. Agreement with the truth is the adjusted Rand index over all rows, the bridge and
noise rows counting as one group of their own (ours labels noise -1; River's `predict_one` always names a cluster).
The agreement of the two label sets is reported too.

River labels a row by the nearest centre of a merged cluster, which cuts a moon in two wherever the other moon's
centre lies nearer. To compare the two clusterings rather than the two labelling rules, River's micro-cluster labels
are also read out (through its private reclustering methods) and each row labelled by its nearest River
micro-cluster within the radius, the rule ours uses; that labelling is timed separately and not counted.

River's parameters are tuned for it: every setting of a small grid runs with our decay and clean-up period, and the
one with the best ARI is reported (ties to the faster). Ours runs with one setting suited to the data's scale.
"""

import itertools
import math
import time

import numpy as np
from sklearn.datasets import make_moons
from sklearn.metrics import adjusted_rand_score

import sorvan_cluster._core as core

MOON_ROWS, BRIDGE_ROWS, NOISE_ROWS, SEED, CHUNK = 20_000, 40, 200, 0, 2_000
OURS = dict(r=0.15, decay=0.0005)
RIVER_GRID = dict(
    clustering_threshold=[0.15, 0.3, 0.5],
    intersection_factor=[0.03, 0.1, 0.3],
    minimum_weight=[1.0, 5.0],
    fading_factor=[OURS["decay"]],
    cleanup_interval=[math.ceil(1.0 / OURS["decay"])],
)


def stream():
    rng = np.random.default_rng(SEED)
    X, y = make_moons(MOON_ROWS, noise=0.05, random_state=SEED)
    bridge = np.column_stack([np.full(BRIDGE_ROWS, 1.0), rng.uniform(-0.5, 0.0, BRIDGE_ROWS)])
    noise = rng.uniform([-1.5, -1.0], [2.5, 1.5], size=(NOISE_ROWS, 2))
    Z = np.vstack([X, bridge, noise])
    truth = np.concatenate([y, np.full(BRIDGE_ROWS + NOISE_ROWS, -1)])
    order = rng.permutation(len(Z))
    return Z[order], truth[order]


def run_ours(X):
    start = time.perf_counter()
    est = core.DbStream(**OURS)
    for chunk in np.array_split(X, len(X) // CHUNK):
        est.partial_fit(chunk)
    est.cluster()
    labels = est.predict(X)
    return time.perf_counter() - start, labels, est.n_clusters_


def micro_rule(model, X, radius):
    """Each row takes the label of its nearest River micro-cluster when it lies within the radius, else -1."""
    micro_labels = model._generate_labels(model._generate_weighted_adjacency_matrix())
    ids = list(model.micro_clusters)
    centers = np.array([[model.micro_clusters[i].center[j] for j in range(X.shape[1])] for i in ids])
    labels = np.array([-1 if micro_labels[i] is None else micro_labels[i] for i in ids])
    d2 = ((X[:, None, :] - centers[None, :, :]) ** 2).sum(axis=2)
    nearest = d2.argmin(axis=1)
    return np.where(d2[np.arange(len(X)), nearest] <= radius * radius, labels[nearest], -1)


def run_river(X, params):
    from river import cluster

    rows = [dict(enumerate(map(float, row))) for row in X]  # River reads dicts; built outside the clock
    start = time.perf_counter()
    model = cluster.DBSTREAM(**params)
    for row in rows:
        model.learn_one(row)
    labels = np.array([model.predict_one(row) for row in rows])
    seconds = time.perf_counter() - start
    return seconds, labels, micro_rule(model, X, params["clustering_threshold"]), model.n_clusters


def main():
    X, truth = stream()
    ours_seconds, ours_labels, ours_k = run_ours(X)
    ours_ari = adjusted_rand_score(truth, ours_labels)

    best = None
    for values in itertools.product(*RIVER_GRID.values()):
        params = dict(zip(RIVER_GRID, values))
        seconds, labels, micro_labels, k = run_river(X, params)
        ari = adjusted_rand_score(truth, labels)
        if best is None or (ari, -seconds) > (best[0], -best[1]):
            best = (ari, seconds, params, labels, micro_labels, k)
    river_ari, river_seconds, river_params, river_labels, river_micro, river_k = best
    river_micro_ari = adjusted_rand_score(truth, river_micro)

    print(f"{len(X)} rows x 2 columns: two moons, {BRIDGE_ROWS} bridge rows, {NOISE_ROWS} noise rows")
    print(f"{'contender':<36}{'seconds':>10}{'clusters':>10}{'ARI':>9}")
    print(f"{'sorvan DbStream':<36}{ours_seconds:>10.3f}{ours_k:>10}{ours_ari:>9.4f}")
    print(f"{'river DBSTREAM (predict_one)':<36}{river_seconds:>10.3f}{river_k:>10}{river_ari:>9.4f}")
    print(f"{'river DBSTREAM (micro-cluster rule)':<36}{'':>10}{'':>10}{river_micro_ari:>9.4f}")
    print(f"ours with {OURS}; river's best of {len(list(itertools.product(*RIVER_GRID.values())))}: {river_params}")
    print(f"speed: {river_seconds / ours_seconds:.1f}x river; ARI: {ours_ari - river_ari:+.4f} against river")
    print(
        f"agreement (ARI between label sets): {adjusted_rand_score(ours_labels, river_labels):.4f} with predict_one, "
        f"{adjusted_rand_score(ours_labels, river_micro):.4f} with the micro-cluster rule"
    )


if __name__ == "__main__":
    main()
