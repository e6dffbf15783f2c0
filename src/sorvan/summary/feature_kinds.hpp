#pragma once
// The four feature kinds in both precisions, written once. SORVAN_FOR_EACH_KIND(X, A) expands X(A, T, K) for every
// precision T and kind K; the shapes below cover what the sources compile per kind:
//   SORVAN_INSTANTIATE_FOR_LEAVES(S)   template struct S<K<T>>, a class template over the leaf type, in its .cpp;
//   SORVAN_INSTANTIATE_FOR_TREES(S)    template struct S<CFTree<T, K>>, the same over the tree type;
//   SORVAN_FOR_EACH_KIND(SORVAN_LEAF_TYPE, prefix) and (SORVAN_TREE_TYPE, prefix): the leaf types and the trees
//   themselves after a prefix such as `extern template struct`.
// Only macros: the names are resolved where a macro is used, after feature.hpp (and tree.hpp for the trees).

#define SORVAN_FOR_EACH_KIND(X, A)                                                                                \
    X(A, float, Spherical)                                                                                        \
    X(A, double, Spherical)                                                                                       \
    X(A, float, Diagonal)                                                                                         \
    X(A, double, Diagonal)                                                                                        \
    X(A, float, Full)                                                                                             \
    X(A, double, Full)                                                                                            \
    X(A, float, FdSketch)                                                                                         \
    X(A, double, FdSketch)

#define SORVAN_LEAF_TYPE(prefix, T, K) prefix ::sorvan::K<T>;
#define SORVAN_TREE_TYPE(prefix, T, K) prefix ::sorvan::CFTree<T, ::sorvan::K>;
#define SORVAN_OVER_LEAF(S, T, K) template struct S<::sorvan::K<T>>;
#define SORVAN_OVER_TREE(S, T, K) template struct S<::sorvan::CFTree<T, ::sorvan::K>>;
#define SORVAN_INSTANTIATE_FOR_LEAVES(S) SORVAN_FOR_EACH_KIND(SORVAN_OVER_LEAF, S)
#define SORVAN_INSTANTIATE_FOR_TREES(S) SORVAN_FOR_EACH_KIND(SORVAN_OVER_TREE, S)
