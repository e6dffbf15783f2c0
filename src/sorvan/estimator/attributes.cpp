/*
 * Answers questions about a fitted state, reading either the tree or the results stored beside it.
 * Tree reads go through on_tree, which takes one callable for a state and one for the case without
 * a tree, the latter giving zero or an Error. Reads of stored results test the optional first.
 */
#include "attributes.hpp"

#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../clustering/head_traits.hpp"

namespace sorvan::estimator {
namespace {

constexpr const char* MSG_MICROCLUSTERS_BEFORE_FIT = "call fit() or partial_fit() before inspecting microclusters";
// Built at compile time from posterior_names, so the methods named in the message follow that
// list.
constexpr auto MSG_NO_LEAF_POSTERIOR = fixed_text([] {
    return "predict_proba posterior is only available after fit with method=" + quoted_list(posterior_names(false));
});
constexpr const char* MSG_NO_COMPONENTS =
    "components_ is only available after fit with a projection ('weighted-nmf', 'weighted-nmf-kl' or 'svd')";
constexpr const char* MSG_NO_RECONSTRUCTION_ERR =
    "reconstruction_err_ is only available after fit with a projection ('weighted-nmf', 'weighted-nmf-kl' or "
    "'svd')";
constexpr const char* MSG_CLUSTERS_BEFORE_FINALIZE =
    "finalize first (fit / fit_predict / partial_fit with no args) before inspecting clusters";
constexpr const char* MSG_NOT_FITTED = "not fitted";

}  // namespace

std::size_t clusters_found(const Fitted& f) {
    std::set<std::int64_t> distinct;
    if (f.labels) {
        for (const std::int64_t l : *f.labels) {
            // Negative labels are not counted and the set drops repeats: labels 0, 2, 2, -1 give
            // 2, where the highest label plus one would give 3.
            if (l >= 0) distinct.insert(l);
        }
    }
    return distinct.size();
}

std::uint64_t rebuilds(const Fitted& f) {
    return on_tree(f.tree, [](const auto& state) { return state.rebuilds(); }, [] { return std::uint64_t{0}; });
}

double threshold(const Fitted& f) {
    return on_tree(
        f.tree, [](const auto& state) { return static_cast<double>(state.threshold()); }, [] { return 0.0; });
}

Expected<LeafStats> microclusters(const Fitted& f, bool centers, const room::Probe& available) {
    return on_tree(
        f.tree,
        [&](const auto& state) -> Expected<LeafStats> {
            if (centers) {
                // The centres, and a weight and a radius per leaf.
                const std::uint64_t leaves = state.n_leaves();
                // Each leaf takes dim values for its centre plus a weight and a radius, 8 bytes
                // each: 1000 leaves of 64 values need 1000 * 66 * 8 = 528000 bytes. The product is
                // formed in double so that large counts cannot wrap an integer.
                const double bytes = static_cast<double>(leaves) * (static_cast<double>(f.dim) + 2.0) * 8.0;
                require_room(bytes, "microcluster_centers_",
                             "the centres of " + std::to_string(leaves) + " leaves of " + std::to_string(f.dim) +
                                 " values take",
                             [&](double room) {
                                 return give_more(bytes - room) +
                                        " (microcluster_weights_ and microcluster_radii_ take no table of the "
                                        "leaves' width)";
                             },
                             available);
            }
            return state.leaf_stats(centers);
        },
        []() -> Expected<LeafStats> { return Error{MSG_MICROCLUSTERS_BEFORE_FIT}; });
}

Expected<Table> leaf_posterior(const Fitted& f) {
    if (!f.proba) return Error{MSG_NO_LEAF_POSTERIOR.data()};
    const std::size_t k = f.proba->k;
    const std::size_t size = f.proba->values.size();
    // A k of 0 is accepted only with an empty table, and testing it first avoids a modulo by zero.
    // With k = 4, 12 values make 3 rows and 13 are refused.
    if (k == 0 ? size != 0 : size % k != 0) return Error{MSG_PROBA_MISMATCH};
    return Table{f.proba->values, k == 0 ? 0 : size / k, k};
}

Expected<Table> components(const Fitted& f) {
    if (!f.nmf_components) return Error{MSG_NO_COMPONENTS};
    const auto& rows = *f.nmf_components;
    const std::size_t c = rows.empty() ? 0 : rows.front().size();
    Table out{{}, rows.size(), c};
    out.values.reserve(rows.size() * c);
    for (const auto& row : rows) {
        // Rows are packed end to end at the width of the first one, so one shorter or longer row
        // would shift those after it.
        if (row.size() != c) return Error{"corrupt model: projection components of unequal length"};
        out.values.insert(out.values.end(), row.begin(), row.end());
    }
    return out;
}

Expected<double> reconstruction_err(const Fitted& f) {
    if (!f.nmf_reconstruction_err) return Error{MSG_NO_RECONSTRUCTION_ERR};
    return *f.nmf_reconstruction_err;
}

Expected<ClusterStats> clusters(const Fitted& f) {
    if (!f.labels) return Error{MSG_CLUSTERS_BEFORE_FINALIZE};
    const std::size_t k = pipeline::cluster_count(*f.labels);
    return on_tree(
        f.tree,
        [&](const auto& state) -> Expected<ClusterStats> {
            // The labels are stored apart from the tree, so they are matched against this state
            // before cluster_stats uses them.
            if (Status st = check_labels_fit(f, state); !st) return Error{st.error()};
            return state.cluster_stats(*f.labels, k);
        },
        []() -> Expected<ClusterStats> { return Error{MSG_NOT_FITTED}; });
}

}  // namespace sorvan::estimator
