#pragma once
// Dense input matrices: a caller's 2-D float32/float64 array becomes row-major rows of the call's precision.
//
// A row-major, aligned array of the call's dtype in native byte order that needs no row transform is read in place
// (no copy: the only pass is the scan); anything else is copied once into an owned buffer (one block copy, or a
// strided gather for other layouts, swapping bytes and converting between float32 and float64 when needed),
// scanned, then transformed. The scan refuses NaN and infinities, and magnitudes whose squared distances would
// overflow the call's precision (rows::magnitude_exponent).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sorvan/summary/rows.hpp"
#include "ndarray.hpp"

namespace sorvan::python {

inline constexpr const char* MSG_NOT_FLOAT_MATRIX = "data must be a 2-D float32 or float64 array";
inline constexpr const char* MSG_EMPTY_MATRIX = "data must be a non-empty 2-D array";
inline constexpr const char* MSG_NOT_FINITE = "data contains NaN or infinite values";
inline constexpr const char* MSG_SHEET_ONE_COLUMN =
    "method='hyperbolic' needs at least two columns: the lift onto the hyperboloid replaces column 0 by a function "
    "of the other columns, so with one column every row becomes the same point; pass two or more columns or choose "
    "another method";

// The rows of one call: either the caller's memory (kept borrowed) or an owned row-major buffer. Created and
// dropped with the interpreter lock held; its slice may be read without it.
template <class T>
class Rows {
public:
    static Rows borrowed(ArrayBorrow array, std::size_t n, std::size_t dim) {
        Rows r(n, dim);
        r.data_ = static_cast<const T*>(PyArray_DATA(array.get()));
        r.array_ = std::move(array);
        return r;
    }
    // n * dim values, row-major.
    static Rows owned(std::unique_ptr<T[]> values, std::size_t n, std::size_t dim) {
        Rows r(n, dim);
        r.owned_ = std::move(values);
        r.data_ = r.owned_.get();
        return r;
    }

    Rows(Rows&& o) noexcept = default;
    Rows& operator=(Rows&& o) noexcept = default;

    std::span<const T> as_slice() const noexcept { return {data_, n_ * dim_}; }
    std::size_t n() const noexcept { return n_; }
    std::size_t dim() const noexcept { return dim_; }
    rows::View<T> view() const noexcept { return {as_slice(), n_, dim_}; }
    bool is_borrowed() const noexcept { return static_cast<bool>(array_); }

private:
    Rows(std::size_t n, std::size_t dim) : n_(n), dim_(dim) {}

    ArrayBorrow array_;
    std::unique_ptr<T[]> owned_;
    const T* data_ = nullptr;
    std::size_t n_ = 0;
    std::size_t dim_ = 0;
};

// What a call takes after a copy of its rows, n rows of dim values of `scalar` bytes each, as its own check will
// expect it (room::require_copy's `after`); empty where not known.
using AfterCopy = std::function<double(std::size_t n, std::size_t dim, std::size_t scalar)>;

// Raises ValueError for what a scan of rows of `dim` columns found: a NaN or an infinity, or a magnitude beyond the
// bound (naming the largest one, the bound and the remedy).
template <class T>
void check_scan(rows::Scan found, std::span<const T> values, std::size_t dim);

// Whether obj is an array the intake takes as rows of T: 2-D, of dtype T in either byte order.
template <class T>
bool is_rows_of(PyObject* obj);

// The borrowed array when is_rows_of<T>(obj); nothing otherwise (no exception set).
template <class T>
std::optional<ArrayBorrow> borrow_rows_of(PyObject* obj);

// The rows of a 2-D array of dtype T (either byte order) that the caller has borrowed (the borrow passes to the
// result or is dropped). ValueError for an empty array, a sheet lift of one column, a non-finite value or a
// magnitude beyond the bound. A copy is measured before it is made (room::require_copy, with `after`), and refused
// with AllocationRefused where it does not fit.
template <class T>
Rows<T> to_rows(ArrayBorrow array, rows::Mode mode, const AfterCopy& after = {});

// The refusal of `data` that is not a 2-D float32 or float64 array: MSG_NOT_FLOAT_MATRIX, what was received and
// the conversion that works.
std::string not_float_matrix(PyObject* data);

// Any object: a 2-D float64 or float32 array, converted to T when it holds the other type. ValueError with one of
// the messages above otherwise.
template <class T>
Rows<T> flat_as(PyObject* data, rows::Mode mode, const AfterCopy& after = {});

}  // namespace sorvan::python
