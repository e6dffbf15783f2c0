"""Reference values for tests/cpp/test_linalg.cpp.

Run from the repository root with the project's virtual environment:

    python tests/cpp/data/make_linalg_ref.py

It writes tests/cpp/data/linalg_ref.txt. Two kinds of case:

- "spd_<d>": a random symmetric positive definite matrix with well separated eigenvalues and a random vector, with
  NumPy/SciPy results (Cholesky factor, inverse, x^T A^-1 x through a solve, eigenpairs in ascending order, matrix
  logarithm). The C++ routines must agree to 1e-10 relative.
- "exact64_<name>" / "exact32_<name>": a symmetric matrix, a vector and a floor with the results of a plain Python
  replay of the routines' fixed operation order (IEEE double for the first, NumPy float32 scalars for the second).
  The C++ routines must agree bit for bit, signed zeros included.

Every value is written as a hexadecimal float, so nothing is lost on the way.
"""

import math
import pathlib

import numpy as np
import scipy.linalg

OUT = pathlib.Path(__file__).with_name("linalg_ref.txt")


# ---------------------------------------------------------------- replay of the fixed operation order


class Arith:
    """Scalar arithmetic of one precision; every operation rounds to that precision."""

    def __init__(self, single):
        self.single = single
        self.c = np.float32 if single else float
        self.eps = self.c(2.0**-23) if single else 2.0**-52

    def sqrt(self, v):
        return np.sqrt(v) if self.single else math.sqrt(v)

    def log(self, v):
        if self.single:
            raise ValueError("single-precision logarithm is not replayed")
        if math.isnan(v):
            return v
        if v == 0:
            return -math.inf
        if v < 0:
            return math.nan
        return math.log(v) if not math.isinf(v) else math.inf


def cholesky(A, ar):
    c = ar.c
    d = len(A)
    L = [[c(0.0)] * d for _ in range(d)]
    for i in range(d):
        for j in range(i + 1):
            s = c(-0.0)
            for k in range(j):
                s = s + L[i][k] * L[j][k]
            f = A[i][j] - s
            if math.isnan(f) or math.isinf(f):
                return None
            if i == j:
                if f <= 0:
                    return None
                L[i][i] = ar.sqrt(f)
            else:
                L[i][j] = f / L[j][j]
    return L


def forward(L, b, ar):
    d = len(L)
    y = [ar.c(0.0)] * d
    for k in range(d):
        s = ar.c(-0.0)
        for m in range(k):
            s = s + L[k][m] * y[m]
        y[k] = (b[k] - s) / L[k][k]
    return y


def inv_from_chol(L, ar):
    c = ar.c
    d = len(L)
    R = [[c(0.0)] * d for _ in range(d)]
    e = [c(0.0)] * d
    for j in range(d):
        e[j] = c(1.0)
        y = forward(L, e, ar)
        x = [c(0.0)] * d
        for r in range(d - 1, -1, -1):
            t = y[r]
            for cc in range(r + 1, d):
                t = t - L[cc][r] * x[cc]
            x[r] = t / L[r][r]
        for m in range(d):
            R[m][j] = x[m]
        e[j] = c(0.0)
    return R


def mahalanobis(L, x, ar):
    z = forward(L, x, ar)
    s = ar.c(-0.0)
    for v in z:
        s = s + v * v
    return s


def jacobi(A, ar):
    c = ar.c
    d = len(A)
    M = [list(row[:d]) for row in A]
    V = [[c(1.0) if i == j else c(0.0) for j in range(d)] for i in range(d)]
    if d == 0:
        return [], []
    if d == 1:
        return [M[0][0]], [[c(1.0)]]
    sq = c(-0.0)
    for i in range(d):
        for j in range(d):
            sq = sq + A[i][j] * A[i][j]
    tol = ar.sqrt(sq) * c(ar.eps)
    skip = tol / c(d)
    half, one, zero = c(0.5), c(1.0), c(0.0)
    for _ in range(100):
        off = c(0.0)
        for p in range(d):
            for q in range(p + 1, d):
                off = off + M[p][q] * M[p][q]
        if tol >= ar.sqrt(off):
            break
        for p in range(d - 1):
            for q in range(p + 1, d):
                a = M[p][q]
                if abs(a) <= skip:
                    continue
                theta = ((M[q][q] - M[p][p]) * half) / a
                t = one / (ar.sqrt(theta * theta + one) + abs(theta))
                if theta < 0:
                    t = -t
                M[p][p] = M[p][p] - a * t
                M[q][q] = a * t + M[q][q]
                M[p][q] = zero
                M[q][p] = zero
                cs = one / ar.sqrt(t * t + one)
                s = t * cs
                tau = s / (cs + one)
                for r in range(d):
                    if r == p or r == q:
                        continue
                    g, h = M[r][p], M[r][q]
                    M[r][p] = M[p][r] = g - (tau * g + h) * s
                    M[r][q] = M[q][r] = (g - tau * h) * s + h
                for r in range(d):
                    g, h = V[r][p], V[r][q]
                    V[r][p] = g - (tau * g + h) * s
                    V[r][q] = (g - tau * h) * s + h
    return [M[i][i] for i in range(d)], V


def matrix_log(A, floor, ar):
    lam, V = jacobi(A, ar)
    d = len(lam)
    logs = []
    for v in lam:
        if math.isnan(v):
            v = floor
        elif not math.isnan(floor) and floor > v:
            v = floor
        logs.append(ar.log(v))
    R = [[ar.c(0.0)] * d for _ in range(d)]
    for i in range(d):
        for j in range(d):
            s = ar.c(0.0)
            for k in range(d):
                s = s + (V[i][k] * logs[k]) * V[j][k]
            R[i][j] = s
    return R


# ---------------------------------------------------------------- output


def hexes(values):
    return " ".join(float(v).hex() for v in values)


def flat(rows):
    return [v for row in rows for v in row]


class Writer:
    def __init__(self):
        self.lines = []

    def case(self, name, d, fields):
        self.lines.append(f"case {name} {d}")
        for key, values in fields:
            values = list(values)
            self.lines.append(f"{key} {len(values)} {hexes(values)}".rstrip())
        self.lines.append("end")


def random_spd(rng, d):
    q, r = np.linalg.qr(rng.standard_normal((d, d)))
    q = q * np.sign(np.diag(r))
    # Distinct eigenvalues at least 0.25 apart in [0.5, 0.5 + 0.75 d], so eigenvectors are well defined.
    lam = 0.5 + 0.75 * np.arange(d) + rng.uniform(0.0, 0.5, d)
    rng.shuffle(lam)
    a = (q * lam) @ q.T
    return (a + a.T) / 2


def spd_case(w, rng, d):
    a = random_spd(rng, d)
    x = rng.standard_normal(d)
    chol = np.linalg.cholesky(a)
    inv = np.linalg.inv(a)
    maha = float(x @ np.linalg.solve(a, x))
    lam, vec = np.linalg.eigh(a)
    logm = scipy.linalg.logm(a)
    assert np.isrealobj(logm) or np.abs(logm.imag).max() == 0
    w.case(
        f"spd_{d}",
        d,
        [
            ("a", a.ravel()),
            ("x", x),
            ("chol", chol.ravel()),
            ("inv", inv.ravel()),
            ("maha", [maha]),
            ("eigval", lam),
            ("eigvec", vec.ravel()),
            ("logm", np.real(logm).ravel()),
        ],
    )


def exact_case(w, name, a, x, floor, single):
    ar = Arith(single)
    c = ar.c
    d = len(a)
    A = [[c(v) for v in row] for row in a]
    X = [c(v) for v in x]
    fields = [("a", flat(A)), ("x", X), ("floor", [floor])]
    L = cholesky(A, ar)
    if L is None:
        fields.append(("chol_none", []))
    else:
        fields += [("chol", flat(L)), ("inv", flat(inv_from_chol(L, ar))), ("maha", [mahalanobis(L, X, ar)])]
    lam, V = jacobi(A, ar)
    fields += [("eigval", lam), ("eigvec", flat(V))]
    if not single:
        fields.append(("logm", flat(matrix_log(A, c(floor), ar))))
    w.case(f"exact{32 if single else 64}_{name}", d, fields)


def main():
    rng = np.random.default_rng(20261213)
    w = Writer()
    for d in (1, 2, 3, 4, 5, 8, 13, 16, 21, 32):
        spd_case(w, rng, d)

    exact_inputs = []
    for d in (3, 8, 32):
        a = random_spd(rng, d)
        exact_inputs.append((f"spd{d}", a, rng.standard_normal(d), 1e-3))
    # Indefinite symmetric matrices: no factor, and the floor reaches the negative eigenvalues.
    for d in (4, 9):
        b = rng.standard_normal((d, d))
        exact_inputs.append((f"sym{d}", (b + b.T) / 2, rng.standard_normal(d), 1e-2))
    # Positive semi-definite of rank 2 (a Gram matrix of two rows): zero eigenvalues meet the floor.
    g = rng.standard_normal((2, 6))
    exact_inputs.append(("gram6", g.T @ g, rng.standard_normal(6), 1e-6))
    # Signed zeros: sums that start at -0.0 turn a -0.0 input into +0.0. Every eigenvalue of the second matrix lies
    # below its floor of 1, so all its logarithms are zero.
    exact_inputs.append(("zeros3", [[4.0, -0.0, 0.0], [-0.0, 9.0, -0.0], [0.0, -0.0, 1.0]], [-0.0, 0.0, 2.0], 1.0))
    exact_inputs.append(("floored2", [[0.5, 0.1], [0.1, 0.5]], [1.0, -1.0], 1.0))
    for name, a, x, floor in exact_inputs:
        a = [[float(v) for v in row] for row in a]
        exact_case(w, name, a, x, floor, single=False)
        if len(a) <= 9:
            exact_case(w, name, a, x, floor, single=True)

    OUT.write_text("\n".join(w.lines) + "\n")


if __name__ == "__main__":
    main()
