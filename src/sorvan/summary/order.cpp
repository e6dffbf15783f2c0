/*
 * Turns dense or CSR rows into a permutation whose entry k is the index of the row to take k-th.
 * Both entry points bound the row count, start from the identity, project each row with the matrix
 * from projection_matrix, pack the projections into 64-bit keys in morton_keys and sort by key,
 * with a tie callback that compares the rows' own values. Quantising needs the range over all
 * rows, so projecting must finish before the first key is made. The closing functions estimate the
 * memory this takes.
 */
#include "order.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../base/random.hpp"

namespace sorvan::order {
namespace {

// A Permutation holds 32-bit indices; past this bound the cast in identity() could wrap and name a
// row twice.
constexpr std::uint64_t MAX_ROWS = std::numeric_limits<std::uint32_t>::max();
constexpr const char* TOO_MANY_ROWS = "canonical_order needs at most u32::MAX rows";
constexpr const char* UNSORTED_CSR =
    "canonical_order needs CSR indices sorted and unique within each row; call                  X.sort_indices() "
    "(or pass X.sorted_indices()) before fitting";

using Projected = std::array<double, PROJECTED_DIMS>;

Permutation identity(std::size_t n) {
    Permutation p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint32_t>(i);
    return p;
}

// Morton keys of the projected rows: each coordinate quantised to 8 bits over its range across all rows.
std::vector<std::uint64_t> morton_keys(const std::vector<Projected>& y) {
    Projected lo, hi, range;
    lo.fill(std::numeric_limits<double>::infinity());
    hi.fill(-std::numeric_limits<double>::infinity());
    for (const auto& row : y) {
        for (std::size_t r = 0; r < PROJECTED_DIMS; ++r) {
            const double v = row[r];
            if (std::isnan(v)) continue;
            if (v < lo[r]) lo[r] = v;
            if (v > hi[r]) hi[r] = v;
        }
    }
    // A coordinate that is constant, or NaN in every row (lo still +inf, hi still -inf), gets
    // range 1, which avoids dividing by zero or by a negative infinity.
    for (std::size_t r = 0; r < PROJECTED_DIMS; ++r) range[r] = lo[r] < hi[r] ? hi[r] - lo[r] : 1.0;

    std::vector<std::uint64_t> keys(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        std::uint64_t key = 0;
        for (std::size_t r = 0; r < PROJECTED_DIMS; ++r) {
            // With lo 0 and range 2, a projection of 1 gives 127.5, which rounds away from zero to
            // level 128.
            double q = std::round((y[i][r] - lo[r]) / range[r] * 255.0);
            // A NaN projection or inf / inf ends up here; it must become 0 first, because clamp
            // passes NaN on and casting that to an integer is undefined.
            if (std::isnan(q)) q = 0.0;
            const auto level = static_cast<std::uint64_t>(std::clamp(q, 0.0, 255.0));
            // Bit b of coordinate r lands at 8 * b + r, so the top bits of all coordinates lead
            // the key and coarse position is compared first. Level 128 sets only b = 7: key bit 56
            // for r = 0, bit 63 for r = 7.
            for (std::size_t b = 0; b < 8; ++b) key |= ((level >> b) & 1U) << (8 * b + r);
        }
        keys[i] = key;
    }
    return keys;
}

// -1, 0 or 1; equal and unordered pairs decide nothing.
template <class T>
int compare_values(T a, T b) {
    if (a < b) return -1;
    if (a > b) return 1;
    return 0;
}

// The tie callback runs only on equal keys and returns a sign like compare_values. On 0 neither
// row goes first, and since std::sort is not stable, their relative order is unspecified.
template <class Tie>
void sort_by_key(Permutation& perm, const std::vector<std::uint64_t>& keys, Tie tie) {
    std::sort(perm.begin(), perm.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (keys[a] != keys[b]) return keys[a] < keys[b];
        return tie(a, b) < 0;
    });
}

}  // namespace

namespace detail {

// Each entry is a normal draw by the Box-Muller cosine formula from two uniforms, scaled by 1 /
// sqrt(d), e.g. 0.5 for d = 4. Draws run column by column although storage is row-major; swapping
// the loops would hand the draws to other entries and so change the resulting orders.
std::vector<double> projection_matrix(std::size_t d) {
    std::vector<double> p(PROJECTED_DIMS * d);
    SplitMix64 g(CANONICAL_SEED);
    const double scale = 1.0 / std::sqrt(static_cast<double>(d));
    for (std::size_t j = 0; j < d; ++j) {
        for (std::size_t r = 0; r < PROJECTED_DIMS; ++r) {
            const double u1 = g.uniform();
            const double u2 = g.uniform();
            // The floor of 1e-300 keeps the logarithm finite when u1 is 0.
            p[r * d + j] =
                std::sqrt(-2.0 * std::log(std::max(u1, 1e-300))) * std::cos(2.0 * std::numbers::pi * u2) * scale;
        }
    }
    return p;
}

}  // namespace detail

template <class T>
Expected<Permutation> canonical_permutation(std::span<const T> rows, std::size_t n, std::size_t d) {
    if (n > MAX_ROWS) return Error{TOO_MANY_ROWS};
    Permutation perm = identity(n);
    if (n <= 1 || d == 0) return perm;
    // Dividing avoids an overflow in n * d; the return above has already ruled out d == 0.
    require(rows.size() / d >= n, "canonical order: fewer values than rows");

    const std::vector<double> wide = detail::projection_matrix(d);
    // The matrix is drawn in double and then rounded to T, so both precisions start from the same
    // draws.
    std::vector<T> p(wide.size());
    std::transform(wide.begin(), wide.end(), p.begin(), [](double v) { return static_cast<T>(v); });

    std::vector<Projected> y(n);
    // Chosen once from d, so that one call never mixes the two ways of summing, whose rounding can
    // differ.
    const bool vector = kernels::vector_path(d);
    const interrupt::RowPolls polls(PROJECTED_DIMS * d);
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        const std::span<const T> x = rows.subspan(i * d, d);
        for (std::size_t r = 0; r < PROJECTED_DIMS; ++r) {
            const std::span<const T> pr(p.data() + r * d, d);
            T s;
            if (vector) {
                s = kernels::simd_dot(x, pr);
            } else {
                // Adding to -0.0 leaves any first product unchanged, while a start at +0.0 would
                // turn a product of -0.0 into +0.0.
                s = T(-0.0);
                for (std::size_t j = 0; j < d; ++j) s = s + x[j] * pr[j];
            }
            y[i][r] = static_cast<double>(s);
        }
    }

    // Keys are coarse, so different rows can share one; the first column that differs then
    // decides.
    sort_by_key(perm, morton_keys(y), [&](std::uint32_t a, std::uint32_t b) {
        const T* xa = rows.data() + static_cast<std::size_t>(a) * d;
        const T* xb = rows.data() + static_cast<std::size_t>(b) * d;
        for (std::size_t j = 0; j < d; ++j) {
            if (int c = compare_values(xa[j], xb[j])) return c;
        }
        return 0;
    });
    return perm;
}

Expected<Permutation> canonical_permutation_csr(std::span<const double> data, std::span<const std::int64_t> indices,
                                                std::span<const std::int64_t> indptr, std::size_t n_features) {
    const std::size_t n = indptr.empty() ? 0 : indptr.size() - 1;
    if (n > MAX_ROWS) return Error{TOO_MANY_ROWS};
    Permutation perm = identity(n);
    if (n <= 1 || n_features == 0) return perm;

    // Checks a row's pointers each time they are read, so bad ones fault before they index the
    // arrays.
    auto row_range = [&](std::size_t i) {
        const std::int64_t begin = indptr[i], end = indptr[i + 1];
        require(begin >= 0 && begin <= end && static_cast<std::size_t>(end) <= indices.size() &&
                    indices.size() == data.size(),
                "canonical order: invalid CSR row pointers");
        return std::pair{static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
    };
    // Runs over all rows before any projecting, since the tie walk below relies on ascending,
    // unique columns. Columns 2, 5, 5 are refused; an empty or one-entry row passes.
    for (std::size_t i = 0; i < n; ++i) {
        const auto [begin, end] = row_range(i);
        for (std::size_t k = begin + 1; k < end; ++k) {
            if (indices[k] <= indices[k - 1]) return Error{UNSORTED_CSR};
        }
    }

    const std::size_t d = n_features;
    const std::vector<double> p = detail::projection_matrix(d);
    std::vector<Projected> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        interrupt::poll_row(i);
        y[i].fill(0.0);
        const auto [begin, end] = row_range(i);
        for (std::size_t k = begin; k < end; ++k) {
            const std::int64_t col = indices[k];
            require(col >= 0 && static_cast<std::size_t>(col) < d, "canonical order: CSR column out of range");
            for (std::size_t r = 0; r < PROJECTED_DIMS; ++r) y[i][r] += p[r * d + static_cast<std::size_t>(col)] * data[k];
        }
    }

    // Row a with {0: 2} against row b with {0: 2, 3: -1} ties on column 0, then compares 0 with -1
    // and puts b first. A stored 0 ties with an absent entry.
    sort_by_key(perm, morton_keys(y), [&](std::uint32_t a, std::uint32_t b) {
        auto [ka, ea] = row_range(a);
        auto [kb, eb] = row_range(b);
        // A merge walk over the union of the two rows' columns; an absent entry reads as 0.
        while (ka < ea || kb < eb) {
            double va = 0.0, vb = 0.0;
            if (kb >= eb || (ka < ea && indices[ka] < indices[kb])) {
                va = data[ka++];
            } else if (ka >= ea || indices[kb] < indices[ka]) {
                vb = data[kb++];
            } else {
                va = data[ka++];
                vb = data[kb++];
            }
            if (int c = compare_values(va, vb)) return c;
        }
        return 0;
    });
    return perm;
}

// The first return mirrors the early exit of the ordering functions, which allocate just the
// identity.
double peak_bytes(std::size_t n, std::size_t d, std::size_t scalar) {
    if (n <= 1 || d == 0) return 4.0 * static_cast<double>(n);
    const double per_row = sizeof(std::uint32_t) + sizeof(Projected) + sizeof(std::uint64_t);
    // Besides: small objects of the stop polls and kernels on their first use (some hundred bytes), and the pages of
    // this code a first call brings into the resident set (some hundred kB).
    constexpr double SMALL = double(std::uint64_t{1} << 20);
    // For n = 1000, d = 10 and scalar 8 this is 76 * 1000 + 80 * 16 + 1048576 = 1125856 bytes.
    return per_row * static_cast<double>(n) +
           static_cast<double>(PROJECTED_DIMS * d) * static_cast<double>(sizeof(double) + scalar) + SMALL;
}

// The permutation stays alive during the later work, so its 4 bytes a row are added here and
// `after` must not include them. With the 1125856 bytes above and `after` = 2000000, the result is
// 2004000.
double peak_before(std::size_t n, std::size_t d, std::size_t scalar, double after) {
    return std::max(peak_bytes(n, d, scalar), after + sizeof(std::uint32_t) * static_cast<double>(n));
}

// The template body lives in this source file, so callers elsewhere can link only against the
// types instantiated here.
template Expected<Permutation> canonical_permutation<double>(std::span<const double>, std::size_t, std::size_t);
template Expected<Permutation> canonical_permutation<float>(std::span<const float>, std::size_t, std::size_t);

}  // namespace sorvan::order
