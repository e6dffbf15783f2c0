#pragma once
// Input arrays: read-only borrows of caller arrays, and typed array arguments.
//
// A call that reads a caller's array without copying it holds an ArrayBorrow: a strong reference plus an entry in
// the process-wide registry of arrays borrowed by calls in progress. The registry is touched only with the
// interpreter lock held; the borrowed memory may be read while the lock is released.

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sorvan/summary/rows.hpp"
#include "arrays.hpp"
#include "errors.hpp"
#include "received.hpp"

namespace sorvan::python {

class ArrayBorrow {
public:
    ArrayBorrow() noexcept = default;
    // Takes a new reference to `array` (a NumPy array) and registers a shared borrow.
    explicit ArrayBorrow(PyObject* array);
    ArrayBorrow(ArrayBorrow&& o) noexcept = default;
    ArrayBorrow& operator=(ArrayBorrow&& o) noexcept;
    ~ArrayBorrow();

    PyArrayObject* get() const noexcept { return reinterpret_cast<PyArrayObject*>(ref_.get()); }
    PyObject* object() const noexcept { return ref_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(ref_); }
    // Ends the borrow early and drops the reference.
    void reset() noexcept;

private:
    Ref ref_;
};

// How many borrows of `array` calls in progress hold (for tests of the release paths).
std::size_t borrow_count(PyObject* array);

// Stands for "any number of dimensions" where a dimension count is asked for.
inline constexpr int ANY_NDIM = -1;

// Whether obj is a NumPy array (or subclass) with `ndim` dimensions (or any, for ANY_NDIM) whose dtype is
// equivalent to T.
template <class T>
bool is_array_of(PyObject* obj, int ndim) {
    ensure_numpy();
    if (!PyArray_Check(obj)) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (ndim != ANY_NDIM && PyArray_NDIM(arr) != ndim) return false;
    PyArray_Descr* want = PyArray_DescrFromType(numpy_type<T>());
    const bool same = PyArray_EquivTypes(PyArray_DESCR(arr), want);
    Py_DECREF(want);
    return same;
}

// The borrowed array when obj is a `ndim`-dimensional array of dtype T; nothing otherwise (no exception set).
template <class T>
std::optional<ArrayBorrow> borrow_array_of(PyObject* obj, int ndim) {
    if (!is_array_of<T>(obj, ndim)) return std::nullopt;
    return ArrayBorrow(obj);
}

namespace detail {
// TypeError "argument '{name}': expected a {ndim}-D NumPy array of dtype {dtype}", with what `obj` was.
[[noreturn]] void raise_wrong_array(PyObject* obj, const WantedArray& wanted);
[[noreturn]] void raise_not_contiguous();
}  // namespace detail

// An array argument of one dtype and dimension count, borrowed read-only for the call.
template <class T>
class ArrayArg {
public:
    explicit ArrayArg(ArrayBorrow borrow) : borrow_(std::move(borrow)) {}

    std::size_t size() const { return static_cast<std::size_t>(PyArray_SIZE(borrow_.get())); }
    int ndim() const { return PyArray_NDIM(borrow_.get()); }
    std::size_t shape(int axis) const { return static_cast<std::size_t>(PyArray_DIM(borrow_.get(), axis)); }
    PyObject* object() const { return borrow_.object(); }

    // TypeError unless the array is empty or aligned and contiguous (C or Fortran).
    void require_contiguous() const {
        PyArrayObject* a = borrow_.get();
        if (size() == 0) return;
        if (!PyArray_ISALIGNED(a) || !(PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)))
            detail::raise_not_contiguous();
    }

    // The values in memory order, read in place; require_contiguous first. Only for an array in native byte
    // order (array_arg takes no other).
    std::span<const T> contiguous() const {
        require_contiguous();
        if (size() == 0) return {};
        return {static_cast<const T*>(PyArray_DATA(borrow_.get())), size()};
    }

    // A 2-D array as a strided matrix (any strides, any alignment).
    rows::Strided strided() const {
        PyArrayObject* a = borrow_.get();
        return {static_cast<const std::byte*>(PyArray_DATA(a)), shape(0), shape(1), PyArray_STRIDE(a, 0),
                PyArray_STRIDE(a, 1)};
    }

    // Every value copied in logical row-major order (index order for a 1-D array), whatever the layout: any
    // strides, any alignment, any dimension count, either byte order. The last two axes are gathered as one
    // strided block per index of the leading axes.
    std::vector<T> copy() const {
        PyArrayObject* a = borrow_.get();
        std::vector<T> out(size());
        if (out.empty()) return out;
        const auto* base = static_cast<const std::byte*>(PyArray_DATA(a));
        const int nd = ndim();
        if (nd == 0) {
            rows::gather<T, T>({base, 1, 1, 0, 0, PyArray_ISBYTESWAPPED(a) != 0}, std::span<T>(out));
            return out;
        }
        const rows::Strided last{base,
                                 nd >= 2 ? shape(nd - 2) : 1,
                                 shape(nd - 1),
                                 nd >= 2 ? PyArray_STRIDE(a, nd - 2) : 0,
                                 PyArray_STRIDE(a, nd - 1),
                                 PyArray_ISBYTESWAPPED(a) != 0};
        const std::size_t block = last.n * last.dim;
        std::vector<std::size_t> index(nd > 2 ? static_cast<std::size_t>(nd - 2) : 0, 0);
        for (std::size_t start = 0; start < out.size(); start += block) {
            std::ptrdiff_t offset = 0;
            for (std::size_t ax = 0; ax < index.size(); ++ax)
                offset += static_cast<std::ptrdiff_t>(index[ax]) * PyArray_STRIDE(a, static_cast<int>(ax));
            rows::Strided part = last;
            part.base = base + offset;
            rows::gather<T, T>(part, std::span<T>(out).subspan(start, block));
            for (std::size_t ax = index.size(); ax-- > 0;) {
                if (++index[ax] < shape(static_cast<int>(ax))) break;
                index[ax] = 0;
            }
        }
        return out;
    }

private:
    ArrayBorrow borrow_;
};

// Converts an argument to ArrayArg<T>; TypeError naming the argument for anything but a `ndim`-dimensional (or,
// with ANY_NDIM, any) NumPy array of dtype T (nothing is converted).
template <class T>
ArrayArg<T> array_arg(PyObject* obj, const char* name, int ndim) {
    auto borrow = borrow_array_of<T>(obj, ndim);
    if (!borrow) detail::raise_wrong_array(obj, wanted_array<T>(name, ndim));
    return ArrayArg<T>(std::move(*borrow));
}

// As array_arg, also taking dtype T stored in the other byte order, for arguments that are only read through
// copy(), which swaps the bytes.
template <class T>
ArrayArg<T> array_arg_either_order(PyObject* obj, const char* name, int ndim) {
    ensure_numpy();
    if (PyArray_Check(obj)) {
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        if ((ndim == ANY_NDIM || PyArray_NDIM(a) == ndim) && PyArray_TYPE(a) == numpy_type<T>() &&
            PyArray_ISBYTESWAPPED(a))
            return ArrayArg<T>(ArrayBorrow(obj));
    }
    return array_arg<T>(obj, name, ndim);
}

// The rows of an (m, 2) constraint array as index pairs, read through the array's strides; ValueError
// "constraint arrays must have shape (m, 2)" for another second dimension. Values are copied as they are.
std::vector<std::pair<std::int64_t, std::int64_t>> pairs_from(const ArrayArg<std::int64_t>& array);

}  // namespace sorvan::python
