#pragma once
// Axial clustering of a leaf summary: mixtures of Watson distributions.
//
// A Watson component has a unit axis mu (mu and -mu are the same component) and a concentration kappa of either
// sign: kappa > 0 gathers the mass around +-mu, kappa < 0 around the great circle orthogonal to mu. Its density on
// the unit sphere is exp(kappa (mu . x)^2) / (area * M(1/2, d/2, kappa)), M being Kummer's function. Because the
// exponent is quadratic in x, a leaf enters through its second moment about the origin, Sigma_i + m_i m_i^T, so EM
// runs on the leaves without their rows.
//
// The numerical routines (Kummer's function, its ratio, the concentration solver) run in double precision; the EM
// runs in the leaves' scalar type; the fitted `Mixture` is double. Everything runs on the calling thread.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../summary/feature.hpp"
#include "head_fit.hpp"
#include "leaf_table.hpp"
#include "../base/linalg.hpp"
#include "method.hpp"
#include "../labelling/mixture.hpp"
#include "../base/random.hpp"
#include "kmeans.hpp"
#include "vmf.hpp"

namespace sorvan::watson {

// The EM runs of the head.
inline constexpr std::uint64_t WATSON_N_INIT = 4;
// Run r starts its generator at seed + r * RESTART_STEP (wrapping), the 32-bit golden-ratio constant.
inline constexpr std::uint64_t RESTART_STEP = 0x9E3779B9;
// Concentrations stay within [-KAPPA_BOUND, KAPPA_BOUND].
inline constexpr double KAPPA_BOUND = mixture::WATSON_KAPPA_MOST;

// One Watson mixture fit: `means` holds the k unit axes, the mixture a Kernel::Watson whose log-weights carry the
// full log normaliser.
template <std::floating_point T>
using Watson = vmf::MixtureFit<T>;

// ln M(a, b, kappa) by the power series, its running sum rescaled by 2^-512 whenever it passes 2^512; a negative
// kappa goes through Kummer's transformation M(a, b, kappa) = e^kappa M(b - a, b, -kappa). Exactly 0 for
// kappa = 0. The series takes at least floor(|kappa|) + 1 terms; a kappa that is not finite or b <= 0 (where it
// would never end) gives NaN.
double log_kummer(double a, double b, double kappa);

// g(kappa) = M(3/2, d/2 + 1, kappa) / (d M(1/2, d/2, kappa)), the mean of (mu . x)^2 under a component: rising from
// 0 through 1/d (kappa = 0) towards 1.
double kummer_ratio(double d, double kappa);

// The concentration solver of one dimension: solve(r) is the kappa in [-KAPPA_BOUND, KAPPA_BOUND] with g(kappa) = r
// (r clamped to [1e-12, 0.999999999999]; 0 within 1e-12 of 1/d; the bound itself beyond g(+-KAPPA_BOUND)), found by
// false position with a bisection every eighth evaluation down to a bracket of 1e-6. g and ln M(1/2, d/2, .) at the
// two bounds depend on d alone and are computed once, at construction.
class KappaSolver {
public:
    explicit KappaSolver(std::uint64_t d);
    double operator()(double r) const;

    // log_kummer(1/2, d/2, kappa); at +-KAPPA_BOUND the value computed at construction.
    double log_kummer_half(double kappa) const;

    // The better of a bipolar and a girdle candidate, each solved for its mean squared projection and scored
    // r kappa - ln M(1/2, d/2, kappa): the girdle one when its score is strictly greater (ties and NaN keep the
    // bipolar one), with its concentration and ln M(1/2, d/2, kappa). `girdle_first` only orders the work: the
    // candidate solved first is solved in full, the other's search stops as soon as a bound on its score proves
    // that it loses, so putting the likely winner first saves most of a search.
    struct Choice {
        bool girdle = false;
        double kappa = 0;
        double log_kummer = 0;
    };
    Choice choose(double r_bipolar, double r_girdle, bool girdle_first) const;

private:
    struct Search;
    Search start(double r) const;
    void advance(Search& s) const;
    Choice finish(const Search& s) const;
    Choice solved(double r) const;

    double d_;
    double c_;       // g(0) = 1/d
    double g_low_;   // g(-KAPPA_BOUND)
    double g_high_;  // g(KAPPA_BOUND)
    double a_low_;   // ln M(1/2, d/2, -KAPPA_BOUND)
    double a_high_;  // ln M(1/2, d/2, KAPPA_BOUND)
};

// KappaSolver(d)(r); d >= 1.
double solve_kappa(std::uint64_t d, double r);

// k initial axes (k rows of axes.dim values), copies of input axes: the first uniform over the axes, each further
// one in proportion to D_i = min over the chosen axes of w_i max(1 - (x_i . c)^2, 0), which treats x and -x alike.
// A zero total chooses axis 0. Takes exactly k draws; requires k >= 1 and at least one axis. The costs are not read.
template <std::floating_point T>
struct Axial;
template <std::floating_point T>
inline std::vector<T> axial_pp(const model::LeafView<T>& axes, std::size_t k, SplitMix64& state) {
    return Axial<T>::axial_pp(axes, k, state);
}

// A dominant eigenvalue estimate and its unit eigenvector.
template <std::floating_point T>
struct Eigenpair {
    double value = 0;
    std::vector<T> vector;
};

// Power iteration on the symmetric matrix s (d = s.rows()) when shift is 0, on shift I - s otherwise (with
// shift = tr s the value is tr s minus the smallest eigenvalue of s). Starts from d uniform draws minus 1/2 and
// stops at a relative change of 1e-13 or after 500 products; the vector keeps the sign the iteration gave it (the
// first unit vector when no direction is left). Takes exactly d draws.
template <std::floating_point T>
inline Eigenpair<T> power_iterate(const linalg::Matrix<T>& s, SplitMix64& state, double shift) {
    return Axial<T>::power_iterate(s, state, shift);
}

// The seeding and the principal axes per precision, compiled in watson.cpp; the functions above forward to them.
template <std::floating_point T>
struct Axial {
    static std::vector<T> axial_pp(const model::LeafView<T>& axes, std::size_t k, SplitMix64& state);
    static Eigenpair<T> power_iterate(const linalg::Matrix<T>& s, SplitMix64& state, double shift);
};

// The mixture fits on the leaves (their second moments) and their leaf table (`table`: means and weights), compiled
// in watson.cpp for the four feature kinds in both precisions; the functions below forward to them, building the
// table first. `automatic` prepares the leaves once for every count it tries.
template <class F>
struct WatsonEm {
    using T = typename F::Scalar;
    static Watson<T> once(std::span<const F> leaves, const model::LeafView<T>& table, std::uint64_t k,
                          std::uint64_t max_iter, std::uint64_t seed);
    static Watson<T> restarts(std::span<const F> leaves, const model::LeafView<T>& table, std::uint64_t k,
                              std::uint64_t max_iter, std::uint64_t seed);
    static Watson<T> automatic(std::span<const F> leaves, const model::LeafView<T>& table, std::uint64_t bound,
                               std::uint64_t max_iter, std::uint64_t seed);
};

// One EM run from one seed: axes seeded by `axial_pp` over the normalised leaf means, equal weights and the
// concentration of a mean squared projection 2/d, then at most max_iter iterations (0 counts as 1), stopping once
// the log-likelihood changes by at most 1e-7 of its size. Each M-step takes, per component with mass, the better
// of a bipolar axis (largest eigenvector of its normalised scatter) and a girdle axis (smallest). Faults
// "k must be >= 1" (checked first) and "need at least k features".
template <class F>
Watson<typename F::Scalar> watson_once(std::span<const F> leaves, std::uint64_t k, std::uint64_t max_iter,
                                       std::uint64_t seed) {
    return WatsonEm<F>::once(leaves, model::leaf_table(leaves).view(), k, max_iter, seed);
}

// The best of WATSON_N_INIT runs in order, run r from seed + r * RESTART_STEP: the highest log-likelihood wins,
// ties keep the earlier run, a NaN never replaces a number and any number replaces a NaN.
template <class F>
Watson<typename F::Scalar> watson(std::span<const F> leaves, std::uint64_t k, std::uint64_t max_iter,
                                  std::uint64_t seed) {
    return WatsonEm<F>::restarts(leaves, model::leaf_table(leaves).view(), k, max_iter, seed);
}

// `watson` for every k = 1 .. max(1, min(bound, n)) with the same seed; the lowest
// BIC = (k d + k - 1) ln max(W, 1) - 2 LL wins, in double precision (W the total of the leaf weights as T holds
// them). Ties keep the smaller k; a NaN BIC never replaces a number and any number replaces a NaN.
template <class F>
Watson<typename F::Scalar> watson_auto(std::span<const F> leaves, std::uint64_t bound, std::uint64_t max_iter,
                                       std::uint64_t seed) {
    return WatsonEm<F>::automatic(leaves, model::leaf_table(leaves).view(), bound, max_iter, seed);
}

// The Watson mixture head: `watson` with the requested count, or for n_clusters = 0 `watson_auto` up to the
// search's bound. Through `HeadFit::soft`.
struct WatsonHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::Watson& method);
};

}  // namespace sorvan::watson
