#pragma once
// The test-only module _sorvan_testkit: one registration function per component adds that component's methods.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "sorvan/summary/feature.hpp"

namespace sorvan::testkit {

// The test module's functions run at the boundary as the module's own do, under the test module's name.
template <class F>
PyObject* guarded(F&& f) noexcept {
    return python::guarded({nullptr, "_sorvan_testkit"}, std::forward<F>(f));
}

class Methods {
public:
    // `doc` may start with a text signature; it is kept alive for the process.
    void add(const char* name, python::FastFunction fn, std::string doc);
    void add(const char* name, python::FastKeywordsFunction fn, std::string doc);
    // The table with its terminating entry; stable once registration is over.
    PyMethodDef* table();

private:
    std::vector<PyMethodDef> defs_;
    std::vector<std::string*> docs_;
};

// An input array converted (copied only when needed) to a C-contiguous array of T.
template <class T>
struct InArray {
    python::Ref array;
    std::span<const T> values;
    std::vector<npy_intp> shape;
};

template <class T>
InArray<T> in_array(PyObject* obj) {
    python::ensure_numpy();
    python::Ref a = python::Ref::steal(python::check(
        PyArray_FROM_OTF(obj, python::numpy_type<T>(), NPY_ARRAY_IN_ARRAY)));
    auto* arr = reinterpret_cast<PyArrayObject*>(a.get());
    const auto* data = static_cast<const T*>(PyArray_DATA(arr));
    const auto size = static_cast<std::size_t>(PyArray_SIZE(arr));
    std::vector<npy_intp> shape(PyArray_DIMS(arr), PyArray_DIMS(arr) + PyArray_NDIM(arr));
    return {std::move(a), std::span<const T>(data, size), std::move(shape)};
}

// The column count of a 2-D input; ValueError naming it otherwise.
template <class T>
std::size_t cols(const InArray<T>& a, const char* name) {
    if (a.shape.size() != 2) python::raise_value_error(std::string(name) + " must be 2-D");
    return static_cast<std::size_t>(a.shape[1]);
}

// TypeError unless a positional-only entry point got exactly `want` arguments.
inline void expect_args(Py_ssize_t nargs, Py_ssize_t want, const char* name) {
    if (nargs != want) python::raise_type_error(std::string(name) + " takes " + std::to_string(want) + " arguments");
}

// Whether `obj` is a float32 array: entry points that serve both precisions pick theirs from it.
inline bool is_single(PyObject* obj) {
    python::ensure_numpy();
    return PyArray_Check(obj) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(obj)) == NPY_FLOAT32;
}

// Leaves of kind F from the rows (n, d): row i is added to leaf leaf_of_row[i].
template <class F>
std::vector<F> leaves_from(PyObject* rows_obj, PyObject* leaf_of_obj) {
    using T = typename F::Scalar;
    const auto rows = in_array<T>(rows_obj);
    const auto leaf_of = in_array<std::int64_t>(leaf_of_obj);
    if (rows.shape.size() != 2) python::raise_value_error("rows must be 2-D");
    const std::size_t n = static_cast<std::size_t>(rows.shape[0]);
    const std::size_t d = static_cast<std::size_t>(rows.shape[1]);
    if (leaf_of.values.size() != n) python::raise_value_error("one leaf index per row");
    std::size_t n_leaves = 0;
    for (const std::int64_t l : leaf_of.values) {
        if (l < 0) python::raise_value_error("leaf indices must be non-negative");
        n_leaves = std::max(n_leaves, static_cast<std::size_t>(l) + 1);
    }
    std::vector<F> leaves(n_leaves, F::empty(d));
    for (std::size_t i = 0; i < n; ++i) {
        leaves[static_cast<std::size_t>(leaf_of.values[i])].add_point(rows.values.subspan(i * d, d));
    }
    return leaves;
}

// Calls fn.template operator()<F>() for the feature kind named `kind` in precision T.
template <class T, class Fn>
PyObject* with_kind(std::string_view kind, Fn&& fn) {
    if (kind == "spherical") return fn.template operator()<Spherical<T>>();
    if (kind == "diagonal") return fn.template operator()<Diagonal<T>>();
    if (kind == "full") return fn.template operator()<Full<T>>();
    if (kind == "fd") return fn.template operator()<FdSketch<T>>();
    python::raise_value_error("kind must be 'spherical', 'diagonal', 'full' or 'fd'");
}

// The same in the precision of `rows` (float32 or float64).
template <class Fn>
PyObject* with_kind_of(PyObject* rows, std::string_view kind, Fn&& fn) {
    return is_single(rows) ? with_kind<float>(kind, fn) : with_kind<double>(kind, fn);
}

// Returns -1 with an exception set on failure.
using TypeAdder = int (*)(PyObject* module);

void add_kit_methods(Methods& m);
void add_kmeans_methods(Methods& m);
void add_heads_methods(Methods& m);
void add_directional_methods(Methods& m);
void add_mixture_methods(Methods& m);
void add_model_methods(Methods& m);
void add_order_methods(Methods& m);
void add_intake_methods(Methods& m);
void add_distance_methods(Methods& m);
void add_pipeline_methods(Methods& m);
void add_shard_methods(Methods& m);
void add_wasserstein_methods(Methods& m);
void add_toeplitz_methods(Methods& m);
void add_codec_methods(Methods& m);
void add_graph_methods(Methods& m);
void add_nmf_methods(Methods& m);
void add_bregman_methods(Methods& m);
void add_topology_methods(Methods& m);
void add_density_methods(Methods& m);
void add_room_methods(Methods& m);
int add_kit_types(PyObject* module);

}  // namespace sorvan::testkit
