#include "mixture_kernel.hpp"

namespace sorvan::mixture::detail {
namespace {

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

}  // namespace sorvan::mixture::detail
