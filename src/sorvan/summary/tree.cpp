/*
 * Instantiates the CF-tree classes and raises the fault for sizes with which an insertion could
 * not terminate.
 */
#include "tree_impl.hpp"

#include "../clustering/keywords.hpp"

namespace sorvan {

namespace tree::detail {

void fault_tree_sizes(std::uint64_t branching, std::uint64_t leaf_cap, std::uint64_t max_leaves) {
    fault(keywords::check_tree_sizes(branching, leaf_cap, max_leaves).error());
}

}  // namespace tree::detail

SORVAN_FOR_EACH_KIND(SORVAN_TREE_TYPE, template class)

}  // namespace sorvan
