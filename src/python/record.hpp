#pragma once
// The record of a `Sorvan` estimator: its construction parameters in the form the methods read them (keyword texts
// beside their parsed forms), and its fitted state. fit_predict reads its keywords into a record of its own, so
// the two entry points share one description per keyword (arguments.hpp).
//
// The record's field order is the persisted order; keep it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sorvan/distance.hpp"
#include "sorvan/feature.hpp"
#include "sorvan/head_fit.hpp"
#include "sorvan/keywords.hpp"
#include "sorvan/method.hpp"
#include "sorvan/rule.hpp"
#include "sorvan/tree_state.hpp"

namespace sorvan::python {

struct SorvanRecord {
    FeatureKind feature = FeatureKind::Diagonal;  // feature kind of the tree the first chunk creates (kept by name)
    Kind kind;                              // the head selector parsed from `method` and the head keywords
    RouteKind route = RouteKind::Euclidean;  // routing distance parsed from `distance`
    std::string method = "gmm";
    std::string distance = "euclidean";
    std::uint64_t min_samples = 0;  // 0: None or "auto"
    std::uint64_t min_cluster_size = 5;
    std::uint64_t n_clusters = 8;  // 0: the head chooses
    double threshold = 0.0;
    std::uint64_t branching = 32;
    std::uint64_t leaf_cap = 32;
    std::uint64_t max_leaves = 2000;
    std::uint64_t max_iter = 100;
    std::optional<std::uint64_t> n_init;  // absent: each head's own restart count
    std::uint64_t seed = 0;
    std::string absorb = "euclidean";
    double chi2_p = 0.95;
    double chi2_scale = 0.0;
    double decay = 1.0;  // below 1 ages the tree before every further chunk
    bool normalize = false;
    std::optional<double> huber_k;
    std::optional<double> balance;  // a fixed balance multiple
    bool balance_auto = false;      // balance="auto"
    double resolution = 1.0;
    double covariance_weight = 0.0;
    double tangent_weight = 0.0;
    std::uint64_t tangent_rank = 2;
    std::uint64_t rank = 2;
    double fuzzifier = 2.0;
    std::uint64_t graph_degree = 0;
    std::uint64_t auto_k_max = 0;
    std::optional<std::uint64_t> nmf_dim;  // present exactly when a projection is configured
    bool nmf_kl = false;
    std::uint64_t nmf_max_iter = 100;
    bool projection_svd = false;
    // Fitted state.
    std::uint64_t dim = 0;  // 0 until the first chunk
    std::optional<TreeState<double>> state64;
    std::optional<TreeState<float>> state32;
    std::optional<std::vector<std::int64_t>> labels;  // one per leaf entry; dropped by every change of the tree
    std::optional<Proba> proba;                       // leaf posterior table; dropped with `labels`
    std::optional<std::vector<std::vector<double>>> nmf_components;
    std::optional<double> nmf_reconstruction_err;
    std::optional<PointRule> rule;  // kept across streamed chunks until the next finalisation or reset
    std::uint64_t refine = 0;
    std::uint64_t route_beam = 1;
    std::uint64_t leaf_refit = 0;
    bool canonical_order = false;
};

// The core's aggregates from a record: the head's parameters, the stored projection as the leaf clustering reads
// it, and the tree parameters of every streaming step.
inline model::HeadParams head_params(const SorvanRecord& r) {
    return {.n_clusters = r.n_clusters,
            .max_iter = r.max_iter,
            .n_init = r.n_init.value_or(0),
            .seed = r.seed,
            .auto_k_max = r.auto_k_max};
}

inline keywords::ProjectionSpec projection_of(const SorvanRecord& r) {
    keywords::ProjectionSpec chosen;
    if (!r.nmf_dim) return chosen;
    chosen.kind = r.projection_svd ? keywords::ProjectionKind::Svd : keywords::ProjectionKind::Nmf;
    chosen.kl = r.nmf_kl;
    chosen.max_iter = r.nmf_max_iter;
    chosen.dim = *r.nmf_dim;
    return chosen;
}

// The `projection` keyword the four projection fields stand for.
inline const char* projection_name(const SorvanRecord& r) {
    return !r.nmf_dim          ? "none"
           : r.projection_svd ? "svd"
           : r.nmf_kl         ? "weighted-nmf-kl"
                              : "weighted-nmf";
}

inline TreeParams tree_params(const SorvanRecord& r) {
    TreeParams p;
    p.feature = r.feature;
    p.absorb = r.absorb;
    p.threshold = r.threshold;
    p.chi2_p = r.chi2_p;
    p.chi2_scale = r.chi2_scale;
    p.branching = r.branching;
    p.leaf_cap = r.leaf_cap;
    p.max_leaves = r.max_leaves;
    p.route = r.route;
    p.huber_k = r.huber_k;
    p.balance = r.balance;
    p.auto_balance = r.balance_auto;
    p.decay = r.decay;
    return p;
}

}  // namespace sorvan::python
