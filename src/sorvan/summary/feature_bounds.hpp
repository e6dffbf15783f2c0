#pragma once
// What rows can give a feature. Rows come in finite and below the magnitude bound of their width
// (rows::magnitude_exponent), so a feature summarising them has a finite non-negative weight, finite values, and
// values within the bounds that rows of the tree's width allow; its spreads (`ssd`, the diagonal of `scatter`, the
// trace of a sketch) are not negative, and a sketch's buffers past its rows hold zeros. A feature outside them did
// not come from checked rows: a damaged file holds it, or the caller's rows changed after their check (another
// thread wrote the array while a call read it without the interpreter lock).
//
//   row_limit<T>(dim)                the magnitude every value of a row reaching a tree of `dim` columns stays below
//   within_row_limit(row, limit)     whether every value is finite and below it
//   RowCopy<T>(dim)                  the one scratch row through which a call takes the caller's rows: each copied
//                                    once, checked against row_limit, and used only as the copy (a sparse row's
//                                    stored values too)
//   first_unreachable(f, dim)        why and where a feature of a tree of `dim` columns breaks the bounds, or nothing
//   require_row_values(entries, dim) throws RowsChanged when a leaf entry breaks them; paths that read the caller's
//                                    rows more than once call it before anything reads the entries again

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../base/fault.hpp"
#include "../base/kernels.hpp"
#include "../base/scan.hpp"
#include "feature.hpp"

namespace sorvan::bounds {

inline constexpr const char* MSG_ROWS_CHANGED =
    "the data changed while the call read it: another thread wrote to the array during the call";
inline constexpr const char* MSG_ROWS_CHANGED_STREAM =
    "the data changed while the call read it: another thread wrote to the array during the call; the rows before "
    "the first changed one were streamed";

// Rows that passed their check held other values when they were summarised.
struct RowsChanged final : std::exception {
    explicit RowsChanged(const char* text = MSG_ROWS_CHANGED) noexcept : text_(text) {}
    const char* what() const noexcept override { return text_; }

private:
    const char* text_;
};

// The largest weight a feature can hold: weights start at one per row, ageing only shrinks them (a decay below 1)
// and merges add them, so no weight exceeds the rows its tree took, and no tree takes 2^64 rows (585 years at a
// billion rows a second). It is finite in single precision too, so a float32 tree casts any weight without overflow.
inline constexpr double MOST_WEIGHT = 18446744073709551616.0;  // 2^64

// In the order the checks run: a feature breaking several bounds is reported by the first.
enum class Beyond : std::uint8_t {
    Weight,            // the weight is negative or not finite
    Heavy,             // the weight is above MOST_WEIGHT
    NotFinite,         // a NaN or an infinity in `field`
    TooLarge,          // a value in `field` larger than rows of the tree's width can give
    Negative,          // `value` in `ssd` is below zero
    NegativeDiagonal,  // `value` on the diagonal of `scatter` is below zero
    UnusedRow,         // `value` in a sketch buffer past the rows in use, where the sketch holds zeros
    LostBelowRows,     // `value` in `lost` is below `least`, minus the energy of the rows in use: a negative trace
};

struct Unreachable {
    Beyond why;
    std::string_view field;  // the first such field in declaration order; empty for the weight
    double value = 0.0;      // the value that breaks the bound, from Negative on
    double least = 0.0;      // LostBelowRows: the least value `lost` may hold
};

// sqrt(dim) 2^e for the magnitude bound 2^e of checked rows (rows::magnitude_exponent): the hyperboloid lift puts
// coordinate 0 of a checked row below it, and every feature summarising rows below it stays within the bounds.
template <std::floating_point T>
double row_limit(std::uint64_t dim);

// An ordered test, so NaN fails too.
template <std::floating_point T>
inline bool within_row_limit(std::span<const T> row, double limit) {
    return scan::all_admitted(row, [limit](T x) { return std::abs(static_cast<double>(x)) < limit; });
}

// The caller's rows are read in place without the interpreter lock, so another thread may write them after their
// check: a call that keeps something of a row takes it through this copy, which it checks again, and never reads
// the caller's row a second time.
template <std::floating_point T>
class RowCopy {
public:
    explicit RowCopy(std::uint64_t dim) : RowCopy(dim, static_cast<std::size_t>(dim)) {}
    // For rows stored sparsely: the limit of rows of `dim` columns, room for the `longest` stored values of a row.
    RowCopy(std::uint64_t dim, std::size_t longest)
        : limit_(limit_of(dim)), vector_(kernels::has_vector_path()), row_(longest) {}

    // The row to write, for a caller that assembles it (a sparse row, say) and then calls checked().
    std::span<T> scratch() noexcept { return row_; }
    // The row as written; throws RowsChanged when a value is not finite or reaches row_limit.
    std::span<const T> checked() const {
        if (!within_row_limit<T>(row_, limit_)) throw RowsChanged{};
        return row_;
    }
    // A checked copy of `given`, a row of dim values or a sparse row's stored values: within_row_limit's test on
    // each value as it is copied.
    std::span<const T> take(std::span<const T> given) {
        require(given.size() <= row_.size(), "a row longer than its checked copy");
        const bool below = vector_ ? kernels::simd_copy_below<T>(given.data(), row_.data(), given.size(), limit_)
                                   : kernels::scalar_copy_below<T>(given.data(), row_.data(), given.size(), limit_);
        if (!below) throw RowsChanged{};
        return {row_.data(), given.size()};
    }

private:
    // row_limit rounded up to T: a value of T lies below the one exactly when it lies below the other, so the test
    // runs in T, without widening every value.
    static T limit_of(std::uint64_t dim) {
        const double limit = row_limit<T>(dim);
        const T rounded = static_cast<T>(limit);
        return static_cast<double>(rounded) < limit ? std::nextafter(rounded, std::numeric_limits<T>::infinity())
                                                    : rounded;
    }

    T limit_;
    bool vector_;  // the kernels' vector path, chosen once for the copy's life
    std::vector<T> row_;
};

template <class F>
struct FeatureBounds;

// The feature's lengths must fit a tree of `tree_dim` columns.
template <class F>
inline std::optional<Unreachable> first_unreachable(const F& f, std::uint64_t tree_dim) {
    return FeatureBounds<F>::first_unreachable(f, tree_dim);
}

template <class F>
inline void require_row_values(std::span<const F> entries, std::uint64_t tree_dim) {
    FeatureBounds<F>::require_row_values(entries, tree_dim);
}

// The checks above, compiled for the eight leaf types in feature_bounds.cpp.
template <class F>
struct FeatureBounds {
    static std::optional<Unreachable> first_unreachable(const F& f, std::uint64_t tree_dim);
    static void require_row_values(std::span<const F> entries, std::uint64_t tree_dim);
};

}  // namespace sorvan::bounds
