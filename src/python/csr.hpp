#pragma once
// CSR arguments: the stored values (1-D float64), column indices and row pointers (1-D int64) and the column count
// of a sparse matrix, taken as they are (nothing is converted) and borrowed read-only for the call.

#include <cstdint>
#include <utility>

#include "kit/kit.hpp"
#include "sorvan/sparse.hpp"

namespace sorvan::python {

struct CsrArgs {
    ArrayArg<double> data;
    ArrayArg<std::int64_t> indices;
    ArrayArg<std::int64_t> indptr;
    std::uint64_t n_features;

    // The matrix read in place; TypeError for an array that is not contiguous and aligned, checked in the order
    // data, indices, indptr.
    sparse::Csr view() const { return {data.contiguous(), indices.contiguous(), indptr.contiguous(), n_features}; }
};

// TypeError naming the argument for anything but the dtypes above (OverflowError for a negative n_features).
inline CsrArgs csr_args(PyObject* data, PyObject* indices, PyObject* indptr, PyObject* n_features) {
    auto values = array_arg<double>(data, "data", 1);
    auto columns = array_arg<std::int64_t>(indices, "indices", 1);
    auto pointers = array_arg<std::int64_t>(indptr, "indptr", 1);
    return {std::move(values), std::move(columns), std::move(pointers), to_usize(n_features, "n_features")};
}

}  // namespace sorvan::python
