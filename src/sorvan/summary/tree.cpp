#include "tree_impl.hpp"

#include "../clustering/keywords.hpp"

namespace sorvan {

namespace tree::detail {

void fault_tree_sizes(std::uint64_t branching, std::uint64_t leaf_cap, std::uint64_t max_leaves) {
    fault(keywords::check_tree_sizes(branching, leaf_cap, max_leaves).error());
}

}  // namespace tree::detail

template class CFTree<float, Spherical>;
template class CFTree<float, Diagonal>;
template class CFTree<float, Full>;
template class CFTree<float, FdSketch>;
template class CFTree<double, Spherical>;
template class CFTree<double, Diagonal>;
template class CFTree<double, Full>;
template class CFTree<double, FdSketch>;

}  // namespace sorvan
