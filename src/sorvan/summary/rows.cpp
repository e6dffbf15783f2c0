#include "rows.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "../base/pool.hpp"

namespace sorvan::rows {

namespace {

// Reads one S from possibly misaligned memory, reversing its bytes when it is stored in the other byte order.
template <class S, bool Swap>
S load(const std::byte* p) {
    if constexpr (Swap) {
        static_assert(sizeof(S) == 4 || sizeof(S) == 8);
        using U = std::conditional_t<sizeof(S) == 8, std::uint64_t, std::uint32_t>;
        U u;
        std::memcpy(&u, p, sizeof(U));
        if constexpr (sizeof(U) == 8) u = __builtin_bswap64(u);
        else u = __builtin_bswap32(u);
        return std::bit_cast<S>(u);
    } else {
        S v;
        std::memcpy(&v, p, sizeof(S));
        return v;
    }
}

template <class T>
struct Bits;
template <>
struct Bits<double> {
    using U = std::uint64_t;
    static constexpr U EXPONENT = 0x7FF0000000000000ULL;
    static constexpr U MAGNITUDE = 0x7FFFFFFFFFFFFFFFULL;  // everything but the sign
};
template <>
struct Bits<float> {
    using U = std::uint32_t;
    static constexpr U EXPONENT = 0x7F800000U;
    static constexpr U MAGNITUDE = 0x7FFFFFFFU;
};

// Values per block of the scans: the flags are folded over a block without a branch per value, so the loops
// vectorise, and the block bounds the work after a bad value.
constexpr std::size_t SCAN_BLOCK = 4096;

template <class S, class T, bool Swap>
void gather_as(const Strided& src, std::span<T> out) {
    const std::size_t n = src.n, dim = src.dim;
    constexpr auto item = static_cast<std::ptrdiff_t>(sizeof(S));
    const bool rows_contiguous = dim <= 1 || src.col_stride == item;
    if constexpr (std::is_same_v<S, T> && !Swap) {
        if (rows_contiguous && (n <= 1 || src.row_stride == item * static_cast<std::ptrdiff_t>(dim))) {
            if (n * dim > 0) std::memcpy(out.data(), src.base, n * dim * sizeof(T));
            return;
        }
    }
    const auto magnitude = [](std::ptrdiff_t s) { return s < 0 ? -s : s; };
    if (!rows_contiguous && n > 1 && magnitude(src.col_stride) >= magnitude(src.row_stride)) {
        // Column-major-like: walk each column down a block of rows; the block's output stays in cache.
        const std::size_t block = std::max<std::size_t>(8, (std::size_t{1} << 16) / (dim * sizeof(T)));
        for (std::size_t i0 = 0; i0 < n; i0 += block) {
            const std::size_t i1 = std::min(n, i0 + block);
            for (std::size_t j = 0; j < dim; ++j) {
                const std::byte* col = src.base + static_cast<std::ptrdiff_t>(j) * src.col_stride;
                for (std::size_t i = i0; i < i1; ++i) {
                    const std::byte* at = col + static_cast<std::ptrdiff_t>(i) * src.row_stride;
                    out[i * dim + j] = static_cast<T>(load<S, Swap>(at));
                }
            }
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::byte* row = src.base + static_cast<std::ptrdiff_t>(i) * src.row_stride;
        T* dst = out.data() + i * dim;
        if (rows_contiguous) {
            for (std::size_t j = 0; j < dim; ++j) dst[j] = static_cast<T>(load<S, Swap>(row + j * sizeof(S)));
        } else {
            for (std::size_t j = 0; j < dim; ++j)
                dst[j] = static_cast<T>(load<S, Swap>(row + static_cast<std::ptrdiff_t>(j) * src.col_stride));
        }
    }
}

}  // namespace

template <class S, class T>
void Gather<S, T>::gather(const Strided& src, std::span<T> out) {
    if (src.swapped) gather_as<S, T, true>(src, out);
    else gather_as<S, T, false>(src, out);
}

template <class S, class T>
Scan Gather<S, T>::gather_scan(const Strided& src, std::span<T> out) {
    if (src.dim == 0) return Scan::Usable;
    // Blocks of about 256 KiB of output.
    const std::size_t block = std::max<std::size_t>(1, (std::size_t{1} << 18) / (src.dim * sizeof(T)));
    Scan found = Scan::Usable;
    for (std::size_t i0 = 0; i0 < src.n; i0 += block) {
        const std::size_t rows = std::min(src.n - i0, block);
        const Strided part{src.base + static_cast<std::ptrdiff_t>(i0) * src.row_stride, rows, src.dim,
                           src.row_stride, src.col_stride, src.swapped};
        const std::span<T> dst = out.subspan(i0 * src.dim, rows * src.dim);
        gather(part, dst);
        const Scan s = RowChecks<T>::scan(dst, src.dim);
        if (s == Scan::NotFinite) return s;
        if (s == Scan::TooLarge) found = s;
    }
    return found;
}

template <class T>
bool RowChecks<T>::all_finite(std::span<const T> values) {
    // A value is finite when its exponent field is not all ones.
    using U = typename Bits<T>::U;
    constexpr U E = Bits<T>::EXPONENT;
    const T* p = values.data();
    for (std::size_t start = 0; start < values.size(); start += SCAN_BLOCK) {
        const std::size_t end = std::min(values.size(), start + SCAN_BLOCK);
        U bad = 0;
        for (std::size_t i = start; i < end; ++i) {
            const U bits = std::bit_cast<U>(p[i]);
            bad |= static_cast<U>((bits & E) == E);
        }
        if (bad != 0) return false;
    }
    return true;
}

template <class T>
int RowChecks<T>::magnitude_exponent(std::size_t dim) {
    // ceil(log2 dim) doublings for the columns, 2 for the difference of two values, 32 for the weight.
    const int columns = static_cast<int>(std::bit_width(dim - 1));
    return (std::numeric_limits<T>::max_exponent - 1 - 34 - columns) / 2;
}

namespace {

// The scan of scan() on the calling thread.
template <class T>
Scan scan_here(std::span<const T> values, std::size_t dim) {
    // Magnitudes compare as unsigned bit patterns; NaN and the infinities lie above every finite bound, so one
    // comparison per value flags all three, and only a flagged block is searched again for a non-finite value.
    using U = typename Bits<T>::U;
    const U bound = std::bit_cast<U>(std::ldexp(T(1), RowChecks<T>::magnitude_exponent(dim)));
    const T* p = values.data();
    Scan found = Scan::Usable;
    for (std::size_t start = 0; start < values.size(); start += SCAN_BLOCK) {
        const std::size_t end = std::min(values.size(), start + SCAN_BLOCK);
        U over = 0;
        for (std::size_t i = start; i < end; ++i)
            over |= static_cast<U>((std::bit_cast<U>(p[i]) & Bits<T>::MAGNITUDE) >= bound);
        if (over == 0) continue;
        if (!RowChecks<T>::all_finite(values.subspan(start, end - start))) return Scan::NotFinite;
        found = Scan::TooLarge;
    }
    return found;
}

}  // namespace

template <class T>
Scan RowChecks<T>::scan(std::span<const T> values, std::size_t dim) {
    const std::size_t n = dim == 0 ? 0 : values.size() / dim;
    if (n < pool::PARALLEL_MIN_ROWS) return scan_here<T>(values, dim);
    // Many rows are scanned in row pieces on the pool, as the scan only reads; what the pieces find combines in
    // any order, a NaN or an infinity anywhere winning over a value too large.
    std::atomic<bool> not_finite{false}, too_large{false};
    const auto note = [&](Scan s) {
        if (s == Scan::NotFinite) not_finite.store(true, std::memory_order_relaxed);
        if (s == Scan::TooLarge) too_large.store(true, std::memory_order_relaxed);
    };
    pool::for_row_pieces(n, [&](std::size_t begin, std::size_t end) {
        note(scan_here<T>(values.subspan(begin * dim, (end - begin) * dim), dim));
    });
    note(scan_here<T>(values.subspan(n * dim), dim));
    if (not_finite.load()) return Scan::NotFinite;
    return too_large.load() ? Scan::TooLarge : Scan::Usable;
}

template <class T>
std::string RowChecks<T>::too_large_message(std::span<const T> values, std::size_t dim) {
    T largest = 0;
    for (const T v : values) largest = std::max(largest, std::abs(v));
    const char* dtype = std::is_same_v<T, double> ? "float64" : "float32";
    return "data holds values of magnitude up to about 2^" + std::to_string(std::ilogb(largest)) + ": with " +
           std::to_string(dim) + (dim == 1 ? " column" : " columns") + " in " + dtype + ", values of 2^" +
           std::to_string(RowChecks<T>::magnitude_exponent(dim)) +
           " or more let squared distances between rows overflow; scale the data down, e.g. divide it by its "
           "largest absolute value";
}

template <class T>
void RowChecks<T>::transform(std::span<T> values, std::size_t dim, Mode mode) {
    if (mode == Mode::AsGiven || dim == 0) return;
    const std::size_t n = values.size() / dim;
    for (std::size_t i = 0; i < n; ++i) {
        T* row = values.data() + i * dim;
        if (mode == Mode::UnitLength) {
            T s = 0;
            for (std::size_t j = 0; j < dim; ++j) s += row[j] * row[j];
            if (s > 0) {
                const T norm = std::sqrt(s);
                for (std::size_t j = 0; j < dim; ++j) row[j] /= norm;
            }
        } else if (dim == 1) {
            row[0] = T(1);
        } else {
            T s = 0;
            for (std::size_t j = 1; j < dim; ++j) s += row[j] * row[j];
            row[0] = std::sqrt(s + T(1));
        }
    }
}

template struct Gather<double, double>;
template struct Gather<double, float>;
template struct Gather<float, double>;
template struct Gather<float, float>;
template void Gather<std::int64_t, std::int64_t>::gather(const Strided&, std::span<std::int64_t>);
template struct RowChecks<float>;
template struct RowChecks<double>;

}  // namespace sorvan::rows
