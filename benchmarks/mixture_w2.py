"""mixture_w2 against POT on random Gaussian mixtures, and the transport solver against ot.emd2.

Mixtures: POT's ot.gmm.gmm_ot_loss (Bures pair costs, then ot.emd2) gives the squared distance; its square root is
compared with ours. Transport: one-dimensional mixtures with zero variances make every pair cost a squared mean
difference, so mixture_w2 is nearly all transport; POT gets the same cost matrix precomputed and runs ot.emd2 alone.
Scaling: diagonal mixtures in 8 dimensions with 100 to 800 components per side, each contender in a fresh process:
mixture_w2 against the Bures cost matrix in NumPy (the closed form of diagonal covariances) plus ot.emd2; printed with
the ratio and the growth exponent (log-log slope of seconds against k) of each.
Our solver takes the first improving cell in row-major order at every pivot (a fixed sequence of plans), which needs
about 2 to 4 k^2 pivots on k x k problems; POT's network simplex gets there in far fewer.
Each timing is the best of repeated runs lasting at least 0.2 s in all.

    PYTHONPATH=build/python python benchmarks/mixture_w2.py [--sizes 100 200 400 800] [--scaling-only]
"""

import argparse
import functools
import os
import time

import numpy as np
import ot

import sorvan_cluster._core as core
from fresh import run_each

SEED = 0


def _best(fn):
    best, spent, value = float("inf"), 0.0, None
    while spent < 0.2 or best == float("inf"):
        start = time.perf_counter()
        value = fn()
        took = time.perf_counter() - start
        best, spent = min(best, took), spent + took
    return best, value


def _mixture(rng, k, d, full):
    w = rng.random(k) + 0.1
    m = rng.normal(scale=3.0, size=(k, d))
    if full:
        a = rng.normal(size=(k, d, d))
        c = a @ a.transpose(0, 2, 1) / d + 0.1 * np.eye(d)
    else:
        c = rng.random((k, d)) + 0.1
    return w, m, c


def _dense(c):
    return c if c.ndim == 3 else np.stack([np.diag(v) for v in c])


def mixtures(rows):
    rng = np.random.default_rng(SEED)
    for k, d, full in [(8, 16, True), (16, 16, True), (10, 48, True), (50, 16, False), (150, 8, False)]:
        (wa, ma, ca), (wb, mb, cb) = _mixture(rng, k, d, full), _mixture(rng, k, d, full)
        ours_s, ours = _best(lambda: core.mixture_w2(wa, ma, ca, wb, mb, cb))
        da, db = _dense(ca), _dense(cb)
        pa, pb = wa / wa.sum(), wb / wb.sum()
        pot_s, pot = _best(lambda: np.sqrt(ot.gmm.gmm_ot_loss(ma, mb, da, db, pa, pb)))
        form = "full" if full else "diagonal"
        rows.append((f"mixtures k={k} d={d} {form}", ours_s, "gmm_ot_loss", pot_s, abs(ours - pot) / pot))


def transport(rows):
    rng = np.random.default_rng(SEED + 1)
    for k in (50, 100, 200):
        wa, wb = rng.random(k) + 0.1, rng.random(k) + 0.1
        ma, mb = rng.normal(size=(k, 1)), rng.normal(size=(k, 1))
        zeros = np.zeros((k, 1))
        ours_s, ours = _best(lambda: core.mixture_w2(wa, ma, zeros, wb, mb, zeros))
        cost = (ma - mb.T) ** 2
        pa, pb = wa / wa.sum(), wb / wb.sum()
        pot_s, pot = _best(lambda: np.sqrt(ot.emd2(pa, pb, cost)))
        rows.append((f"transport {k} x {k}", ours_s, "emd2", pot_s, abs(ours - pot) / pot))


SCALING_D = 8
SIZES = [100, 200, 400, 800]


def _scaling_pair(k):
    rng = np.random.default_rng(SEED + k)
    return _mixture(rng, k, SCALING_D, False), _mixture(rng, k, SCALING_D, False)


def _pot_w2(wa, ma, va, wb, mb, vb):
    # Bures term of diagonal covariances: sum over dimensions of (sqrt(va) - sqrt(vb))^2.
    cost = ((ma[:, None, :] - mb[None, :, :]) ** 2).sum(-1)
    cost += ((np.sqrt(va)[:, None, :] - np.sqrt(vb)[None, :, :]) ** 2).sum(-1)
    return np.sqrt(ot.emd2(wa / wa.sum(), wb / wb.sum(), cost))


def _scale(name, out, sizes):
    w2 = core.mixture_w2 if name == "sorvan" else _pot_w2
    got = {}
    for k in sizes:
        (wa, ma, va), (wb, mb, vb) = _scaling_pair(k)
        got[k] = _best(lambda: w2(wa, ma, va, wb, mb, vb))
    out.put(got)


def _slope(sizes, seconds):
    x, y = np.log(sizes), np.log(seconds)
    return float(np.polyfit(x, y, 1)[0])


def scaling(sizes):
    load = os.getloadavg()
    results = run_each(["sorvan", "POT"], functools.partial(_scale, sizes=sizes))
    ours, pot = results["sorvan"], results["POT"]
    print(f"diagonal mixtures, d = {SCALING_D}, k components per side; load average {load[0]:.1f} {load[1]:.1f}")
    header = f"{'k':>6}{'sorvan s':>11}{'POT s':>11}{'sorvan / POT':>14}{'rel diff':>10}"
    print(header + f"{'slope sorvan':>14}{'slope POT':>11}")
    for n, k in enumerate(sizes):
        (s, a), (p, b) = ours[k], pot[k]
        slopes = ""
        if n > 0:
            prev = sizes[n - 1]
            slopes = f"{_slope([prev, k], [ours[prev][0], s]):>14.2f}{_slope([prev, k], [pot[prev][0], p]):>11.2f}"
        print(f"{k:>6}{s:>11.4f}{p:>11.4f}{s / p:>13.3g}x{abs(a - b) / b:>10.1e}{slopes}")
    if len(sizes) > 1:
        slope_ours = _slope(sizes, [ours[k][0] for k in sizes])
        slope_pot = _slope(sizes, [pot[k][0] for k in sizes])
        print(f"growth exponent over k = {sizes[0]}..{sizes[-1]}: sorvan {slope_ours:.2f}, POT {slope_pot:.2f}")
    print("POT: the Bures cost matrix in NumPy plus ot.emd2. Slopes: between consecutive sizes, then fitted over all.")
    print("target: sorvan / POT at most 5x at k = 800, growth exponent at most 3")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    p.add_argument("--scaling-only", action="store_true")
    a = p.parse_args()
    if not a.scaling_only:
        rows = []
        mixtures(rows)
        transport(rows)
        print(f"{'case':<30}{'sorvan s':>11}{'POT':>13}{'POT s':>11}{'POT / sorvan':>14}{'rel diff':>10}")
        for name, ours_s, peer, pot_s, diff in rows:
            print(f"{name:<30}{ours_s:>11.5f}{peer:>13}{pot_s:>11.5f}{pot_s / ours_s:>13.3g}x{diff:>10.1e}")
        print("POT / sorvan: POT's seconds over ours (above 1: sorvan is faster); rel diff: |ours - POT| / POT")
        print()
    scaling(a.sizes)


if __name__ == "__main__":
    main()
