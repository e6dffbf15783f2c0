// Compiled instances of the CF distances: every feature kind in both precisions.

#include "distance.hpp"

namespace sorvan {

SORVAN_INSTANTIATE_FOR_LEAVES(Distances)

}  // namespace sorvan
