#include "sparse.hpp"

#include <algorithm>
#include <numeric>

#include "../clustering/head_traits.hpp"
#include "../summary/order.hpp"
#include "reads.hpp"

namespace sorvan::estimator {
namespace {

constexpr const char* MSG_FLOAT64_ONLY =
    "sparse (CSR) input is float64-only; this estimator was already fit on float32 data";
constexpr const char* MSG_HYPERBOLIC =
    "method='hyperbolic' needs dense rows: the sheet projection fills column 0 in every row";
constexpr const char* MSG_NOT_FINALISED = "call fit() / fit_predict() / partial_fit() (finalize) first";
constexpr const char* MSG_NO_TREE = "no fitted float64 tree for sparse predict";

// The hyperbolic head reads rows lifted onto the hyperboloid, which fills column 0 of every row.
bool lifts_rows(const Settings& s) { return head_traits(s.kind).rows == rows::Mode::Sheet; }

}  // namespace

Status stream_csr(Estimator& e, const sparse::Csr& csr, bool partial) {
    const Settings& s = e.settings;
    Fitted& f = e.fitted;
    if (std::holds_alternative<TreeState<float>>(f.tree)) return Error{MSG_FLOAT64_ONLY};
    if (lifts_rows(s)) return Error{MSG_HYPERBOLIC};
    if (Status st = check_dim(f, csr.n_features); !st) return st;
    if (Status st = sparse::validate(csr); !st) return st;
    if (s.projection.kind == keywords::ProjectionKind::Nmf) {
        if (Status st = keywords::require_nonnegative(csr.data); !st) return st;
    }
    if (!partial && csr.rows() == 0) return Error{"data must have at least one row"};
    order::Permutation order;
    if (!partial && s.canonical_order) {
        // Its arrays come before the tree's check: measured first, with the tree's figure after them.
        const double after = room::tree_peak(leaf_clustering(e, csr.n_features, sizeof(double)), s.tree.leaf_cap,
                                             n_leaves(f), csr.rows(), s.tree.max_leaves);
        Expected<order::Permutation> canonical =
            room::copied(order::peak_bytes(csr.rows(), csr.n_features, 0), "data",
                         room::canonical_order_text(csr.rows()), after, [&] {
                             return order::canonical_permutation_csr(csr.data, csr.indices, csr.indptr,
                                                                     csr.n_features);
                         });
        if (!canonical) return Error{canonical.error()};
        order = std::move(*canonical);
    }
    // The leaves' room, and their clustering's, before the tree is made or takes a row: a tree that takes rows
    // holds one entry at least. A whole batch's against each kind of limit apart.
    const std::uint64_t entries = n_leaves(f);
    const room::Clustering clustering = leaf_clustering(e, csr.n_features, sizeof(double));
    const room::LeafRoom room =
        partial ? room::tree_room(clustering, s.tree.leaf_cap, entries, csr.rows(), s.tree.max_leaves, true)
                : room::fit_tree_room(clustering, s.tree.leaf_cap, entries, csr.rows(), s.tree.max_leaves);
    if (csr.rows() > 0) room.check(std::max<std::uint64_t>(entries, 1), entries);
    // A chunk without rows ages or creates the tree; the rows follow one by one.
    if (Status st = stream_rows<double>(e, rows::View<double>{{}, 0, csr.n_features}, true); !st) return st;
    try {
        sparse::insert_rows(std::get<TreeState<double>>(f.tree), csr, order, room);
    } catch (const AllocationRefused&) {
        // The rows inserted before the refusal stay, as after a stop.
        stopped_in_chunk(f, csr.n_features);
        throw;
    } catch (const interrupt::Interrupted&) {
        // The rows inserted before the stop stay, as with dense chunks.
        stopped_in_chunk(f, csr.n_features);
        throw;
    } catch (const bounds::RowsChanged&) {
        stopped_in_chunk(f, csr.n_features);
        if (partial) throw bounds::RowsChanged{bounds::MSG_ROWS_CHANGED_STREAM};
        throw;
    }
    drop_labels(f);
    return {};
}

pipeline::LeafOfRows leaf_of_csr_rows(const Estimator& e, const sparse::Csr& csr) {
    return [&e, &csr] {
        const auto* state = std::get_if<TreeState<double>>(&e.fitted.tree);
        if (state == nullptr) return std::vector<std::int64_t>{};
        std::vector<std::int64_t> entries(state->n_leaves());
        std::iota(entries.begin(), entries.end(), std::int64_t{0});
        return sparse::route(*state, entries, csr, e.settings.route_beam);
    };
}

Expected<std::vector<std::int64_t>> predict_csr(const Estimator& e, const sparse::Csr& csr) {
    const Fitted& f = e.fitted;
    if (!f.labels) return Error{MSG_NOT_FINALISED};
    if (Status st = check_dim(f, csr.n_features); !st) return Error{st.error()};
    if (Status st = sparse::validate(csr); !st) return Error{st.error()};
    const auto* state = std::get_if<TreeState<double>>(&f.tree);
    if (state == nullptr) return Error{MSG_NO_TREE};
    // The rule of a hyperbolic fit labels lifted rows, and CSR rows are never lifted.
    if (lifts_rows(e.settings)) return Error{MSG_HYPERBOLIC};
    require_labels_room(csr.rows());
    if (f.rule) {
        return f.rule->label_csr(csr.data, sparse::unsigned_view(csr.indices), sparse::unsigned_view(csr.indptr),
                                 csr.n_features);
    }
    if (Status st = check_labels_fit(f, *state); !st) return Error{st.error()};
    return sparse::route(*state, *f.labels, csr, e.settings.route_beam);
}

}  // namespace sorvan::estimator
