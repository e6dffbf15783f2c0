#pragma once
// The bounds of every list of the estimator record, from the sizes a first pass over the record read (a Survey), so
// that the second pass holds no list beyond them whatever the order of the keys. Each bound is one that every model
// the writer saves keeps, and that whatever loads keeps through later calls:
//
//   labels                         the leaf entries of the record's tree (0 without one)
//   proba                          entries x entries: at most one posterior column per leaf
//   nmf_components, [i]            nmf_dim components; dim values each when the record holds a tree (without one,
//                                  the components of an earlier width may remain)
//   tree nodes, entries            no size bounds them (a tree may hold entries past max_leaves when no rebuild can
//                                  merge, and unreachable nodes or entries no leaf lists load): the bytes left in
//                                  the record do, at the fewest bytes a node or feature record takes
//   node children                  max(branching, leaf_cap): a split keeps every node within its cap
//   feature mean, ssd              the tree's dim
//   feature scatter                dim (dim + 1) / 2
//   feature sketch, [i]            max(dim, 1) buffers (ell never exceeds it) of dim values
//   rule labels, rows              the length of rows (for d > 0), and labels times the rule's width d (the
//                                  estimator's dim; inside a projected rule, the length of its basis)
//   rule centre, basis, basis[i]   d, nmf_dim, d
//   mixture logw, kernel lists     each the other's length (the components)
//   kernel rows, factor rows       d (a latent rank and an AR order stay below d; AR predictors hold d + 1 rows)
//
// A refusal reads "corrupt model: ..."; where the check of the whole record would name the same fault (the rule's
// centres, the projected rule's width) it says the same words.

#include "reader.hpp"

namespace sorvan::io {

// Limits for the second pass over an estimator record whose first pass filled `survey`.
class EstimatorListLimits final : public ListLimits {
public:
    explicit EstimatorListLimits(const Survey& survey);
    ListBound bound(std::span<const PathStep> path) const override;
    std::string refusal(std::span<const PathStep> path, std::uint64_t most) const override;

private:
    struct Tree {
        bool present = false;
        std::string_view variant;
        std::uint64_t entries = 0;
        std::uint64_t dim = 0;
        std::uint64_t children = 0;  // max(branching, leaf_cap)
    };
    const Tree* tree(std::string_view key) const;
    // Leaf entries of the record's tree; nothing when the survey did not learn them.
    std::optional<std::uint64_t> leaves() const;
    // The item count of the list at `path`, `key` appended, as the survey saw it.
    std::optional<std::uint64_t> items(std::span<const PathStep> path, std::string_view key) const;

    Tree tree64_;
    Tree tree32_;
    std::optional<std::uint64_t> dim_;
    std::optional<std::uint64_t> nmf_dim_;  // 0 for a null nmf_dim, nothing when the key is absent
};

}  // namespace sorvan::io
