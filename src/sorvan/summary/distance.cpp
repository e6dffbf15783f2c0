// Compiled instances of the CF distances: every feature kind in both precisions.

#include "distance.hpp"

namespace sorvan {

template struct Distances<Spherical<float>>;
template struct Distances<Spherical<double>>;
template struct Distances<Diagonal<float>>;
template struct Distances<Diagonal<double>>;
template struct Distances<Full<float>>;
template struct Distances<Full<double>>;
template struct Distances<FdSketch<float>>;
template struct Distances<FdSketch<double>>;

}  // namespace sorvan
