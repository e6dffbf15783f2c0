#include "feature_impl.hpp"

namespace sorvan {

template struct SecondMoment<float>;
template struct SecondMoment<double>;
template struct Spherical<float>;
template struct Spherical<double>;
template struct Diagonal<float>;
template struct Diagonal<double>;
template struct Full<float>;
template struct Full<double>;

}  // namespace sorvan
