/*
 * Turns the result of a fitted head into a rule that can label raw rows, then optionally moves its
 * centres over those rows. Fitting comes first and empties the head result of its mixture, centres
 * and posteriors, leaving the labels; refinement then works in place on the centre block the rule
 * now owns. Centroids are built from leaf weights and means, so that step never reads a raw row.
 * The template bodies live here, so a new leaf kind or scalar type needs its own instantiation at
 * the end or it fails to link.
 */
#include "fitted_rule.hpp"

#include <utility>

#include "../summary/feature_bounds.hpp"

namespace sorvan::model {

template <class F>
LabeledCenters<typename F::Scalar> FittedRules<F>::leaf_label_centroids(std::span<const F> leaves,
                                                                        std::span<const std::uint64_t> labels,
                                                                        bool unit) {
    using T = typename F::Scalar;
    // Labels index the sums directly, so the table runs to the largest label, gaps included:
    // labels 0, 2, 2 give k = 3, and row 1 keeps weight 0.
    std::size_t k = 0;
    for (const std::uint64_t l : labels) k = std::max<std::size_t>(k, static_cast<std::size_t>(l) + 1);
    const std::size_t e = leaves.empty() ? 0 : leaves[0].dimension();
    std::vector<T> sums(k * e, T(0));
    std::vector<T> totals(k, T(0));
    const std::size_t m = std::min(labels.size(), leaves.size());
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t l = static_cast<std::size_t>(labels[i]);
        const F& leaf = leaves[i];
        // Weighting makes the result the mean of the rows, not of the leaves: weight 1 at 2 and
        // weight 3 at 6 give 20 / 4 = 5.
        const T w = static_cast<T>(leaf.w);
        totals[l] = totals[l] + w;
        const std::size_t len = std::min(e, leaf.mean.size());
        T* sum = sums.data() + l * e;
        for (std::size_t j = 0; j < len; ++j) sum[j] = sum[j] + w * leaf.mean[j];
    }
    LabeledCenters<T> out;
    out.dim = e;
    for (std::size_t l = 0; l < k; ++l) {
        // Written as a negation so that a NaN total is skipped as well as zero. Skipping closes
        // the gap, so a centre's position can differ from its label: labels 0 and 2 sit at
        // positions 0 and 1.
        if (!(totals[l] > T(0))) continue;
        const std::size_t at = out.values.size();
        out.labels.push_back(l);
        for (std::size_t j = 0; j < e; ++j) out.values.push_back(sums[l * e + j] / totals[l]);
        if (unit) {
            T q = T(0);
            for (std::size_t j = 0; j < e; ++j) q = q + out.values[at + j] * out.values[at + j];
            // A zero mean has no direction and stays zero, which avoids dividing by zero; (3, 4)
            // has q = 25 and becomes (0.6, 0.8).
            if (q > T(0)) {
                const T norm = std::sqrt(q);
                for (std::size_t j = 0; j < e; ++j) out.values[at + j] = out.values[at + j] / norm;
            }
        }
    }
    return out;
}

template <class F>
FittedRule<typename F::Scalar> FittedRules<F>::fit_rule(Rule rule, HeadFit<typename F::Scalar>& fit,
                                                        std::span<const F> leaves) {
    using T = typename F::Scalar;
    using R = FittedRule<T>;
    // Starting as the leaf rule provides the fallback: a case that finds nothing to take simply
    // breaks.
    R out{typename R::Leaf{}};
    switch (rule) {
        case Rule::Centers:
        case Rule::SphericalCenters: {
            const bool unit = rule == Rule::SphericalCenters;
            // The head's own centres are taken as they are; only the driver's centroids are normalised.
            LabeledCenters<T> centers =
                fit.centers ? std::move(*fit.centers) : FittedRules<F>::leaf_label_centroids(leaves, fit.labels, unit);
            out.value = typename R::Centers{std::move(centers), unit};
            break;
        }
        case Rule::Posterior:
            if (fit.mixture) out.value = typename R::Posterior{std::move(*fit.mixture)};
            break;
        case Rule::Lorentz:
            if (fit.centers) out.value = typename R::Lorentz{std::move(*fit.centers)};
            break;
        case Rule::Leaf:
            break;
    }
    // Whatever the rule did not take is released here rather than with the model.
    fit.mixture.reset();
    // A moved-from optional still reports a value, so the reset is needed even after the centres
    // were taken.
    fit.centers.reset();
    fit.posteriors.reset();
    return out;
}

template <std::floating_point T>
void refine_rule(FittedRule<T>& rule, const Method& method, std::span<const T> rows, std::uint64_t n,
                 std::uint64_t dim, std::uint64_t sweeps) {
    // Medoids, fuzzy centres and Lorentz centres are not plain means of their rows; Lloyd steps would change what
    // they stand for.
    if (sweeps == 0 || !head_traits(method).plain_means) return;
    auto* nearest = std::get_if<typename FittedRule<T>::Centers>(&rule.value);
    // The sweeps read the centre block with the rows' stride, so both widths must agree.
    if (nearest == nullptr || nearest->centers.size() == 0 || nearest->centers.dim != dim) return;
    // The centres are one flat block already, so the sweeps move them in place.
    LabeledCenters<T>& c = nearest->centers;
    require(c.values.size() == c.size() * c.dim, "centre block of the wrong length");
    refine_centers<T>(std::span<T>(c.values), rows, n, dim, nearest->unit, sweeps);
    // Means of checked rows stay below their limit; the sweeps read the rows in place, after their check.
    if (!bounds::within_row_limit<T>(c.values, bounds::row_limit<T>(dim))) throw bounds::RowsChanged{};
}

// ----- instantiations -----

template struct FittedRules<Spherical<float>>;
template struct FittedRules<Spherical<double>>;
template struct FittedRules<Diagonal<float>>;
template struct FittedRules<Diagonal<double>>;
template struct FittedRules<Full<float>>;
template struct FittedRules<Full<double>>;
template struct FittedRules<FdSketch<float>>;
template struct FittedRules<FdSketch<double>>;

// Refinement depends on the scalar type alone, so one instantiation per precision serves every
// leaf kind.
template void refine_rule<float>(FittedRule<float>&, const Method&, std::span<const float>, std::uint64_t,
                                 std::uint64_t, std::uint64_t);
template void refine_rule<double>(FittedRule<double>&, const Method&, std::span<const double>, std::uint64_t,
                                  std::uint64_t, std::uint64_t);

}  // namespace sorvan::model
