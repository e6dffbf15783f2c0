#include "rows.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>

#include "sorvan/labelling/room.hpp"

namespace sorvan::python {

namespace {

rows::Strided layout_of(PyArrayObject* a) {
    return {static_cast<const std::byte*>(PyArray_DATA(a)),
            static_cast<std::size_t>(PyArray_DIM(a, 0)),
            static_cast<std::size_t>(PyArray_DIM(a, 1)),
            PyArray_STRIDE(a, 0),
            PyArray_STRIDE(a, 1),
            PyArray_ISBYTESWAPPED(a) != 0};
}

// Row-major with no gaps: element (i, j) at i * dim + j. Strides of a dimension of length 1 do not matter.
template <class T>
bool standard_layout(const rows::Strided& s) {
    constexpr auto item = static_cast<std::ptrdiff_t>(sizeof(T));
    return (s.dim == 1 || s.col_stride == item) &&
           (s.n == 1 || s.row_stride == item * static_cast<std::ptrdiff_t>(s.dim));
}

// The refusals the shape alone decides, before any value is read.
void check_shape(const rows::Strided& layout, rows::Mode mode) {
    if (layout.n == 0 || layout.dim == 0) raise_value_error(MSG_EMPTY_MATRIX);
    if (mode == rows::Mode::Sheet && layout.dim < 2) raise_value_error(MSG_SHEET_ONE_COLUMN);
}

// What a copy of the rows is, for a refusal: "a copy of its 300000 rows of 64 values in float64, scaled to unit
// length, takes".
template <class T>
std::string copy_text(const rows::Strided& layout, rows::Mode mode) {
    const char* how = mode == rows::Mode::UnitLength ? ", scaled to unit length,"
                      : mode == rows::Mode::Sheet    ? ", lifted onto the hyperboloid,"
                                                     : "";
    return "a copy of its " + std::to_string(layout.n) + " rows of " + std::to_string(layout.dim) + " values in " +
           (std::is_same_v<T, double> ? "float64" : "float32") + how + " takes";
}

// Copies the array in logical row-major order into a buffer of T, then scans and transforms it.
template <class S, class T>
Rows<T> copy_rows(ArrayBorrow array, const rows::Strided& layout, rows::Mode mode, const AfterCopy& after) {
    const std::size_t size = layout.n * layout.dim;
    // The copy comes before any figure of the call that takes it: it is measured here, before it is made.
    std::optional<double> rest;
    if (after) rest = after(layout.n, layout.dim, sizeof(T));
    // Every value is written by the gather, so the buffer is not zeroed first.
    auto values = room::copied(static_cast<double>(size) * sizeof(T), "data", copy_text<T>(layout, mode), rest,
                               [size] { return std::make_unique_for_overwrite<T[]>(size); });
    const std::span<T> buffer(values.get(), size);
    // Scanned after the conversion, so a float64 value beyond the float32 range that became infinite is refused
    // as well; every non-finite source value stays non-finite.
    const rows::Scan found = rows::gather_scan<S, T>(layout, buffer);
    array.reset();
    check_scan<T>(found, buffer, layout.dim);
    rows::transform<T>(buffer, layout.dim, mode);
    return Rows<T>::owned(std::move(values), layout.n, layout.dim);
}

}  // namespace

template <class T>
void check_scan(rows::Scan found, std::span<const T> values, std::size_t dim) {
    if (found == rows::Scan::Usable) return;
    if (found == rows::Scan::NotFinite) raise_value_error(MSG_NOT_FINITE);
    raise_value_error(rows::too_large_message<T>(values, dim));
}

template <class T>
bool is_rows_of(PyObject* obj) {
    if (is_array_of<T>(obj, 2)) return true;
    if (!PyArray_Check(obj)) return false;
    // The same float type stored in the other byte order.
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    return PyArray_NDIM(a) == 2 && PyArray_TYPE(a) == numpy_type<T>() && PyArray_ISBYTESWAPPED(a);
}

template <class T>
std::optional<ArrayBorrow> borrow_rows_of(PyObject* obj) {
    if (!is_rows_of<T>(obj)) return std::nullopt;
    return ArrayBorrow(obj);
}

template <class T>
Rows<T> to_rows(ArrayBorrow array, rows::Mode mode, const AfterCopy& after) {
    PyArrayObject* a = array.get();
    const rows::Strided layout = layout_of(a);
    check_shape(layout, mode);
    const bool in_place = mode == rows::Mode::AsGiven && !layout.swapped && standard_layout<T>(layout) &&
                          PyArray_ISALIGNED(a) && (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) &&
                          PyArray_DATA(a) != nullptr;
    if (!in_place) return copy_rows<T, T>(std::move(array), layout, mode, after);
    const std::size_t n = layout.n, dim = layout.dim;
    const std::span<const T> values(static_cast<const T*>(PyArray_DATA(a)), n * dim);
    check_scan<T>(rows::scan<T>(values, dim), values, dim);
    return Rows<T>::borrowed(std::move(array), n, dim);
}

std::string not_float_matrix(PyObject* data) {
    WantedArray wanted = wanted_array<double>("data", 2);
    wanted.rows = true;
    return with_received(MSG_NOT_FLOAT_MATRIX, data, wanted);
}

template <class T>
Rows<T> flat_as(PyObject* data, rows::Mode mode, const AfterCopy& after) {
    using Other = std::conditional_t<std::is_same_v<T, double>, float, double>;
    if (auto same = borrow_rows_of<T>(data)) return to_rows<T>(std::move(*same), mode, after);
    auto other = borrow_rows_of<Other>(data);
    if (!other) raise_value_error(not_float_matrix(data));
    const rows::Strided layout = layout_of(other->get());
    check_shape(layout, mode);
    return copy_rows<Other, T>(std::move(*other), layout, mode, after);
}

template void check_scan<double>(rows::Scan, std::span<const double>, std::size_t);
template void check_scan<float>(rows::Scan, std::span<const float>, std::size_t);
template bool is_rows_of<double>(PyObject*);
template bool is_rows_of<float>(PyObject*);
template std::optional<ArrayBorrow> borrow_rows_of<double>(PyObject*);
template std::optional<ArrayBorrow> borrow_rows_of<float>(PyObject*);
template Rows<double> to_rows<double>(ArrayBorrow, rows::Mode, const AfterCopy&);
template Rows<float> to_rows<float>(ArrayBorrow, rows::Mode, const AfterCopy&);
template Rows<double> flat_as<double>(PyObject*, rows::Mode, const AfterCopy&);
template Rows<float> flat_as<float>(PyObject*, rows::Mode, const AfterCopy&);

}  // namespace sorvan::python
