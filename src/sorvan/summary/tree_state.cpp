#include "tree_state.hpp"

#include <limits>
#include <type_traits>

#include "../clustering/head_traits.hpp"
#include "../base/interrupt.hpp"
#include "../clustering/keywords.hpp"
#include "../labelling/pipeline.hpp"
#include "../base/pool.hpp"

namespace sorvan {

namespace {

// A double field as it enters single-precision arithmetic, widened back: the value a float tree works with.
template <std::floating_point T>
double as_tree(double v) noexcept {
    return static_cast<double>(static_cast<T>(v));
}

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

template <std::floating_point T>
void check_rows(std::span<const T> rows, std::size_t n, std::size_t dim) {
    require(n == 0 || rows.size() / n >= dim, "row buffer shorter than n rows");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Construction and streaming
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
Expected<TreeConfig<T>> tree_config(const TreeParams& params, std::uint64_t dim) {
    auto gate = keywords::resolve_gate<T>(params.absorb, dim, params.chi2_p, params.chi2_scale, params.threshold);
    if (!gate) return Error{gate.error()};
    if (Status sizes = keywords::check_tree_sizes(params.branching, params.leaf_cap, params.max_leaves); !sizes) {
        return Error{sizes.error()};
    }
    TreeConfig<T> config;
    config.branching = params.branching;
    config.leaf_cap = params.leaf_cap;
    config.threshold = gate->threshold;
    config.max_leaves = params.max_leaves;
    config.route = params.route;
    config.gate = std::move(gate->absorb);
    if (params.huber_k) config.huber_k = static_cast<T>(*params.huber_k);
    if (params.balance) config.balance = static_cast<T>(*params.balance);
    config.auto_balance = params.auto_balance;
    return config;
}

template <std::floating_point T>
TreeState<T> TreeState<T>::make(FeatureKind feature, std::uint64_t dim, const TreeConfig<T>& config) {
    return with_feature_kind<T>(feature, [&]<class F>(std::type_identity<F>) {
        return TreeState(Variant(TreeOf<F>(dim, config)));
    });
}

template <std::floating_point T>
void TreeState<T>::age(T factor) {
    std::visit(
        [&](auto& t) {
            for (auto& node : t.nodes) node.cf.scale(factor);
            for (auto& e : t.entries) e.scale(factor);
        },
        tree_);
}

template <std::floating_point T>
void TreeState<T>::refit_leaves(std::span<const T> rows, std::size_t n, std::uint64_t passes) {
    std::visit(
        [&](auto& t) {
            for (std::uint64_t p = 0; p < passes; ++p) t.refit_leaves(rows, n);
        },
        tree_);
}

template <std::floating_point T>
void TreeState<T>::insert_rows(std::span<const T> rows, std::size_t n, std::size_t dim,
                               std::span<const std::uint32_t> order) {
    check_rows(rows, n, dim);
    require(order.empty() || order.size() >= n, "row order shorter than the chunk");
    std::visit(
        [&](auto& t) {
            const tree::InsertRun run(t);
            for (std::size_t i = 0; i < n; ++i) {
                // A stop between two rows leaves the rows before it in a sound tree.
                interrupt::poll_row(i);
                const std::size_t r = order.empty() ? i : order[i];
                require(r < n, "row order names a row outside the chunk");
                t.insert(row_of(rows, r, dim));
            }
        },
        tree_);
}

template <std::floating_point T>
Status stream_chunk(std::optional<TreeState<T>>& state, const TreeParams& params, std::span<const T> rows,
                    std::size_t n, std::size_t dim, std::span<const std::uint32_t> order) {
    // The test is made in double before rounding; NaN does not pass.
    if (state && params.decay < 1.0) state->age(static_cast<T>(params.decay));
    if (!state) {
        auto config = tree_config<T>(params, dim);
        if (!config) return Error{config.error()};
        state.emplace(TreeState<T>::make(params.feature, dim, *config));
    }
    if (n == 0) return {};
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
bool TreeState<T>::lopsided() const {
    return std::visit([](const auto& t) { return t.lopsided(); }, tree_);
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

template <std::floating_point T>
std::vector<double> TreeState<T>::leaf_rows(const Proba& table, std::span<const T> rows, std::size_t n,
                                            std::size_t dim, std::uint64_t route_beam) const {
    const std::size_t k = table.k;
    require(table.values.size() == n_leaves() * k, "leaf table of another size than the tree");
    const std::vector<std::int64_t> entries = assign_microclusters(rows, n, dim, route_beam);
    std::vector<double> gathered(n * k);
    for (std::size_t i = 0; i < n; ++i) {
        const auto e = static_cast<std::size_t>(entries[i]);
        std::copy_n(table.values.begin() + static_cast<std::ptrdiff_t>(e * k), k,
                    gathered.begin() + static_cast<std::ptrdiff_t>(i * k));
    }
    return gathered;
}

// ---------------------------------------------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
ClusterStats TreeState<T>::cluster_stats(std::span<const std::int64_t> labels, std::size_t k) const {
    // Spherical summaries have their own statistics in the pipeline; every kind follows the same steps.
    if (const auto* t = std::get_if<CFTree<T, Spherical>>(&tree_)) {
        return pipeline::compute_cluster_stats<T>(t->entries, labels, k);
    }
    ClusterStats out;
    const std::size_t d = leaf_dim(*this);
    out.dim = d;
    out.sizes.assign(k, 0.0);
    out.centers.assign(k * d, 0.0);
    out.radii.assign(k, 0.0);
    std::vector<double> spread(k, 0.0);
    std::vector<double> between(k, 0.0);
    std::visit(
        [&](const auto& t) {
            const auto& entries = t.entries;
            require(labels.size() >= entries.size(), "fewer labels than leaf entries");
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
                spread[*c] += static_cast<double>(f.trace());
                double* m = out.centers.data() + *c * d;
                for (std::size_t j = 0; j < d; ++j) m[j] += w * static_cast<double>(f.mean[j]);
            }
            for (std::size_t c = 0; c < k; ++c) {
                if (!(out.sizes[c] > 0.0)) {
                    std::fill_n(out.centers.data() + c * d, d, 0.0);
                    continue;
                }
                for (std::size_t j = 0; j < d; ++j) out.centers[c * d + j] /= out.sizes[c];
            }
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const auto c = cluster_of(i);
                if (!c) continue;
                const auto& f = entries[i];
                const double* center = out.centers.data() + *c * d;
                double s = 0.0;
                for (std::size_t j = 0; j < d; ++j) {
                    const double delta = static_cast<double>(f.mean[j]) - center[j];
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

template <std::floating_point T>
ClusterFactors TreeState<T>::cluster_chol(std::span<const std::int64_t> labels, std::size_t k,
                                          std::span<const double> centers) const {
    const std::size_t d = leaf_dim(*this);
    require(centers.size() >= k * d, "cluster centres shorter than k rows");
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
                for (std::size_t a = 0; a < d; ++a) delta[a] = static_cast<double>(f.mean[a]) - centers[c * d + a];
                const linalg::Matrix<T> cov = f.cov_dense();
                require(cov.rows() >= d && cov.cols() >= d, "leaf covariance smaller than the tree dimension");
                auto& s = scatter[c];
                for (std::size_t a = 0; a < d; ++a) {
                    for (std::size_t b = 0; b < d; ++b) {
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
        const double ridge = (1e-6 * trace) / static_cast<double>(d);
        // A cluster whose points all coincide has no spread to regularise; NaN ends in a failed factorisation.
        if (ridge <= 0.0) continue;
        for (std::size_t a = 0; a < d; ++a) v(a, a) += ridge;
        out[c] = linalg::cholesky_lower(linalg::MatrixRef<double>(v));
    }
    return out;
}

template <std::floating_point T>
double TreeState<T>::outlier_score(std::span<const T> row, std::span<const std::int64_t> labels,
                                   const ClusterStats& stats, OutlierMetric metric, const ClusterFactors& factors,
                                   std::uint64_t route_beam) const {
    const std::uint64_t e = nearest_entry(row, route_beam);
    require(e < labels.size(), "leaf entry without a label");
    if (labels[e] < 0) return std::numeric_limits<double>::infinity();
    const auto c = static_cast<std::size_t>(labels[e]);
    const std::size_t d = stats.dim;
    require(c < stats.radii.size() && stats.centers.size() >= (c + 1) * d && row.size() >= d,
            "cluster statistics do not cover the row's cluster");
    const double* center = stats.centers.data() + c * d;
    auto euclidean = [&] {
        double s = 0.0;
        for (std::size_t j = 0; j < d; ++j) {
            const double delta = static_cast<double>(row[j]) - center[j];
            s += delta * delta;
        }
        return std::sqrt(s);
    };
    if (metric == OutlierMetric::Radius) {
        const double dist = euclidean();
        const double r = stats.radii[c];
        return r > 0.0 ? dist / r : dist;
    }
    require(c < factors.size(), "cluster factors do not cover the row's cluster");
    if (!factors[c]) return euclidean();
    std::vector<double> delta(d);
    for (std::size_t j = 0; j < d; ++j) delta[j] = static_cast<double>(row[j]) - center[j];
    const double q = linalg::mahalanobis_sq_from_chol(linalg::MatrixRef<double>(*factors[c]), delta);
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

template <std::floating_point T>
LeafStats TreeState<T>::leaf_stats() const {
    LeafStats out;
    std::visit(
        [&](const auto& t) {
            const auto& entries = t.entries;
            const std::size_t m = entries.size();
            const std::size_t d = m == 0 ? 0 : entries.front().dimension();
            out.dim = d;
            out.centers.reserve(m * d);
            out.weights.reserve(m);
            out.radii.reserve(m);
            for (const auto& f : entries) {
                require(f.mean.size() >= d, "leaf mean shorter than the tree dimension");
                for (std::size_t j = 0; j < d; ++j) out.centers.push_back(static_cast<double>(f.mean[j]));
                out.weights.push_back(f.w);
                const double trace = static_cast<double>(f.trace());
                out.radii.push_back(static_cast<T>(f.w) > T(0) ? std::sqrt(trace / f.w) : 0.0);
            }
        },
        tree_);
    return out;
}

template <std::floating_point T>
kmeans::CopResult TreeState<T>::label_constrained(std::uint64_t k, std::span<const kmeans::LeafPair> must_link,
                                                  std::span<const kmeans::LeafPair> cannot_link,
                                                  std::uint64_t max_iter, std::uint64_t n_init,
                                                  std::uint64_t seed) const {
    return std::visit(
        [&](const auto& t) { return kmeans::cop_kmeans(t.entries, k, must_link, cannot_link, max_iter, n_init, seed); },
        tree_);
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

template <std::floating_point T>
Status stream_batch(std::optional<TreeState<T>>& state, TreeParams params, std::span<const T> rows, std::size_t n,
                    std::size_t dim, std::span<const std::uint32_t> order) {
    const bool balance_auto = params.auto_balance;
    params.auto_balance = false;  // a whole batch never balances itself while it grows
    if (Status s = stream_chunk<T>(state, params, rows, n, dim, order); !s) return s;
    if (balance_auto && state && state->lopsided()) {
        // One entry took more than half of the mass: build again with a fixed balance.
        state.reset();
        params.balance = tree::AUTO_BALANCE_VALUE;
        return stream_chunk<T>(state, params, rows, n, dim, order);
    }
    return {};
}

namespace {

// The nearest-centre rule of the clusters of positive size, in label order, each centre scaled to unit length with
// `unit_length`; none when no cluster has positive size.
template <std::floating_point T>
std::optional<PointRule> centers_from_stats(const TreeState<T>& state, std::span<const std::int64_t> labels,
                                            bool unit_length) {
    const std::size_t k = pipeline::cluster_count(labels);
    const ClusterStats stats = state.cluster_stats(labels, k);
    const std::size_t d = stats.dim;
    PointRule::Centers centers;
    for (std::size_t c = 0; c < k; ++c) {
        if (!(stats.sizes[c] > 0.0)) continue;
        centers.labels.push_back(static_cast<std::int64_t>(c));
        const std::size_t at = centers.rows.size();
        centers.rows.insert(centers.rows.end(), stats.centers.begin() + static_cast<std::ptrdiff_t>(c * d),
                            stats.centers.begin() + static_cast<std::ptrdiff_t>((c + 1) * d));
        if (unit_length && d > 0) {
            double sq = 0.0;
            for (std::size_t j = 0; j < d; ++j) sq += centers.rows[at + j] * centers.rows[at + j];
            if (sq > 0.0) {
                const double norm = std::sqrt(sq);
                for (std::size_t j = 0; j < d; ++j) centers.rows[at + j] /= norm;
            }
        }
    }
    if (centers.labels.empty()) return std::nullopt;
    return PointRule(std::move(centers));
}

}  // namespace

template <std::floating_point T>
std::optional<PointRule> estimator_rule(const TreeState<T>& state, const Kind& kind, bool projected,
                                        std::optional<PointRule> head_rule, std::optional<Mixture> mixture,
                                        std::span<const std::int64_t> labels) {
    if (head_rule) return head_rule;
    if (kind.method() == nullptr || projected) return std::nullopt;
    switch (head_traits(kind).rule) {
        case model::Rule::Posterior:
            if (mixture) return PointRule(PointRule::Posterior{std::move(*mixture)});
            return std::nullopt;
        case model::Rule::Centers: return centers_from_stats(state, labels, false);
        case model::Rule::SphericalCenters: return centers_from_stats(state, labels, true);
        case model::Rule::Lorentz:
        case model::Rule::Leaf: break;
    }
    return std::nullopt;
}

template class TreeState<double>;
template class TreeState<float>;
template Expected<TreeConfig<double>> tree_config<double>(const TreeParams&, std::uint64_t);
template Expected<TreeConfig<float>> tree_config<float>(const TreeParams&, std::uint64_t);
template Status stream_batch<double>(std::optional<TreeState<double>>&, TreeParams, std::span<const double>,
                                     std::size_t, std::size_t, std::span<const std::uint32_t>);
template Status stream_batch<float>(std::optional<TreeState<float>>&, TreeParams, std::span<const float>,
                                    std::size_t, std::size_t, std::span<const std::uint32_t>);
template std::optional<PointRule> estimator_rule<double>(const TreeState<double>&, const Kind&, bool,
                                                         std::optional<PointRule>, std::optional<Mixture>,
                                                         std::span<const std::int64_t>);
template std::optional<PointRule> estimator_rule<float>(const TreeState<float>&, const Kind&, bool,
                                                        std::optional<PointRule>, std::optional<Mixture>,
                                                        std::span<const std::int64_t>);
template Status stream_chunk<double>(std::optional<TreeState<double>>&, const TreeParams&, std::span<const double>,
                                     std::size_t, std::size_t, std::span<const std::uint32_t>);
template Status stream_chunk<float>(std::optional<TreeState<float>>&, const TreeParams&, std::span<const float>,
                                    std::size_t, std::size_t, std::span<const std::uint32_t>);

}  // namespace sorvan
