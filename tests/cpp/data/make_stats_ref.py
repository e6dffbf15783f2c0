"""Prints the reference table of tests/cpp/test_stats.cpp.

Quantiles come from scipy.stats.chi2.ppf, log-gamma values from math.lgamma. Run it with the
project's venv and paste the output over the tables in the test when the cases change.
"""

import math

from scipy.stats import chi2

QUANTILE_CASES = [
    (1, 0.95), (2, 0.95), (3, 0.95), (10, 0.95), (100, 0.95),
    (1, 0.5), (2, 0.5), (4, 0.5), (4, 0.49999999),
    (1, 0.01), (2, 0.01), (7, 0.01), (7, 0.99), (1, 0.999999),
    (5, 1e-12), (1, 1e-12), (30, 1e-6), (30, 0.999),
    (64, 0.9), (1000, 0.95), (100000, 0.999),
]

LGAMMA_CASES = [10.0, 1.0, 2.0, 0.25, 0.5, 0.75, 1.5, 3.7, 30.0, 171.5, 1e4, 1e-3, -1.5]


def main():
    print("const QuantileCase QUANTILE_CASES[] = {")
    for df, p in QUANTILE_CASES:
        print(f"    {{{df}, {p!r}, {float(chi2.ppf(p, df))!r}}},")
    print("};")
    print()
    print("const LnGammaCase LN_GAMMA_CASES[] = {")
    for x in LGAMMA_CASES:
        print(f"    {{{x!r}, {math.lgamma(x)!r}}},")
    print("};")


if __name__ == "__main__":
    main()
