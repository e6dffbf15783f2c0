#include "rows.hpp"

#include <type_traits>

namespace sorvan::python {

namespace {

rows::Strided layout_of(PyArrayObject* a) {
    return {static_cast<const std::byte*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
            static_cast<std::size_t>(PyArray_DIM(a, 1)), PyArray_STRIDE(a, 0), PyArray_STRIDE(a, 1)};
}

// Row-major with no gaps: element (i, j) at i * dim + j. Strides of a dimension of length 1 do not matter.
template <class T>
bool standard_layout(const rows::Strided& s) {
    constexpr auto item = static_cast<std::ptrdiff_t>(sizeof(T));
    return (s.dim == 1 || s.col_stride == item) &&
           (s.n == 1 || s.row_stride == item * static_cast<std::ptrdiff_t>(s.dim));
}

// Copies the array in logical row-major order into a buffer of T, then scans and transforms it.
template <class S, class T>
Rows<T> copy_rows(ArrayBorrow array, const rows::Strided& layout, rows::Mode mode) {
    const std::size_t size = layout.n * layout.dim;
    // Every value is written by the gather, so the buffer is not zeroed first.
    auto values = std::make_unique_for_overwrite<T[]>(size);
    // Scanned after the conversion, so a float64 value beyond the float32 range that became infinite is refused
    // as well; every non-finite source value stays non-finite.
    const bool finite = rows::gather_finite<S, T>(layout, std::span<T>(values.get(), size));
    array.reset();
    if (!finite) raise_value_error(MSG_NOT_FINITE);
    rows::transform<T>(std::span<T>(values.get(), size), layout.dim, mode);
    return Rows<T>::owned(std::move(values), layout.n, layout.dim);
}

}  // namespace

template <class T>
Rows<T> to_rows(ArrayBorrow array, rows::Mode mode) {
    PyArrayObject* a = array.get();
    const rows::Strided layout = layout_of(a);
    if (layout.n == 0 || layout.dim == 0) raise_value_error(MSG_EMPTY_MATRIX);
    const bool in_place = mode == rows::Mode::AsGiven && standard_layout<T>(layout) && PyArray_ISALIGNED(a) &&
                          (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) && PyArray_DATA(a) != nullptr;
    if (!in_place) return copy_rows<T, T>(std::move(array), layout, mode);
    const std::size_t n = layout.n, dim = layout.dim;
    auto* data = static_cast<const T*>(PyArray_DATA(a));
    if (!rows::all_finite<T>(std::span<const T>(data, n * dim))) raise_value_error(MSG_NOT_FINITE);
    return Rows<T>::borrowed(std::move(array), n, dim);
}

template <class T>
Rows<T> flat_as(PyObject* data, rows::Mode mode) {
    using Other = std::conditional_t<std::is_same_v<T, double>, float, double>;
    if (auto same = borrow_array_of<T>(data, 2)) return to_rows<T>(std::move(*same), mode);
    auto other = borrow_array_of<Other>(data, 2);
    if (!other) raise_value_error(MSG_NOT_FLOAT_MATRIX);
    const rows::Strided layout = layout_of(other->get());
    if (layout.n == 0 || layout.dim == 0) raise_value_error(MSG_EMPTY_MATRIX);
    return copy_rows<Other, T>(std::move(*other), layout, mode);
}

template Rows<double> to_rows<double>(ArrayBorrow, rows::Mode);
template Rows<float> to_rows<float>(ArrayBorrow, rows::Mode);
template Rows<double> flat_as<double>(PyObject*, rows::Mode);
template Rows<float> flat_as<float>(PyObject*, rows::Mode);

}  // namespace sorvan::python
