"""Where the mixture heads' variance-floor warning fires on real data sets scaled down.

scikit-learn's iris (150 x 4), wine (178 x 13), breast cancer (569 x 30) and digits (1,797 x 64), each at its true
class count, multiplied by 10^-e for e = 0, 0.5, ..., 12, through fit_predict with "gmm", "gmm-full", "mppca" and
"mfa". A fit has failed when its labels agree with the same head's labels at unit scale below ARI 0.9 (the floor, not
the data, decided the answer); it warned when the variance-floor warning came. Printed: the table failed/right x
warned/silent, then the failed fits that stayed silent and the right fits that warned. With --truth a fit counts as
failed only when it also scores more than 0.05 below the unit-scale fit against the true classes.

Runs three processes; about five minutes on a quiet machine.
"""

import argparse
import warnings
from concurrent.futures import ProcessPoolExecutor

SETS = ("iris", "wine", "breast_cancer", "digits")
HEADS = ("gmm", "gmm-full", "mppca", "mfa")
EXPONENTS = tuple(i / 2 for i in range(25))


def _sweep(job):
    import numpy as np
    from sklearn import datasets
    from sklearn.metrics import adjusted_rand_score as ari

    from sorvan_cluster._core import fit_predict

    name, head = job
    x, truth = getattr(datasets, f"load_{name}")(return_X_y=True)
    k = len(np.unique(truth))
    out, unit = [], None
    for e in EXPONENTS:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            labels = fit_predict(x * 10.0**-e, method=head, n_clusters=k)
        unit = labels if unit is None else unit
        warned = any("gives every variance at least" in str(w.message) for w in caught)
        out.append((name, head, e, ari(unit, labels), ari(truth, labels), warned))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--truth", action="store_true", help="a failed fit must also score worse against the truth")
    args = parser.parse_args()
    with ProcessPoolExecutor(3) as pool:
        fits = [fit for sweep in pool.map(_sweep, [(s, h) for s in SETS for h in HEADS]) for fit in sweep]
    at_unit = {(name, head): true for name, head, e, _, true, _ in fits if e == 0}
    table = {(f, w): [] for f in (True, False) for w in (True, False)}
    for name, head, e, same, true, warned in fits:
        failed = same < 0.9 and (not args.truth or true < at_unit[(name, head)] - 0.05)
        table[(failed, warned)].append(f"{name} {head} 1e-{e:g}")
    print(f"{len(fits)} fits       warned  silent")
    for failed, label in ((True, "failed"), (False, "right")):
        print(f"{label:12s} {len(table[(failed, True)]):7d} {len(table[(failed, False)]):7d}")
    print("failed, silent:", ", ".join(table[(True, False)]) or "none")
    print("right, warned: ", ", ".join(table[(False, True)]) or "none")


if __name__ == "__main__":
    main()
