#pragma once
// The sizes of an estimator record checked against each other, and the bounds of every list of the record, from
// what a first pass over the record read (a Survey), so that the second pass holds no list beyond them whatever
// the order of the keys. Each check and bound is one that every model the writer saves keeps, and that whatever
// loads keeps through later calls.
//
// Before the second pass (`disagreement`), refused holding nothing:
//   a tree in each precision       no writer saves two
//   the tree's dim                 the record's dim
//   labels, proba                  a label per leaf entry, a posterior row of k values per leaf entry; neither
//                                  without a tree
//   nmf_components                 beside their reconstruction error, or neither (unless stepped over, below)
//   nmf_components                 all as wide as the tree, at most nmf_dim of them and at most their width (a
//                                  projection's rank never exceeds the values in a row); components of another width
//                                  are those of an earlier fit, which a tree of the new width replaced (files written
//                                  before that rule load without them: the second pass steps over them, `skipped`);
//                                  without a tree, the components of an earlier fit, all of one width of at least 1
//   a rule                         a tree under it, and rows of at least one value (d > 0)
//   a centre rule                  rows = labels x its width d (the estimator's dim; inside a projected rule, the
//                                  number of its basis rows), and at most as many centres as a mixture has
//                                  components (below)
//   a projected rule               at most min(nmf_dim, d) basis rows of d values, a centre of d
//   a mixture                      at most n_clusters components (with n_clusters 0, auto_k_max, else 20, or for
//                                  the head that may try every count the larger of max_leaves and the tree's
//                                  leaves: a rule stays through later chunks while a rebuild merges leaves, so the
//                                  leaves alone bound nothing); every kernel list as long as `logw`, every row of
//                                  numbers as wide as it must be (below)
// Bounds of the second pass (labels and proba need none: the first pass counted them):
//   nmf_components, [i]            nmf_dim components of exactly the width they share
//   tree nodes, entries            no size bounds them (a tree may hold entries past max_leaves when no rebuild can
//                                  merge, and unreachable nodes or entries no leaf lists load): they are what the
//                                  record holds, a few bytes each at least
//   node children                  the larger arena: a longer list repeats a child (more than branching or
//                                  leaf_cap pass: the next insertion splits the node)
//   feature mean, ssd              the tree's dim
//   feature scatter                dim (dim + 1) / 2
//   feature sketch, [i]            max(dim, 1) buffers (ell never exceeds it) of exactly dim values
//   rule labels, rows              the length of rows (for d > 0), and labels times the rule's width d
//   rule centre, basis, basis[i]   d, nmf_dim, exactly d
//   mixture logw, kernel lists     each the other's length (the components)
//   kernel rows                    exactly d: means, inv_var, a factor analyser's noise, a factor's rows and their
//                                  values, a loading's values; at most d loadings and m_chol rows (a latent rank
//                                  stays below d) of 1 to d values; a stationary covariance: a factor of d rows of
//                                  d, 1 to d + 1 predictors (predictor m holds m coefficients), d + 1 variances
// So a row of numbers never stands empty where values belong, and memory stays in proportion to the bytes read.
//
// A refusal reads "corrupt model: ..."; where the check of the whole record would name the same fault (the tree's
// dimension, the rule's centres, the projected rule's width, the mixture's counts) it says the same words.

#include "reader.hpp"

namespace sorvan::io {

// Limits for the second pass over an estimator record whose first pass filled `survey`.
class EstimatorListLimits final : public ListLimits {
public:
    explicit EstimatorListLimits(const Survey& survey);
    ListBound bound(std::span<const PathStep> path) const override;
    std::string refusal(std::span<const PathStep> path, const ListBound& bound, std::uint64_t found) const override;
    std::optional<std::string> disagreement() const override;
    bool skipped(std::span<const PathStep> path) const override;

private:
    struct Tree {
        bool present = false;
        std::string_view variant;
        std::uint64_t nodes = 0;
        std::uint64_t entries = 0;
        std::uint64_t dim = 0;
    };
    const Tree* tree(std::string_view key) const;
    // The tree the estimator's fields are measured by: the double-precision one first.
    const Tree* main_tree() const;
    // The item count of the list at `path`, `key` appended, as the survey saw it.
    std::optional<std::uint64_t> items(std::span<const PathStep> path, std::string_view key) const;
    std::optional<std::string> rule_disagreement() const;
    // The most clusters, so centres or mixture components, the record's head fits under its settings.
    std::uint64_t cluster_ceiling() const;
    // Whether the optional value at `key` was present.
    bool held(std::string_view key) const;

    Tree tree64_;
    Tree tree32_;
    std::optional<std::uint64_t> dim_;
    std::optional<std::uint64_t> nmf_dim_;  // 0 for a null nmf_dim, nothing when the key is absent
    bool stale_components_ = false;         // components of another width than the tree's
};

}  // namespace sorvan::io
