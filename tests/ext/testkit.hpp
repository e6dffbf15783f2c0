#pragma once
// The test-only module _sorvan_testkit: one registration function per component adds that component's methods.

#include <span>
#include <string>
#include <vector>

#include "kit/kit.hpp"

namespace sorvan::testkit {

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
int add_kit_types(PyObject* module);

}  // namespace sorvan::testkit
