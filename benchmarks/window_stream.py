"""WindowStream against River's `cluster.CluStream`, the closest peer: both keep time-stamped micro-clusters of a
stream and cluster a recent horizon of it on request.

The stream drifts: four Gaussian blobs in 8 dimensions whose centres move steadily, 20,000 rows with increasing
times over 100 time units, every row labelled by its blob. After the whole stream, each contender clusters the last
10 time units (the last tenth of the rows) into four groups, and those rows are labelled by the nearest of the four
centres. Agreement is the adjusted Rand index against the blobs over the window's rows; since the blobs have moved,
a contender that mixes older history into the window places its centres between positions and scores lower.

Ours streams chunks of 2,000 rows through `partial_fit` (frames of one time unit), closes the open frame and calls
`cluster_window` once. River learns one row at a time with its clock in rows (`time_window` = the rows of the
window) and is asked for its macro-clusters at the end; its `time_gap` is set so that its k-means runs once per
2,000 rows, as often as our chunks arrive. Time covers streaming and the window clustering; labelling the window's
rows by nearest centre is done the same way for both, outside the clock. Each contender runs in a fresh process;
peak memory is the growth of the resident set during the run.
"""

import numpy as np

from fresh import run_each, timed_fit

ROWS, DIM, K, SPAN, WINDOW, CHUNK, SEED = 20_000, 8, 4, 100.0, 10.0, 2_000, 0


def drifting_stream():
    rng = np.random.default_rng(SEED)
    times = np.sort(rng.uniform(0.0, SPAN, ROWS))
    start = rng.normal(0.0, 12.0, size=(K, DIM))
    velocity = rng.normal(0.0, 0.15, size=(K, DIM))  # per time unit
    y = rng.integers(0, K, ROWS)
    X = start[y] + velocity[y] * times[:, None] + rng.normal(0.0, 1.0, size=(ROWS, DIM))
    return X, times, y


def ours(data):
    import sorvan_cluster._core as core

    X, times = data
    s = core.WindowStream(frame_width=1.0, capacity=64, max_micros=200, threshold=0.0, max_leaves=500)
    for lo in range(0, ROWS, CHUNK):
        s.partial_fit(X[lo : lo + CHUNK], times[lo : lo + CHUNK])
    s.close_frame()
    centers, _, _ = s.cluster_window(SPAN - WINDOW, SPAN, K, 100)
    return centers


def river(rows):
    from river import cluster

    model = cluster.CluStream(
        n_macro_clusters=K, max_micro_clusters=100, time_window=int(ROWS * WINDOW / SPAN), time_gap=CHUNK, seed=SEED
    )
    for row in rows:
        model.learn_one(row)
    model.predict_one(rows[-1])  # the macro-clusters as of the end of the stream
    return [[model.centers[j][i] for i in range(DIM)] for j in sorted(model.centers)]


def _run(name, out):
    X, times, _ = drifting_stream()
    if name == "river":
        rows = [dict(enumerate(map(float, row))) for row in X]  # River reads dicts; built outside the clock
        centers, seconds, peak = timed_fit(river, rows)
    else:
        centers, seconds, peak = timed_fit(ours, (X, times))
    out.put((np.asarray(centers), seconds, peak))


def main():
    from sklearn.metrics import adjusted_rand_score

    X, times, y = drifting_stream()
    in_window = times >= SPAN - WINDOW
    Xw, yw = X[in_window], y[in_window]
    results = run_each(["sorvan", "river"], _run)

    print(f"{ROWS} rows x {DIM} columns, {K} drifting blobs; window: the last {WINDOW:g} of {SPAN:g} time units "
          f"({in_window.sum()} rows)")  # fmt: skip
    print(f"{'contender':<24}{'seconds':>10}{'peak MiB':>10}{'window ARI':>12}")
    ari = {}
    for name, label in [("sorvan", "sorvan WindowStream"), ("river", "river CluStream")]:
        centers, seconds, peak = results[name]
        labels = ((Xw[:, None, :] - centers[None, :, :]) ** 2).sum(axis=2).argmin(axis=1)
        ari[name] = adjusted_rand_score(yw, labels)
        print(f"{label:<24}{seconds:>10.3f}{peak:>10.1f}{ari[name]:>12.4f}")
    speed = results["river"][1] / results["sorvan"][1]
    print(f"speed: {speed:.1f}x river; ARI: {ari['sorvan'] - ari['river']:+.4f} against river")


if __name__ == "__main__":
    main()
