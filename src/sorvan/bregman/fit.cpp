/*
 * Runs a whole fit for one divergence: the rows go one by one into a BregmanTree, the chosen head
 * clusters the tree's leaf entries, and each row then takes the label of its nearest entry. The
 * head therefore works on entries and not on rows. fit turns the run-time DivKind into a template
 * argument once, so the steps below it run with the divergence fixed.
 */
#include "fit.hpp"

#include <string>

#include "heads.hpp"
#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../base/pool.hpp"
#include "../summary/feature_bounds.hpp"

namespace sorvan::bregman {

namespace {

// Returns one label per entry, in entry order, which label_rows relies on when it indexes the
// labels by entry. Ward is given only the cluster count; beta reaches the mixture alone, and
// n_init k-means alone.
template <Divergence D>
std::vector<std::uint64_t> head_labels(std::span<const BregmanCf<D>> entries, const Params& p) {
    switch (p.head) {
        case BregmanHead::KMeans: return bregman_kmeans<D>(entries, p.n_clusters, p.max_iter, p.n_init, p.seed).labels;
        case BregmanHead::Ward: return bregman_ward<D>(entries, p.n_clusters);
        case BregmanHead::Mixture: return bregman_mixture<D>(entries, p.n_clusters, p.beta, p.max_iter, p.seed);
    }
    fault("unknown Bregman head");
}

}  // namespace

template <Divergence D>
std::vector<std::int64_t> label_rows(const BregmanTree<D>& tree, std::span<const std::uint64_t> entry_labels,
                                     std::span<const double> rows, std::size_t n) {
    require(entry_labels.size() == tree.entries.size(), "one head label per entry");
    const std::size_t dim = static_cast<std::size_t>(tree.dim);
    // A row's label depends on nothing but its own values, the tree and the entry labels, so the
    // rows can be labelled in any order.
    return pool::map_row_blocks<std::int64_t>(n, [&](std::size_t i) {
        return static_cast<std::int64_t>(entry_labels[tree.nearest_entry(rows.subspan(i * dim, dim))]);
    });
}

namespace {

template <Divergence D>
Expected<Fit> bregman_run(std::span<const double> rows, std::size_t n, std::size_t dim, const Params& p) {
    // Keeps each subspan below inside the buffer; a longer buffer is accepted and its tail
    // ignored.
    require(rows.size() >= n * dim, "fewer values than n rows of dim columns");
    BregmanTree<D> tree(dim, p.branching, p.leaf_cap, p.threshold, p.max_leaves);
    // The caller's rows may change after their check (another thread writing the array): each is read once, into a
    // copy checked again, its domain too, since a value outside it makes every divergence it enters NaN or infinite.
    bounds::RowCopy<double> copy(dim);
    const interrupt::RowPolls polls(dim);
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        const std::span<const double> row = copy.take(rows.subspan(i * dim, dim));
        // The rows are expected to have passed validate already, so a value outside the domain
        // here is thrown as a change and not returned as an Error. The test stands before insert,
        // so that the row does not enter the tree's means.
        if (!admits_row<D>(row)) throw bounds::RowsChanged{};
        tree.insert(row);
    }
    // Rows that the tree absorbs into fewer entries than clusters (repeated rows, a wide threshold) are the
    // caller's data, not an internal failure; Ward alone returns fewer clusters instead.
    if (p.head != BregmanHead::Ward && tree.entries.size() < p.n_clusters) {
        // With 3 entries and n_clusters = 5, k-means and the mixture stop here, before the head
        // runs.
        return Error{"the tree holds " + std::to_string(tree.entries.size()) + " leaf entries, fewer than n_clusters=" +
                     std::to_string(p.n_clusters) + "; lower n_clusters or the threshold"};
    }
    const std::vector<std::uint64_t> entry_labels = head_labels<D>(tree.entries, p);
    return Fit{label_rows<D>(tree, entry_labels, rows, n), tree.entries.size()};
}

}  // namespace

Expected<Fit> fit(DivKind kind, std::span<const double> rows, std::size_t n, std::size_t dim, const Params& p) {
    return with_divergence(kind, [&]<Divergence D>() { return bregman_run<D>(rows, n, dim, p); });
}

// label_rows is defined in this source file and not in a header, so callers elsewhere rely on the
// instances listed here. A new divergence needs its own line if label_rows is called for it from
// another file.
template std::vector<std::int64_t> label_rows<SquaredEuclidean>(const BregmanTree<SquaredEuclidean>&,
                                                                std::span<const std::uint64_t>,
                                                                std::span<const double>, std::size_t);
template std::vector<std::int64_t> label_rows<KullbackLeibler>(const BregmanTree<KullbackLeibler>&,
                                                               std::span<const std::uint64_t>,
                                                               std::span<const double>, std::size_t);
template std::vector<std::int64_t> label_rows<ItakuraSaito>(const BregmanTree<ItakuraSaito>&,
                                                            std::span<const std::uint64_t>, std::span<const double>,
                                                            std::size_t);
template std::vector<std::int64_t> label_rows<Logistic>(const BregmanTree<Logistic>&, std::span<const std::uint64_t>,
                                                        std::span<const double>, std::size_t);

}  // namespace sorvan::bregman
