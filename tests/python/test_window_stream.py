"""WindowStream: its surface and conversions, frames closed by time, window queries against NumPy, refused times
and borrows."""

import inspect

import numpy as np
import pytest

import sorvan_cluster._core as core
from sorvan_cluster._core import WindowStream

DEFAULTS = {
    "frame_width": 1.0,
    "capacity": 64,
    "max_micros": 200,
    "threshold": 0.0,
    "max_leaves": 2000,
    "branching": 32,
    "leaf_cap": 32,
    "seed": 0,
}
TIMES_PER_ROW = "times must carry one timestamp per row of data"
BAD_TIMES = "times contains NaN or infinite values"


def stream(n=2000, dim=3, seed=0, span=10.0):
    """Rows from three blobs with increasing times over [0, span)."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 10.0, size=(3, dim))
    X = centres[rng.integers(0, 3, n)] + rng.normal(0.0, 1.0, size=(n, dim))
    times = np.sort(rng.uniform(0.0, span, n))
    return X, times


# ----- surface -----


def test_surface():
    assert core.__all__.index("WindowStream") == core.__all__.index("DenStream") + 1
    assert WindowStream.__module__ == "sorvan_cluster._core"
    assert WindowStream.__text_signature__ == (
        "(frame_width=1.0, capacity=64, max_micros=200, threshold=0.0, max_leaves=2000, branching=32, leaf_cap=32, "
        "seed=0)"
    )
    assert "**windowed**" in WindowStream.__doc__
    s = WindowStream()
    signatures = {
        "partial_fit": "(data, times)",
        "close_frame": "()",
        "frame_spans": "()",
        "window_moments": "(t0, t1)",
        "cluster_window": "(t0, t1, k, max_iter)",
        "get_params": "()",
    }
    for name, sig in signatures.items():
        assert str(inspect.signature(getattr(s, name))) == sig
    assert WindowStream.partial_fit.__doc__ == "Stream a chunk of points with their timestamps (one per row)."
    assert WindowStream.cluster_window.__doc__ == (
        "Cluster the window into `k` groups: `(centers, cluster_masses, inertia)`.\n"
        "`None` when the window holds fewer than `k` micro-clusters."
    )
    assert WindowStream.n_frames.__doc__ == "Number of closed frames retained."


def test_parameters_are_stored_as_given():
    assert list(WindowStream().get_params().items()) == list(DEFAULTS.items())
    values = dict(zip(DEFAULTS, (2.5, 3, 4, 0.5, 100, 8, 4, 9)))
    assert WindowStream(*values.values()).get_params() == values
    # Reported as given, used as 1 frame of width 1.0.
    s = WindowStream(capacity=0, frame_width=-1.0)
    assert s.get_params()["capacity"] == 0 and s.get_params()["frame_width"] == -1.0
    X = np.zeros((4, 1))
    s.partial_fit(X, [0.0, 1.0, 2.0, 3.5])
    s.close_frame()
    assert s.n_frames == 1
    assert s.frame_spans() == [(0.0, 3.5, 4.0)]


W = WindowStream  # keeps the table below readable
ROW = np.zeros((1, 1))
NEGATIVE = " must be a non-negative integer, got -1"
NOT_AN_INT = "'{}' object cannot be interpreted as an integer"
NOT_A_FLOAT = "must be real number, not {}"
NOT_A_SEQUENCE = "'{}' object cannot be converted to a sequence of numbers"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: W(capacity=None), TypeError, "argument 'capacity': " + NOT_AN_INT.format("NoneType")),
        (lambda: W(capacity=-1), ValueError, "capacity" + NEGATIVE),
        (lambda: W(seed=2.5), TypeError, "argument 'seed': " + NOT_AN_INT.format("float")),
        (lambda: W(seed=2**64), OverflowError, "argument 'seed': int too big to convert"),
        (lambda: W(frame_width=None), TypeError, "argument 'frame_width': " + NOT_A_FLOAT.format("NoneType")),
        (lambda: W(threshold="0"), TypeError, "argument 'threshold': " + NOT_A_FLOAT.format("str")),
        (lambda: W(threshold=10**400), OverflowError, "argument 'threshold': int too large to convert to float"),
        (lambda: W().window_moments(None, 1.0), TypeError, "argument 't0': " + NOT_A_FLOAT.format("NoneType")),
        (lambda: W().cluster_window(0.0, 1.0, -1, 10), ValueError, "k" + NEGATIVE),
        (lambda: W().cluster_window(0.0, 1.0, 1, 1.5), TypeError,
         "argument 'max_iter': " + NOT_AN_INT.format("float")),  # fmt: skip
        (lambda: W().partial_fit(ROW, "0"), TypeError, "argument 'times': " + NOT_A_SEQUENCE.format("str")),
        (lambda: W().partial_fit(ROW, (t for t in [0.0])), TypeError,
         "argument 'times': " + NOT_A_SEQUENCE.format("generator")),  # fmt: skip
        (lambda: W().partial_fit(ROW, 0.0), TypeError, "argument 'times': " + NOT_A_SEQUENCE.format("float")),
        (lambda: W().partial_fit(np.zeros((2, 1)), [0.0, None]), TypeError,
         "argument 'times': " + NOT_A_FLOAT.format("NoneType")),  # fmt: skip
        # times are converted before data
        (lambda: W().partial_fit("x", [None]), TypeError, "argument 'times': " + NOT_A_FLOAT.format("NoneType")),
        (lambda: W().partial_fit(np.zeros((2, 1)), [0.0]), ValueError, TIMES_PER_ROW),
        (lambda: W().partial_fit(np.zeros(2), [0.0, 1.0]), ValueError,
         "data must be a 2-D float32 or float64 array"),  # fmt: skip
        (lambda: W().partial_fit(np.zeros((0, 2)), []), ValueError, "data must be a non-empty 2-D array"),
        # NaN data is refused before the times are counted
        (lambda: W().partial_fit(np.array([[np.nan]]), [0.0, 1.0]), ValueError,
         "data contains NaN or infinite values"),  # fmt: skip
        (lambda: W(branching=1).partial_fit(ROW, [0.0]), ValueError,
         "branching 1, leaf_cap 32, max_leaves 2000: an insert cannot terminate"),  # fmt: skip
        (lambda: W(max_leaves=0).partial_fit(ROW, [0.0]), ValueError,
         "branching 32, leaf_cap 32, max_leaves 0: an insert cannot terminate"),  # fmt: skip
    ],
)
def test_conversion_and_input_errors_are_exact(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).split("; got ")[0] == message


def test_times_of_every_accepted_kind():
    X = np.arange(6.0).reshape(3, 2)
    spans = []
    for times in ([0, 1.5, 2], (0.0, 1.5, 2.0), np.array([0, 1.5, 2], dtype=np.float32), np.array([0, 1, 2]),
                  range(3), np.array([0.0, 0.5, 1.5, 1.75, 2.0, 2.5])[::2]):  # fmt: skip
        s = WindowStream()
        s.partial_fit(X, times)
        s.close_frame()
        spans.append(s.frame_spans())
    # 1.5 closes the first frame and moves the end to 2.0, which the row at 2 reaches.
    halves = [(0.0, 0.0, 1.0), (1.5, 1.5, 1.0), (2.0, 2.0, 1.0)]
    whole = [(0.0, 0.0, 1.0), (1.0, 1.0, 1.0), (2.0, 2.0, 1.0)]
    assert spans == [halves] * 3 + [whole] * 2 + [halves]


def test_nothing_before_the_first_chunk_and_refusals_change_nothing():
    s = WindowStream()
    assert s.n_frames == 0
    assert s.frame_spans() == []
    assert s.window_moments(0.0, 1.0) == (0.0, [], 0.0)
    assert s.cluster_window(0.0, 1.0, 1, 10) is None
    assert s.close_frame() is None
    with pytest.raises(ValueError, match=TIMES_PER_ROW):
        s.partial_fit(np.zeros((5, 3)), [0.0] * 4)
    assert s.n_frames == 0 and s.window_moments(0.0, 1.0) == (0.0, [], 0.0)

    s.partial_fit(np.ones((5, 3)), np.linspace(0.0, 0.5, 5))
    s.close_frame()
    before = (s.frame_spans(), s.window_moments(0.0, 1.0))
    for data, times, message in [
        (np.zeros((4, 4)), [2.0] * 4, "dimension mismatch with previously streamed data"),
        (np.zeros((2, 3)), [2.0, np.nan], BAD_TIMES),
        (np.zeros((2, 3)), [2.0, 3.0, 4.0], TIMES_PER_ROW),
    ]:
        with pytest.raises(ValueError, match=message):
            s.partial_fit(data, times)
    s.close_frame()
    assert (s.frame_spans(), s.window_moments(0.0, 1.0)) == before


# ----- frames -----


def test_frames_close_on_the_grid_of_ends():
    s = WindowStream(frame_width=1.0)
    s.partial_fit(np.zeros((4, 1)), [10.0, 10.2, 10.9, 11.0])
    assert s.frame_spans() == [(10.0, 10.9, 3.0)]
    s.partial_fit(np.zeros((2, 1)), [9.0, 15.5])  # late row joins; a jump closes one frame only
    assert s.frame_spans() == [(10.0, 10.9, 3.0), (9.0, 11.0, 2.0)]
    s.partial_fit(np.zeros((1, 1)), [15.9])
    assert s.n_frames == 2  # 15.5 and 15.9 share the frame ending at 16
    s.close_frame()
    assert s.frame_spans()[-1] == (15.5, 15.9, 2.0)


def test_capacity_two_merges_the_oldest():
    s = WindowStream(capacity=2)
    for i in range(4):
        s.partial_fit(np.full((i + 1, 2), float(i)), [float(i)] * (i + 1))
        s.close_frame()
    # [merge of (merge of 0 and 1) and 2, 3]
    assert s.frame_spans() == [(0.0, 2.0, 6.0), (3.0, 3.0, 4.0)]


@pytest.mark.parametrize(
    "times",
    [[0.0, np.inf], [np.nan], [0.0, -np.inf], np.array([1.0, np.nan, 2.0])],
)
def test_non_finite_times_are_refused(times):
    s = WindowStream()
    with pytest.raises(ValueError) as info:
        s.partial_fit(np.zeros((len(times), 1)), times)
    assert str(info.value) == BAD_TIMES
    assert s.n_frames == 0 and s.window_moments(-1e300, 1e300) == (0.0, [], 0.0)


def test_nanosecond_times_return_or_raise_at_once():
    epoch = 1_700_000_000 * 10**9
    # One-second frames over nanosecond times: a jump of a day advances the end in a few steps.
    s = WindowStream(frame_width=1e9)
    s.partial_fit(np.zeros((3, 1)), np.array([epoch, epoch + 5 * 10**8, epoch + 86_400 * 10**9], dtype=np.int64))
    s.close_frame()
    assert [w for _, _, w in s.frame_spans()] == [2.0, 1.0]
    # Nanosecond frames: the width vanishes against the times in float64, so the end could never pass the
    # second row; refused before anything is built.
    s = WindowStream(frame_width=1.0)
    with pytest.raises(ValueError) as info:
        s.partial_fit(np.zeros((2, 1)), [epoch, epoch + 1000])
    assert str(info.value) == (
        "frame_width 1.0 is too small for the time 1.7e+18: float64 additions of the width stop moving "
        "the frame end before it passes that time; use a wider frame or times counted from a nearer origin"
    )
    assert s.n_frames == 0 and s.window_moments(0.0, 1.0) == (0.0, [], 0.0)


# ----- window queries -----


@pytest.mark.parametrize("dim, threshold, max_leaves", [(3, 0.0, 2000), (20, 0.5, 50), (2, 4.0, 16)])
def test_window_moments_equal_numpy_over_the_selected_frames(dim, threshold, max_leaves):
    X, times = stream(n=3000, dim=dim, span=12.0)
    s = WindowStream(frame_width=1.0, capacity=6, threshold=threshold, max_leaves=max_leaves, max_micros=40)
    for chunk in np.array_split(np.arange(len(X)), 7):
        s.partial_fit(X[chunk], times[chunk])
    s.close_frame()
    spans = s.frame_spans()
    assert len(spans) == 6 and sum(w for _, _, w in spans) == len(X)
    for t0, t1 in [(-1.0, 100.0), (8.2, 9.7), (11.5, 11.6), (0.0, 0.1), (3.0, 2.0), (12.5, 13.0)]:
        picked = [lo <= t1 and hi >= t0 for lo, hi, _ in spans]
        rows = np.zeros(len(X), dtype=bool)
        for (lo, hi, _), take in zip(spans, picked):
            if take:
                rows |= (times >= lo) & (times <= hi)
        # Frames are contiguous in time here, so a frame's span selects exactly its rows.
        weight, mean, ssd = s.window_moments(t0, t1)
        assert weight == rows.sum() == sum(w for (_, _, w), take in zip(spans, picked) if take)
        Y = X[rows]
        if len(Y) == 0:
            assert mean == [0.0] * dim and ssd == 0.0
            continue
        ref_mean = Y.mean(axis=0)
        ref_ssd = ((Y - ref_mean) ** 2).sum()
        np.testing.assert_allclose(mean, ref_mean, rtol=0, atol=1e-12 * (1 + np.abs(Y).max()))
        assert ssd == pytest.approx(ref_ssd, rel=1e-12)
        clustered = s.cluster_window(t0, t1, 3, 50)
        centers, masses, inertia = clustered
        assert type(centers) is list and all(type(c) is list and len(c) == dim for c in centers)
        assert type(masses) is list and len(masses) == 3
        assert sum(masses) == pytest.approx(weight, rel=1e-15)
        assert 0.0 <= inertia <= ssd * (1 + 1e-12)
        assert s.cluster_window(t0, t1, 3, 50) == clustered


def test_cluster_window_needs_k_micro_clusters():
    s = WindowStream()
    s.partial_fit(np.array([[0.0], [1.0], [2.0]]), [0.0, 0.1, 0.2])
    assert s.cluster_window(0.0, 1.0, 1, 10) is None  # still in the open frame
    s.close_frame()
    assert s.cluster_window(0.0, 1.0, 0, 10) is None
    assert s.cluster_window(0.0, 1.0, 4, 10) is None
    centers, masses, inertia = s.cluster_window(0.0, 1.0, 3, 10)
    assert sorted(c[0] for c in centers) == [0.0, 1.0, 2.0] and masses == [1.0, 1.0, 1.0] and inertia == 0.0
    assert s.cluster_window(np.nan, 1.0, 1, 10) is None


def test_float32_rows_stream_in_double_precision():
    X = np.array([[0.1], [0.2]], dtype=np.float32)
    s = WindowStream()
    s.partial_fit(X, [0.0, 0.5])
    s.close_frame()
    weight, mean, _ = s.window_moments(0.0, 1.0)
    assert weight == 2.0 and mean == [(float(X[0, 0]) + float(X[1, 0])) / 2]


# ----- borrows -----


def test_borrow_conflicts(borrow_errors):
    X, times = stream(n=200_000, dim=8, span=50.0)
    s = WindowStream()
    s.partial_fit(X[:10], times[:10])
    calls = {
        "close_frame": s.close_frame,
        "partial_fit": lambda: s.partial_fit(X[:1], times[:1]),
        "n_frames": lambda: s.n_frames,
        "window_moments": lambda: s.window_moments(0.0, 1.0),
    }
    assert borrow_errors(lambda: s.partial_fit(X[10:], times[10:]), calls) == {
        "close_frame": "Already borrowed",
        "partial_fit": "Already borrowed",
        "n_frames": "Already mutably borrowed",
        "window_moments": "Already mutably borrowed",
    }
