/*
 * Grows one CFTree from chunks of rows, then answers questions about its leaf entries: which entry
 * a row routes to, how labelled entries combine into clusters, and how far a row lies from its
 * cluster. The tree sits in a variant over four summary kinds, and methods visit it to fix the
 * kind before working on it. stream_chunk creates the tree when there is none and feeds rows into
 * it. Labels are indexed by position in the tree's entries, so labels made before further
 * insertions may no longer fit. cluster_chol and outlier_score need centres, which cluster_stats
 * produces.
 */
#include "tree_state.hpp"

#include <limits>
#include <type_traits>

#include "keywords.hpp"
#include "pipeline.hpp"
#include "pool.hpp"

namespace sorvan {

namespace {

// A double field as it enters single-precision arithmetic, widened back: the value a float tree works with.
template <std::floating_point T>
double as_tree(double v) noexcept {
    // Rounding to T first drops digits a float tree cannot hold: with T = float, 16777217.0 comes
    // back as 16777216.0, while with T = double the value is unchanged.
    return static_cast<double>(static_cast<T>(v));
}

// Takes the dimension from the first leaf entry, so a tree without entries gives 0 even when it
// was made for a larger dimension; cluster_stats and cluster_chol then work with zero-width
// centres.
template <std::floating_point T>
std::size_t leaf_dim(const TreeState<T>& state) {
    return std::visit(
        [](const auto& t) -> std::size_t {
            if (t.entries.empty()) return 0;
            return t.entries.front().dimension();
        },
        state.tree());
}

// Row i of a flat buffer; the callers have checked that it holds n rows of dim values.
template <std::floating_point T>
std::span<const T> row_of(std::span<const T> rows, std::size_t i, std::size_t dim) {
    return rows.subspan(i * dim, dim);
}

// Dividing instead of multiplying keeps n * dim from overflowing, and testing n == 0 first avoids
// a division by zero. Ten values for n = 3 give 10 / 3 = 3, so dim 3 passes and dim 4 fails. Once
// this holds, row_of stays inside the buffer for i below n.
template <std::floating_point T>
void check_rows(std::span<const T> rows, std::size_t n, std::size_t dim) {
    require(n == 0 || rows.size() / n >= dim, "row buffer shorter than n rows");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Construction and streaming
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
Expected<TreeState<T>> TreeState<T>::make(std::string_view feature, std::uint64_t dim, T threshold,
                                          std::uint64_t branching, std::uint64_t leaf_cap,
                                          std::uint64_t max_leaves, RouteKind route, AbsorbKind<T> gate,
                                          std::optional<double> huber_k, std::optional<double> balance,
                                          bool auto_balance) {
    // Options left unset keep the value the tree's constructor gave them. The gate is moved from,
    // which works because at most one of the branches below runs per call.
    auto build = [&]<template <class> class K>() -> TreeState {
        CFTree<T, K> t(dim, branching, leaf_cap, threshold, max_leaves, route, std::move(gate));
        if (huber_k) t.huber_k = static_cast<T>(*huber_k);
        // The test is made on the rounded value: a positive balance that rounds to 0 leaves balancing off.
        if (balance) {
            const T b = static_cast<T>(*balance);
            if (b > T(0)) t.balance = b;
        }
        t.auto_balance = auto_balance;
        return TreeState(Variant(std::move(t)));
    };
    if (feature == "spherical") return build.template operator()<Spherical>();
    if (feature == "diagonal") return build.template operator()<Diagonal>();
    if (feature == "full") return build.template operator()<Full>();
    if (feature == "fd") return build.template operator()<FdSketch>();
    return Error{MSG_BAD_FEATURE};
}

// Inner nodes hold summaries of what lies beneath them, so nodes and entries take the same factor;
// scaling just one of the two lists would leave them out of step.
template <std::floating_point T>
void TreeState<T>::age(T factor) {
    std::visit(
        [&](auto& t) {
            for (auto& node : t.nodes) node.cf.scale(factor);
            for (auto& e : t.entries) e.scale(factor);
        },
        tree_);
}

// Feeds n rows in the sequence given by order, or in buffer sequence when order is empty: with n =
// 3 and order {2, 0, 1}, row 2 goes in first. Order is checked for length and range only, so the
// caller must pass a permutation if each row is to enter exactly once.
template <std::floating_point T>
void TreeState<T>::insert_rows(std::span<const T> rows, std::size_t n, std::size_t dim,
                               std::span<const std::uint32_t> order) {
    check_rows(rows, n, dim);
    require(order.empty() || order.size() >= n, "row order shorter than the chunk");
    std::visit(
        [&](auto& t) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t r = order.empty() ? i : order[i];
                require(r < n, "row order names a row outside the chunk");
                t.insert(row_of(rows, r, dim));
            }
        },
        tree_);
}

// Ageing comes before insertion so that new rows enter at full weight: with decay 0.5, what
// arrived two chunks ago has been scaled by 0.25 in total. Once the tree exists, decay is the only
// parameter still read.
template <std::floating_point T>
Status stream_chunk(std::optional<TreeState<T>>& state, const TreeParams& params, std::span<const T> rows,
                    std::size_t n, std::size_t dim, std::span<const std::uint32_t> order) {
    // The test is made in double before rounding; NaN does not pass.
    if (state && params.decay < 1.0) state->age(static_cast<T>(params.decay));
    if (!state) {
        // The gate yields both the absorb rule and the threshold, and make gets gate->threshold,
        // not params.threshold. Each error returns before emplace, so state stays empty and a
        // later call tries the creation again.
        auto gate = keywords::resolve_gate<T>(params.absorb, dim, params.chi2_p, params.chi2_scale,
                                              params.threshold);
        if (!gate) return Error{gate.error()};
        if (Status sizes = keywords::check_tree_sizes(params.branching, params.leaf_cap, params.max_leaves); !sizes) {
            return sizes;
        }
        auto made = TreeState<T>::make(params.feature, dim, gate->threshold, params.branching, params.leaf_cap,
                                       params.max_leaves, params.route, std::move(gate->absorb), params.huber_k,
                                       params.balance, params.auto_balance);
        if (!made) return Error{made.error()};
        state.emplace(std::move(*made));
    }
    // An empty chunk has by now aged or created the tree, and its dimension is not compared with
    // the tree's.
    if (n == 0) return {};
    // insert_rows tests dim only against the buffer, so the match with the tree has to be made
    // here.
    require(state->dim() == dim, "chunk dimension differs from the tree");
    state->insert_rows(rows, n, dim, order);
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
std::size_t TreeState<T>::n_leaves() const {
    return std::visit([](const auto& t) { return t.entries.size(); }, tree_);
}

template <std::floating_point T>
std::uint64_t TreeState<T>::dim() const {
    return std::visit([](const auto& t) { return t.dim; }, tree_);
}

template <std::floating_point T>
T TreeState<T>::threshold() const {
    return std::visit([](const auto& t) { return t.threshold; }, tree_);
}

template <std::floating_point T>
std::uint64_t TreeState<T>::rebuilds() const {
    return std::visit([](const auto& t) { return t.rebuilds; }, tree_);
}

// Reads the total from the root's summary instead of adding up entries; ageing is already
// included, since age scales the nodes too.
template <std::floating_point T>
T TreeState<T>::root_weight() const {
    return std::visit(
        [](const auto& t) {
            require(t.root < t.nodes.size(), "root outside the node arena");
            return static_cast<T>(t.nodes[t.root].cf.w);
        },
        tree_);
}

template <std::floating_point T>
T TreeState<T>::max_entry_weight() const {
    return std::visit(
        [](const auto& t) {
            // Starting from 0 makes an empty tree return 0, and a NaN weight fails the comparison
            // and is passed over.
            T m = T(0);
            for (const auto& e : t.entries) {
                const T w = static_cast<T>(e.w);
                if (w > m) m = w;
            }
            return m;
        },
        tree_);
}

// ---------------------------------------------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------------------------------------------

namespace {

// The entry a row routes to in one tree: greedy descent below a beam of 2, else the beam search.
template <class Tree>
std::uint64_t route_in(const Tree& t, std::span<const typename Tree::Scalar> row, std::uint64_t route_beam) {
    // A tree without entries (a sparse chunk of no rows) has nothing to route to.
    require(!t.entries.empty(), "routing in a tree without leaf entries");
    if (route_beam < 2) return t.nearest_entry(row);
    return tree::nearest_entry_beam(t, row, route_beam);
}

}  // namespace

template <std::floating_point T>
std::uint64_t TreeState<T>::nearest_entry(std::span<const T> row, std::uint64_t route_beam) const {
    return std::visit([&](const auto& t) { return route_in(t, row, route_beam); }, tree_);
}

// The tree is selected once per call, not once per row.
template <std::floating_point T>
std::vector<std::int64_t> TreeState<T>::assign_microclusters(std::span<const T> rows, std::size_t n,
                                                             std::size_t dim, std::uint64_t route_beam) const {
    check_rows(rows, n, dim);
    return std::visit(
        [&](const auto& t) {
            return pool::map_rows<std::int64_t>(n, [&](std::size_t i) {
                return static_cast<std::int64_t>(route_in(t, row_of(rows, i, dim), route_beam));
            });
        },
        tree_);
}

// Routes as assign_microclusters does, then looks the entry up in labels. If a row reaches entry 3
// and labels is {0, 0, 1, -1}, the result is -1: negative labels pass through unchanged.
template <std::floating_point T>
std::vector<std::int64_t> TreeState<T>::route(std::span<const std::int64_t> labels, std::span<const T> rows,
                                              std::size_t n, std::size_t dim, std::uint64_t route_beam) const {
    check_rows(rows, n, dim);
    return std::visit(
        [&](const auto& t) {
            return pool::map_rows<std::int64_t>(n, [&](std::size_t i) {
                const std::uint64_t e = route_in(t, row_of(rows, i, dim), route_beam);
                require(e < labels.size(), "leaf entry without a label");
                return labels[e];
            });
        },
        tree_);
}

// ---------------------------------------------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
ClusterStats TreeState<T>::cluster_stats(std::span<const std::int64_t> labels, std::size_t k) const {
    // Spherical summaries have their own statistics in the pipeline; every kind follows the same steps.
    if (const auto* t = std::get_if<CFTree<T, Spherical>>(&tree_)) {
        // The pipeline returns a struct of its own, so the vectors are moved over field by field.
        // Because of this return, the visit further down does not meet a Spherical tree at run
        // time.
        pipeline::ClusterStats s = pipeline::compute_cluster_stats<T>(t->entries, labels, k);
        return ClusterStats{std::move(s.sizes), std::move(s.centres), std::move(s.radii), s.d};
    }
    // The other kinds take two passes: weighted sums for sizes and centres, then squared distances
    // of entry means to the finished centres. Take two one-dimensional entries, weight 1 at 0 and
    // weight 3 at 4, with traces 0 and 4: size 4, centre 12 / 4 = 3, between 1 * 9 + 3 * 1 = 12,
    // spread 4, radius sqrt(16 / 4) = 2.
    ClusterStats out;
    const std::size_t d = leaf_dim(*this);
    out.dim = d;
    out.sizes.assign(k, 0.0);
    out.centres.assign(k * d, 0.0);
    out.radii.assign(k, 0.0);
    std::vector<double> spread(k, 0.0);
    std::vector<double> between(k, 0.0);
    std::visit(
        [&](const auto& t) {
            const auto& entries = t.entries;
            require(labels.size() >= entries.size(), "fewer labels than leaf entries");
            // Both passes use this lookup, so they skip the same entries. A negative label puts an
            // entry in no cluster; the sign test must precede the cast, which would turn -1 into a
            // huge index.
            auto cluster_of = [&](std::size_t i) -> std::optional<std::size_t> {
                if (labels[i] < 0) return std::nullopt;
                const auto c = static_cast<std::size_t>(labels[i]);
                require(c < k, "label not below the cluster count");
                return c;
            };
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const auto c = cluster_of(i);
                if (!c) continue;
                const auto& f = entries[i];
                require(f.mean.size() >= d, "leaf mean shorter than the tree dimension");
                const double w = as_tree<T>(f.w);
                out.sizes[*c] += w;
                // trace() is added without a weight because it is already a weighted sum:
                // leaf_stats divides it by the weight to get a variance.
                spread[*c] += static_cast<double>(f.trace());
                double* m = out.centres.data() + *c * d;
                for (std::size_t j = 0; j < d; ++j) m[j] += w * static_cast<double>(f.mean[j]);
            }
            for (std::size_t c = 0; c < k; ++c) {
                // Written as a negated comparison so that a NaN size lands here along with 0. The
                // centre becomes zeros and the radius keeps its initial 0.
                if (!(out.sizes[c] > 0.0)) {
                    std::fill_n(out.centres.data() + c * d, d, 0.0);
                    continue;
                }
                for (std::size_t j = 0; j < d; ++j) out.centres[c * d + j] /= out.sizes[c];
            }
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const auto c = cluster_of(i);
                if (!c) continue;
                const auto& f = entries[i];
                const double* centre = out.centres.data() + *c * d;
                double s = 0.0;
                for (std::size_t j = 0; j < d; ++j) {
                    const double delta = static_cast<double>(f.mean[j]) - centre[j];
                    s += delta * delta;
                }
                between[*c] += as_tree<T>(f.w) * s;
            }
        },
        tree_);
    for (std::size_t c = 0; c < k; ++c) {
        if (out.sizes[c] > 0.0) out.radii[c] = std::sqrt((spread[c] + between[c]) / out.sizes[c]);
    }
    return out;
}

// Builds one covariance per cluster around the given centres and factorises it for outlier_score.
// A cluster with no weight, dimension or spread keeps an empty factor, and outlier_score then
// falls back to plain distance. Labels and centres must come from the same labelling, or the
// deltas refer to the wrong cluster.
template <std::floating_point T>
ClusterFactors TreeState<T>::cluster_chol(std::span<const std::int64_t> labels, std::size_t k,
                                          std::span<const double> centres) const {
    const std::size_t d = leaf_dim(*this);
    require(centres.size() >= k * d, "cluster centres shorter than k rows");
    std::vector<linalg::Matrix<double>> scatter(k, linalg::Matrix<double>(d, d));
    std::vector<double> weight(k, 0.0);
    std::vector<double> delta(d);
    std::visit(
        [&](const auto& t) {
            const auto& entries = t.entries;
            require(labels.size() >= entries.size(), "fewer labels than leaf entries");
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (labels[i] < 0) continue;
                const auto c = static_cast<std::size_t>(labels[i]);
                require(c < k, "label not below the cluster count");
                const auto& f = entries[i];
                require(f.mean.size() >= d, "leaf mean shorter than the tree dimension");
                const double w = as_tree<T>(f.w);
                weight[c] += w;
                for (std::size_t a = 0; a < d; ++a) delta[a] = static_cast<double>(f.mean[a]) - centres[c * d + a];
                const linalg::Matrix<T> cov = f.cov_dense();
                require(cov.rows() >= d && cov.cols() >= d, "leaf covariance smaller than the tree dimension");
                auto& s = scatter[c];
                for (std::size_t a = 0; a < d; ++a) {
                    for (std::size_t b = 0; b < d; ++b) {
                        // cov_dense() is multiplied by w, unlike trace() in cluster_stats, because
                        // it is already per unit of weight. The product of deltas adds the offset
                        // of the entry's mean from the centre.
                        s(a, b) += w * (delta[a] * delta[b] + static_cast<double>(cov(a, b)));
                    }
                }
            }
        },
        tree_);
    ClusterFactors out(k);
    for (std::size_t c = 0; c < k; ++c) {
        if (!(weight[c] > 0.0) || d == 0) continue;
        linalg::Matrix<double>& v = scatter[c];
        for (double& x : v.values()) x /= weight[c];
        double trace = 0.0;
        for (std::size_t a = 0; a < d; ++a) trace += v(a, a);
        // The ridge is a millionth of the mean variance, so it follows the scale of the data:
        // diagonal values 3 and 1 give trace 4 and, with d = 2, a ridge of 2e-6. It lifts
        // directions without spread off zero, which the factorisation needs.
        const double ridge = (1e-6 * trace) / static_cast<double>(d);
        // A cluster whose points all coincide has no spread to regularise; NaN ends in a failed factorisation.
        if (ridge <= 0.0) continue;
        for (std::size_t a = 0; a < d; ++a) v(a, a) += ridge;
        out[c] = linalg::cholesky_lower(linalg::MatrixRef<double>(v));
    }
    return out;
}

// Measures the row against the cluster of the entry it routes to, which need not be the cluster
// with the nearest centre. An entry with a negative label gives infinity, above any finite score.
template <std::floating_point T>
double TreeState<T>::outlier_score(std::span<const T> row, std::span<const std::int64_t> labels,
                                   const ClusterStats& stats, OutlierMetric metric, const ClusterFactors& factors,
                                   std::uint64_t route_beam) const {
    const std::uint64_t e = nearest_entry(row, route_beam);
    require(e < labels.size(), "leaf entry without a label");
    if (labels[e] < 0) return std::numeric_limits<double>::infinity();
    const auto c = static_cast<std::size_t>(labels[e]);
    const std::size_t d = stats.dim;
    require(c < stats.radii.size() && stats.centres.size() >= (c + 1) * d && row.size() >= d,
            "cluster statistics do not cover the row's cluster");
    const double* centre = stats.centres.data() + c * d;
    auto euclidean = [&] {
        double s = 0.0;
        for (std::size_t j = 0; j < d; ++j) {
            const double delta = static_cast<double>(row[j]) - centre[j];
            s += delta * delta;
        }
        return std::sqrt(s);
    };
    if (metric == OutlierMetric::Radius) {
        const double dist = euclidean();
        const double r = stats.radii[c];
        // The score counts radii: distance 6 with radius 2 gives 3. A zero radius offers no such
        // unit, so the raw distance is returned.
        return r > 0.0 ? dist / r : dist;
    }
    require(c < factors.size(), "cluster factors do not cover the row's cluster");
    if (!factors[c]) return euclidean();
    std::vector<double> delta(d);
    for (std::size_t j = 0; j < d; ++j) delta[j] = static_cast<double>(row[j]) - centre[j];
    const double q = linalg::mahalanobis_sq_from_chol(linalg::MatrixRef<double>(*factors[c]), delta);
    // Dividing by d puts the score on a per-dimension scale: q = 4 with d = 4 gives 1.
    return std::sqrt(q / static_cast<double>(d));
}

template <std::floating_point T>
std::vector<double> TreeState<T>::outlier_scores(std::span<const T> rows, std::size_t n, std::size_t dim,
                                                 std::span<const std::int64_t> labels, const ClusterStats& stats,
                                                 OutlierMetric metric, const ClusterFactors& factors,
                                                 std::uint64_t route_beam) const {
    check_rows(rows, n, dim);
    return pool::map_rows<double>(n, [&](std::size_t i) {
        return outlier_score(row_of(rows, i, dim), labels, stats, metric, factors, route_beam);
    });
}

// The result follows the order of entries, so item i belongs to the same entry as labels[i]. An
// empty tree gives dimension 0 and empty vectors.
template <std::floating_point T>
LeafStats TreeState<T>::leaf_stats() const {
    LeafStats out;
    std::visit(
        [&](const auto& t) {
            const auto& entries = t.entries;
            const std::size_t m = entries.size();
            const std::size_t d = m == 0 ? 0 : entries.front().dimension();
            out.dim = d;
            out.centres.reserve(m * d);
            out.weights.reserve(m);
            out.radii.reserve(m);
            for (const auto& f : entries) {
                require(f.mean.size() >= d, "leaf mean shorter than the tree dimension");
                for (std::size_t j = 0; j < d; ++j) out.centres.push_back(static_cast<double>(f.mean[j]));
                out.weights.push_back(f.w);
                const double trace = static_cast<double>(f.trace());
                // The weight is tested after rounding to T, so one that vanishes in float gives
                // radius 0; the division uses the unrounded weight. Trace 12 with weight 3 gives
                // sqrt(4) = 2.
                out.radii.push_back(static_cast<T>(f.w) > T(0) ? std::sqrt(trace / f.w) : 0.0);
            }
        },
        tree_);
    return out;
}

template <std::floating_point T>
Expected<MapperGraph> TreeState<T>::mapper(const MapperParams& params) const {
    return std::visit(
        [&](const auto& t) {
            using F = typename std::remove_cvref_t<decltype(t)>::Feature;
            return topology::mapper(std::span<const F>(t.entries), params);
        },
        tree_);
}

// The member bodies live in this source file, so other files can link only against the scalar
// types listed here. stream_chunk is a free function that the class lines do not cover.
template class TreeState<double>;
template class TreeState<float>;
template Status stream_chunk<double>(std::optional<TreeState<double>>&, const TreeParams&, std::span<const double>,
                                     std::size_t, std::size_t, std::span<const std::uint32_t>);
template Status stream_chunk<float>(std::optional<TreeState<float>>&, const TreeParams&, std::span<const float>,
                                    std::size_t, std::size_t, std::span<const std::uint32_t>);

}  // namespace sorvan
