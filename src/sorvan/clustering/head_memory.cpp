#include "head_memory.hpp"

#include <algorithm>
#include <variant>

#include "../summary/fd_sketch.hpp"
#include "head_traits.hpp"
#include "model.hpp"

namespace sorvan::model {

namespace {

// The restarts of the EM heads' restarts that run side by side (gmm.hpp, gmm_full.hpp, vmf.hpp, watson.hpp,
// mppca.hpp, mfa.hpp), and of the stationary heads (restarts() in gmm_toeplitz.cpp: 4 on a grid, else 8).
constexpr double EM_RESTARTS = 4.0;
constexpr double STATIONARY_RESTARTS = 8.0;

// What a step holds: `sequential` bytes on the calling thread, and `side_by_side` bytes held by tasks alive at once
// on the pool's threads.
double tally(double sequential, double side_by_side = 0.0) { return sequential + side_by_side; }

// The bytes of the within-leaf covariance a leaf gives the heads that read it whole (covariance::leaf_moments, the
// Leiden graph): a dense d x d matrix, or the sketch's rows.
double covariance_bytes(const LeafShape& s) {
    const double d = static_cast<double>(s.d);
    const double t = static_cast<double>(s.scalar);
    if (s.feature == FeatureKind::Fd) {
        return static_cast<double>(FdSketch<double>::ell_for(static_cast<std::size_t>(s.d))) * d * t;
    }
    return d * d * t;
}

}  // namespace

double feature_bytes(const LeafShape& s) noexcept {
    const double d = static_cast<double>(s.d);
    const double t = static_cast<double>(s.scalar);
    switch (s.feature) {
        case FeatureKind::Spherical:
            return t * d + 16.0;
        case FeatureKind::Diagonal:
            return 2.0 * t * d;
        case FeatureKind::Full:
            return t * d + t * (d * (d + 1.0) / 2.0);
        case FeatureKind::Fd:
            return t * d * (1.0 + static_cast<double>(FdSketch<double>::ell_for(static_cast<std::size_t>(s.d))));
    }
    return 2.0 * t * d;
}

double head_need(const Kind& kind, const HeadParams& params, const LeafShape& shape, std::size_t lanes) {
    const double n = static_cast<double>(shape.n);
    const double d = static_cast<double>(shape.d);
    const double t = static_cast<double>(shape.scalar);
    const double row = d * t;          // one leaf mean, one centre, in the summary's precision
    const double wide = d * 8.0;       // the same in double
    const double square = d * d * t;   // one d x d matrix
    const double lanes_d = static_cast<double>(std::max<std::size_t>(lanes, 1));
    // One leaf's mean and covariance as the covariance heads copy them (covariance::leaf_moments).
    const double moments = n * (row + covariance_bytes(shape) + 64.0);

    const Method* method = kind.method();
    if (method == nullptr) {
        // The density heads: the leaf means they measure, and the neighbour distances and spanning trees over them.
        if (std::holds_alternative<Kind::ScaleSpace>(kind.value)) return tally(7.0 * n * row + 8.0 * row + 8.0 * n * n);
        return tally(n * row + 4.0 * row + 24.0 * n * n);
    }
    const HeadSettings s = head_settings(*method, shape.n, params);
    const bool automatic = s.automatic();
    // The count fitted, or the largest an automatic search tries.
    const double k = static_cast<double>(automatic ? s.search_top(shape.n) : s.k);
    const double restarts = static_cast<double>(s.n_init);
    // The rule an estimator or the sparse road forms from labelled leaves: the clusters' centres and sums in double.
    const double centre_rule = 2.0 * k * wide;
    // The posterior rows a mixture hands back, and their copy in double.
    const double posterior = n * k * (t + 8.0);

    return std::visit(
        [&](const auto& m) -> double {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Method::KMeans>) {
                // The leaf table; each restart keeps its centres and labels until the best is chosen, and while it
                // runs holds the centres moved and their sums besides. A search tries the counts one after another.
                const double running = std::min(restarts, lanes_d);
                return tally(n * row + centre_rule + 32.0 * n,
                             restarts * (k * row + 24.0 * n) + running * 2.0 * k * row);
            } else if constexpr (std::is_same_v<M, Method::XMeans>) {
                // The table and the members of the cluster it tries to split; the current, best and candidate centres
                // and a Lloyd run over all of them; the split's four restarts of two centres side by side.
                return tally(2.0 * n * row + 6.0 * k * row + centre_rule + 32.0 * n, 4.0 * 6.0 * row);
            } else if constexpr (std::is_same_v<M, Method::Gmm>) {
                // The table with the within-leaf variances; per run its k-means start, means, variances, their
                // logs, sums and the values before each M-step, the component rows, and the mixture made of them,
                // whose means and inverse variances are double whatever the leaves' precision.
                const double run = 10.0 * k * row + 2.0 * k * wide + n * k * t;
                if (automatic) return tally(2.0 * n * row + 4.0 * row + 2.0 * run + posterior);
                return tally(2.0 * n * row + 4.0 * row + posterior, EM_RESTARTS * run);
            } else if constexpr (std::is_same_v<M, Method::GmmFull>) {
                // The table, each leaf's covariance, the pooled covariance; per run the sums, covariances, their
                // factors and inverses, the covariances before each M-step, and the factors the mixture keeps (in
                // double whatever the leaves' precision).
                const double shared = n * row + moments + 12.0 * square + posterior;
                const double run = 6.0 * k * square + k * d * d * 8.0 + 2.0 * k * row + n * k * t;
                if (automatic) return tally(shared + 2.0 * run);
                return tally(shared, EM_RESTARTS * run);
            } else if constexpr (std::is_same_v<M, Method::Ward>) {
                // A copy of every leaf feature, merged in place; the centres of each cut the search scores.
                return tally((n + 3.0) * feature_bytes(shape) + 2.0 * k * wide + 32.0 * n);
            } else if constexpr (std::is_same_v<M, Method::Agglomerative>) {
                return tally(n * row + row + 2.0 * k * wide + 48.0 * n);
            } else if constexpr (std::is_same_v<M, Method::Spectral>) {
                return tally(n * row + 4.0 * row + 32.0 * n * n + 8.0 * n * k * restarts);
            } else if constexpr (std::is_same_v<M, Method::Leiden>) {
                // The leaf means the graph measures, a block of its rows at a time; with a covariance or tangent
                // weight, each leaf's matrix log or leading directions, each made from its covariance on a thread.
                double held = n * row + 4.0 * row + 32.0 * n * n;
                double each = 0.0;
                if (m.cov_weight > 0.0) {
                    held += n * square + 32.0 * n * row;
                    each = 3.0 * square;
                }
                if (m.tangent_weight > 0.0) {
                    held += static_cast<double>(m.tangent_rank) * n * row + 36.0 * n * row;
                    each = 3.0 * square;
                }
                const double threads = std::min(n, lanes_d);
                return tally(held, threads * each);
            } else if constexpr (std::is_same_v<M, Method::KMedoids>) {
                // The table and its copy in double; the medoids' centres.
                return tally(n * row + n * wide + 2.0 * k * wide + 4.0 * row + 16.0 * n * n);
            } else if constexpr (std::is_same_v<M, Method::FuzzyCMeans>) {
                return tally(n * row + n * wide + 6.0 * k * wide + 3.0 * n * k * 8.0);
            } else if constexpr (std::is_same_v<M, Method::SphericalKMeans>) {
                // Restarts one after another: the best and the current run's centres, sums and previous centres.
                return tally(n * row + 6.0 * k * row + centre_rule + 64.0 * n);
            } else if constexpr (std::is_same_v<M, Method::Movmf>) {
                const double run = 5.0 * k * row + n * k * t;
                if (automatic) return tally(n * row + 8.0 * row + 3.0 * run + posterior);
                return tally(n * row + 8.0 * row + posterior, EM_RESTARTS * run);
            } else if constexpr (std::is_same_v<M, Method::Watson>) {
                // The table and the unit axes; per run each component's d x d scatter, and a block of projections per
                // thread in the E-step.
                const double run = 1.25 * k * square + 10.0 * k * row + n * k * 8.0;
                const double shared = 2.0 * n * row + 8.0 * square + posterior + lanes_d * k * row;
                if (automatic) return tally(shared + 2.0 * run);
                return tally(shared, EM_RESTARTS * run);
            } else if constexpr (std::is_same_v<M, Method::GmmToeplitz> || std::is_same_v<M, Method::GmmToeplitzGs> ||
                                 std::is_same_v<M, Method::GmmToeplitzFull>) {
                // The stationary table of every leaf (its lags and spectra, in double); each run, while it runs, a
                // table of the same size weighted for its components, and once done its components (for the full
                // Toeplitz head each one's factor of a d x d matrix, made from that matrix on the thread). A search
                // runs every count's restarts side by side and keeps each count's fit.
                constexpr bool full = std::is_same_v<M, Method::GmmToeplitzFull>;
                const double runs = std::is_same_v<M, Method::GmmToeplitzGs> ? 4.0 : STATIONARY_RESTARTS;
                const double per_component = full ? 1.25 * square + 2.0 * row : 2.0 * row;
                const double running = (n + 12.0) * wide + (full ? 2.0 * square : 0.0);
                const double components = automatic ? k * (k + 1.0) / 2.0 : k;
                const double threads = std::min(automatic ? runs * k : runs, lanes_d);
                return tally(3.0 * n * wide + 16.0 * wide + posterior,
                             (runs + 1.0) * (per_component * components + n * k * t) + threads * running);
            } else if constexpr (std::is_same_v<M, Method::Mppca> || std::is_same_v<M, Method::Mfa>) {
                // Each leaf's mean and covariance; per run each component's loadings, their products and sums.
                const double q = static_cast<double>(std::min<std::uint64_t>(shape.d == 0 ? 0 : shape.d - 1, m.rank));
                const double per_component = (std::is_same_v<M, Method::Mfa> ? 5.0 : 4.0) * (q + 1.0) * row + 4.0 * row;
                const double run = k * per_component + n * k * t;
                const double shared =
                    moments + 8.0 * n * row + 8.0 * row + 2.0 * square + posterior + lanes_d * (q + 2.0) * row;
                if (automatic) return tally(shared + 2.0 * run);
                return tally(shared, EM_RESTARTS * run);
            } else {
                static_assert(std::is_same_v<M, Method::Hyperbolic>);
                return tally(2.0 * n * row + 8.0 * k * row + centre_rule);
            }
        },
        method->value);
}

}  // namespace sorvan::model
