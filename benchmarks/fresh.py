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


def time_labels(name, out, data, fits):
    """The body of a contender's process: x, truth = data(); times fits(name)(x), which returns labels, and puts
    (name, seconds, ARI against the truth, labels) on the queue."""
    from sklearn.metrics import adjusted_rand_score

    x, truth = data()
    fit = fits(name)
    start = time.perf_counter()
    labels = fit(x)
    seconds = time.perf_counter() - start
    out.put((name, seconds, adjusted_rand_score(truth, labels), labels))


def print_agreement(results, names, ours, peer):
    """The table of `time_labels` results: seconds, ARI against the truth and against the peer's labels, the number
    of clusters; then the speed of each of ours against the peer."""
    from sklearn.metrics import adjusted_rand_score

    reference = results[peer]
    width = max(len(n) for n in names) + 2
    print(f"{'contender':<{width}}{'seconds':>10}{'ARI truth':>11}{'ARI peer':>10}{'clusters':>10}   (peer: {peer})")
    for name in names:
        _, seconds, ari, labels = results[name]
        agreement = adjusted_rand_score(reference[3], labels)
        print(f"{name:<{width}}{seconds:>10.2f}{ari:>11.4f}{agreement:>10.4f}{len(set(labels.tolist())):>10}")
    for name in ours:
        print(f"{name} speed against {peer}: {reference[1] / results[name][1]:.1f}x")
