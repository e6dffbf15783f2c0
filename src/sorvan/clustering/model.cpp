/*
 * Routes a clustering request to the head that can fit it, and separately moves finished centres
 * over the raw rows. A fit first condenses the caller's parameters into one settings record, then
 * visits the method variant, and the alternative it holds selects an overload of `Heads`, which
 * passes leaves and settings on to that head's `FitEntry`. Refinement shares no state with the
 * fit: it works on the centre buffer it is given and changes nothing else the caller owns. The
 * template bodies live here and are instantiated at the end for the header's inline forwarders.
 */
#include "model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "agglomerative.hpp"
#include "community.hpp"
#include "fuzzy.hpp"
#include "gmm.hpp"
#include "gmm_full.hpp"
#include "gmm_toeplitz.hpp"
#include "hyperbolic.hpp"
#include "kmeans.hpp"
#include "medoid.hpp"
#include "mfa.hpp"
#include "mppca.hpp"
#include "spectral.hpp"
#include "vmf.hpp"
#include "ward.hpp"
#include "watson.hpp"
#include "xmeans.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../base/pool.hpp"
#include "../summary/feature_kinds.hpp"

namespace sorvan::model {

// The heads number clusters and leaves with std::size_t; labels cross into HeadFit without a copy.
static_assert(std::is_same_v<std::size_t, std::uint64_t>);

HeadSettings head_settings(const Method& method, std::uint64_t n_leaves, const HeadParams& params) noexcept {
    HeadSettings s;
    s.n_clusters = params.n_clusters;
    s.max_iter = params.max_iter == 0 ? 1 : params.max_iter;
    s.n_init = params.n_init == 0 ? 4 : params.n_init;
    // The outer max also covers an empty summary: 8 clusters on 5 leaves give k = 5, while 8 on 0
    // leaves give k = 1, which then exceeds the leaf count. `n_clusters` above keeps the request
    // unclamped, zero included.
    s.k = std::max<std::uint64_t>(1, std::min(params.n_clusters, n_leaves));
    s.bound = auto_k_bound(method, n_leaves, params.auto_k_max);
    s.seed = params.seed;
    return s;
}

namespace {

// The fit entry of every head this build carries, one line each (their rows in head_traits.hpp say `built`).
template <class F>
struct Heads {
    std::span<const F> leaves;
    // A reference to the caller's settings, so a `Heads` must not outlive them.
    const HeadSettings& s;

    // `Head` is named by the overload and `M` is deduced, so the pair selects the `FitEntry`
    // specialisation.
    template <class Head, class M>
    auto run(const M& method) const {
        return FitEntry<Head, M>::fit(leaves, s, method);
    }

    auto operator()(const Method::KMeans& m) const { return run<kmeans::KMeansHead>(m); }
    auto operator()(const Method::XMeans& m) const { return run<xmeans::XMeansHead>(m); }
    auto operator()(const Method::Gmm& m) const { return run<gmm::DiagonalHead>(m); }
    auto operator()(const Method::GmmFull& m) const { return run<gmm::FullHead>(m); }
    auto operator()(const Method::Ward& m) const { return run<ward::WardHead>(m); }
    auto operator()(const Method::Agglomerative& m) const { return run<agglomerative::AgglomerativeHead>(m); }
    auto operator()(const Method::Spectral& m) const { return run<spectral::SpectralHead>(m); }
    auto operator()(const Method::Leiden& m) const { return run<community::LeidenHead>(m); }
    auto operator()(const Method::KMedoids& m) const { return run<medoid::MedoidHead>(m); }
    auto operator()(const Method::FuzzyCMeans& m) const { return run<fuzzy::FuzzyHead>(m); }
    auto operator()(const Method::SphericalKMeans& m) const { return run<vmf::SphericalKMeansHead>(m); }
    auto operator()(const Method::Movmf& m) const { return run<vmf::MovmfHead>(m); }
    auto operator()(const Method::Watson& m) const { return run<watson::WatsonHead>(m); }
    // The three Toeplitz methods share one head; only the method type tells their `FitEntry`
    // specialisations apart.
    auto operator()(const Method::GmmToeplitz& m) const { return run<gmm_toeplitz::StationaryHead>(m); }
    auto operator()(const Method::GmmToeplitzFull& m) const { return run<gmm_toeplitz::StationaryHead>(m); }
    auto operator()(const Method::GmmToeplitzGs& m) const { return run<gmm_toeplitz::StationaryHead>(m); }
    auto operator()(const Method::Mppca& m) const { return run<mppca::MppcaHead>(m); }
    auto operator()(const Method::Mfa& m) const { return run<mfa::MfaHead>(m); }
    auto operator()(const Method::Hyperbolic& m) const { return run<hyperbolic::HyperbolicHead>(m); }
};

// Turns a missing overload into false instead of a compile error, so the table and the rows in
// head_traits.hpp can be compared per method.
template <class H, class M>
concept Runs = requires(const H& heads, const M& method) { heads(method); };

}  // namespace

template <class F>
Expected<HeadFit<typename F::Scalar>> FitHead<F>::fit_head(std::span<const F> leaves, const Method& method,
                                                           const HeadParams& params) {
    using Result = Expected<HeadFit<typename F::Scalar>>;
    const HeadSettings settings = head_settings(method, leaves.size(), params);
    const Heads<F> heads{leaves, settings};
    // The lambda names its return type because `std::visit` needs the same one from every
    // alternative; a `HeadFit` and an `Error` both convert to `Result`.
    return std::visit(
        [&]<class M>(const M& m) -> Result {
            static_assert(head_traits_of<M>().built == Runs<Heads<F>, M>,
                          "a head's row says `built` exactly when Heads above runs it");
            // Must be `if constexpr`: for a method without an overload, `heads(m)` would not
            // compile even in a branch never taken.
            if constexpr (head_traits_of<M>().built) {
                return heads(m);
            } else {
                return Error{"method '" + std::string(method_name(method)) + "' is not available in this build"};
            }
        },
        method.value);
}

// Each sweep assigns all rows against fixed centres, then moves the centres. With centres 0 and 10
// and rows 1, 2, 9 in one dimension, the first sweep gives 1.5 and 9; the second assigns the same
// way and ends the loop.
template <std::floating_point T>
void RefineCenters<T>::refine_centers(std::span<T> centers, std::span<const T> rows, std::uint64_t n_rows,
                                      std::uint64_t dim, bool unit_norm, std::uint64_t sweeps) {
    // Runs before the divisions by `dim` below, and guarantees at least one whole centre.
    if (dim == 0 || n_rows == 0 || sweeps == 0 || centers.size() < dim) return;
    // Dividing avoids the product `n_rows * dim`, which could overflow.
    require(rows.size() / dim >= n_rows, "rows shorter than n_rows * dim");
    const std::size_t d = dim;
    const std::size_t k = centers.size() / d;
    constexpr std::size_t unassigned = std::numeric_limits<std::size_t>::max();
    std::vector<T> sums(k * d);
    std::vector<std::uint64_t> counts(k);
    // The sentinel equals no centre index, so the first sweep always counts as changed.
    std::vector<std::size_t> assignment(n_rows, unassigned);
    std::vector<std::size_t> nearest(n_rows);
    const auto row_of = [&](std::size_t r) { return rows.subspan(r * d, d); };
    for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep) {
        interrupt::poll();
        // Each row's nearest centre on its own (the first minimum; NaN never wins), in parallel for many rows;
        // the sums below then run in row order, so the result does not depend on the threads.
        pool::for_row_blocks(n_rows, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                const std::span<const T> row = row_of(r);
                T best = std::numeric_limits<T>::infinity();
                // A row with no distance below infinity, such as one full of NaN, stays with
                // centre 0 and is summed there.
                std::size_t t = 0;
                for (std::size_t c = 0; c < k; ++c) {
                    const T q = kernels::sq_euclidean<T>(row, std::span<const T>(centers.data() + c * d, d));
                    if (q < best) {
                        best = q;
                        t = c;
                    }
                }
                // Each row writes its own slot, so blocks need no lock.
                nearest[r] = t;
            }
        });
        std::fill(sums.begin(), sums.end(), T(0));
        std::fill(counts.begin(), counts.end(), 0);
        bool changed = false;
        const interrupt::RowPolls polls(d);
        for (std::size_t r = 0; r < n_rows; ++r) {
            polls(r);
            const std::size_t t = nearest[r];
            if (assignment[r] != t) changed = true;
            assignment[r] = t;
            counts[t] += 1;
            const std::span<const T> row = row_of(r);
            T* acc = sums.data() + t * d;
            for (std::size_t i = 0; i < d; ++i) acc[i] = acc[i] + row[i];
        }
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] == 0) continue;  // a centre nobody chose keeps its place
            T* center = centers.data() + c * d;
            const T count = static_cast<T>(counts[c]);
            const T* acc = sums.data() + c * d;
            for (std::size_t i = 0; i < d; ++i) center[i] = acc[i] / count;
            if (unit_norm) {
                T q = T(0);
                for (std::size_t i = 0; i < d; ++i) q = q + center[i] * center[i];
                // A zero mean, as from rows (1, 0) and (-1, 0), has no direction and stays zero; a
                // NaN also fails this test. A mean of (3, 4) has q = 25 and becomes (0.6, 0.8).
                if (q > T(0)) {
                    const T norm = std::sqrt(q);
                    for (std::size_t i = 0; i < d; ++i) center[i] = center[i] / norm;
                }
            }
        }
        // Stopping here loses nothing: unchanged assignments give the same sums, so another sweep
        // would reproduce these centres.
        if (!changed) break;
    }
}

SORVAN_INSTANTIATE_FOR_LEAVES(FitHead)

template struct RefineCenters<float>;
template struct RefineCenters<double>;

}  // namespace sorvan::model
