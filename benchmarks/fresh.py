"""Helpers of the Python benchmarks (not a benchmark itself: `make bench` runs only the scripts with a main)."""

import multiprocessing as mp
import sys
import time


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


def _rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def timed_fit(fit, x):
    """(fit(x), seconds, peak MiB): the peak is the growth of the resident set during the call, after resetting the
    process's peak first (NaN where the peak cannot be reset)."""
    can_reset = _reset_peak()
    base = _rss_kib("VmRSS")
    start = time.perf_counter()
    labels = fit(x)
    seconds = time.perf_counter() - start
    peak = (_rss_kib("VmHWM") - base) / 1024.0 if can_reset else float("nan")
    return labels, seconds, peak
