#include "mixture_kernel.hpp"

#include "../base/scan.hpp"
#include "../io/text.hpp"
#include "rule_bounds.hpp"

namespace sorvan::mixture::detail {
namespace {

// Room for the rounding of a mean over its vectors, and for the entries of a covariance factor (Scale).
constexpr double MEAN_ROOM = 2.0;
constexpr double FACTOR_ROOM = 256.0;

// Below 2^e in magnitude (or above 0 with `positive`), with the words of the bound; FINITE or POSITIVE when there is
// no bound.
Allowed below_power(std::optional<int> e, bool positive, std::string& text) {
    if (!e) return positive ? POSITIVE : FINITE;
    const double most = std::nextafter(std::ldexp(1.0, *e), 0.0);
    text = std::string(positive ? "a positive number below 2^" : "a finite number below 2^") + std::to_string(*e) +
           (positive ? "" : " in magnitude");
    return positive ? Allowed{0.0, most, true, text} : Allowed{-most, most, false, text};
}

std::string count_of(std::size_t n, std::string_view unit) {
    return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
}

}  // namespace

std::string component(std::string_view field, std::size_t c) {
    std::string s = "`";
    s += field;
    s += "` of mixture component ";
    s += std::to_string(c);
    return s;
}

Problem counts(std::size_t k, std::initializer_list<std::pair<std::string_view, std::size_t>> fields) {
    for (const auto& [field, n] : fields) {
        if (n != k) {
            return "the mixture has " + count_of(k, "component") + " but `" + std::string(field) + "` holds " +
                   std::to_string(n);
        }
    }
    return {};
}

Problem length(const std::string& where, std::size_t n, std::size_t expected) {
    if (n == expected) return {};
    return where + " holds " + count_of(n, "value") + ", expected " + std::to_string(expected);
}

Problem row_lengths(std::string_view field, std::size_t c, const Matrix& rows, std::size_t d) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() != d) {
            return length("row " + std::to_string(i) + " of " + component(field, c), rows[i].size(), d);
        }
    }
    return {};
}

Problem factor(std::string_view field, std::size_t c, const Matrix& l, std::size_t side) {
    bool square = l.size() == side;
    for (std::size_t i = 0; square && i < l.size(); ++i) {
        square = l[i].size() == side;
        for (std::size_t j = i + 1; square && j < side; ++j) square = l[i][j] == 0.0;
    }
    if (square) return {};
    return component(field, c) + " is not a lower-triangular " + std::to_string(side) + " x " + std::to_string(side) +
           " factor";
}

Scale::Scale(double limit)
    : mean_(below_power(rule_bounds::power_exponent(MEAN_ROOM * limit), false, mean_text_)),
      diagonal_(below_power(rule_bounds::power_exponent(FACTOR_ROOM * limit), true, diagonal_text_)),
      entry_(below_power(rule_bounds::power_exponent(FACTOR_ROOM * limit), false, entry_text_)),
      difference_(rule_bounds::power_exponent(limit + mean_.most)) {}

std::string outside(std::string_view field, std::size_t c, double v, const Allowed& allowed) {
    std::string s = component(field, c);
    s += " holds ";
    // Beside the bound it fails, at the digits that tell the two apart.
    s += io::rounded_apart(v, v > allowed.most ? allowed.most : allowed.least).first;
    s += ", not ";
    s += allowed.text;
    return s;
}

Problem values(std::string_view field, std::size_t c, std::span<const double> numbers, const Allowed& allowed) {
    const std::optional<double> v = scan::first_refused(numbers, [&allowed](double x) { return allowed.admits(x); });
    if (v) return outside(field, c, *v, allowed);
    return {};
}

Problem row_values(std::string_view field, std::size_t c, const Matrix& rows, const Allowed& allowed) {
    for (const std::vector<double>& row : rows) {
        if (Problem p = values(field, c, row, allowed)) return p;
    }
    return {};
}

Problem factor_values(std::string_view field, std::size_t c, const Matrix& l, const Allowed& diagonal,
                      const Allowed& below) {
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (Problem p = values(field, c, std::span<const double>(l[i]).first(i), below)) return p;
        if (!diagonal.admits(l[i][i])) return outside(field, c, l[i][i], diagonal);
    }
    return {};
}

Problem solvable(std::string_view field, std::size_t c, const Matrix& l, int k) {
    // |z_i| <= 2^k y_i and |partial sum of row i| <= 2^k (L_ii y_i - 1) for y_i = (1 + sum over j < i of |L_ij| y_j)
    // / L_ii, the solve of the comparison matrix; where that bound is too loose (strong correlations compound it),
    // the rows of |L^-1| give the exact bound: |z_i| <= 2^k r_i and the partial sums <= 2^k sum |L_ij| r_j.
    const std::size_t q = l.size();
    const double most = std::ldexp(1.0, 1021 - k);
    const auto overflow = [&](std::size_t i) {
        return component(field, c) + " holds " + io::rounded_decimal(l[i][i], 3) +
               " on its diagonal, too small: the substitution of vectors within 2^" + std::to_string(k) +
               " overflows";
    };
    std::vector<double> y(q);
    bool loose = false;
    for (std::size_t i = 0; i < q && !loose; ++i) {
        double s = 1.0;
        for (std::size_t j = 0; j < i; ++j) s += std::abs(l[i][j]) * y[j];
        y[i] = s / l[i][i];
        loose = !(y[i] <= most && s <= most);
    }
    if (!loose) return {};
    // Column j of L^-1, from row j down, by forward substitution of e_j.
    std::vector<double> r(q, 0.0);
    std::vector<double> x(q);
    for (std::size_t j = 0; j < q; ++j) {
        for (std::size_t i = j; i < q; ++i) {
            double s = i == j ? 1.0 : 0.0;
            for (std::size_t t = j; t < i; ++t) s -= l[i][t] * x[t];
            x[i] = s / l[i][i];
            r[i] += std::abs(x[i]);
        }
    }
    for (std::size_t i = 0; i < q; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < i; ++j) s += std::abs(l[i][j]) * r[j];
        if (!(r[i] <= most && s <= most)) return overflow(i);
    }
    return {};
}

}  // namespace sorvan::mixture::detail
