// The canonical row order, for cross-checks against SciPy's sparse matrices.

#include "sorvan/summary/order.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// Orders dense rows in precision T and returns the permutation as an array. The rank is checked
// before shape[1] is read, and a failure reported by the ordering is raised as a ValueError.
template <class T>
PyObject* dense_order(PyObject* rows_obj) {
    auto rows = in_array<T>(rows_obj);
    if (rows.shape.size() != 2) raise_value_error("rows must be 2-D");
    auto perm = order::canonical_permutation<T>(rows.values, static_cast<std::size_t>(rows.shape[0]),
                                                static_cast<std::size_t>(rows.shape[1]));
    if (!perm.ok()) raise_value_error(perm.error());
    return to_array(std::move(perm).value()).release();
}

// Float32 arrays are ordered as float32; other input, including objects that are not arrays, is
// read as double.
PyObject* canonical_permutation(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 1) raise_type_error("canonical_permutation(rows)");
        // PyArray_Check goes through NumPy's C API table, which has to be loaded before its first
        // use.
        ensure_numpy();
        // The type check guards the cast: PyArray_TYPE reads array fields that another object does
        // not have.
        if (PyArray_Check(args[0]) &&
            PyArray_TYPE(reinterpret_cast<PyArrayObject*>(args[0])) == NPY_FLOAT32) {
            return dense_order<float>(args[0]);
        }
        return dense_order<double>(args[0]);
    });
}

// Takes the CSR triplet with its values read as double and both index arrays as 64-bit integers.
// n_features is passed separately because the triplet does not record the width: empty trailing
// columns leave no trace in indices.
PyObject* canonical_permutation_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 4) raise_type_error("canonical_permutation_csr(data, indices, indptr, n_features)");
        auto data = in_array<double>(args[0]);
        auto indices = in_array<std::int64_t>(args[1]);
        auto indptr = in_array<std::int64_t>(args[2]);
        auto perm = order::canonical_permutation_csr(data.values, indices.values, indptr.values,
                                                     to_usize(args[3], "n_features"));
        if (!perm.ok()) raise_value_error(perm.error());
        return to_array(std::move(perm).value()).release();
    });
}

}  // namespace

// Registers the dense and the CSR entry point.
void add_order_methods(Methods& m) {
    m.add("canonical_permutation", canonical_permutation, "The canonical order of dense rows.");
    m.add("canonical_permutation_csr", canonical_permutation_csr, "The canonical order of CSR rows.");
}

}  // namespace sorvan::testkit
