#pragma once
// Leaf summaries for the head tests: rows drawn around given centres, lifted onto the hyperboloid where a head needs
// it, and the leaves that summarise them in any feature kind and precision. Every draw comes from a seeded
// SplitMix64, so a fixture is the same on every run and every machine.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sorvan/base/random.hpp"

namespace sorvan::fixtures {

using RowList = std::vector<std::vector<double>>;

// One standard normal deviate per call (Box-Muller on SplitMix64).
inline double normal(SplitMix64& g) {
    const double u = 1.0 - g.uniform();
    const double v = g.uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

// `per_blob` rows around each centre, spread `sd`, blob after blob.
inline RowList blobs(const RowList& centers, std::size_t per_blob, double sd, std::uint64_t seed) {
    SplitMix64 g(seed);
    RowList rows;
    for (const auto& c : centers) {
        for (std::size_t i = 0; i < per_blob; ++i) {
            std::vector<double> r(c.size());
            for (std::size_t j = 0; j < c.size(); ++j) r[j] = c[j] + sd * normal(g);
            rows.push_back(r);
        }
    }
    return rows;
}

// Every row lifted onto the upper sheet of the hyperboloid: (sqrt(1 + |x|^2), x).
inline RowList lifted(const RowList& rows) {
    RowList out;
    for (const auto& r : rows) {
        double q = 0;
        for (double v : r) q += v * v;
        std::vector<double> l = {std::sqrt(1.0 + q)};
        l.insert(l.end(), r.begin(), r.end());
        out.push_back(l);
    }
    return out;
}

// Leaves of kind F, leaf l summarising the rows with leaf_of[i] == l (each row rounded to F's precision first).
template <class F>
std::vector<F> leaves_of(const RowList& rows, const std::vector<std::size_t>& leaf_of, std::size_t n_leaves) {
    using T = typename F::Scalar;
    const std::size_t d = rows.front().size();
    std::vector<F> leaves(n_leaves, F::empty(d));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<T> r(rows[i].begin(), rows[i].end());
        leaves[leaf_of[i]].add_point(r);
    }
    return leaves;
}

// One leaf per row.
template <class F>
std::vector<F> single_row_leaves(const RowList& rows) {
    std::vector<std::size_t> leaf_of(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) leaf_of[i] = i;
    return leaves_of<F>(rows, leaf_of, rows.size());
}

}  // namespace sorvan::fixtures
