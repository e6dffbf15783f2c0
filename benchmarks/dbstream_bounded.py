"""DbStream on a long stationary stream: does it stay bounded?

A 2-D standard normal stream of 1,000,000 rows goes through `DbStream()` (its defaults) in chunks of 100,000 rows.
After each chunk the script prints the micro-cluster count, the process's resident memory and the time per row of
that chunk. On a stationary stream the count and the memory should level off after the first chunk, and the time
per row of the last chunk should stay within 2x of the first one's. The verdict line checks exactly that.

Run: PYTHONPATH=build/python python benchmarks/dbstream_bounded.py [rows]
"""

import resource
import sys
import time

import numpy as np

import sorvan_cluster._core as core

ROWS, CHUNK, SEED = 1_000_000, 100_000, 0


def resident_mb():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * resource.getpagesize() / 2**20


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else ROWS
    rng = np.random.default_rng(SEED)
    stream = core.DbStream()
    per_row, counts, memory = [], [], []
    print(f"{'rows':>9} {'micro-clusters':>14} {'resident MB':>11} {'us per row':>10}")
    for done in range(CHUNK, rows + 1, CHUNK):
        chunk = rng.normal(size=(CHUNK, 2))
        start = time.perf_counter()
        stream.partial_fit(chunk)
        per_row.append((time.perf_counter() - start) / CHUNK)
        counts.append(stream.n_microclusters_)
        memory.append(resident_mb())
        print(f"{done:>9} {counts[-1]:>14} {memory[-1]:>11.1f} {per_row[-1] * 1e6:>10.3f}")
    settled = max(counts[1:]) <= 1.25 * counts[0] and max(memory[1:]) <= memory[0] + 5.0
    ratio = per_row[-1] / per_row[0]
    print(f"count after the first chunk {counts[0]}, at most {max(counts[1:])} later; resident memory "
          f"{memory[0]:.1f} MB, at most {max(memory[1:]):.1f} MB later; last / first time per row {ratio:.2f}")
    print("bounded" if settled and ratio <= 2.0 else "NOT bounded")


if __name__ == "__main__":
    main()
