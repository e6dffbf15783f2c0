import numpy as np
import pytest
import scipy.sparse as sp

import _sorvan_testkit as kit
import sorvan_cluster._core as core

NOT_FLOAT = "data must be a 2-D float32 or float64 array"
EMPTY = "data must be a non-empty 2-D array"
NOT_FINITE = "data contains NaN or infinite values"
ONE_COLUMN_SHEET = (
    "method='hyperbolic' needs at least two columns: the lift onto the hyperboloid replaces column 0 by a function of "
    "the other columns, so with one column every row becomes the same point; pass two or more columns or choose "
    "another method"
)
# Float dtypes in both byte orders: the other order is read through the copy every non-native layout gets.
FLOATS = [np.dtype(np.float64), np.dtype(np.float32), np.dtype(np.float64).newbyteorder(),
          np.dtype(np.float32).newbyteorder()]  # fmt: skip
# The magnitude bound 2^e by precision and column count.
BOUNDS = {("float64", 1): 494, ("float64", 4): 493, ("float32", 1): 46, ("float32", 4): 45}


def too_large(found, dim, precision):
    columns = "1 column" if dim == 1 else f"{dim} columns"
    return (
        f"data holds values of magnitude up to about 2^{found}: with {columns} in {precision}, values of "
        f"2^{BOUNDS[precision, dim]} or more let squared distances between rows overflow; scale the data down, e.g. "
        "divide it by its largest absolute value"
    )


def _base():
    return np.arange(24, dtype=np.float64).reshape(4, 6) * 0.5 - 3.0


def _misaligned(a):
    # The same values one byte past an aligned address, read-only.
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    raw[1:] = np.frombuffer(a.tobytes(), dtype=np.uint8)
    view = np.frombuffer(raw.data, dtype=a.dtype, offset=1).reshape(a.shape)
    assert not view.flags.aligned
    return view


LAYOUTS = {
    "c": lambda a: a,
    "read-only": lambda a: np.frombuffer(a.tobytes(), dtype=a.dtype).reshape(a.shape),
    "fortran": np.asfortranarray,
    "column-step": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "row-step": lambda a: np.repeat(a, 3, axis=0)[::3],
    "reversed-rows": lambda a: a[::-1],
    "reversed-columns": lambda a: a[:, ::-1],
    "zero-stride": lambda a: np.broadcast_to(a[1], a.shape),
    "misaligned": _misaligned,
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("dtype", FLOATS, ids=str)
@pytest.mark.parametrize("precision", ["float64", "float32"])
def test_rows_come_in_logical_row_major_order(layout, dtype, precision):
    view = LAYOUTS[layout](_base().astype(dtype))
    rows, borrowed, address = kit.intake(view, precision)
    np.testing.assert_array_equal(rows, np.asarray(view, dtype=precision))
    in_place = (
        view.dtype == np.dtype(precision) and view.flags.c_contiguous and view.flags.aligned
    )
    assert borrowed == in_place
    if in_place:
        assert address == view.__array_interface__["data"][0]
    assert kit.borrow_count(view) == 0


def test_single_row_or_column_views_with_odd_strides_are_read_in_place():
    wide = np.arange(40.0).reshape(4, 10)
    for view in (wide[1:2, :], wide[:, 3:4].copy()):
        rows, borrowed, _ = kit.intake(view, "float64")
        assert borrowed
        np.testing.assert_array_equal(rows, view)


@pytest.mark.parametrize(
    "data, message",
    [
        (np.zeros(5), NOT_FLOAT),
        (np.zeros((2, 2, 2)), NOT_FLOAT),
        (np.zeros((3, 2), dtype=np.int64), NOT_FLOAT),
        (np.zeros((3, 2), dtype=np.float16), NOT_FLOAT),
        (np.zeros((3, 2), dtype=np.complex128), NOT_FLOAT),
        ([[1.0, 2.0], [3.0, 4.0]], NOT_FLOAT),
        (None, NOT_FLOAT),
        (np.zeros((0, 5)), EMPTY),
        (np.zeros((5, 0)), EMPTY),
        (np.zeros((0, 5), dtype=np.float32), EMPTY),
    ],
)
@pytest.mark.parametrize("precision", ["float64", "float32"])
def test_refusals(data, message, precision):
    with pytest.raises(ValueError) as info:
        kit.intake(data, precision)
    # A dtype or shape refusal goes on with what it received.
    assert str(info.value).split("; got ")[0] == message
    if isinstance(data, np.ndarray):
        assert kit.borrow_count(data) == 0


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("layout", ["c", "fortran", "misaligned"])
@pytest.mark.parametrize("dtype", FLOATS, ids=str)
@pytest.mark.parametrize("precision", ["float64", "float32"])
@pytest.mark.parametrize("mode", [0, 1, 2])
def test_non_finite_values_are_refused_on_every_path(bad, layout, dtype, precision, mode):
    a = np.ones((300, 7), dtype=dtype)
    a[217, 0] = bad  # column 0 is the one the sheet projection overwrites
    view = LAYOUTS[layout](a)
    with pytest.raises(ValueError) as info:
        kit.intake(view, precision, mode)
    assert str(info.value) == NOT_FINITE
    assert kit.borrow_count(view) == 0


@pytest.mark.parametrize("layout", ["c", "fortran", "misaligned"])
@pytest.mark.parametrize("dtype", FLOATS, ids=str)
@pytest.mark.parametrize("precision", ["float64", "float32"])
@pytest.mark.parametrize("dim", [1, 4])
def test_magnitudes_whose_squared_distances_overflow_are_refused(layout, dtype, precision, dim):
    bound = BOUNDS[precision, dim]
    a = np.ones((300, dim), dtype=dtype)
    if dtype.itemsize == 4 and precision == "float64":
        # No float32 value reaches the float64 bound.
        a[217, dim - 1] = np.finfo(np.float32).max
        assert kit.intake(LAYOUTS[layout](a), precision)[0][217, dim - 1] == np.finfo(np.float32).max
        return
    a[217, dim - 1] = -(2.0**bound) * 0.75
    assert kit.intake(LAYOUTS[layout](a), precision)[0][217, dim - 1] == a[217, dim - 1]
    for big, found in ((2.0**bound, bound), (-(2.0 ** (bound + 20)) * 1.5, bound + 20)):
        a[217, dim - 1] = big
        view = LAYOUTS[layout](a)
        with pytest.raises(ValueError) as info:
            kit.intake(view, precision)
        assert str(info.value) == too_large(found, dim, precision)
        assert kit.borrow_count(view) == 0
    # A NaN anywhere is reported instead.
    a[3, 0] = np.nan
    with pytest.raises(ValueError, match=NOT_FINITE):
        kit.intake(LAYOUTS[layout](a), precision)


def test_float64_beyond_float32_range_is_refused_in_single_precision():
    a = np.array([[1.0, 1e39]])
    assert kit.intake(a, "float64")[0][0, 1] == 1e39
    with pytest.raises(ValueError, match=NOT_FINITE):
        kit.intake(a, "float32")
    # Just above the largest float32 rounds to it and stays finite, but lies far beyond the magnitude bound.
    edge = np.array([[float(np.finfo(np.float32).max) * (1 + 2.0**-26)]])
    with pytest.raises(ValueError) as info:
        kit.intake(edge, "float32")
    assert str(info.value) == too_large(127, 1, "float32")


def test_row_modes():
    a = np.array([[3.0, 4.0, 0.0], [0.0, 0.0, 0.0], [7.0, 3.0, 4.0]])
    unit, borrowed, _ = kit.intake(a, "float64", 1)
    assert not borrowed
    np.testing.assert_array_equal(unit[0], [0.6, 0.8, 0.0])
    np.testing.assert_array_equal(unit[1], [0.0, 0.0, 0.0])
    assert unit[2][0] == 7.0 / np.sqrt(74.0)
    sheet = kit.intake(a, "float64", 2)[0]
    np.testing.assert_array_equal(sheet[2], [np.sqrt(26.0), 3.0, 4.0])
    np.testing.assert_array_equal(sheet[1], [1.0, 0.0, 0.0])
    # The lift of a single column would make every row the same point; refused before any value is read.
    with pytest.raises(ValueError) as info:
        kit.intake(np.array([[5.0], [np.nan]]), "float64", 2)
    assert str(info.value) == ONE_COLUMN_SHEET
    # Single precision divides in float32.
    row = np.array([[1.0, 2.0, 2.0, 7.0]], dtype=np.float32)
    unit32 = kit.intake(row, "float32", 1)[0]
    norm = np.sqrt(np.float32(58.0))
    np.testing.assert_array_equal(unit32[0], row[0] / norm)
    assert unit32.dtype == np.float32
    # The caller's array is never written.
    np.testing.assert_array_equal(a[2], [7.0, 3.0, 4.0])


def test_borrow_is_held_while_rows_live_and_released_after():
    a = _base()
    kit.intake(a, "float64")
    assert kit.borrow_count(a) == 0


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: np.zeros((0, 2), dtype=np.int64), []),
        (lambda: np.array([[1, 2], [3, 4], [5, -6]], dtype=np.int64), [(1, 2), (3, 4), (5, -6)]),
        (lambda: np.arange(10, dtype=np.int64).reshape(2, 5).T, [(i, i + 5) for i in range(5)]),
        (lambda: np.arange(6, dtype=np.int64).reshape(3, 2)[::-1], [(4, 5), (2, 3), (0, 1)]),
        (lambda: np.arange(6, dtype=np.longlong).reshape(3, 2), [(0, 1), (2, 3), (4, 5)]),
    ],
)
def test_pairs_from(make, expected):
    assert kit.pairs_from(make()) == expected


@pytest.mark.parametrize("shape", [(2, 3), (3, 1)])
def test_pairs_from_refuses_other_widths(shape):
    with pytest.raises(ValueError) as info:
        kit.pairs_from(np.zeros(shape, dtype=np.int64))
    assert str(info.value) == "constraint arrays must have shape (m, 2)"


@pytest.mark.parametrize(
    "value", [np.zeros((3, 2), dtype=np.int32), np.zeros(4, dtype=np.int64), [[1, 2]], np.zeros((3, 2))]
)
def test_pairs_from_takes_only_2d_int64_arrays(value):
    with pytest.raises(TypeError) as info:
        kit.pairs_from(value)
    assert str(info.value).split("; got ")[0] == "argument 'array': expected a 2-D NumPy array of dtype int64"


def test_contiguity_type_error():
    assert kit.contiguous_sum(np.arange(4.0)) == 6.0
    assert kit.contiguous_sum(np.arange(4.0)[:0:2]) == 0.0  # empty arrays always pass
    for view in (np.arange(8.0)[::2], np.arange(4.0)[::-1], _misaligned(np.arange(4.0))):
        with pytest.raises(TypeError) as info:
            kit.contiguous_sum(view)
        assert str(info.value) == "The given array is not contiguous or is misaligned."


# canonical_pilot_rows


def _blobs(n=200, d=3, seed=4):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, d)) + rng.integers(0, 4, size=(n, 1)) * 5.0


def test_pilot_rows_take_evenly_spaced_positions_of_the_canonical_order():
    x = _blobs(10)
    perm = kit.canonical_permutation(x)
    got = core.canonical_pilot_rows(x, 4)
    assert got.dtype == np.uint32 and got.shape == (4,)
    np.testing.assert_array_equal(got, perm[[0, 2, 5, 7]])
    for cap in (10, 11, 2**40):
        np.testing.assert_array_equal(core.canonical_pilot_rows(x, cap=cap), perm)


def test_pilot_rows_name_the_same_rows_after_a_shuffle():
    x = _blobs(500)
    rng = np.random.default_rng(9)
    shuffle = rng.permutation(len(x))
    a = core.canonical_pilot_rows(x, 37)
    b = core.canonical_pilot_rows(x[shuffle], 37)
    assert not np.array_equal(a, b)
    np.testing.assert_array_equal(x[a], x[shuffle][b])


def test_pilot_rows_float32_matches_float64_of_the_same_values():
    x = _blobs(300).astype(np.float32)
    np.testing.assert_array_equal(
        core.canonical_pilot_rows(x, 50), core.canonical_pilot_rows(x.astype(np.float64), 50)
    )
    np.testing.assert_array_equal(
        core.canonical_pilot_rows(np.asfortranarray(x), 50), core.canonical_pilot_rows(x, 50)
    )


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"data": "not an array", "cap": 0}, ValueError, "cap must be at least 1"),
        ({"data": np.zeros((3, 2)), "cap": -1}, ValueError, "cap must be a non-negative integer, got -1"),
        ({"data": np.zeros((3, 2)), "cap": None}, TypeError, "argument 'cap'"),
        ({"data": [[1.0]], "cap": 3}, ValueError, NOT_FLOAT),
        ({"data": np.zeros((0, 2)), "cap": 3}, ValueError, EMPTY),
        ({"data": np.array([[np.nan]]), "cap": 3}, ValueError, NOT_FINITE),
        ({"data": np.zeros((3, 2))}, TypeError, "canonical_pilot_rows() missing required argument 'cap'"),
    ],
)
def test_pilot_rows_refusals(kwargs, error, message):
    with pytest.raises(error) as info:
        core.canonical_pilot_rows(**kwargs)
    assert str(info.value).startswith(message)


def test_pilot_rows_signature():
    import inspect

    assert str(inspect.signature(core.canonical_pilot_rows)) == "(data, cap)"
    assert core.canonical_pilot_rows.__doc__.startswith(
        "Row indices of a pilot subsample that is a function of the row *multiset*, not of the order.\n"
    )
    assert core.canonical_pilot_rows.__module__ == "sorvan_cluster._core"


def _fitted(dtype, method="kmeans"):
    return core.Sorvan(n_clusters=2, method=method).fit(np.arange(40.0, dtype=dtype).reshape(10, 4))


def _summary_mmd(x):
    # The sample is float64 whatever the summary's precision (here in the other byte order); a float32 summary
    # compares it in float32, so that bound holds there.
    _fitted(x.dtype).summary_mmd_(x.astype(np.dtype(np.float64).newbyteorder()))


def _streamed(stream, x):
    stream.partial_fit(x)


NO_PAIRS = np.zeros((0, 2), dtype=np.int64)

# Every entry point that takes dense rows, with the precisions it reads them in.
BOTH, DOUBLE = ("float64", "float32"), ("float64",)
ROW_ENTRY_POINTS = {
    "fit_predict": (lambda x: core.fit_predict(x, method="kmeans", n_clusters=2), BOTH),
    "canonical_pilot_rows": (lambda x: core.canonical_pilot_rows(x, 3), DOUBLE),
    "Sorvan.fit": (lambda x: core.Sorvan(n_clusters=2, method="kmeans").fit(x), BOTH),
    "Sorvan.fit_constrained": (
        lambda x: core.Sorvan(n_clusters=2, method="kmeans").fit_constrained(x, NO_PAIRS, NO_PAIRS),
        BOTH,
    ),
    "Sorvan.partial_fit": (lambda x: core.Sorvan(n_clusters=2, method="kmeans").partial_fit(x), BOTH),
    "Sorvan.fit_predict": (lambda x: core.Sorvan(n_clusters=2, method="kmeans").fit_predict(x), BOTH),
    "Sorvan.predict": (lambda x: _fitted(x.dtype).predict(x), BOTH),
    "Sorvan.predict_proba": (lambda x: _fitted(x.dtype, "gmm").predict_proba(x), BOTH),
    "Sorvan.outlier_scores": (lambda x: _fitted(x.dtype).outlier_scores(x), BOTH),
    "Sorvan.assign_microclusters": (lambda x: _fitted(x.dtype).assign_microclusters(x), BOTH),
    "Sorvan.summary_mmd_": (_summary_mmd, BOTH),
    "DenStream.partial_fit": (lambda x: _streamed(core.DenStream(eps=1.0), x), DOUBLE),
    # Ten rows far apart: each its own micro-cluster, strong only with a min_weight below one row.
    "DbStream.fit_predict": (lambda x: core.DbStream(min_weight=0.5).fit_predict(x), DOUBLE),
    "WindowStream.partial_fit": (lambda x: core.WindowStream().partial_fit(x, np.arange(float(len(x)))), DOUBLE),
    "KPrototypes.fit": (lambda x: core.KPrototypes(n_clusters=2, categorical=[0]).fit(x), DOUBLE),
    "BregmanSorvan.fit_predict": (
        lambda x: core.BregmanSorvan(n_clusters=2, divergence="euclidean").fit_predict(x),
        DOUBLE,
    ),
}


@pytest.mark.parametrize(
    "entry, precision", [(e, p) for e, (_, precisions) in sorted(ROW_ENTRY_POINTS.items()) for p in precisions]
)
def test_every_entry_point_refuses_magnitudes_whose_squared_distances_overflow(entry, precision):
    call = ROW_ENTRY_POINTS[entry][0]
    bound = BOUNDS[precision, 4]
    x = np.arange(40.0, dtype=precision).reshape(10, 4)
    x[6, 2] = 2.0**bound * 0.75
    call(x)
    x[6, 2] = 2.0**bound
    with pytest.raises(ValueError) as info:
        call(x)
    assert str(info.value) == too_large(bound, 4, precision)


# Refusals that say what they received. Each group: the entry points that take one kind of array, an array they
# accept, the error and first sentence of the refusal, the argument's name, and the table of what they may receive
# instead: (kind, what it is made of the accepted array, what the refusal calls it, the conversion it offers).
# "{}" stands for the type's qualified name where a library names it.
try:
    import pandas as pd
except ImportError:
    pd = None
GOOD_ROWS = np.arange(40.0).reshape(10, 4)
GOOD_PAIRS = np.array([[0, 1], [2, 3]])
DATA_AS_F64 = "numpy.asarray(data, dtype=numpy.float64)"
PAIRS_AS_I64 = "numpy.asarray(must_link, dtype=numpy.int64)"
NEEDS_PANDAS = pytest.mark.skipif(pd is None, reason="pandas is not installed")
RECEIVED = {
    "rows": (ValueError, NOT_FLOAT, "data", [
        ("DataFrame", lambda g: pd.DataFrame(g), "{} of shape (10, 4)", DATA_AS_F64),
        ("list of lists", lambda g: g.tolist(), "list", DATA_AS_F64),
        ("int64", lambda g: g.astype(np.int64), "numpy.ndarray of dtype int64 and shape (10, 4)", DATA_AS_F64),
        ("1-D", lambda g: g[:, 0], "numpy.ndarray of dtype float64 and shape (10,)",
         "data.reshape(-1, 1) (one column) or data[None, :] (one row)"),
        ("CSR", sp.csr_matrix, "{} of dtype float64 and shape (10, 4)",
         "data.toarray(), or keep it sparse with fit_predict_sparse or the Sorvan *_csr methods"),
        ("dict", lambda g: {}, "dict", None),
        ("None", lambda g: None, "None", None),
    ]),
    "values": (TypeError, "argument 'data': expected a 1-D NumPy array of dtype float64", "data", [
        ("Series", lambda g: pd.Series(g[:, 0]), "{} of dtype float64 and shape (10,)", DATA_AS_F64),
        ("list", lambda g: g[:, 0].tolist(), "list", DATA_AS_F64),
        ("int64", lambda g: g[:, 0].astype(np.int64), "numpy.ndarray of dtype int64 and shape (10,)", DATA_AS_F64),
        ("2-D", lambda g: g, "numpy.ndarray of dtype float64 and shape (10, 4)", None),
        ("CSR", sp.csr_matrix, "{} of dtype float64 and shape (10, 4)", None),
        ("None", lambda g: None, "None", None),
    ]),
    "pairs": (TypeError, "argument 'must_link': expected a 2-D NumPy array of dtype int64", "must_link", [
        ("DataFrame", lambda g: pd.DataFrame(GOOD_PAIRS), "{} of shape (2, 2)", PAIRS_AS_I64),
        ("list of lists", lambda g: GOOD_PAIRS.tolist(), "list", PAIRS_AS_I64),
        ("int32", lambda g: GOOD_PAIRS.astype(np.int32), "numpy.ndarray of dtype int32 and shape (2, 2)",
         PAIRS_AS_I64),
        # Row indices written as floats are not truncated on the caller's behalf.
        ("float64", lambda g: GOOD_PAIRS.astype(np.float64), "numpy.ndarray of dtype float64 and shape (2, 2)",
         None),
        ("1-D", lambda g: GOOD_PAIRS[:, 0], "numpy.ndarray of dtype int64 and shape (2,)", None),
        ("CSR", lambda g: sp.csr_matrix(GOOD_PAIRS), "{} of dtype int64 and shape (2, 2)", "must_link.toarray()"),
        ("dict", lambda g: {}, "dict", None),
    ]),
}  # fmt: skip
ENTRY_POINTS = {
    "fit_predict": ("rows", lambda x: core.fit_predict(x, method="kmeans", n_clusters=2)),
    "canonical_pilot_rows": ("rows", lambda x: core.canonical_pilot_rows(x, 3)),
    "Sorvan.fit": ("rows", lambda x: core.Sorvan(n_clusters=2, method="kmeans").fit(x)),
    "Sorvan.predict": ("rows", lambda x: _fitted(np.float64).predict(x)),
    "Sorvan.fit_constrained": (
        "rows",
        lambda x: core.Sorvan(n_clusters=2, method="kmeans").fit_constrained(x, NO_PAIRS, NO_PAIRS),
    ),
    "DenStream.partial_fit": ("rows", lambda x: core.DenStream(eps=1.0).partial_fit(x)),
    "DbStream.fit_predict": ("rows", lambda x: core.DbStream(min_weight=0.5).fit_predict(x)),
    "KPrototypes.fit": ("rows", lambda x: core.KPrototypes(n_clusters=2, categorical=[0]).fit(x)),
    "KllSketch.update_many": ("values", lambda v: core.KllSketch().update_many(v)),
    "DdSketch.update_many": ("values", lambda v: core.DdSketch().update_many(v)),
    "Sorvan.fit_constrained(must_link)": (
        "pairs",
        lambda m: core.Sorvan(n_clusters=2, method="kmeans").fit_constrained(GOOD_ROWS, m, NO_PAIRS),
    ),
}


def qualified(obj):
    t = type(obj)
    return t.__qualname__ if t.__module__ == "builtins" else f"{t.__module__}.{t.__qualname__}"


@pytest.mark.parametrize(
    "entry, kind",
    [
        pytest.param(entry, kind, id=f"{entry}-{kind}", marks=[NEEDS_PANDAS] if kind in ("DataFrame", "Series") else [])
        for entry, (group, _) in sorted(ENTRY_POINTS.items())
        for kind, *_ in RECEIVED[group][3]
    ],
)
def test_refusals_say_what_they_received(entry, kind):
    group, call = ENTRY_POINTS[entry]
    error, sentence, name, table = RECEIVED[group]
    make, got, hint = next((make, got, hint) for k, make, got, hint in table if k == kind)
    received = make(GOOD_ROWS)
    with pytest.raises(error) as info:
        call(received)
    expected = f"{sentence}; got {got.format(qualified(received))}" + (f": pass {hint}" if hint else "")
    assert str(info.value) == expected
    if hint is None:
        return
    # Every conversion offered gives what the entry point takes; one of the accepted array's shape is taken.
    good = {"rows": GOOD_ROWS, "values": GOOD_ROWS[:, 0], "pairs": GOOD_PAIRS}[group]
    for text in hint.split(", or keep it sparse")[0].split(" or "):
        converted = eval(text.split(" (one ")[0], {"numpy": np, name: received})
        assert isinstance(converted, np.ndarray) and converted.dtype == good.dtype, text
        assert converted.ndim == good.ndim, text
        if converted.shape == good.shape:
            np.testing.assert_array_equal(converted, good)
            call(converted)


def _kept(est, x):
    """What an object answers: its predictions of x where it predicts, and each attribute it reports."""
    names = [n for n in dir(est) if not n.startswith("_") and not callable(getattr(type(est), n, None))]
    answers = {n: np.asarray(getattr(est, n)).tolist() for n in names}
    if hasattr(est, "predict"):
        answers["predict"] = est.predict(x).tolist()
    return answers


# The classes besides Sorvan that fit: (a new object, the calls that fit it).
OTHER_FITS = {
    "BregmanSorvan": (lambda: core.BregmanSorvan(n_clusters=2, divergence="kl"), ["fit_predict"]),
    "KPrototypes": (lambda: core.KPrototypes(n_clusters=2, categorical=[0]), ["fit", "fit_predict"]),
    "DenStream": (lambda: core.DenStream(eps=2.0, decay=0.01, mu=6.0), ["fit", "fit_predict"]),
    "DbStream": (lambda: core.DbStream(r=2.0), ["fit", "fit_predict"]),
}


@pytest.mark.parametrize("name", list(OTHER_FITS))
def test_a_refused_fit_leaves_every_other_class_as_it_was(name):
    x = np.abs(np.random.default_rng(5).normal(size=(60, 3))) + 1.0
    x[:, 0] = np.arange(60) % 2 * 10.0 + 1.0  # codes for KPrototypes' categorical column
    make, calls = OTHER_FITS[name]
    est = make()
    getattr(est, calls[0])(x)
    kept = _kept(est, x)
    nan = x.copy()
    nan[3, 1] = np.nan
    for call in calls:
        for refused in (x.tolist(), x.astype(np.int64), x[:, 0].copy(), x[:0], nan):
            with pytest.raises(ValueError, match=f"^({NOT_FLOAT}|{EMPTY}|{NOT_FINITE})"):
                getattr(est, call)(refused)
            assert _kept(est, x) == kept, call
