"""DenStream against River's `cluster.DenStream` on one stream: two dense blobs and far outliers.

The stream (20,200 rows in 5 columns, shuffled) is fed to both in the same order: ours in chunks of 2,000 rows
through `partial_fit`, then one offline step and `predict` over every row; River one row at a time through
`learn_one`, then `predict_one` for every row. Time covers streaming and labelling. Agreement with the truth is the
adjusted Rand index over all rows, the outliers counting as one group of their own (ours labels noise -1; River's
`predict_one` always names a cluster).

River's parameters are tuned for it: every setting of a small grid runs, and the one with the best ARI is reported
(ties to the faster). Ours runs with one setting suited to the data's scale.
"""

import itertools
import time

import numpy as np
from sklearn.metrics import adjusted_rand_score

import sorvan_cluster._core as core

BLOB_ROWS, OUTLIERS, DIM, SEED, CHUNK = 20_000, 200, 5, 0, 2_000
OURS = dict(eps=1.5, decay=0.01)
RIVER_GRID = dict(
    epsilon=[0.75, 1.5, 3.0],
    decaying_factor=[0.01, 0.25],
    mu=[2.5, 10.0],
    beta=[0.5],
    n_samples_init=[500],
    stream_speed=[100],
)


def stream():
    rng = np.random.default_rng(SEED)
    half = BLOB_ROWS // 2
    a = rng.normal(0.0, 0.3, size=(half, DIM))
    b = rng.normal(0.0, 0.3, size=(half, DIM)) + 6.0 * np.eye(DIM)[0]
    far = rng.uniform(20.0, 40.0, size=(OUTLIERS, DIM)) * rng.choice([-1.0, 1.0], size=(OUTLIERS, DIM))
    X = np.vstack([a, b, far])
    truth = np.repeat([0, 1, -1], [half, half, OUTLIERS])
    order = rng.permutation(len(X))
    return X[order], truth[order]


def run_ours(X):
    start = time.perf_counter()
    est = core.DenStream(**OURS)
    for chunk in np.array_split(X, len(X) // CHUNK):
        est.partial_fit(chunk)
    est.cluster()
    labels = est.predict(X)
    return time.perf_counter() - start, labels


def run_river(X, params):
    from river import cluster

    rows = [dict(enumerate(map(float, row))) for row in X]  # River reads dicts; built outside the clock
    start = time.perf_counter()
    model = cluster.DenStream(**params)
    for row in rows:
        model.learn_one(row)
    labels = np.array([model.predict_one(row) for row in rows])
    return time.perf_counter() - start, labels


def main():
    X, truth = stream()
    ours_seconds, ours_labels = run_ours(X)
    ours_ari = adjusted_rand_score(truth, ours_labels)

    best = None
    for values in itertools.product(*RIVER_GRID.values()):
        params = dict(zip(RIVER_GRID, values))
        seconds, labels = run_river(X, params)
        ari = adjusted_rand_score(truth, labels)
        if best is None or (ari, -seconds) > (best[0], -best[1]):
            best = (ari, seconds, params)
    river_ari, river_seconds, river_params = best

    print(f"{len(X)} rows x {DIM} columns: two blobs and {OUTLIERS} far outliers")
    print(f"{'contender':<22}{'seconds':>10}{'ARI':>9}")
    print(f"{'sorvan DenStream':<22}{ours_seconds:>10.3f}{ours_ari:>9.4f}")
    print(f"{'river DenStream':<22}{river_seconds:>10.3f}{river_ari:>9.4f}")
    print(f"ours with {OURS}; river's best of {len(list(itertools.product(*RIVER_GRID.values())))}: {river_params}")
    print(f"speed: {river_seconds / ours_seconds:.1f}x river; ARI: {ours_ari - river_ari:+.4f} against river")


if __name__ == "__main__":
    main()
