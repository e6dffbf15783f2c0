/*
 * Checks tree sizes and compiles the member code for the CFTree pairs the header declares extern.
 */
#include "tree.hpp"

namespace sorvan {

namespace tree {

Status check_sizes(std::uint64_t branching, std::uint64_t leaf_cap, std::uint64_t max_leaves) {
    // With leaf_cap 0, one entry already overfills its leaf, yet split_up needs two children.
    if (branching >= 2 && leaf_cap >= 1 && max_leaves >= 1) return Status();
    return Error{"branching " + std::to_string(branching) + ", leaf_cap " + std::to_string(leaf_cap) +
                 ", max_leaves " + std::to_string(max_leaves) + ": an insert cannot terminate"};
}

}  // namespace tree

// Dropping a pair still declared extern can leave its users unresolved at link time.
template class CFTree<float, Spherical>;
template class CFTree<float, Diagonal>;
template class CFTree<float, Full>;
template class CFTree<float, FdSketch>;
template class CFTree<double, Spherical>;
template class CFTree<double, Diagonal>;
template class CFTree<double, Full>;
template class CFTree<double, FdSketch>;

}  // namespace sorvan
