#pragma once
// Rows in compressed sparse row (CSR) form: the checks every CSR entry point makes, the sparse one-shot clustering,
// and the bridge from CSR rows to the estimator's double-precision tree.
//
// The one-shot road never forms a dense row. A leader pass summarises the rows into spherical micro-clusters whose
// centroid sums are kept feature-major, so each stored entry updates every micro-cluster's dot product in one
// contiguous sweep; the head clusters the micro-clusters; a `SparseRule` then labels each row from its stored
// entries alone. Only the centroid sums are dense, one run of n_features values per micro-cluster, hence the cap
// on n_features.
//
// The estimator's tree takes dense rows: CSR rows enter it through one reused row buffer of n_features zeros.
//
// A column stored twice in one row counts with the sum of its values everywhere, as a dense conversion of the
// matrix would give.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../base/expected.hpp"
#include "../summary/feature.hpp"
#include "../clustering/head_fit.hpp"
#include "../clustering/keywords.hpp"
#include "../clustering/method.hpp"
#include "mixture.hpp"
#include "room.hpp"
#include "../summary/tree_state.hpp"

namespace sorvan::sparse {

// The widest rows the CSR entry points take: the one-shot road keeps a dense centroid per micro-cluster and the
// estimator a dense row buffer.
inline constexpr std::uint64_t MAX_FEATURES = std::uint64_t{1} << 30;

// A CSR matrix borrowed from the caller: row r holds data[p] at column indices[p] for p in [indptr[r],
// indptr[r + 1]).
struct Csr {
    std::span<const double> data;
    std::span<const std::int64_t> indices;
    std::span<const std::int64_t> indptr;
    std::uint64_t n_features = 0;

    // len(indptr) - 1, and 0 for an empty indptr.
    std::size_t rows() const noexcept { return indptr.empty() ? 0 : indptr.size() - 1; }
    // The stored positions of row r. Valid once `validate` passed.
    std::size_t begin(std::size_t r) const noexcept { return static_cast<std::size_t>(indptr[r]); }
    std::size_t end(std::size_t r) const noexcept { return static_cast<std::size_t>(indptr[r + 1]); }
};

// The checks, in this order, that make every row's positions lie inside the arrays and every column below
// n_features: n_features in [1, MAX_FEATURES]; data and indices of one length; indptr starting at 0 and ending at
// nnz; indptr non-decreasing; every column in range; every value finite and below the magnitude bound of dense
// rows of n_features columns (rows::scan). The message of the first failure.
Status validate(const Csr& csr);

// A validated CSR matrix that the road owns: the caller's rows with repeated columns summed, or rows scaled to
// unit length. `view()` reads it; storage left empty reads the caller's array instead.
class OwnedCsr {
public:
    explicit OwnedCsr(const Csr& source) : view_(source) {}
    OwnedCsr(const OwnedCsr&) = delete;
    OwnedCsr& operator=(const OwnedCsr&) = delete;

    const Csr& view() const noexcept { return view_; }

    // When some row stores a column twice, a copy in which each row keeps every column once, at its first
    // position, holding the sum of the column's values in stored order. With a probe, the copy is measured first
    // (room::require_copy, for `call`, with `after` what the call takes beyond it). What that check leaves the rest
    // of the call (room::left_by_copy): unbounded where it copied or measured nothing.
    double sum_repeated_columns(const room::Probe& available = {}, std::string_view call = {},
                                std::optional<double> after = std::nullopt);
    // Divides the values of every row by the row's Euclidean norm (squares summed in stored order); rows whose sum
    // is not positive stay as they are.
    void scale_rows_to_unit_length();

private:
    Csr view_;
    std::vector<double> data_;
    std::vector<std::int64_t> indices_;
    std::vector<std::int64_t> indptr_;
};

// The bytes OwnedCsr::sum_repeated_columns copies of rows with these index arrays: 0 where no row stores a column
// twice. The arrays need not be validated: a row whose pointers leave them ends the reading, with what was found.
double summed_copy_bytes(std::span<const std::int64_t> indices, std::span<const std::int64_t> indptr);

// The micro-clusters of the leader pass, in order of creation, and the one each row joined.
struct LeaderSummary {
    std::vector<Spherical<double>> features;
    std::vector<std::uint64_t> assign;
};

// One pass over the rows in order: a row joins the nearest micro-cluster within `threshold` (squared Euclidean),
// else opens a new one while fewer than min(n, max(max_leaves, 1)) exist, else joins the nearest one whose weight
// is below 32 n / bound (the nearest overall when none is). The caller has validated the rows and summed repeated
// columns. Each row's values are read once, into a checked copy (bounds::RowCopy): a row that another thread changed
// after the check so that no checked row holds it throws bounds::RowsChanged as it is read. Before it opens a
// micro-cluster past room.most it throws AllocationRefused.
LeaderSummary leader_pass(const Csr& csr, std::uint64_t max_leaves, double threshold,
                          const room::LeafRoom& room = {});

// Labels CSR rows from their stored entries: the nearest of a set of labelled centres, or the component of largest
// score of a mixture whose kernel's score splits over a row's stored entries (its `sparse`: the diagonal
// Gaussian, von Mises-Fisher and Watson kernels).
struct SparseRule {
    // Coordinate i of centre j at centres[i * k + j]; centre j stands for cluster labels[j].
    struct Centers {
        std::vector<double> centres;
        std::vector<double> sqnorms;
        std::vector<std::int64_t> labels;
    };
    // Borrows the mixture, which must outlive the rule; `base` holds the kernel's `sparse_base()`, the row-free
    // term of each component's score.
    struct Posterior {
        std::vector<double> base;
        const Mixture* mixture = nullptr;
    };

    std::variant<Centers, Posterior> value;

    // The centres of the clusters that hold weight: the weighted means of the features labelled with each label
    // (negative labels left out), in label order, scaled to unit length with `unit_length`. None when no cluster
    // holds weight.
    static std::optional<SparseRule> centers(std::span<const Spherical<double>> features,
                                             std::span<const std::int64_t> labels, std::uint64_t n_features,
                                             bool unit_length);
    // None for a kernel whose score does not split over a row's stored entries.
    static std::optional<SparseRule> posterior(const Mixture& mixture);

    // One label per row, in row order; in parallel from pool::PARALLEL_MIN_ROWS rows on, with the same labels.
    std::vector<std::int64_t> label_rows(const Csr& csr) const;
};

// The settings of the one-shot road, validated by the caller.
struct Params {
    Kind kind;                            // a parametric head
    model::HeadParams head;               // what the head is asked for
    double threshold = 0.0;               // leader-pass join threshold, squared Euclidean
    std::uint64_t max_leaves = 2048;      // micro-cluster bound; 0 acts as 1
    keywords::ProjectionSpec projection;  // of the leaf summary
    // What the caller's copy of the rows left the pass (room::left_by_copy), where its check weighed the pass.
    double left = std::numeric_limits<double>::infinity();
};

struct Result {
    std::vector<std::int64_t> labels;  // one per row, in row order
    std::size_t microclusters = 0;
    std::size_t clusters = 0;  // one past the largest label the head gave a micro-cluster
    std::optional<keywords::AutoCount> auto_count;  // what n_clusters = 0 came to, for a head that searched
    std::vector<std::string> warnings;  // what the head's result calls for (pipeline::fit_warnings), in order
};

// Clusters validated CSR rows (at least one): leader pass, the head on the micro-clusters, then every row labelled
// by the head's point rule, by a SparseRule, or by its micro-cluster's label. The directional heads read every row
// at unit length. Errors are the pipeline's; micro-clusters that memory cannot hold with their clustering
// (room::leader_room) throw AllocationRefused.
Expected<Result> cluster(const Csr& csr, const Params& params, const room::Probe& available = room::probe_memory);

// ----- the estimator's tree -----

// Inserts the rows into the tree one at a time (in `order` when it is not empty), each as a dense row of
// n_features values with the sum of its stored values at each stored column. The tree's width is n_features. Once
// the tree holds more leaf entries than the room follows (LeafRoom::follow), or an insertion of a bounded room
// cannot allocate, it throws AllocationRefused, the rows before staying in.
void insert_rows(TreeState<double>& state, const Csr& csr, std::span<const std::uint32_t> order,
                 room::LeafRoom room = {});

// labels[e] for the leaf entry e each row routes to (TreeState::nearest_entry), in row order. labels covers the
// tree's entries and the tree's width is n_features.
std::vector<std::int64_t> route(const TreeState<double>& state, std::span<const std::int64_t> labels, const Csr& csr,
                                std::uint64_t route_beam);

// The columns of a validated matrix as the unsigned indices PointRule::label_csr reads.
std::span<const std::uint64_t> unsigned_view(std::span<const std::int64_t> values);

}  // namespace sorvan::sparse
