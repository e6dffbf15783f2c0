"""What the leaves of wide sparse rows cost, and the refusal when they cannot fit.

A tf-idf-like CSR matrix of 3,600 rows and 270,000 columns (360 non-zeros a row, about 20 MiB). Each contender runs
in a fresh process: the growth of the resident set and of the address space during the call, divided by
leaves x n_features (bytes per leaf per feature), for fit_predict_sparse with several heads at max_leaves=256 and for
Sorvan.fit_predict_csr with the two cheapest feature kinds. Then both calls at their defaults under an address-space
limit of 3,000,000,000 bytes: the refusal, and the advised max_leaves run under the same limit.
"""

import re
import resource

from fresh import run_each, unit_rows_csr

N, D, PER_ROW, LEAVES, LIMIT = 3600, 270_000, 360, 256, 3_000_000_000

RUNS = {
    "fit_predict_sparse kmeans": ("fps", {"method": "kmeans"}),
    "fit_predict_sparse xmeans": ("fps", {"method": "xmeans"}),
    "fit_predict_sparse gmm": ("fps", {"method": "gmm"}),
    "fit_predict_sparse vmf": ("fps", {"method": "vmf"}),
    "fit_predict_sparse ward": ("fps", {"method": "ward"}),
    "fit_predict_sparse kmeans svd": ("fps", {"method": "kmeans", "projection": "svd"}),
    "fit_predict_csr diagonal": ("csr", {"method": "kmeans"}),
    "fit_predict_csr spherical": ("csr", {"method": "kmeans", "feature": "spherical"}),
}


def _matrix():
    return unit_rows_csr(N, D, PER_ROW)


def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def _call(kind, kwargs, data, indices, indptr):
    import sorvan_cluster._core as core

    if kind == "fps":
        return core.fit_predict_sparse(data, indices, indptr, D, **kwargs)
    return core.Sorvan(**kwargs).fit_predict_csr(data, indices, indptr, D)


def _warm(kind, kwargs, data, indices, indptr):
    # The module, the worker pool and the first-use state come before the measure.
    small = {**kwargs, "max_leaves": 4, "n_clusters": 2}
    _call(kind, small, data[: 8 * PER_ROW], indices[: 8 * PER_ROW], indptr[:9])


def _measure(name, out):
    import warnings

    warnings.simplefilter("ignore")
    kind, kwargs = RUNS[name]
    data, indices, indptr = _matrix()
    _warm(kind, kwargs, data, indices, indptr)
    rss, size = _status("VmRSS"), _status("VmSize")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    _call(kind, {**kwargs, "max_leaves": LEAVES}, data, indices, indptr)
    unit = LEAVES * D
    out.put(((_status("VmHWM") - rss) / unit, (_status("VmPeak") - size) / unit))


def _limited(kind, out):
    import time
    import warnings

    warnings.simplefilter("ignore")
    data, indices, indptr = _matrix()
    _warm(kind, {}, data, indices, indptr)
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, resource.RLIM_INFINITY))
    start = time.perf_counter()
    try:
        _call(kind, {}, data, indices, indptr)
        out.put(("clustered at the defaults", time.perf_counter() - start, None))
        return
    except MemoryError as e:
        refusal, seconds = str(e), time.perf_counter() - start
    advised = int(re.search(r"pass max_leaves=(\d+)", refusal).group(1))
    labels = _call(kind, {"max_leaves": advised, "method": "kmeans"}, data, indices, indptr)
    out.put((refusal, seconds, (advised, len(set(labels.tolist())))))


def main():
    print(f"{N} x {D} CSR, {PER_ROW} non-zeros a row, max_leaves={LEAVES}: growth during the call in bytes per leaf "
          "per feature")
    print(f"{'call':<34}{'resident':>10}{'address space':>15}")
    for name, (rss, space) in run_each(list(RUNS), _measure).items():
        print(f"{name:<34}{rss:>10.1f}{space:>15.1f}")
    print(f"\nat the defaults under an address-space limit of {LIMIT:,} bytes:")
    for kind, (refusal, seconds, advised) in run_each(["fps", "csr"], _limited).items():
        print(f"{'fit_predict_sparse' if kind == 'fps' else 'Sorvan().fit_predict_csr'}: after {seconds:.2f} s, "
              f"MemoryError: {refusal}")
        if advised:
            print(f"  with max_leaves={advised[0]} (method='kmeans') under the same limit: {advised[1]} clusters")


if __name__ == "__main__":
    main()
