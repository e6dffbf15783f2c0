#pragma once
// A fitted mixture model and its log-joint scoring.
//
// Every mixture head ends by building a `Mixture`: one log-weight term per component and a `Kernel` holding the
// component parameters of one family. Whatever does not depend on the scored row is computed once, when the model
// is built (normalising constants folded into `logw`, reciprocal variances, the small q x q factors of the
// low-rank families), so scoring a row is a handful of dot products and at most one triangular solve per
// component. A model is always double precision; the constructors widen single-precision parameters element by
// element before any arithmetic. A finished model is immutable and shared read-only by every scoring thread.

#include <concepts>
#include <cstddef>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "mixture_directional.hpp"
#include "mixture_gaussian.hpp"
#include "mixture_kernel.hpp"
#include "mixture_low_rank.hpp"
#include "mixture_stationary.hpp"

namespace sorvan {

// The component parameters of one mixture family. The variant index is the family's tag (0 to 6), and the saved
// form names each family by its `name`: the order and the names are fixed.
struct Kernel {
    using Matrix = mixture::Matrix;
    using Diagonal = mixture::Diagonal;
    using Full = mixture::Full;
    using Stationary = mixture::Stationary;
    using Vmf = mixture::Vmf;
    using Watson = mixture::Watson;
    using LowRank = mixture::LowRank;
    using FactorAnalysis = mixture::FactorAnalysis;

    std::variant<Diagonal, Full, Stationary, Vmf, Watson, LowRank, FactorAnalysis> form;

    std::size_t tag() const noexcept { return form.index(); }
};

// Every family brings the whole interface of mixture_kernel.hpp: one that lacks a piece stops the build here.
static_assert(mixture::MixtureKernel<Kernel::Diagonal>);
static_assert(mixture::MixtureKernel<Kernel::Full>);
static_assert(mixture::MixtureKernel<Kernel::Stationary>);
static_assert(mixture::MixtureKernel<Kernel::Vmf>);
static_assert(mixture::MixtureKernel<Kernel::Watson>);
static_assert(mixture::MixtureKernel<Kernel::LowRank>);
static_assert(mixture::MixtureKernel<Kernel::FactorAnalysis>);
// ... and so does a family added to the variant without its line above.
static_assert([]<class... K>(std::type_identity<std::variant<K...>>) {
    return (mixture::MixtureKernel<K> && ...);
}(std::type_identity<decltype(Kernel::form)>{}));

// A fitted mixture. s_k = logw_k + (row term of the kernel) is ln w_k + ln p_k(x), except that the stationary
// kernel adds its normaliser at scoring time (it depends on the row's length). The von Mises-Fisher and Watson
// heads fill their models directly: logw = floored log weight plus their log-normaliser.
struct Mixture {
    std::vector<double> logw;
    Kernel kernel;

    // Rows of the fit's scalar type.
    template <class T>
    using Rows = std::vector<std::vector<T>>;

    // Constructors from the parameters of a finished EM fit, components in order, each defined beside its kernel.
    // None fails: a weight that is zero, negative or NaN is floored at WEIGHT_FLOOR, and a low-rank component whose
    // small matrix does not factor falls back to its noise-only Gaussian.
    template <std::floating_point T>
    static Mixture diagonal(std::span<const T> weights, const Rows<T>& means, const Rows<T>& variances);
    // chol[k]: d x d lower factors; logdets[k] = ln det Sigma_k, used as given.
    template <std::floating_point T>
    static Mixture full(std::span<const T> weights, const Rows<T>& means, const std::vector<Rows<T>>& chol,
                        std::span<const T> logdets);
    template <std::floating_point T>
    static Mixture stationary(std::span<const T> weights, std::span<const T> levels,
                              const std::vector<StationaryCov<T>>& covs);
    // loadings[k]: q_k loading vectors of d values; noise[k]: the isotropic variance s2_k.
    template <std::floating_point T>
    static Mixture low_rank(std::span<const T> weights, const Rows<T>& means, const std::vector<Rows<T>>& loadings,
                            std::span<const T> noise);
    // noise[k]: the d diagonal noise variances of component k.
    template <std::floating_point T>
    static Mixture factor_analysis(std::span<const T> weights, const Rows<T>& means,
                                   const std::vector<Rows<T>>& loadings, const Rows<T>& noise);

    // The number of scores log_joint gives: the shortest of logw and the kernel's per-component sequences.
    std::size_t components() const noexcept;

    // Every log-weight and every parameter of the kernel is a finite number: what a fit may return.
    bool finite() const noexcept;

    // Empties `scores` (its capacity is kept) and appends s_k for every component. A float row is widened as it
    // is read. Rows are expected to have the model's dimension; shorter rows score over the common length.
    template <std::floating_point T>
    void log_joint(std::span<const T> x, std::vector<double>& scores) const;
};

extern template Mixture Mixture::diagonal<float>(std::span<const float>, const Rows<float>&, const Rows<float>&);
extern template Mixture Mixture::diagonal<double>(std::span<const double>, const Rows<double>&, const Rows<double>&);
extern template Mixture Mixture::full<float>(std::span<const float>, const Rows<float>&,
                                             const std::vector<Rows<float>>&, std::span<const float>);
extern template Mixture Mixture::full<double>(std::span<const double>, const Rows<double>&,
                                              const std::vector<Rows<double>>&, std::span<const double>);
extern template Mixture Mixture::stationary<float>(std::span<const float>, std::span<const float>,
                                                   const std::vector<StationaryCov<float>>&);
extern template Mixture Mixture::stationary<double>(std::span<const double>, std::span<const double>,
                                                    const std::vector<StationaryCov<double>>&);
extern template Mixture Mixture::low_rank<float>(std::span<const float>, const Rows<float>&,
                                                 const std::vector<Rows<float>>&, std::span<const float>);
extern template Mixture Mixture::low_rank<double>(std::span<const double>, const Rows<double>&,
                                                  const std::vector<Rows<double>>&, std::span<const double>);
extern template Mixture Mixture::factor_analysis<float>(std::span<const float>, const Rows<float>&,
                                                        const std::vector<Rows<float>>&, const Rows<float>&);
extern template Mixture Mixture::factor_analysis<double>(std::span<const double>, const Rows<double>&,
                                                         const std::vector<Rows<double>>&, const Rows<double>&);
extern template void Mixture::log_joint<float>(std::span<const float>, std::vector<double>&) const;
extern template void Mixture::log_joint<double>(std::span<const double>, std::vector<double>&) const;

}  // namespace sorvan
