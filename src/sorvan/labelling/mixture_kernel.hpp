#pragma once
// What a mixture kernel is: the `MixtureKernel` concept every family of `Kernel` (mixture.hpp) is held to, and the
// pieces the families share.
//
// A kernel is one family's component parameters together with everything the rest of the system does with them:
// its dense score (`log_joint`), whether and how its score splits over a sparse row's stored entries, its check
// after loading, and its saved body (the field names and the members that hold them, under its saved `name`). The
// generic code visits `Kernel::form` once and calls these members; it names no family. A family lives in its own
// header and source pair: mixture_gaussian (Diagonal, Full), mixture_stationary (Stationary and its covariances),
// mixture_directional (Vmf, Watson), mixture_low_rank (LowRank, FactorAnalysis).

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "../base/fault.hpp"

namespace sorvan {

// The smallest positive normal double, 2^-1022: weights and noise variances are floored here so that their
// logarithm stays finite (-708.3964185322641).
inline constexpr double WEIGHT_FLOOR = 2.2250738585072014e-308;
// ln(2 pi) and 2 pi, double and single precision.
inline constexpr double LN_2PI = 1.8378770664093453;
inline constexpr double TWO_PI = 6.283185307179586;
inline constexpr float LN_2PI_F = 1.8378770351409912f;
inline constexpr float TWO_PI_F = 6.2831854820251465f;

namespace mixture {

// A matrix as rows of doubles.
using Matrix = std::vector<std::vector<double>>;

// One stored row of a CSR matrix: `values[p]` at column `columns[p]`.
struct SparseRow {
    std::span<const double> values;
    std::span<const std::int64_t> columns;
};

// What is wrong with a loaded kernel, or nothing.
using Problem = std::optional<std::string>;

// A kernel whose score splits over a sparse row's stored entries, so that a row is labelled without forming it.
template <class K>
concept SparseScore = requires(const K& k, std::span<const double> logw, std::span<const double> base, SparseRow row,
                               std::uint64_t n_features) {
    // The part of each component's score that does not depend on the row (empty where there is none).
    { k.sparse_base() } -> std::same_as<std::vector<double>>;
    // The component of largest score (detail::best_component) of the row, from the log-weights and sparse_base().
    { k.sparse_label(logw, base, row) } -> std::same_as<std::int64_t>;
    // Every parameter row that sparse_label reads covers n_features columns (else a ProgramFault).
    k.require_covers(n_features);
};

namespace detail {
class Scale;
}  // namespace detail

template <class K>
concept MixtureKernel =
    // The saved form: the variant name and the body's fields, one member per field in the same order.
    std::same_as<decltype(K::name), const std::string_view> &&
    std::tuple_size_v<std::remove_cv_t<decltype(K::members)>> == std::extent_v<decltype(K::fields)> &&
    // Whether the score splits over a sparse row's entries, said by every kernel; if it does, how.
    std::same_as<decltype(K::sparse), const bool> && (!K::sparse || SparseScore<K>) &&
    requires(const K& k, std::span<const double> logw, std::span<const float> xf, std::span<const double> xd,
             std::vector<double>& scores, std::size_t n, const detail::Scale& scale) {
        { k.components() } -> std::same_as<std::size_t>;
        { k.finite() } -> std::same_as<bool>;
        k.log_joint(logw, xf, scores);
        k.log_joint(logw, xd, scores);
        { k.check_loaded(n, n) } -> std::same_as<Problem>;
        { k.check_values(scale) } -> std::same_as<Problem>;
    };

// The members above in words:
//   name, fields, members    the saved variant name, the body's field names and the members holding them
//   sparse                   the score splits over a sparse row's stored entries (SparseScore then holds)
//   components()             the shortest of the per-component sequences
//   finite()                 every parameter is a finite number
//   log_joint(logw, x, s)    appends logw_c + (row term of component c) for every c below
//                            min(logw.size(), components()), the row read over the common length
//   check_loaded(n, d)       for n log-weights and rows of d values: nothing when scoring reads only what is
//                            there, else the first shape that is not so
//   check_values(scale)      after check_loaded: nothing when every number is one the heads can write for rows
//                            within `scale`'s limit, else the first that is not (fields in declaration order,
//                            components in order within a field)

namespace detail {

// ---- Building a model

// Floors a weight or noise variance; NaN, zero and negative values all become WEIGHT_FLOOR.
inline double floored(double w) noexcept { return w > WEIGHT_FLOOR ? w : WEIGHT_FLOOR; }

template <class T>
std::vector<double> widen(const std::vector<T>& v) {
    return std::vector<double>(v.begin(), v.end());
}

template <class T>
Matrix widen_rows(const std::vector<std::vector<T>>& rows) {
    Matrix out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(widen(r));
    return out;
}

inline double first_dim(const Matrix& means) noexcept {
    return means.empty() ? 0.0 : static_cast<double>(means.front().size());
}

// ---- Scoring

// |L^-1 b|^2 by forward substitution over the m rows of L (b needs m values); z is scratch of at least m values.
// Sums start at -0.0 and run in index order; no rows give -0.0.
template <class T>
T forward_sq_norm(const std::vector<std::vector<T>>& l, std::span<const T> b, std::span<T> z) {
    require(b.size() >= l.size(), "vector shorter than the factor");
    T q = T(-0.0);
    for (std::size_t i = 0; i < l.size(); ++i) {
        const auto& row = l[i];
        T s = T(-0.0);
        for (std::size_t j = 0; j < i; ++j) s += row[j] * z[j];
        const T zi = (b[i] - s) / row[i];
        z[i] = zi;
        q += zi * zi;
    }
    return q;
}

// e_j = x_j - mu_j for j < m; entries from m on are left as they are.
template <class T>
void difference(std::span<const T> x, const std::vector<double>& mu, std::size_t m, std::span<double> e) noexcept {
    for (std::size_t j = 0; j < m; ++j) e[j] = static_cast<double>(x[j]) - mu[j];
}

// The largest row count among the first k matrices, for sizing forward-substitution scratch once.
inline std::size_t max_rows(const std::vector<Matrix>& mats, std::size_t k) noexcept {
    std::size_t q = 0;
    for (std::size_t c = 0; c < k; ++c) q = std::max(q, mats[c].size());
    return q;
}

// The component of largest score(c) for c below m; where that score is not finite, the first component of finite
// log-weight (0 when there is none).
template <class Score>
std::int64_t best_component(std::span<const double> logw, std::size_t m, Score score) {
    double best = -std::numeric_limits<double>::infinity();
    std::size_t arg = 0;
    for (std::size_t c = 0; c < m; ++c) {
        const double s = score(c);
        if (s > best) {
            best = s;
            arg = c;
        }
    }
    if (std::isfinite(best)) return static_cast<std::int64_t>(arg);
    for (std::size_t c = 0; c < logw.size(); ++c) {
        if (std::isfinite(logw[c])) return static_cast<std::int64_t>(c);
    }
    return 0;
}

// ---- Finiteness

template <class T>
bool finite_values(const std::vector<T>& values) noexcept {
    return std::all_of(values.begin(), values.end(), [](T v) { return std::isfinite(v); });
}

template <class T>
bool finite_rows(const std::vector<std::vector<T>>& rows) noexcept {
    return std::all_of(rows.begin(), rows.end(), [](const std::vector<T>& r) { return finite_values(r); });
}

inline bool finite_matrices(const std::vector<Matrix>& mats) noexcept {
    return std::all_of(mats.begin(), mats.end(), [](const Matrix& m) { return finite_rows(m); });
}

// ---- Load checks (the texts follow "corrupt model: ")

// "`{field}` of mixture component {c}".
std::string component(std::string_view field, std::size_t c);

// One entry per component in each field: "the mixture has {k} components but `{field}` holds {n}".
Problem counts(std::size_t k, std::initializer_list<std::pair<std::string_view, std::size_t>> fields);

// "{where} holds {n} values, expected {expected}".
Problem length(const std::string& where, std::size_t n, std::size_t expected);

// Each row of `rows` holds d values.
Problem row_lengths(std::string_view field, std::size_t c, const Matrix& rows, std::size_t d);

// `side` rows of `side` values, zero above the diagonal: forward substitution reads row i up to entry i.
Problem factor(std::string_view field, std::size_t c, const Matrix& l, std::size_t side);

// ---- Value checks, after the shapes (the texts follow "corrupt model: ")

// The values a field may hold and, after "not", their words.
struct Allowed {
    double least;
    double most;
    bool above_least;  // strictly above `least`
    std::string_view text;

    // An ordered test, so NaN is never admitted.
    bool admits(double v) const noexcept { return (above_least ? v > least : v >= least) && v <= most; }
};

inline constexpr double MOST_FINITE = std::numeric_limits<double>::max();
inline constexpr Allowed FINITE{-MOST_FINITE, MOST_FINITE, false, "a finite number"};
// Variances, precisions, noise, and the diagonal of a factor not in the data's units (the low-rank q x q ones).
inline constexpr Allowed POSITIVE{0.0, MOST_FINITE, true, "a positive finite number"};
// A component no leaf took keeps -inf (model::HeadFit::soft); every other log-weight is finite.
inline constexpr Allowed LOG_WEIGHT{-std::numeric_limits<double>::infinity(), MOST_FINITE, false,
                                    "a finite number or -inf"};

// The bounds of the numbers in the data's own units, for a mixture fitted on vectors whose every coordinate lies
// below `limit` in magnitude (rows::magnitude_exponent; the codes of a projection), each rounded up to a power of
// two, which the messages name. A mean or level is a weighted average of such vectors: below the limit, twice it
// whatever the rounding. A covariance factor L with L L^T = Sigma + jitter I has entries at most sqrt(Sigma_ii +
// jitter); a variance about a mean of such vectors is below (3 limit)^2, and the factoring's jitter reaches at most
// 1000 times the pooled variance, or the lag-0 autocovariance of a stationary component (covariance.hpp,
// CHOL_ATTEMPTS): entries below 100 limit, below 256 limit whatever the rounding. Beyond them the scores of rows
// within the limit can overflow into NaN. A limit that is not a positive finite number bounds nothing.
class Scale {
public:
    explicit Scale(double limit);
    Scale(const Scale&) = delete;
    Scale& operator=(const Scale&) = delete;

    const Allowed& mean() const noexcept { return mean_; }
    const Allowed& factor_diagonal() const noexcept { return diagonal_; }
    const Allowed& factor_entry() const noexcept { return entry_; }
    // The most |x - mu| can be for a vector x below the limit and a mean within its bound, 2^k for the least such k
    // (power_exponent); nothing without a bound.
    std::optional<int> difference_exponent() const noexcept { return difference_; }

private:
    std::string mean_text_;
    std::string diagonal_text_;
    std::string entry_text_;
    Allowed mean_;
    Allowed diagonal_;
    Allowed entry_;
    std::optional<int> difference_;
};

// "`{field}` of mixture component {c} holds {v}, not {allowed.text}", v as io::rounded_apart writes it beside the
// bound it fails.
std::string outside(std::string_view field, std::size_t c, double v, const Allowed& allowed);

// The first of `numbers` that `allowed` does not admit.
Problem values(std::string_view field, std::size_t c, std::span<const double> numbers, const Allowed& allowed);

// The first value of `rows`, row by row, that `allowed` does not admit.
Problem row_values(std::string_view field, std::size_t c, const Matrix& rows, const Allowed& allowed);

// A lower-triangular factor (its shape checked): the diagonal within `diagonal`, the entries below it within
// `below`, row by row.
Problem factor_values(std::string_view field, std::size_t c, const Matrix& l, const Allowed& diagonal,
                      const Allowed& below);

// A lower-triangular factor L (its shape and diagonal checked) by which forward substitution divides differences
// of magnitude at most 2^k: nothing when every z_i of L z = e and every partial sum before it stays below 2^1021
// for every e within 2^k, else the diagonal entry of the first row that can overflow, as "`{field}` of mixture
// component {c} holds {v} on its diagonal, too small: the substitution of vectors within 2^k overflows".
Problem solvable(std::string_view field, std::size_t c, const Matrix& l, int k);

// `check(c)` for every component c below n, the first problem it finds: a field checked component by component.
template <class Check>
Problem each_component(std::size_t n, Check check) {
    for (std::size_t c = 0; c < n; ++c) {
        if (Problem p = check(c)) return p;
    }
    return {};
}

}  // namespace detail
}  // namespace mixture
}  // namespace sorvan
