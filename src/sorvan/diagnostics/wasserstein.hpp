#pragma once
// The mixture-Wasserstein distance between two Gaussian mixtures, and the exact discrete transport it rests on.
//
// Moving component i of one mixture onto component j of the other costs the squared 2-Wasserstein distance of the
// two Gaussians (squared mean difference plus the Bures term of the covariances); the distance is the square root
// of the cheapest coupling of the two weight vectors under those costs. Everything is double precision, reads
// borrowed caller data and keeps no state. Values are never rejected here: negative or NaN weights count as 0 and
// every square root clamps its argument at 0, so callers that want finite input must check it themselves.

#include <cstddef>
#include <optional>
#include <span>
#include <variant>

#include "../base/linalg.hpp"

namespace sorvan::wasserstein {

// The covariance of one component, borrowed from the caller.
struct Spread {
    // The d variances of a diagonal covariance.
    struct Diagonal {
        std::span<const double> variances;
    };
    // A d x d covariance given row by row (expected symmetric; nothing tests it). Each row needs d values.
    struct Full {
        linalg::MatrixRef<double> rows;
    };

    std::variant<Diagonal, Full> value;

    std::size_t dim() const noexcept;
    // The d x d matrix: the variances on the diagonal (unchanged, not clamped), or a copy of the rows.
    linalg::Matrix<double> dense() const;
};

// One mixture as the distance sees it: k weights (any scale, any sign), k means of d values, k spreads.
struct MixtureParams {
    std::span<const double> weights;
    linalg::MatrixRef<double> means;
    std::span<const Spread> spreads;
};

// MW2 between a and b. No value when a mixture has no component, its counts disagree, a mean or spread differs in
// dimension from its mixture's first mean, the two dimensions differ, or a mixture's weights clamped at 0 sum to 0.
std::optional<double> mixture_w2(const MixtureParams& a, const MixtureParams& b);

// The cost of an optimal plan shipping supplies a to demands b under cost (at least a.size() rows of at least
// b.size() values): the transportation simplex from the north-west corner, entering the first cell whose reduced
// cost is below -1e-12, for at most 64 * (n_a * n_b + n_a + n_b) pivots. Unequal totals leave the surplus
// unshipped. Never fails; where the iterations cannot continue it returns the cost of the plan reached.
double transport(std::span<const double> a, std::span<const double> b, linalg::MatrixRef<double> cost);

// Magnitudes up to which no step of `mixture_w2` can overflow on finite input, for dimension d and `components`
// components over both mixtures. Beyond them a pair cost or an intermediate product may become infinite, and the
// distance would come back as a meaningless number.
struct SafeMagnitudes {
    double weight;
    double mean;
    double covariance;
};
SafeMagnitudes safe_magnitudes(std::size_t d, std::size_t components);

}  // namespace sorvan::wasserstein
