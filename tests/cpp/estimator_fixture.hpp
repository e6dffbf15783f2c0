#pragma once
// A small estimator fixture for the life-cycle and record tests: two blobs far apart, rows handed over the way the
// binding hands them (converted on request, per precision), and estimators built through the constructor's check.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sorvan/estimator/estimator.hpp"
#include "sorvan/estimator/life_cycle.hpp"

namespace sorvan::estimator::testing {

// n rows of `dim` values: row i lies near the origin for even i and near (20, 20, ...) for odd i.
inline std::vector<double> two_blobs(std::size_t n, std::size_t dim, std::uint64_t seed = 1) {
    std::vector<double> rows(n * dim);
    std::uint64_t s = seed;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < dim; ++j) {
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            const double noise = static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5;
            rows[i * dim + j] = (i % 2 == 0 ? 0.0 : 20.0) + noise;
        }
    }
    return rows;
}

// The rows of one call in the precision and the preparation the estimator asks for; `wide` says which precision a
// first chunk takes. Rows to prepare (unit length, the lift onto the hyperboloid) are prepared in a copy, as the
// binding prepares them; every request of one call asks for the same preparation.
struct VectorRows {
    std::vector<double> values;
    std::size_t dim = 0;
    bool wide = true;
    std::vector<double> prepared;
    std::vector<float> narrow;
    std::optional<rows::Mode> asked;

    VectorRows(std::vector<double> v, std::size_t d, bool w = true) : values(std::move(v)), dim(d), wide(w) {}

    bool is_double() const { return wide; }

    template <class T>
    rows::View<T> rows(rows::Mode mode) {
        EXPECT_EQ(asked.value_or(mode), mode);
        asked = mode;
        const std::size_t n = values.size() / dim;
        if constexpr (std::is_same_v<T, double>) {
            if (mode == rows::Mode::AsGiven) return {values, n, dim};
        }
        std::vector<T>& copy = [&]() -> std::vector<T>& {
            if constexpr (std::is_same_v<T, double>) return prepared;
            else return narrow;
        }();
        if (copy.empty()) {
            copy.assign(values.begin(), values.end());
            rows::transform(std::span<T>(copy), dim, mode);
        }
        return {copy, n, dim};
    }
};
static_assert(RowSource<VectorRows>);
static_assert(Host<LocalHost>);

inline Estimator made(Settings s, Spelling words = {}) {
    Expected<Settings> checked = construct(std::move(s), words);
    EXPECT_TRUE(checked.ok()) << (checked.ok() ? "" : checked.error());
    return Estimator{std::move(*checked), {}};
}

inline Settings kmeans(std::uint64_t k = 2) {
    Settings s;
    s.method = "kmeans";
    s.n_clusters = k;
    s.tree.max_leaves = 40;
    s.tree.branching = 8;
    s.tree.leaf_cap = 8;
    return s;
}

// An estimator fitted on the blobs.
inline Estimator fitted(Settings s, bool wide = true, std::size_t n = 200, std::size_t dim = 3) {
    Estimator e = made(std::move(s));
    VectorRows rows(two_blobs(n, dim), dim, wide);
    LocalHost host;
    const Status st = fit(e, rows, host);
    EXPECT_TRUE(st.ok()) << st.error();
    return e;
}

}  // namespace sorvan::estimator::testing
