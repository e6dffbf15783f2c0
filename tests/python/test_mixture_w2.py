import numpy as np
import ot
import pytest
from scipy.linalg import sqrtm
from scipy.optimize import linear_sum_assignment, linprog

import _sorvan_testkit as kit
import sorvan_cluster._core as core

# ------------------------------------------------------------------ exact transport


def _linprog_cost(a, b, cost):
    na, nb = cost.shape
    rows = np.kron(np.eye(na), np.ones(nb))  # sum over j of x_ij = a_i
    cols = np.kron(np.ones(na), np.eye(nb))  # sum over i of x_ij = b_j
    res = linprog(
        cost.ravel(),
        A_eq=np.vstack([rows, cols]),
        b_eq=np.concatenate([a, b]),
        bounds=(0, None),
        method="highs",
        options={"primal_feasibility_tolerance": 1e-10, "dual_feasibility_tolerance": 1e-10},
    )
    assert res.status == 0
    return res.fun


@pytest.mark.parametrize("seed", range(40))
def test_transport_matches_linear_programming(seed):
    rng = np.random.default_rng(seed)
    na, nb = rng.integers(1, 9, size=2)
    a = rng.dirichlet(np.ones(na))
    b = rng.dirichlet(np.ones(nb))
    # Some problems with repeated costs and empty supplies, where degenerate pivots happen.
    cost = rng.integers(0, 4, size=(na, nb)).astype(float) if seed % 2 else rng.random((na, nb)) * 10
    if seed % 5 == 0 and na > 1:
        a[0] = 0.0
        a /= a.sum()
    ours = kit.transport(a, b, cost)
    assert ours == pytest.approx(ot.emd2(a, b, cost), abs=1e-9)
    assert ours == pytest.approx(_linprog_cost(a, b, cost), abs=1e-9)


@pytest.mark.parametrize("na, nb", [(31, 33), (40, 17), (65, 64), (150, 140)])
@pytest.mark.parametrize("integral", [False, True])
def test_wider_problems_match_pot(na, nb, integral):
    # Rows longer than the pricing blocks, with ties among integral costs.
    rng = np.random.default_rng(na * nb)
    a = rng.dirichlet(np.ones(na))
    b = rng.dirichlet(np.ones(nb))
    cost = rng.integers(0, 5, size=(na, nb)).astype(float) if integral else rng.random((na, nb)) * 1e3
    assert kit.transport(a, b, cost) == pytest.approx(ot.emd2(a, b, cost), abs=1e-9)


@pytest.mark.parametrize("k", range(1, 9))
def test_uniform_square_transport_is_an_assignment(k):
    rng = np.random.default_rng(100 + k)
    for _ in range(10):
        cost = rng.random((k, k)) * 5
        r, c = linear_sum_assignment(cost)
        u = np.full(k, 1.0 / k)
        assert kit.transport(u, u, cost) == pytest.approx(cost[r, c].sum() / k, abs=1e-9)


# ------------------------------------------------------------------ the distance


def _spd(rng, d):
    a = rng.normal(size=(d, d))
    return a @ a.T + 0.2 * np.eye(d)


def _mixture(rng, k, d, full):
    w = rng.random(k) + 0.1
    m = rng.normal(scale=2.0, size=(k, d))
    c = np.stack([_spd(rng, d) for _ in range(k)]) if full else rng.random((k, d)) + 0.1
    return w, m, c


def _dense(c):
    return c if c.ndim == 3 else np.stack([np.diag(v) for v in c])


def _bures_sq(a, b):
    ra = sqrtm(a).real
    return np.trace(a) + np.trace(b) - 2 * np.trace(sqrtm(ra @ b @ ra).real)


def _reference(wa, ma, ca, wb, mb, cb):
    ca, cb = _dense(ca), _dense(cb)
    cost = np.array(
        [
            [np.sum((ma[i] - mb[j]) ** 2) + max(_bures_sq(ca[i], cb[j]), 0.0) for j in range(len(wb))]
            for i in range(len(wa))
        ]
    )
    return np.sqrt(ot.emd2(wa / wa.sum(), wb / wb.sum(), cost))


@pytest.mark.parametrize("forms", [(False, False), (True, True), (False, True), (True, False)])
@pytest.mark.parametrize("ka, kb, d", [(1, 1, 1), (1, 1, 4), (3, 2, 3), (4, 5, 2), (2, 6, 5)])
def test_distance_matches_bures_costs_and_exact_transport(forms, ka, kb, d):
    rng = np.random.default_rng(ka * 100 + kb * 10 + d)
    a = _mixture(rng, ka, d, forms[0])
    b = _mixture(rng, kb, d, forms[1])
    assert core.mixture_w2(*a, *b) == pytest.approx(_reference(*a, *b), rel=1e-9, abs=1e-9)


def test_one_component_each_is_the_gaussian_w2():
    rng = np.random.default_rng(5)
    d = 6
    ma, mb = rng.normal(size=(1, d)), rng.normal(size=(1, d))
    ca, cb = _spd(rng, d), _spd(rng, d)
    expected = np.sqrt(np.sum((ma - mb) ** 2) + _bures_sq(ca, cb))
    for wa, wb in [(1.0, 1.0), (0.2, 7.0)]:
        got = core.mixture_w2(np.array([wa]), ma, ca[None], np.array([wb]), mb, cb[None])
        assert got == pytest.approx(expected, rel=1e-9, abs=1e-9)


@pytest.mark.parametrize("full", [False, True])
def test_identical_mixtures_are_exactly_zero(full):
    rng = np.random.default_rng(11)
    for k, d in [(1, 3), (4, 5)]:
        a = _mixture(rng, k, d, full)
        assert core.mixture_w2(*a, *a) == 0.0
    # The same covariances in the two forms.
    w, m, c = _mixture(rng, 3, 4, False)
    assert core.mixture_w2(w, m, c, w, m, _dense(c)) == 0.0


def test_weights_scale_freely_and_non_positive_weights_count_as_zero():
    rng = np.random.default_rng(3)
    wa, ma, ca = _mixture(rng, 3, 2, True)
    b = _mixture(rng, 2, 2, False)
    base = core.mixture_w2(wa, ma, ca, *b)
    assert core.mixture_w2(wa * 37.25, ma, ca, *b) == pytest.approx(base, rel=1e-12)
    assert core.mixture_w2(wa, ma, ca, b[0] * 1e-3, b[1], b[2]) == pytest.approx(base, rel=1e-12)
    two = (np.array([2.0, 2.0]), ma[:2], ca[:2])
    half = (np.array([0.5, 0.5]), ma[:2], ca[:2])
    assert core.mixture_w2(*two, *b) == core.mixture_w2(*half, *b)
    one = (np.array([1.0, 0.0]), ma[:2], ca[:2])
    for w in ([1.0, -1.0], [1.0, -0.0]):
        assert core.mixture_w2(np.array(w), ma[:2], ca[:2], *b) == core.mixture_w2(*one, *b)


def test_half_the_mass_crosses_between_two_components():
    m = np.array([[0.0, 0.0], [3.0, 4.0]])
    v = np.array([[1.0, 1.0], [4.0, 9.0]])
    # Pair cost 25 + (1 - 2)^2 + (1 - 3)^2 = 30; half the mass moves.
    assert core.mixture_w2(np.array([1.0, 3.0]), m, v, np.array([3.0, 1.0]), m, v) == np.sqrt(15.0)


def test_zero_dimensions_give_zero():
    w = np.ones(2)
    assert core.mixture_w2(w, np.zeros((2, 0)), np.zeros((2, 0)), w[:1], np.zeros((1, 0)), np.zeros((1, 0, 0))) == 0.0


def test_any_layout_of_means_and_covariances_reads_in_logical_order():
    rng = np.random.default_rng(8)
    wa, ma, ca = _mixture(rng, 3, 4, True)
    wb, mb, cb = _mixture(rng, 2, 4, False)
    base = core.mixture_w2(wa, ma, ca, wb, mb, cb)
    # Reversed, strided, Fortran-ordered and transposed views holding the same logical values.
    ma_rev = np.ascontiguousarray(ma[::-1])[::-1]
    ca_strided = np.zeros((3, 8, 4))
    ca_strided[:, ::2, :] = ca
    ca_view = ca_strided[:, ::2, :]
    ca_transposed = np.ascontiguousarray(ca.transpose(2, 1, 0)).transpose(2, 1, 0)
    mb_fortran = np.asfortranarray(mb)
    cb_strided = np.repeat(cb, 3, axis=1)[:, ::3]
    assert not ca_view.flags.c_contiguous and not cb_strided.flags.c_contiguous
    assert core.mixture_w2(wa, ma_rev, ca_view, wb, mb_fortran, cb_strided) == base
    assert core.mixture_w2(wa, ma, ca_transposed, wb, mb, cb) == base


# ------------------------------------------------------------------ argument checks, in their order

W2 = np.array([0.5, 0.5])
M23 = np.zeros((2, 3))
V23 = np.ones((2, 3))
C233 = np.stack([np.eye(3)] * 2)
EMPTY = np.zeros(0)
STRIDED = np.arange(4.0)[::2]


def _call(**over):
    args = dict(
        weights_a=W2, means_a=M23, covariances_a=V23, weights_b=W2, means_b=M23, covariances_b=C233
    )
    args.update(over)
    return core.mixture_w2(**args)


NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
NO_COMPONENT = "a mixture needs at least one component"
COVS_MSG = "covariances must be (2, 3) diagonal or (2, 3, 3) full, got "
NAN = np.nan

def test_byte_swapped_arrays_read_as_their_values():
    rng = np.random.default_rng(9)
    wa, ma, ca = _mixture(rng, 3, 4, True)
    wb, mb, cb = _mixture(rng, 2, 4, False)
    swapped = [a.astype(a.dtype.newbyteorder()) for a in (wa, ma, ca, wb, mb, cb)]
    assert not swapped[0].dtype.isnative
    assert core.mixture_w2(*swapped) == core.mixture_w2(wa, ma, ca, wb, mb, cb)


ERRORS = [
    # Conversion: float64 arrays only, nothing converted; the first argument in parameter order is named.
    ({"means_a": M23.astype(np.float32)}, TypeError, "argument 'means_a': expected a 2-D NumPy array of dtype float64"),
    ({"weights_b": [0.5, 0.5]}, TypeError, "argument 'weights_b': expected a 1-D NumPy array of dtype float64"),
    ({"weights_a": W2[None]}, TypeError, "argument 'weights_a': expected a 1-D NumPy array of dtype float64"),
    (
        {"covariances_b": V23.astype(np.float32), "means_a": 1.0},
        TypeError,
        "argument 'means_a': expected a 2-D NumPy array of dtype float64",
    ),
    ({"covariances_b": "x"}, TypeError, "argument 'covariances_b': expected a NumPy array of dtype float64"),
    # Non-contiguous weights a come before an empty b, an empty a after non-contiguous weights b.
    ({"weights_a": STRIDED, "weights_b": EMPTY}, TypeError, NOT_CONTIGUOUS),
    ({"weights_b": EMPTY, "weights_a": EMPTY}, ValueError, NO_COMPONENT),
    ({"weights_a": EMPTY, "weights_b": STRIDED}, TypeError, NOT_CONTIGUOUS),
    ({"weights_a": EMPTY}, ValueError, NO_COMPONENT),
    ({"means_b": np.zeros((2, 4))}, ValueError, "the two mixtures live in different dimensions: 3 and 4"),
    (
        {"weights_a": np.ones(3), "means_a": np.zeros((4, 2)), "means_b": np.zeros((2, 2))},
        ValueError,
        "means must be (3, 2), got (4, 2)",
    ),
    ({"means_b": np.zeros((3, 3)), "covariances_a": np.ones(5)}, ValueError, "means must be (2, 3), got (3, 3)"),
    ({"covariances_a": np.ones(5)}, ValueError, COVS_MSG + "[5]"),
    ({"covariances_a": np.array(1.0)}, ValueError, COVS_MSG + "[]"),
    ({"covariances_a": np.ones((2, 3, 4)), "covariances_b": np.ones(1)}, ValueError, COVS_MSG + "[2, 3, 4]"),
    ({"covariances_b": np.ones((3, 3))}, ValueError, COVS_MSG + "[3, 3]"),
    # Values are checked after every shape, in parameter order.
    (
        {"weights_a": np.array([NAN, 1.0]), "covariances_b": np.ones(1)},
        ValueError,
        COVS_MSG + "[1]",
    ),
    (
        {"weights_a": np.array([NAN, 1.0]), "means_a": np.full((2, 3), np.inf)},
        ValueError,
        "weights_a contains NaN or infinite values",
    ),
    ({"means_b": np.full((2, 3), -np.inf)}, ValueError, "means_b contains NaN or infinite values"),
    ({"covariances_a": np.full((2, 3), NAN)}, ValueError, "covariances_a contains NaN or infinite values"),
    ({"covariances_b": C233 + np.inf}, ValueError, "covariances_b contains NaN or infinite values"),
    ({"weights_b": np.array([0.0, -1.0])}, ValueError, "neither mixture may carry only non-positive weights"),
    ({"weights_a": np.array([-0.0, 0.0])}, ValueError, "neither mixture may carry only non-positive weights"),
]


@pytest.mark.parametrize("over, exc, message", ERRORS)
def test_argument_errors_in_their_order(over, exc, message):
    with pytest.raises(exc) as info:
        _call(**over)
    assert str(info.value).split("; got ")[0] == message


WEIGHTS_TOO_LARGE = " holds weights so large that their sum could overflow; divide them by a common factor"
VALUES_TOO_LARGE = (
    " holds values so large that the transport costs could overflow; scale the means of both mixtures by one factor"
    " and their covariances by its square"
)


@pytest.mark.parametrize(
    "over, message",
    [
        ({"weights_b": np.array([1e308, 1e308])}, "weights_b" + WEIGHTS_TOO_LARGE),
        ({"means_a": np.full((2, 3), 1e200)}, "means_a" + VALUES_TOO_LARGE),
        ({"covariances_b": C233 * 1e300}, "covariances_b" + VALUES_TOO_LARGE),
    ],
)
def test_magnitudes_that_would_overflow_are_refused(over, message):
    with pytest.raises(ValueError) as info:
        _call(**over)
    assert str(info.value) == message


def test_far_apart_components_keep_a_true_distance():
    # Means 1e150 apart: the squared distance 1e300 is still finite, and so is the answer.
    one = np.ones(1)
    got = core.mixture_w2(one, np.zeros((1, 1)), np.ones((1, 1)), one, np.full((1, 1), 1e150), np.ones((1, 1)))
    assert got == 1e150


def test_every_array_is_released_on_success_and_on_error():
    arrays = [W2.copy(), M23.copy(), V23.copy(), W2.copy(), M23.copy(), C233.copy()]
    core.mixture_w2(*arrays)
    bad = np.zeros((2, 4))
    with pytest.raises(ValueError):
        core.mixture_w2(*arrays[:4], bad, arrays[5])
    for a in arrays + [bad]:
        assert kit.borrow_count(a) == 0


def test_docstring_opens_with_the_signature_and_summary():
    doc = core.mixture_w2.__doc__
    assert doc.startswith("Mixture-Wasserstein `MW2` between two fitted Gaussian mixtures.\n\n")
    assert core.mixture_w2.__text_signature__ == (
        "(weights_a, means_a, covariances_a, weights_b, means_b, covariances_b)"
    )
