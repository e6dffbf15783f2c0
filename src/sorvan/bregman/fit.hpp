#pragma once
// The fit of BregmanSorvan: rows stream once into a Bregman tree, a head clusters its leaf entries, and every row
// takes the label of its nearest entry in the finished tree. Pure C++: the binding checks the parameters and the
// value domain first and calls this without the interpreter lock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "divergence.hpp"
#include "tree.hpp"
#include "../base/expected.hpp"

namespace sorvan::bregman {

// The settings of one fit, with the estimator's defaults.
struct Params {
    std::uint64_t n_clusters = 8;
    BregmanHead head = BregmanHead::KMeans;
    double beta = 1.0;             // inverse temperature of the mixture head
    double threshold = 0.0;        // the tree's absorption threshold; 0 lets the rebuilds choose it
    std::uint64_t branching = 50;
    std::uint64_t leaf_cap = 50;
    std::uint64_t max_leaves = 2048;
    std::uint64_t max_iter = 100;  // Lloyd passes of "kmeans", EM iterations of "mixture"
    std::uint64_t n_init = 4;      // restarts of "kmeans"
    std::uint64_t seed = 0;
};

struct Fit {
    std::vector<std::int64_t> labels;  // one per row, in row order
    std::uint64_t n_leaves = 0;        // leaf entries of the finished tree
};

// Each row's label is the head's label of its nearest entry; on the pool from 4096 rows, with the same result.
template <Divergence D>
std::vector<std::int64_t> label_rows(const BregmanTree<D>& tree, std::span<const std::uint64_t> entry_labels,
                                     std::span<const double> rows, std::size_t n);

// The whole fit under the divergence `kind` names. The caller has ensured n >= n_clusters >= 1, a finite positive
// beta, tree sizes an insertion can finish with, and every value finite, below the magnitude bound and inside the
// divergence's domain. A tree that ends with fewer entries than n_clusters is an error for the "kmeans" and
// "mixture" heads (the data, not a fault). A row that no longer passes those checks when the tree reads it (another
// thread changed it) throws bounds::RowsChanged; the labelling reads the rows again and takes what it finds.
Expected<Fit> fit(DivKind kind, std::span<const double> rows, std::size_t n, std::size_t dim, const Params& p);

}  // namespace sorvan::bregman
