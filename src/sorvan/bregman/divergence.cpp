/*
 * Turns the names of divergences and heads into their enum values, and checks a matrix against the
 * domain of the chosen divergence. Bad input comes back as an Error whose message names the text
 * or the cell; only a kind outside the enum ends in fault.
 */
#include "divergence.hpp"

#include <array>
#include <string>

#include "../io/text.hpp"

namespace sorvan::bregman {

namespace {

// A name's position is cast to the enum value, so the order must match DivKind, and that of HEADS
// must match BregmanHead: "kl" at index 1 becomes KullbackLeibler.
constexpr std::array<std::string_view, 4> DIVERGENCES{"euclidean", "kl", "itakura-saito", "logistic"};
constexpr std::array<std::string_view, 3> HEADS{"kmeans", "ward", "mixture"};

// "unknown {what} "{text}": expected "a", "b" or "c"", the text in its escaped, quoted form, cut as messages cut it.
template <std::size_t N>
Error unknown(std::string_view what, std::string_view text, const std::array<std::string_view, N>& names) {
    std::string message = "unknown " + std::string(what) + " " + io::echoed_quote(text) + ": expected ";
    for (std::size_t i = 0; i < N; ++i) {
        // With three names, index 1 is preceded by a comma and index 2, the last, by " or ".
        if (i > 0) message += i + 1 == N ? " or " : ", ";
        message += '"';
        message += names[i];
        message += '"';
    }
    return Error{std::move(message)};
}

// Rows and columns count from 0: at = 7 with dim = 3 is row 2, column 1. dim must not be 0.
Error out_of_domain(std::string_view requirement, std::size_t at, std::size_t dim, double value) {
    return Error{"divergence requires every value " + std::string(requirement) + ", but row " +
                 std::to_string(at / dim) + " column " + std::to_string(at % dim) + " is " +
                 io::shortest_decimal(value)};
}

// The first value that is not finite or lies outside D's domain, described by `requirement`.
template <Divergence D>
Status first_outside(std::string_view requirement, std::span<const double> values, std::size_t dim) {
    // Finiteness is tested apart from admits because +inf passes x > 0.
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!(std::isfinite(values[i]) && D::admits(values[i]))) return out_of_domain(requirement, i, dim, values[i]);
    return {};
}

}  // namespace

Expected<DivKind> parse_divergence(std::string_view text) {
    for (std::size_t i = 0; i < DIVERGENCES.size(); ++i)
        if (text == DIVERGENCES[i]) return static_cast<DivKind>(i);
    return unknown("divergence", text, DIVERGENCES);
}

Expected<BregmanHead> parse_head(std::string_view text) {
    for (std::size_t i = 0; i < HEADS.size(); ++i)
        if (text == HEADS[i]) return static_cast<BregmanHead>(i);
    return unknown("method", text, HEADS);
}

Status validate(DivKind kind, std::span<const double> values, std::size_t dim) {
    switch (kind) {
        // Nothing is tested here, not even finiteness.
        case DivKind::SquaredEuclidean: return {};
        case DivKind::KullbackLeibler: return first_outside<KullbackLeibler>("> 0", values, dim);
        case DivKind::ItakuraSaito: return first_outside<ItakuraSaito>("> 0", values, dim);
        case DivKind::Logistic: return first_outside<Logistic>("in (0, 1)", values, dim);
    }
    fault("unknown divergence kind");
}

}  // namespace sorvan::bregman
