#pragma once
// NumPy arrays that take over C++ vectors.
//
// A result vector is moved into a heap cell owned by a capsule; the capsule becomes the array's base object, so
// the array reads the vector's buffer in place and frees it when the last view dies. Nothing is copied.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <vector>

#include "ref.hpp"

namespace sorvan::python {

// Imports NumPy's C API on first use (the lock is held); throws PythonError if NumPy cannot be imported.
void ensure_numpy();

template <class T>
constexpr int numpy_type() {
    if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
    else if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return NPY_INT64;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return NPY_UINT64;
    else if constexpr (std::is_same_v<T, std::int32_t>) return NPY_INT32;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return NPY_UINT32;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return NPY_UINT8;
    else static_assert(sizeof(T) == 0, "no NumPy type for this element type");
}

template <class T>
constexpr const char* dtype_name() {
    if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, float>) return "float32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
    else static_assert(sizeof(T) == 0, "no NumPy type for this element type");
}

namespace detail {
// Takes ownership of `cell` (deleted through `destroy` when the capsule dies) and wraps data as an array.
PyObject* adopt(void* cell, void (*destroy)(void*), void* data, int type, int ndim, const npy_intp* dims);
}  // namespace detail

// A new array of shape `dims` over the vector's buffer; the product of dims must equal v.size().
template <class T>
Ref to_array(std::vector<T>&& v, std::span<const npy_intp> dims) {
    ensure_numpy();
    auto* cell = new std::vector<T>(std::move(v));
    if (cell->empty()) cell->reserve(1);  // a non-null buffer, so NumPy never allocates one of its own
    return Ref::steal(detail::adopt(
        cell, [](void* p) { delete static_cast<std::vector<T>*>(p); }, cell->data(), numpy_type<T>(),
        static_cast<int>(dims.size()), dims.data()));
}

template <class T>
Ref to_array(std::vector<T>&& v, std::initializer_list<npy_intp> dims) {
    return to_array(std::move(v), std::span<const npy_intp>(dims.begin(), dims.size()));
}

template <class T>
Ref to_array(std::vector<T>&& v) {
    const npy_intp n = static_cast<npy_intp>(v.size());
    return to_array(std::move(v), {n});
}

}  // namespace sorvan::python
