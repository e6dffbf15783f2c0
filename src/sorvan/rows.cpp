/*
 * Turns strided memory into packed row-major buffers, scans them for NaN and infinity, and
 * rewrites rows in place. gather picks one of three read orders from the strides; gather_finite
 * cuts the matrix into row blocks and runs gather and then all_finite on each, stopping at the
 * first bad block. transform is separate and works on a buffer that is already packed. The
 * templates are defined here, so other source files can use just the type pairs instantiated at
 * the end.
 */
#include "rows.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace sorvan::rows {

namespace {

// Reads one S from possibly misaligned memory.
template <class S>
S load(const std::byte* p) {
    S v;
    // Copying the bytes avoids dereferencing a misaligned S pointer, which would be undefined.
    std::memcpy(&v, p, sizeof(S));
    return v;
}

template <class T>
struct Bits;
template <>
struct Bits<double> {
    using U = std::uint64_t;
    // The 11 exponent bits of an IEEE double, all set only in infinities and NaNs.
    static constexpr U EXPONENT = 0x7FF0000000000000ULL;
};
template <>
struct Bits<float> {
    using U = std::uint32_t;
    // The same field in a float, 8 bits wide.
    static constexpr U EXPONENT = 0x7F800000U;
};

}  // namespace

template <class T>
bool all_finite(std::span<const T> values);

template <class S, class T>
void gather(const Strided& src, std::span<T> out) {
    const std::size_t n = src.n, dim = src.dim;
    constexpr auto item = static_cast<std::ptrdiff_t>(sizeof(S));
    // With at most one column, col_stride is never stepped over, so its value does not matter.
    const bool rows_contiguous = dim <= 1 || src.col_stride == item;
    if constexpr (std::is_same_v<S, T>) {
        // For doubles with dim 4 this needs col_stride 8 and row_stride 32; a single row passes
        // whatever its row_stride.
        if (rows_contiguous && (n <= 1 || src.row_stride == item * static_cast<std::ptrdiff_t>(dim))) {
            // An empty matrix may come with null pointers, which memcpy must not be given even for
            // zero bytes.
            if (n * dim > 0) std::memcpy(out.data(), src.base, n * dim * sizeof(T));
            return;
        }
    }
    const auto magnitude = [](std::ptrdiff_t s) { return s < 0 ? -s : s; };
    // Magnitudes are compared so that reversed axes, with negative strides, are classed by
    // distance alone.
    if (!rows_contiguous && n > 1 && magnitude(src.col_stride) >= magnitude(src.row_stride)) {
        // Column-major-like: walk each column down a block of rows; the block's output stays in cache.
        const std::size_t block = std::max<std::size_t>(8, (std::size_t{1} << 16) / (dim * sizeof(T)));
        // A block holds about 64 KiB of output but at least 8 rows: 4 double columns give 65536 /
        // 32 = 2048 rows. This branch implies dim > 1, so the division that sizes the block cannot
        // be by zero.
        for (std::size_t i0 = 0; i0 < n; i0 += block) {
            const std::size_t i1 = std::min(n, i0 + block);
            for (std::size_t j = 0; j < dim; ++j) {
                const std::byte* col = src.base + static_cast<std::ptrdiff_t>(j) * src.col_stride;
                for (std::size_t i = i0; i < i1; ++i)
                    out[i * dim + j] = static_cast<T>(load<S>(col + static_cast<std::ptrdiff_t>(i) * src.row_stride));
            }
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::byte* row = src.base + static_cast<std::ptrdiff_t>(i) * src.row_stride;
        T* dst = out.data() + i * dim;
        if (rows_contiguous) {
            for (std::size_t j = 0; j < dim; ++j) dst[j] = static_cast<T>(load<S>(row + j * sizeof(S)));
        } else {
            for (std::size_t j = 0; j < dim; ++j)
                dst[j] = static_cast<T>(load<S>(row + static_cast<std::ptrdiff_t>(j) * src.col_stride));
        }
    }
}

template <class S, class T>
bool gather_finite(const Strided& src, std::span<T> out) {
    // Without columns there is nothing to test, and the block size below would divide by zero.
    if (src.dim == 0) return true;
    // Blocks of about 256 KiB of output.
    const std::size_t block = std::max<std::size_t>(1, (std::size_t{1} << 18) / (src.dim * sizeof(T)));
    for (std::size_t i0 = 0; i0 < src.n; i0 += block) {
        const std::size_t rows = std::min(src.n - i0, block);
        // The part keeps both strides and moves only the base, so gather chooses its path for each
        // block from the same layout.
        const Strided part{src.base + static_cast<std::ptrdiff_t>(i0) * src.row_stride, rows, src.dim,
                           src.row_stride, src.col_stride};
        const std::span<T> dst = out.subspan(i0 * src.dim, rows * src.dim);
        gather<S, T>(part, dst);
        // The test sees converted values, so under IEEE rounding a double such as 1e300 narrowed
        // to float is refused as an infinity.
        if (!all_finite<T>(dst)) return false;
    }
    return true;
}

template <class T>
bool all_finite(std::span<const T> values) {
    // A value is finite when its exponent field is not all ones. The flag is folded over blocks without a branch
    // per value, so the scan vectorises; the block size bounds the work after a bad value.
    using U = typename Bits<T>::U;
    constexpr U E = Bits<T>::EXPONENT;
    constexpr std::size_t BLOCK = 4096;
    const T* p = values.data();
    for (std::size_t start = 0; start < values.size(); start += BLOCK) {
        const std::size_t end = std::min(values.size(), start + BLOCK);
        U bad = 0;
        for (std::size_t i = start; i < end; ++i) {
            const U bits = std::bit_cast<U>(p[i]);
            // The comparison adds a 1 for a bad value and a 0 otherwise, so one bad value keeps
            // the flag set to the end of the block.
            bad |= static_cast<U>((bits & E) == E);
        }
        if (bad != 0) return false;
    }
    return true;
}

template <class T>
void transform(std::span<T> values, std::size_t dim, Mode mode) {
    if (mode == Mode::AsGiven || dim == 0) return;
    // Values beyond the last whole row are left untouched.
    const std::size_t n = values.size() / dim;
    for (std::size_t i = 0; i < n; ++i) {
        T* row = values.data() + i * dim;
        if (mode == Mode::UnitLength) {
            T s = 0;
            for (std::size_t j = 0; j < dim; ++j) s += row[j] * row[j];
            if (s > 0) {
                // The row (3, 4) has s = 25 and norm 5 and becomes (0.6, 0.8). The s > 0 test
                // keeps an all-zero row from being divided by zero.
                const T norm = std::sqrt(s);
                for (std::size_t j = 0; j < dim; ++j) row[j] /= norm;
            }
        } else if (dim == 1) {
            // There are no other columns to sum, so the lift is sqrt(1 + 0) = 1.
            row[0] = T(1);
        } else {
            T s = 0;
            // Starting at column 1 means the incoming column 0 is overwritten unread: (x, 2, 2)
            // becomes (3, 2, 2).
            for (std::size_t j = 1; j < dim; ++j) s += row[j] * row[j];
            row[0] = std::sqrt(s + T(1));
        }
    }
}

template void gather<double, double>(const Strided&, std::span<double>);
template void gather<double, float>(const Strided&, std::span<float>);
template void gather<float, double>(const Strided&, std::span<double>);
template void gather<float, float>(const Strided&, std::span<float>);
// Integers are only copied to the same type; they have no Bits specialisation, so the finiteness
// scan cannot be instantiated for them.
template void gather<std::int64_t, std::int64_t>(const Strided&, std::span<std::int64_t>);
template bool gather_finite<double, double>(const Strided&, std::span<double>);
template bool gather_finite<double, float>(const Strided&, std::span<float>);
template bool gather_finite<float, double>(const Strided&, std::span<double>);
template bool gather_finite<float, float>(const Strided&, std::span<float>);
template bool all_finite<double>(std::span<const double>);
template bool all_finite<float>(std::span<const float>);
template void transform<double>(std::span<double>, std::size_t, Mode);
template void transform<float>(std::span<float>, std::size_t, Mode);

}  // namespace sorvan::rows
