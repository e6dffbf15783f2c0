"""Helpers of the Python benchmarks (not a benchmark itself: `make bench` runs only the scripts with a main)."""

import multiprocessing as mp
import sys


def run_each(names, target):
    """Runs target(name, queue) for every name, one after another, each in a fresh process, so the memory and the
    warm caches of one contender never reach the next; returns {name: what target put on the queue}."""
    ctx = mp.get_context("spawn")
    results = {}
    for name in names:
        q = ctx.Queue()
        p = ctx.Process(target=target, args=(name, q))
        p.start()
        results[name] = q.get()
        p.join()
        if p.exitcode != 0:
            sys.exit(f"{name} failed with exit code {p.exitcode}")
    return results
