/*
 * Turns must-link and cannot-link pairs of rows into pairs of leaf entries, runs constrained
 * k-means on the leaves and returns its labels. Each row is routed to one entry; the pairs are
 * then ordered, deduplicated and passed to the tree state. The first bad index or inseparable
 * cannot-link pair ends the work with an Error. check_constrained tests the settings on its own,
 * and constrained_labels does not repeat that test.
 */
#include "constrained.hpp"

#include <algorithm>
#include <string>
#include <variant>

namespace sorvan::estimator {
namespace {

constexpr const char* MSG_AUTO_K = "constrained clustering requires n_clusters >= 1 (auto-k is not supported)";
constexpr const char* MSG_NOT_KMEANS = "constraints are only supported with method='kmeans'";
constexpr const char* MSG_INFEASIBLE =
    "constraints are infeasible at this n_clusters: increase n_clusters or relax cannot-links";
constexpr const char* MSG_CONTRADICTORY = "constraints are contradictory: a must-linked group is also cannot-linked";

using LeafPairs = std::vector<kmeans::LeafPair>;

template <std::floating_point T>
std::span<const T> row_of(const rows::View<T>& rows, std::int64_t i) {
    // Rows lie end to end, so with dim 3 row 2 starts at value 6. The index is not tested here and
    // a subspan past the end is undefined, so i must have passed leaf_of first.
    return rows.values.subspan(static_cast<std::size_t>(i) * rows.dim, rows.dim);
}

// The leaf entry row i routes to by greedy descent, whatever route_beam says.
template <std::floating_point T>
Expected<std::uint64_t> leaf_of(const TreeState<T>& state, const rows::View<T>& rows, std::int64_t i) {
    if (i < 0 || static_cast<std::uint64_t>(i) >= rows.n) {
        return Error{"constraint row index " + std::to_string(i) + " is out of range for " + std::to_string(rows.n) +
                     " samples"};
    }
    return state.nearest_entry(row_of(rows, i), 1);
}

// Why a cannot-link pair shares a microcluster, and what helps: lowering `threshold` only when the gate reads it
// and it is above 0.
template <std::floating_point T>
std::string same_microcluster(const Settings& s, const TreeState<T>& state, const rows::View<T>& rows,
                              std::int64_t a, std::int64_t b) {
    const std::string pair = "cannot-link (" + std::to_string(a) + ", " + std::to_string(b) + ") is infeasible: ";
    const std::string& absorb = s.tree.absorb;
    // An absorb name other than these two counts as reading `threshold`, so a new gate with its
    // own cut-off must be added here.
    const bool gate_reads_threshold = absorb != "chi2" && absorb != "subspace";
    if (gate_reads_threshold && s.tree.threshold > 0.0) {
        return pair +
               "both points fall in the same microcluster at the current threshold; lower `threshold` to keep them "
               "separable";
    }
    // Compares values, not indices, so duplicates at different positions are caught.
    if (std::ranges::equal(row_of(rows, a), row_of(rows, b))) {
        return pair + "the two rows are equal, so they share a microcluster in any tree; drop the pair";
    }
    if (!gate_reads_threshold) {
        return pair + "both points fall in the same microcluster, and absorb='" + absorb +
               "' takes its threshold from chi2_p, not from `threshold`; lower chi2_p to keep them separable";
    }
    // The setting is not above 0 by now, but the state's own threshold can have grown, and that
    // tells the two remaining cases apart.
    if (state.threshold() > T(0)) {
        return pair + "both points fall in the same microcluster although `threshold` is 0: the tree outgrew " +
               "max_leaves=" + std::to_string(s.tree.max_leaves) +
               " and raised its threshold; raise `max_leaves` to keep them separable";
    }
    return pair +
           "both points are routed to the same microcluster although `threshold` is 0 and each keeps an entry of "
           "its own: the descent through the tree reaches one entry from both; drop the pair";
}

void sort_unique(LeafPairs& pairs) {
    std::sort(pairs.begin(), pairs.end());
    // std::unique removes only neighbouring repeats, so the sort must come first: (1, 2), (0, 3),
    // (1, 2) becomes (0, 3), (1, 2).
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

}  // namespace

Status check_constrained(const Settings& s) {
    if (s.n_clusters == 0) return Error{MSG_AUTO_K};
    const Method* method = s.kind.method();
    // method() can return null, so the pointer is tested before is() is called through it.
    if (method == nullptr || !method->is<Method::KMeans>()) return Error{MSG_NOT_KMEANS};
    return {};
}

template <std::floating_point T>
Expected<std::vector<std::int64_t>> constrained_labels(const Estimator& e, const TreeState<T>& state,
                                                       const rows::View<T>& rows, const RowPairs& must_link,
                                                       const RowPairs& cannot_link) {
    const Settings& s = e.settings;
    LeafPairs must, cannot;
    for (const auto& [a, b] : must_link) {
        const Expected<std::uint64_t> ea = leaf_of(state, rows, a);
        if (!ea) return Error{ea.error()};
        const Expected<std::uint64_t> eb = leaf_of(state, rows, b);
        if (!eb) return Error{eb.error()};
        // A pair inside one entry already shares a label and is dropped. Putting the smaller entry
        // first makes (7, 3) and (3, 7) the same pair, so sort_unique can merge them.
        if (*ea != *eb) must.emplace_back(std::min(*ea, *eb), std::max(*ea, *eb));
    }
    for (const auto& [a, b] : cannot_link) {
        const Expected<std::uint64_t> ea = leaf_of(state, rows, a);
        if (!ea) return Error{ea.error()};
        const Expected<std::uint64_t> eb = leaf_of(state, rows, b);
        if (!eb) return Error{eb.error()};
        // One entry gets one label, so no clustering can meet a cannot-link pair inside it. It is
        // reported here, while the row numbers are still at hand for the message.
        if (*ea == *eb) return Error{same_microcluster(s, state, rows, a, b)};
        cannot.emplace_back(std::min(*ea, *eb), std::max(*ea, *eb));
    }
    sort_unique(must);
    sort_unique(cannot);
    // COP-k-means holds no more than the k-means head on the same leaves: the groups' means and a restart's centres.
    room::require_clustering(leaf_clustering(e, state.dim(), sizeof(T)), state.n_leaves(), s.tree.leaf_cap,
                             s.tree.max_leaves);
    const kmeans::CopResult result =
        state.label_constrained(s.n_clusters, must, cannot, s.max_iter, s.n_init.value_or(0), s.seed);
    if (const auto* error = std::get_if<kmeans::CopError>(&result)) {
        // An error other than Infeasible gets the contradictory text, so a new CopError value
        // needs its own case.
        return Error{*error == kmeans::CopError::Infeasible ? MSG_INFEASIBLE : MSG_CONTRADICTORY};
    }
    const auto& labels = std::get<std::vector<std::size_t>>(result);
    return std::vector<std::int64_t>(labels.begin(), labels.end());
}

// The template body lives in this source file, so other units can link only to these two
// instantiations; a further value type needs its own.
template Expected<std::vector<std::int64_t>> constrained_labels<double>(const Estimator&, const TreeState<double>&,
                                                                       const rows::View<double>&, const RowPairs&,
                                                                       const RowPairs&);
template Expected<std::vector<std::int64_t>> constrained_labels<float>(const Estimator&, const TreeState<float>&,
                                                                      const rows::View<float>&, const RowPairs&,
                                                                      const RowPairs&);

}  // namespace sorvan::estimator
