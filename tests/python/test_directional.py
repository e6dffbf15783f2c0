"""Cross-checks of the directional heads: the von Mises-Fisher normaliser against scipy.special.ive, Kummer's
function and the Watson concentration against scipy.special.hyp1f1, spherical k-means against a brute-force
NumPy Lloyd, and the three heads end to end through fit_predict and Sorvan."""

import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy import optimize, special
from sklearn.metrics import adjusted_rand_score

import _sorvan_testkit as tk
from sorvan_cluster._core import Sorvan, fit_predict

# ---------------------------------------------------------------------------------------------------------------
# Normalisers and concentrations
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("d", [2, 3, 4, 10, 100])
def test_vmf_log_norm_matches_scipy_bessel(d):
    nu = d / 2 - 1
    for kappa in np.geomspace(1e-3, 1e5, 120):
        want = nu * np.log(kappa) - (d / 2) * np.log(2 * np.pi) - np.log(special.ive(nu, kappa)) - kappa
        asymptotic = nu >= 1 and kappa >= 1e4
        tol = 1e-8 if asymptotic else 1e-10
        assert tk.vmf_log_norm(d, kappa) == pytest.approx(want, rel=tol, abs=tol), kappa


@pytest.mark.parametrize("d", [1, 2, 3, 5, 10, 40])
def test_log_kummer_matches_scipy_hyp1f1(d):
    kappas = np.geomspace(1e-3, 500, 50)
    for a, b in [(0.5, d / 2), (1.5, d / 2 + 1)]:
        for kappa in np.concatenate([-kappas, [0.0], kappas]):
            want = np.log(special.hyp1f1(a, b, kappa))
            assert tk.watson_log_kummer(a, b, kappa) == pytest.approx(want, rel=1e-12, abs=1e-12), (a, b, kappa)


def _ratio(d, kappa):
    return special.hyp1f1(1.5, d / 2 + 1, kappa) / (d * special.hyp1f1(0.5, d / 2, kappa))


@pytest.mark.parametrize(
    "d,r,printed",
    [(3, 0.9, 10.6594), (3, 0.5, 1.69203), (3, 0.1, -4.90746), (3, 0.01, -50.0000), (3, 0.999, 1000.50),
     (10, 0.5, 10.0059)],
)
def test_solve_kappa_finds_the_root_of_the_kummer_ratio(d, r, printed):
    got = tk.watson_solve_kappa(d, r)
    assert got == pytest.approx(printed, abs=0.5 * 10 ** -(len(str(printed).split(".")[1])))
    if abs(got) < 600:  # beyond this SciPy's hyp1f1 overflows
        root = optimize.brentq(lambda k: _ratio(d, k) - r, got - 1.0, got + 1.0, xtol=1e-12)
        assert got == pytest.approx(root, abs=1e-6)


# ---------------------------------------------------------------------------------------------------------------
# Spherical k-means against NumPy
# ---------------------------------------------------------------------------------------------------------------

MASK = (1 << 64) - 1


def _splitmix(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


def _unit(v):
    n = np.sqrt((v * v).sum())
    return v / n if n > 0 else v.copy()


def _numpy_pp(means, weights, k, state):
    """Seeding: one draw per centre, by weight, then by weight times cosine dissimilarity."""
    n = len(means)

    def draw(p, state):
        state, z = _splitmix(state)
        total = p.sum()
        if total <= 0:
            return z % n, state
        r = total * ((z >> 11) * 2.0**-53)
        for i in range(n):
            r -= p[i]
            if r <= 0:
                return i, state
        return n - 1, state

    i, state = draw(weights, state)
    centers = [_unit(means[i])]
    dis = np.maximum(1 - means @ centers[0], 0)
    while len(centers) < k:
        i, state = draw(weights * dis, state)
        centers.append(_unit(means[i]))
        dis = np.minimum(dis, np.maximum(1 - means @ centers[-1], 0))
    return np.array(centers), state


def _numpy_lloyd(means, weights, centers, max_iter):
    """Spherical Lloyd without bounds: every leaf scanned against every centre in every iteration."""
    c = centers.copy()
    n, k = len(means), len(c)
    labels = np.zeros(n, dtype=np.int64)
    for t in range(1, max_iter + 1):
        sim = means @ c.T
        new = np.argmax(sim, axis=1)
        if t > 1 and np.array_equal(new, labels):
            break
        labels = new
        own = sim[np.arange(n), labels]
        counts = np.bincount(labels, minlength=k)
        for j in range(k):
            if counts[j] == 0:
                far = int(np.argmin(own))
                c[j] = _unit(means[far])
                own[far] = np.inf
            else:
                s = (weights[labels == j, None] * means[labels == j]).sum(axis=0)
                if (s * s).sum() > 0:
                    c[j] = s / np.sqrt((s * s).sum())
    sums = np.array([(weights[labels == j, None] * means[labels == j]).sum(axis=0) for j in range(k)])
    return labels, c, np.linalg.norm(sums, axis=1).sum()


def _leaf_means(seed):
    """Means of unit rows (length at most 1) around a few directions, with positive weights."""
    rng = np.random.default_rng(seed)
    d = int(rng.integers(2, 9))
    n = int(rng.integers(20, 250))
    dirs = rng.normal(size=(int(rng.integers(2, 6)), d))
    x = dirs[rng.integers(0, len(dirs), size=n)] + rng.normal(scale=0.6, size=(n, d))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    x *= rng.uniform(0.3, 1.0, size=(n, 1))
    return x, rng.uniform(0.5, 20.0, size=n), int(rng.integers(2, 7))


@pytest.mark.parametrize("seed", range(50))
def test_spherical_kmeans_equals_numpy_lloyd_from_the_same_start(seed):
    means, weights, k = _leaf_means(seed)
    start, after = tk.spherical_pp(means, weights, k, seed)
    want_start, want_after = _numpy_pp(means, weights, k, seed)
    np.testing.assert_allclose(start, want_start, rtol=0, atol=1e-14)
    assert after == want_after

    labels, centers, objective = tk.spherical_lloyd(means, weights, start, 100)
    want_labels, want_centers, want_objective = _numpy_lloyd(means, weights, start, 100)
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_allclose(centers, want_centers, rtol=0, atol=1e-12)
    assert objective == pytest.approx(want_objective, rel=1e-12)

    # Three restarts from one running generator; the strictly greatest objective wins.
    best, state = None, seed
    for _ in range(3):
        c0, state = _numpy_pp(means, weights, k, state)
        run = _numpy_lloyd(means, weights, c0, 100)
        if best is None or run[2] > best[2]:
            best = run
    got = tk.spherical_kmeans(means, weights, k, 100, 3, seed)
    np.testing.assert_array_equal(got[0], best[0])
    np.testing.assert_allclose(got[1], best[1], rtol=0, atol=1e-12)


def test_spherical_lloyd_single_precision_stays_close():
    means, weights, k = _leaf_means(3)
    start, _ = tk.spherical_pp(means, weights, k, 1)
    labels, centers, _ = tk.spherical_lloyd(means.astype(np.float32), weights.astype(np.float32),
                                            start.astype(np.float32), 100)
    want_labels, want_centers, _ = _numpy_lloyd(means, weights, start, 100)
    assert adjusted_rand_score(want_labels, labels) == 1.0
    np.testing.assert_allclose(centers, want_centers, atol=1e-5)


# ---------------------------------------------------------------------------------------------------------------
# The heads end to end
# ---------------------------------------------------------------------------------------------------------------


def direction_clouds(n=6000, d=8, k=3, seed=0, spread=0.05, dtype=np.float64):
    """k mutually orthogonal directions, rows scattered around them and scaled by random positive magnitudes."""
    rng = np.random.default_rng(seed)
    dirs = np.linalg.qr(rng.normal(size=(d, d)))[0][:k]
    y = rng.integers(0, k, size=n)
    x = dirs[y] + rng.normal(scale=spread, size=(n, d))
    x *= rng.uniform(0.05, 50.0, size=(n, 1))
    return x.astype(dtype), y, dirs


def axial_clouds(n=6000, d=6, seed=1, spread=0.05, dtype=np.float64):
    """Rows around +-a for two orthogonal axes a, each with a random sign and magnitude."""
    rng = np.random.default_rng(seed)
    axes = np.linalg.qr(rng.normal(size=(d, d)))[0][:2]
    y = rng.integers(0, 2, size=n)
    x = axes[y] + rng.normal(scale=spread, size=(n, d))
    x *= rng.choice([-1.0, 1.0], size=(n, 1)) * rng.uniform(0.1, 10.0, size=(n, 1))
    return x.astype(dtype), y, axes


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("method", ["spherical-kmeans", "vmf"])
def test_direction_clouds_are_found(method, dtype):
    x, y, _ = direction_clouds(dtype=dtype)
    for n_clusters in (3, 0):
        labels = fit_predict(x, method=method, n_clusters=n_clusters)
        assert adjusted_rand_score(y, labels) == 1.0
        assert len(np.unique(labels)) == 3


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_watson_puts_opposite_rows_together_and_finds_the_axes(dtype):
    x, y, axes = axial_clouds(dtype=dtype)
    rows = np.concatenate([x, -x])
    for n_clusters in (2, 0):
        labels = fit_predict(rows, method="watson", n_clusters=n_clusters)
        np.testing.assert_array_equal(labels[: len(x)], labels[len(x):])
        assert adjusted_rand_score(y, labels[: len(x)]) == 1.0
    # On unit rows, one leaf per row: the fitted axes are the true ones, up to sign.
    unit = x[:400] / np.linalg.norm(x[:400], axis=1, keepdims=True)
    fit = tk.directional_fit(unit, np.arange(len(unit)), "watson", 2, 100, 0)
    assert (fit["kappas"] > 0).all()
    cos = np.abs(fit["means"] @ axes.T.astype(np.float64))
    assert np.sort(cos.max(axis=1)).min() > 0.99 and sorted(cos.argmax(axis=1)) == [0, 1]


def test_watson_finds_a_girdle():
    # Rows spread around the great circle orthogonal to e_2 in three dimensions: one component, kappa < 0, axis e_2.
    rng = np.random.default_rng(4)
    t = rng.uniform(0, 2 * np.pi, size=500)
    x = np.stack([np.cos(t), np.sin(t), rng.normal(scale=0.05, size=500)], axis=1)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    fit = tk.directional_fit(x, np.arange(len(x)), "watson", 1, 100, 0)
    assert fit["kappas"][0] < -10
    assert abs(fit["means"][0][2]) > 0.999


def test_vmf_fit_recovers_the_directions():
    x, y, dirs = direction_clouds(n=600, spread=0.1)
    unit = x / np.linalg.norm(x, axis=1, keepdims=True)
    fit = tk.directional_fit(unit, np.arange(len(unit)), "vmf", 3, 100, 0)
    assert adjusted_rand_score(y, fit["labels"]) == 1.0
    cos = fit["means"] @ dirs.T
    assert np.sort(cos.max(axis=1)).min() > 0.999
    # A direction disturbed by isotropic noise of spread s is about a vMF of concentration 1 / s^2.
    np.testing.assert_allclose(fit["kappas"], 1 / 0.1**2, rtol=0.1)


@pytest.mark.parametrize("method", ["spherical-kmeans", "vmf", "watson"])
def test_estimator_runs_the_directional_heads(method):
    x, y, _ = direction_clouds(n=3000)
    est = Sorvan(n_clusters=3, method=method, normalize=True).fit(x)
    labels = est.predict(x)
    assert adjusted_rand_score(y, labels) == 1.0
    np.testing.assert_array_equal(est.predict(x * 7.0), labels)  # rows are normalised before routing
    if method == "spherical-kmeans":
        return
    proba = est.predict_proba(x[:50])
    assert proba.shape == (50, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_array_equal(proba.argmax(axis=1), labels[:50])


def axial_groups(n=60, d=3, seed=0, norm=1.0, dtype=np.float64):
    """Three axial groups: rows around +-a for three orthogonal axes a, at unit length (in dtype), times `norm`."""
    rng = np.random.default_rng(seed)
    axes = np.linalg.qr(rng.normal(size=(d, d)))[0][:3]
    x = axes[np.arange(n) % 3] + rng.normal(scale=0.14, size=(n, d))
    x *= rng.choice([-1.0, 1.0], size=(n, 1))
    x = x.astype(dtype)
    return (x / np.linalg.norm(x, axis=1, keepdims=True)) * dtype(norm)


NOT_UNIT = (r"^method='{}' clusters directions and expects unit rows, but the rows it was given have a root mean "
            r"square norm of 3 by leaf, .* Set normalize=True to scale each row to unit length")


# Spherical k-means at a given count moves little with the rows' lengths and is not warned; empty rows (all zero, as
# empty documents of a tf-idf matrix) have no length to set and are left out.
@pytest.mark.parametrize("entry", ["fit", "partial_fit"])
@pytest.mark.parametrize(
    "norm, normalize, dtype, n_clusters, zeros, warns",
    [(3.0, False, np.float64, 0, 0, {"spherical-kmeans", "vmf", "watson"}),
     (3.0, False, np.float32, 3, 0, {"vmf", "watson"}), (1.0, False, np.float64, 3, 0, set()),
     (1.0, False, np.float32, 3, 0, set()), (3.0, True, np.float64, 3, 0, set()),
     (1.0, False, np.float64, 0, 3, set()), (1.0, False, np.float32, 3, 3, set())],
)
@pytest.mark.parametrize("method", ["spherical-kmeans", "vmf", "watson"])
def test_rows_that_are_not_unit_vectors_warn_once_naming_normalize(method, norm, normalize, dtype, n_clusters, zeros,
                                                                   warns, entry):
    x = axial_groups(norm=norm, dtype=dtype)
    x[:zeros] = 0.0
    # Watson's search of 20 counts is slow, and the empty rows need no more than 5.
    est = Sorvan(method=method, n_clusters=n_clusters, normalize=normalize, auto_k_max=5 if zeros else 0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if entry == "fit":
            est.fit(x)
        else:
            est.partial_fit(x)
            est.partial_fit()
    texts = [str(w.message) for w in caught]
    if method in warns:
        assert len(texts) == 1 and re.match(NOT_UNIT.format(method), texts[0]), texts
        # Rows of norm 3 drive the automatic count to its ceiling, which a higher auto_k_max would not mend.
        assert est.n_clusters_ == (20 if n_clusters == 0 else 3) and "auto_k_max" not in texts[0]
    else:
        assert [t for t in texts if "expects unit rows" in t] == []


def test_rows_just_off_unit_length_are_named_by_the_digits_that_show_it():
    # Rows of norm 1.002 to 1.004 lie beyond the tolerance of 1e-3; three significant digits would call them 1.
    x = axial_groups(n=300)
    x *= np.random.default_rng(4).uniform(1.002, 1.004, size=(len(x), 1))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Sorvan(method="vmf", n_clusters=3).fit(x)
    texts = [str(w.message) for w in caught if "expects unit rows" in str(w.message)]
    match = re.search(r"a root mean square norm of (\S+) to (\S+) by leaf,", texts[0]) if len(texts) == 1 else None
    assert match, texts
    least, most = float(match[1]), float(match[2])
    assert 1.002 <= least < most <= 1.004 and match[1] != match[2]


_THREAD_SCRIPT = """
import hashlib, sys, numpy as np
sys.path.insert(0, {tests!r})
from test_directional import axial_clouds, direction_clouds
from sorvan_cluster._core import Sorvan, fit_predict
import _sorvan_testkit as tk
h = hashlib.sha256()
x, _, _ = direction_clouds(n=20000)
a, _, _ = axial_clouds(n=20000)
for dtype in (np.float64, np.float32):
    for method, rows in (("spherical-kmeans", x), ("vmf", x), ("watson", a)):
        for k in (3, 0):
            h.update(fit_predict(rows.astype(dtype), method=method, n_clusters=k, auto_k_max=5).tobytes())
    h.update(Sorvan(n_clusters=3, method="vmf", normalize=True).fit(x.astype(dtype)).predict_proba(x).tobytes())
print(tk.pool_size(), h.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count():
    script = _THREAD_SCRIPT.format(tests=os.path.dirname(__file__))
    digests = set()
    for threads in ("1", "8"):
        env = dict(os.environ, SORVAN_NUM_THREADS=threads, PYTHONPATH=os.pathsep.join(sys.path))
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
        size, digest = out.stdout.split()
        assert size == threads
        digests.add(digest)
    assert len(digests) == 1
