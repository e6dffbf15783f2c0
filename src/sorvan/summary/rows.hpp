#pragma once
// Dense input rows: gathering a strided matrix into one row-major buffer, the finiteness scan, and the row
// transforms applied before rows reach a tree.
//
// The binding layer hands over raw memory (base pointer and byte strides, possibly negative, zero or misaligned,
// values possibly in the other byte order); everything here works on plain buffers and keeps no state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sorvan::rows {

// What happens to every row before use.
enum class Mode : std::uint8_t {
    AsGiven = 0,
    UnitLength = 1,  // each row divided by its L2 norm; an all-zero row stays as it is
    Sheet = 2,       // column 0 becomes sqrt(1 + sum of squares of the other columns): the hyperboloid lift
};

// n rows of dim values, row-major, borrowed from their owner.
template <class T>
struct View {
    std::span<const T> values;
    std::size_t n = 0;
    std::size_t dim = 0;
};

// A logical n x dim matrix of S in memory: element (i, j) starts at base + i * row_stride + j * col_stride.
// No alignment is assumed.
struct Strided {
    const std::byte* base;
    std::size_t n;
    std::size_t dim;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
    bool swapped = false;  // the values are stored in the other byte order
};

// What a scan of input values found; a NaN or an infinity anywhere wins over a value that is too large.
enum class Scan : std::uint8_t {
    Usable = 0,
    NotFinite = 1,  // a NaN or an infinity
    TooLarge = 2,   // a finite value of magnitude 2^magnitude_exponent or more
};

template <class T>
struct RowChecks;

// The exponent e of the magnitude bound 2^e for rows of `dim` columns in T. Below it, the squared distance of two
// rows summed over all columns, weighted by up to 2^32 rows, stays finite: (2 * 2^e)^2 * 2^ceil(log2 dim) * 2^32
// is at most 2^1023 (2^127 in float32). That is 2^494 for one float64 column, 2^46 for one float32 column and 2^45
// for four.
template <class T>
inline int magnitude_exponent(std::size_t dim) {
    return RowChecks<T>::magnitude_exponent(dim);
}

// Copies the matrix in logical row-major order into out (n * dim values), converting S to T (float to double
// exactly, double to float to nearest) and swapping bytes first when the source is stored swapped. A standard
// row-major block of the same type and byte order is one memcpy; a matrix whose columns lie closer together than
// its rows is read in column runs over blocks of rows, so that a Fortran-ordered source is read sequentially.
template <class S, class T>
struct Gather;

template <class S, class T>
inline void gather(const Strided& src, std::span<T> out) {
    Gather<S, T>::gather(src, out);
}

// gather, with every converted value scanned block by block while the block is still in cache. Stops at the
// first block holding a NaN or an infinity (out is then only partly written).
template <class S, class T>
inline Scan gather_scan(const Strided& src, std::span<T> out) {
    return Gather<S, T>::gather_scan(src, out);
}

// The functions above, compiled in rows.cpp for float and double sources and outputs (gather also for int64).
template <class S, class T>
struct Gather {
    static void gather(const Strided& src, std::span<T> out);
    static Scan gather_scan(const Strided& src, std::span<T> out);
};

// True when no value is NaN or infinite.
template <class T>
inline bool all_finite(std::span<const T> values) {
    return RowChecks<T>::all_finite(values);
}

// Finiteness and the magnitude bound of rows of `dim` columns, in one pass.
template <class T>
inline Scan scan(std::span<const T> values, std::size_t dim) {
    return RowChecks<T>::scan(values, dim);
}

// The refusal of a scan that found Scan::TooLarge: the largest magnitude among the values, the bound for rows of
// `dim` columns in T, and the remedy.
template <class T>
inline std::string too_large_message(std::span<const T> values, std::size_t dim) {
    return RowChecks<T>::too_large_message(values, dim);
}

// Applies the mode to a row-major buffer of rows of dim values, row by row, in the arithmetic of T.
template <class T>
inline void transform(std::span<T> values, std::size_t dim, Mode mode) {
    RowChecks<T>::transform(values, dim, mode);
}

// The checks above, compiled once per precision in rows.cpp; the free functions forward to them.
template <class T>
struct RowChecks {
    static int magnitude_exponent(std::size_t dim);
    static bool all_finite(std::span<const T> values);
    static Scan scan(std::span<const T> values, std::size_t dim);
    static std::string too_large_message(std::span<const T> values, std::size_t dim);
    static void transform(std::span<T> values, std::size_t dim, Mode mode);
};

}  // namespace sorvan::rows
