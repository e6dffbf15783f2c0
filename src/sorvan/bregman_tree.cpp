/*
 * Compiles the header's tree code once here for the four supported divergences.
 */
#include "bregman_tree.hpp"

namespace sorvan::bregman {

template class BregmanTree<SquaredEuclidean>;
template class BregmanTree<KullbackLeibler>;
template class BregmanTree<ItakuraSaito>;
template class BregmanTree<Logistic>;

}  // namespace sorvan::bregman
