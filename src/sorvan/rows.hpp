#pragma once
// Dense input rows: gathering a strided matrix into one row-major buffer, the finiteness scan, and the row
// transforms applied before rows reach a tree.
//
// The binding layer hands over raw memory (base pointer and byte strides, possibly negative, zero or misaligned);
// everything here works on plain buffers and keeps no state.

#include <cstddef>
#include <cstdint>
#include <span>

namespace sorvan::rows {

// What happens to every row before use.
enum class Mode : std::uint8_t {
    AsGiven = 0,
    UnitLength = 1,  // each row divided by its L2 norm; an all-zero row stays as it is
    Sheet = 2,       // column 0 becomes sqrt(1 + sum of squares of the other columns): the hyperboloid lift
};

// A logical n x dim matrix of S in memory: element (i, j) starts at base + i * row_stride + j * col_stride.
// No alignment is assumed.
struct Strided {
    const std::byte* base;
    std::size_t n;
    std::size_t dim;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
};

// Copies the matrix in logical row-major order into out (n * dim values), converting S to T (float to double
// exactly, double to float to nearest). A standard row-major block of the same type is one memcpy; a matrix whose
// columns lie closer together than its rows is read in column runs over blocks of rows, so that a Fortran-ordered
// source is read sequentially.
template <class S, class T>
void gather(const Strided& src, std::span<T> out);

// gather, with every converted value tested for finiteness block by block while the block is still in cache.
// False at the first block holding a NaN or an infinity (out is then only partly written).
template <class S, class T>
bool gather_finite(const Strided& src, std::span<T> out);

// True when no value is NaN or infinite.
template <class T>
bool all_finite(std::span<const T> values);

// Applies the mode to a row-major buffer of rows of dim values, row by row, in the arithmetic of T.
template <class T>
void transform(std::span<T> values, std::size_t dim, Mode mode);

}  // namespace sorvan::rows
