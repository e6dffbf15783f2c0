"""Random inputs for the fuzz drivers.

Every generator is a callable `gen(rng, ctx) -> (value, text)`: `rng` is the case's numpy Generator, `ctx` a dict
the case shares between its arguments (the row count and width of the data drawn first, a scratch folder, the
object under test), and `text` names the value briefly enough for a failure report. In a clean case (ctx "clean")
every draw is valid, so that the case reaches the numeric core; otherwise a draw sits on or beyond an edge now and
then.
"""

import gzip
import math
import pathlib
import struct
import warnings

import numpy as np

F64, F32 = np.dtype(np.float64), np.dtype(np.float32)

# Integers at and beyond the edges of the converters: negative, at the 32- and 64-bit limits, past 64 bits.
EDGE_INTS = [0, 1, -1, 2**31, 2**32 - 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63) - 1]
EDGE_FLOATS = [0.0, -0.0, -1.0, 1e-320, 1e308, -1e308, math.inf, -math.inf, math.nan]
# Values no converter should accept as a number or a name.
JUNK = [None, "", "x", b"1", [], {}, (1,), object(), 1j, np.array([1, 2]), np.float16(1.5), "\udcff", "a\0b"]


def _pick(rng, items):
    return items[int(rng.integers(len(items)))]


def _short(value):
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def from_list(values):
    return lambda rng, ctx: (v := _pick(rng, values), _short(v))


def either(valid, invalid, p_valid):
    """`valid` with probability p_valid (always in a clean case), else `invalid`."""
    return lambda rng, ctx: valid(rng, ctx) if rng.random() < p_valid or ctx.get("clean") else invalid(rng, ctx)


def edge(values, p_valid, valid):
    """`valid` with probability p_valid (always in a clean case), else one of `values`."""
    return either(valid, from_list(values), p_valid)


# ----- scalars --------------------------------------------------------------------------------------------------


# Edges of a count that sets the amount of work: none of them asks for more than a moment, or for more memory
# than any machine has.
WORK_INTS = [0, 1, -1, 2**45, 2**63, 2**64 - 1, 2**64, -(2**63) - 1]


def count(lo, hi, edges=EDGE_INTS, p_valid=0.85):
    """An integer in [lo, hi], else an edge, a float, a bool, a string or None."""

    def valid(rng, ctx):
        v = int(rng.integers(lo, hi, endpoint=True, dtype=np.uint64 if hi >= 2**63 else np.int64))
        return v, str(v)

    return edge(list(edges) + [2.5, True, "3", None, np.int32(3), np.uint64(2**64 - 1)], p_valid, valid)


def real(lo, hi, log=False, extra=(), p_valid=0.85):
    """A float in [lo, hi] (log-uniform when asked), else an edge value or junk."""

    def valid(rng, ctx):
        v = float(math.exp(rng.uniform(math.log(lo), math.log(hi)))) if log else float(rng.uniform(lo, hi))
        return v, repr(v)

    return edge(EDGE_FLOATS + list(extra) + [1, True, "1.0", None, np.float32(0.5)], p_valid, valid)


def flag(p_valid=0.9):
    return edge([0, 1, None, "yes", 2, np.bool_(True), 1.0], p_valid, from_list([True, False]))


def text(valid, p_valid=0.9):
    """One of the valid names, else a near miss (case, blanks, prefix) or junk."""

    def invalid(rng, ctx):
        name = _pick(rng, valid)
        v = _pick(rng, [name.upper(), " " + name, name + " ", name[:-1], name + "\0", name.encode(), "none", "",
                        *JUNK])  # fmt: skip
        return v, _short(v)

    return either(from_list(list(valid)), invalid, p_valid)


def anything(rng, ctx):
    """For a parameter no table describes: mostly small numbers, else any value at all."""
    roll = rng.random() * (0.7 if ctx.get("clean") else 1.0)
    if roll < 0.4:
        v = int(rng.integers(0, 10))
    elif roll < 0.7:
        v = float(rng.uniform(0, 4))
    elif roll < 0.8:
        return matrix(rng, ctx)
    else:
        v = _pick(rng, EDGE_INTS + EDGE_FLOATS + JUNK)
    return v, _short(v)


# ----- arrays ---------------------------------------------------------------------------------------------------


def magnitude_bound(dtype, dim):
    """The exponent e below which the intake accepts magnitudes for rows of `dim` columns (2^e)."""
    top = 1023 if np.dtype(dtype).itemsize == 8 else 127
    return (top - 34 - max(dim - 1, 0).bit_length()) // 2


def _misaligned(a):
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    raw[1:] = np.frombuffer(a.tobytes(), dtype=np.uint8)
    return np.frombuffer(raw.data, dtype=a.dtype, offset=1).reshape(a.shape)


# Memory layouts of the same logical matrix.
LAYOUTS = {
    "c": lambda a: a,
    "fortran": np.asfortranarray,
    "row-step": lambda a: np.repeat(a, 2, axis=0)[::2],
    "column-step": lambda a: np.repeat(a, 3, axis=1)[:, ::3],
    "reversed": lambda a: a[::-1, ::-1],
    "broadcast": lambda a: np.broadcast_to(a[:1], a.shape) if a.shape[0] else a,
    "misaligned": lambda a: _misaligned(a) if a.size else a,
    "read-only": lambda a: np.frombuffer(a.tobytes(), dtype=a.dtype).reshape(a.shape),
    "transposed": lambda a: np.ascontiguousarray(a.T).T,
}
LAYOUT_P = np.array([10, 2, 1, 1, 1, 0.5, 1, 1, 1])


def _values(rng, n, d, dtype, clean):
    """n x d float64 values of one of several characters, scaled for the working precision of dtype; in a clean
    case all finite and within the magnitude bound."""
    size = (n, d)
    e = magnitude_bound(dtype if dtype.kind == "f" and dtype.itemsize == 4 else F64, max(d, 1))
    kinds = ["normal", "normal", "blobs", "blobs", "constant", "duplicates", "integers", "zeros", "tiny",
             "near-bound", "mixed-scales", "unit-rows", "sparse"]  # fmt: skip
    kind = _pick(rng, kinds if clean else kinds + ["beyond-bound"])
    if kind == "normal":
        x = rng.normal(size=size) * _pick(rng, [1.0, 1e-3, 1e3])
    elif kind == "blobs":
        centres = rng.normal(size=(int(rng.integers(1, 6)), d)) * 10
        x = centres[rng.integers(len(centres), size=n)] + rng.normal(size=size) * 0.3
    elif kind == "constant":
        x = np.full(size, rng.normal())
    elif kind == "duplicates":
        distinct = rng.normal(size=(int(rng.integers(1, 4)), d))
        x = distinct[rng.integers(len(distinct), size=n)]
    elif kind == "integers":
        x = rng.integers(-3, 4, size=size).astype(float)
    elif kind == "zeros":
        x = np.zeros(size)
    elif kind == "tiny":
        x = rng.normal(size=size) * _pick(rng, [1e-300, 5e-324, 1e-40])
    elif kind == "near-bound":
        x = rng.uniform(-1, 1, size=size) * 2.0**e * rng.uniform(0.1, 0.99)
    elif kind == "beyond-bound":
        x = rng.normal(size=size)
        if x.size:
            x.flat[int(rng.integers(x.size))] = 2.0 ** (e + int(rng.integers(0, 3)))
    elif kind == "mixed-scales":
        x = rng.normal(size=size) * 10.0 ** rng.uniform(-8, 8, size=d)
    elif kind == "unit-rows":
        x = rng.normal(size=size)
        x /= np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-300)
    else:
        x = np.where(rng.random(size) < 0.9, 0.0, rng.normal(size=size))
    notes = [kind]
    if x.size and not clean and rng.random() < 0.15:
        bad = _pick(rng, [np.nan, np.inf, -np.inf])
        x.flat[int(rng.integers(x.size))] = bad
        notes.append(f"one {bad}")
    if x.size and rng.random() < 0.1:
        x[x == 0] = -0.0
        notes.append("-0.0")
    return x, "+".join(notes)


def _dtype(rng, dtype, clean):
    if dtype is not None and rng.random() < 0.85:
        return np.dtype(dtype)
    floats = [F64, F64, F64, F32, F32, F64.newbyteorder(), F32.newbyteorder()]
    others = [np.int64, np.float16, np.complex128, np.bool_, object, np.longdouble, np.uint8]
    return np.dtype(_pick(rng, floats if clean else floats + others))


def _rows(rng):
    roll = rng.random()
    if roll < 0.1:
        return int(rng.integers(0, 4))
    if roll < 0.7:
        return int(rng.integers(4, 60))
    if roll < 0.97:
        return int(rng.integers(60, 400))
    return int(rng.integers(4096, 6000))  # the parallel row paths


def _width(rng):
    return int(_pick(rng, [0, 1, 2, 2, 3, 3, 4, 5, 8, 17, 33]))


def matrix(rng, ctx):
    """Rows: mostly a 2-D float array whose width and dtype follow the case (ctx "dim", "dtype"), in any layout, now
    and then without negative values (as the NMF projections need); else another dimension count, another dtype, a
    list, None. Records its shape and dtype in ctx the first time."""
    clean = ctx.get("clean", False)
    if not clean and rng.random() < 0.03:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # np.matrix is pending deprecation, and still an ndarray
            v = _pick(rng, [None, [[1.0, 2.0], [3.0, 4.0]], 3.0, "rows", np.zeros(5), np.zeros((2, 2, 2)),
                            np.matrix([[1.0, 2.0], [3.0, 4.0]]), memoryview(b"abcdefgh")])  # fmt: skip
        return v, _short(v)
    want = _dtype(rng, ctx.get("dtype"), clean)
    n = ctx["n"] if "n" in ctx and rng.random() < 0.5 else _rows(rng)
    d = ctx["dim"] if "dim" in ctx and (clean or rng.random() < 0.85) else _width(rng)
    n, d = (max(n, 1), max(d, 1)) if clean else (n, d)
    x, character = _values(rng, n, d, want, clean)
    if rng.random() < 0.25:
        x, character = np.abs(x), character + "+abs"
    with np.errstate(all="ignore"):
        a = x.astype(want)
    layout = str(rng.choice(list(LAYOUTS), p=LAYOUT_P / LAYOUT_P.sum())) if want != object else "fortran"
    a = LAYOUTS[layout](a)
    ctx.setdefault("dim", d)
    ctx.setdefault("dtype", want if want.kind == "f" else F64)
    ctx.setdefault("n", n)
    return a, f"<{a.dtype.str} {a.shape} {layout} {character}>"


def vector(length=None, lo=-3.0, hi=3.0):
    """A 1-D float64 array (length from ctx "n" when asked), sometimes of another dtype, length or layout."""

    def gen(rng, ctx):
        k = ctx.get(length, 5) if isinstance(length, str) else length or int(rng.integers(0, 8))
        clean = ctx.get("clean", False)
        if not clean and rng.random() < 0.1:
            k = max(0, k + int(rng.integers(-2, 3)))
        v = rng.uniform(lo, hi, size=k)
        if clean:
            return v, f"<{v.dtype.str} {v.shape}>"
        if k and rng.random() < 0.1:
            v[int(rng.integers(k))] = _pick(rng, [np.nan, np.inf, -1e308])
        with np.errstate(all="ignore"):
            v = v.astype(_pick(rng, [F64] * 8 + [F32, np.int64]))
        if rng.random() < 0.1:
            v = np.repeat(v, 2)[::2]
        return v, f"<{v.dtype.str} {v.shape}>"

    return gen


def index_pairs(rng, ctx):
    """An (m, 2) int64 array of row indices of the case's data, sometimes out of range, negative or misshapen."""
    n = max(ctx.get("n", 5), 1)
    m = int(rng.integers(0, 6))
    a = rng.integers(0, n, size=(m, 2))
    if ctx.get("clean"):
        return a, f"<pairs {a.shape}>"
    if m and rng.random() < 0.2:
        a[int(rng.integers(m)), int(rng.integers(2))] = _pick(rng, [-1, n, 2**62])
    a = a.astype(_pick(rng, [np.int64] * 6 + [np.int32, np.float64]))
    if rng.random() < 0.1:
        a = a.reshape(-1)[: 3 * (a.size // 3)].reshape(-1, 3) if a.size >= 3 else a.reshape(-1)
    return a, f"<pairs {a.dtype.str} {a.shape}>"


def peer(rng, ctx):
    """Another object of the class under test: a new one, the object itself, or something else."""
    obj = ctx.get("instance")
    roll = rng.random()
    if obj is None or roll < 0.2:
        return anything(rng, ctx)
    if roll < 0.4:
        return obj, "<the object itself>"
    try:
        return type(obj)(), f"<a new {type(obj).__name__}>"
    except Exception:
        return obj, "<the object itself>"


# ----- joint arguments ------------------------------------------------------------------------------------------


CSR_FLAWS = ["none", "none", "unsorted", "column out of range", "negative column", "pointers decrease",
             "pointer past the end", "first pointer", "int32 indices", "strided data", "NaN value", "repeated column",
             "huge n_features", "zero n_features"]  # fmt: skip
MIXTURE_FLAWS = ["none", "none", "NaN weight", "negative weights", "zero weights", "dim mismatch", "mean rows",
                 "float32 means", "strided weights", "inf covariance", "no components", "indefinite covariance"]


def csr(rng, ctx):
    """data, indices, indptr and n_features of a CSR matrix, sometimes inconsistent in one respect."""
    n, f = _rows(rng) % 300, int(_pick(rng, [1, 2, 5, 20, 1000]))
    counts = rng.integers(0, min(f, 6) + 1, size=n)
    indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    indices = np.concatenate([np.sort(rng.choice(f, size=c, replace=False)) for c in counts] or [[]]).astype(np.int64)
    data = rng.normal(size=len(indices))
    flaw = "none" if ctx.get("clean") else _pick(rng, CSR_FLAWS)
    if flaw == "unsorted" and len(indices) > 1:
        indices = indices[::-1].copy()
    elif flaw == "column out of range" and len(indices):
        indices[-1] = f
    elif flaw == "negative column" and len(indices):
        indices[0] = -1
    elif flaw == "pointers decrease" and n > 1:
        indptr[1] = indptr[-1] + 1
    elif flaw == "pointer past the end":
        indptr[-1] += 3
    elif flaw == "first pointer":
        indptr[0] = 1
    elif flaw == "int32 indices":
        indices = indices.astype(np.int32)
    elif flaw == "strided data":
        data = np.repeat(data, 2)[::2]
    elif flaw == "NaN value" and len(data):
        data[0] = np.nan
    elif flaw == "repeated column" and len(indices) > 1:
        indices[1] = indices[0]
    elif flaw == "huge n_features":
        f = 2**31
    elif flaw == "zero n_features":
        f = 0
    ctx.setdefault("n", n)
    return {"data": data, "indices": indices, "indptr": indptr, "n_features": f}, f"<csr {n} x {f}, {flaw}>"


def mixtures(rng, ctx):
    """The six arrays of two Gaussian mixtures (weights, means, diagonal or full covariances), sometimes flawed."""
    d = int(rng.integers(1, 5))
    out, notes = {}, []
    for side in ("a", "b"):
        k = int(rng.integers(1, 5))
        w = rng.uniform(0.1, 1, size=k)
        means = rng.normal(size=(k, d)) * 3
        if rng.random() < 0.5:
            cov = rng.uniform(0.1, 2, size=(k, d))
        else:
            m = rng.normal(size=(k, d, d))
            cov = m @ m.transpose(0, 2, 1) + np.eye(d)
        out["weights_" + side], out["means_" + side], out["covariances_" + side] = w, means, cov
        notes.append(f"{side}: k={k} {cov.ndim}-D")
    flaw = "none" if ctx.get("clean") else _pick(rng, MIXTURE_FLAWS)
    if flaw == "NaN weight":
        out["weights_a"][0] = np.nan
    elif flaw == "negative weights":
        out["weights_b"] = -out["weights_b"]
    elif flaw == "zero weights":
        out["weights_a"][:] = 0
    elif flaw == "dim mismatch":
        out["means_b"] = np.hstack([out["means_b"], out["means_b"]])
    elif flaw == "mean rows":
        out["means_a"] = out["means_a"][:-1]
    elif flaw == "float32 means":
        out["means_a"] = out["means_a"].astype(np.float32)
    elif flaw == "strided weights":
        out["weights_a"] = np.repeat(out["weights_a"], 2)[::2]
    elif flaw == "inf covariance":
        out["covariances_b"].flat[0] = np.inf
    elif flaw == "no components":
        out["weights_a"], out["means_a"] = out["weights_a"][:0], out["means_a"][:0]
        out["covariances_a"] = out["covariances_a"][:0]
    elif flaw == "indefinite covariance":
        out["covariances_a"] = -out["covariances_a"]
    return out, f"<mixtures d={d} {', '.join(notes)}, {flaw}>"


# ----- byte strings and files -----------------------------------------------------------------------------------


# CBOR heads of a float or an unsigned integer of 1 to 8 bytes, and values of that width to put after them:
# infinities, NaN, zeros of both signs, -1, the largest and smallest magnitudes.
_EDGE_VALUES = {
    0xF9: [bytes.fromhex(h) for h in ("7c00", "fc00", "7e00", "0000", "8000", "bc00", "7bff", "0001")],
    0xFA: [struct.pack(">f", v) for v in (math.inf, math.nan, 0.0, -1.0, 3.0e38, 1.0e20, 1.0e-45, -3.0e38)],
    0xFB: [struct.pack(">d", v) for v in (math.inf, math.nan, 0.0, -1.0, 1.0e300, -1.0e300, 1.0e20, 5.0e-324)],
    0x18: [b"\x00", b"\xff"],
    0x19: [b"\x00\x00", b"\xff\xff"],
    0x1A: [b"\x00\x00\x00\x00", b"\xff\xff\xff\xff"],
    0x1B: [bytes(8), b"\xff" * 8],
}


def mutated(blob, rng):
    """A damaged copy of `blob`: cut, bit-flipped, spliced with itself, padded, or with a run overwritten; when it is
    a gzip member, sometimes its inflated body is damaged and compressed again, so the reader behind the gzip layer
    sees the damage too."""
    if blob[:2] == b"\x1f\x8b" and rng.random() < 0.5:
        inner, note = mutated(gzip.decompress(blob), rng)
        return (gzip.compress(inner) if rng.random() < 0.7 else inner), "inflated: " + note
    b = bytearray(blob)
    how = _pick(rng, ["cut", "flip", "flip", "splice", "pad", "overwrite", "empty", "random", "number", "number"])
    if how == "number":
        # A float or integer head somewhere in the item given a value at the edge of what its width holds, so the
        # damage reads as CBOR and the checks on the values themselves are met.
        heads = [i for i, x in enumerate(b) if x in _EDGE_VALUES]
        if not heads:
            return bytes(b), how
        i = _pick(rng, heads)
        value = _pick(rng, _EDGE_VALUES[b[i]])
        b[i + 1 : i + 1 + len(value)] = value
        return bytes(b), how
    if how == "cut":
        del b[int(rng.integers(len(b) + 1)) :]
    elif how == "flip" and b:
        for _ in range(int(rng.integers(1, 9))):
            b[int(rng.integers(len(b)))] ^= 1 << int(rng.integers(8))
    elif how == "splice" and b:
        i, j = sorted(rng.integers(len(b) + 1, size=2))
        b[i:i] = b[j:]
    elif how == "pad":
        b += rng.bytes(int(rng.integers(1, 16)))
    elif how == "overwrite" and b:
        i = int(rng.integers(len(b)))
        b[i : i + 8] = _pick(rng, [b"\xff" * 8, b"\x00" * 8, b"\x1b\xff\xff\xff\xff\xff\xff\xff", rng.bytes(8)])
    elif how == "empty":
        b = bytearray()
    elif how == "random":
        b = bytearray(rng.bytes(int(rng.integers(0, 64))))
    return bytes(b), how


def state_bytes(corpus):
    """Bytes for a state reader: a valid state from corpus(ctx) (a list of byte strings), mostly damaged or spliced
    with another, or not bytes at all."""

    def gen(rng, ctx):
        states = corpus(ctx)
        roll = rng.random()
        if not states or roll < 0.05:
            return from_list([None, "state", 3, bytearray(b"\x1f\x8b"), memoryview(b"\x80")])(rng, ctx)
        blob = _pick(rng, states)
        if roll < 0.2:
            return blob, f"<valid state of {len(blob)} bytes>"
        if roll < 0.3:
            other = _pick(rng, states)
            cut = int(rng.integers(len(blob) + 1))
            spliced = blob[:cut] + other[int(rng.integers(len(other) + 1)) :]
            return spliced, f"<two states spliced: {len(spliced)} bytes>"
        damaged, how = mutated(blob, rng)
        return damaged, f"<state of {len(blob)} bytes, {how}: {len(damaged)} bytes>"

    return gen


def path_to(write=None):
    """A path in the case's scratch folder; with `write`, a file holding write(rng, ctx)'s bytes. Sometimes a folder,
    a missing folder, an empty name or not a path at all."""

    def gen(rng, ctx):
        folder = pathlib.Path(ctx["tmp"])
        roll = rng.random()
        if roll < 0.1:
            v = _pick(rng, [str(folder), str(folder / "missing" / "f.bin"), "", None, 3, str(folder / "f\0.bin")])
            return v, _short(v)
        target = folder / f"f{int(rng.integers(3))}.bin"
        if write is not None:
            data, note = write(rng, ctx)
            if isinstance(data, (bytes, bytearray)):
                target.write_bytes(data)
                return (str(target) if roll < 0.9 else target), f"<file {note}>"
        return (str(target) if roll < 0.9 else target), "<path>"

    return gen
