/*
 * Explicit instantiations that supply the definitions which the extern template declarations in
 * feature.hpp link against.
 */
#include "feature_impl.hpp"

namespace sorvan {

template struct SecondMoment<float>;
template struct SecondMoment<double>;
SORVAN_FOR_EACH_KIND(SORVAN_LEAF_TYPE, template struct)

}  // namespace sorvan
