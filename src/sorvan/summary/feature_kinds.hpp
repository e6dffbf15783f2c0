#pragma once
// The eight leaf types, the four feature kinds in both precisions, written once. A class template over a leaf
// type is compiled for all of them with SORVAN_INSTANTIATE_FOR_LEAVES(S) in its source file; a header that defines
// such a template inline declares the same instantiations with SORVAN_EXTERN_FOR_LEAVES(S), so that other files
// use the compiled ones. S may be qualified.

#include "feature.hpp"

#define SORVAN_FOR_EACH_LEAF(X, S)                                                                                 \
    X(S, ::sorvan::Spherical<float>)                                                                              \
    X(S, ::sorvan::Spherical<double>)                                                                             \
    X(S, ::sorvan::Diagonal<float>)                                                                               \
    X(S, ::sorvan::Diagonal<double>)                                                                              \
    X(S, ::sorvan::Full<float>)                                                                                   \
    X(S, ::sorvan::Full<double>)                                                                                  \
    X(S, ::sorvan::FdSketch<float>)                                                                               \
    X(S, ::sorvan::FdSketch<double>)

#define SORVAN_INSTANTIATE_LEAF(S, F) template struct S<F>;
#define SORVAN_EXTERN_LEAF(S, F) extern template struct S<F>;
#define SORVAN_INSTANTIATE_FOR_LEAVES(S) SORVAN_FOR_EACH_LEAF(SORVAN_INSTANTIATE_LEAF, S)
#define SORVAN_EXTERN_FOR_LEAVES(S) SORVAN_FOR_EACH_LEAF(SORVAN_EXTERN_LEAF, S)
