// Distance kernels over two slices: squared Euclidean, Manhattan (L1) and dot product.
//
// The vector path is decided once per process (processor and OS support AVX2 and FMA, SORVAN_FORCE_SCALAR is not
// "1"); `vector_path(n)` says whether it takes a common length n. The `simd_*` bodies return their value directly and
// may be called only where `vector_path` holds, so a caller decides once, outside its loop, and its hot loop carries
// no "no value" answer. The vector bodies sum in a fixed lane order, so their results are reproducible bit for bit on
// every machine that takes the vector path.
//
// Callers may pass anything that converts to std::span<const float> / std::span<const double>;
// generic code over T writes `simd_sq_euclidean<T>(a, b)` or passes spans of const T.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace sorvan::kernels {

// Shortest common length that takes the vector path.
inline constexpr std::size_t SIMD_MIN_LEN = 16;

namespace detail {
// Detects processor and OS support and reads SORVAN_FORCE_SCALAR; `has_vector_path` keeps its first answer.
bool detect_vector_path();
}  // namespace detail

// True when the vector bodies run for n >= SIMD_MIN_LEN. Decided on first use, once per process, so that one
// process never mixes both paths.
inline bool has_vector_path() {
    static const bool on = detail::detect_vector_path();
    return on;
}

// True when the vector bodies run for the common length n.
inline bool vector_path(std::size_t n) { return n >= SIMD_MIN_LEN && has_vector_path(); }

template <class T>
struct Simd;

// The vector bodies over the first n = min of the two lengths; call only where vector_path(n) holds.
// Sum over i < n of (a_i - b_i)^2.
template <class T>
inline T simd_sq_euclidean(std::span<const T> a, std::span<const T> b) {
    return Simd<T>::simd_sq_euclidean(a, b);
}
// Sum over i < n of |a_i - b_i|.
template <class T>
inline T simd_manhattan(std::span<const T> a, std::span<const T> b) {
    return Simd<T>::simd_manhattan(a, b);
}
// Sum over i < n of a_i b_i.
template <class T>
inline T simd_dot(std::span<const T> a, std::span<const T> b) {
    return Simd<T>::simd_dot(a, b);
}

// y_i = y_i + a x_i for i < n, each product rounded before its addition. Element by element, so the vector body
// gives the scalar loop's bits; call only where vector_path(n) holds.
template <class T>
inline void simd_add_scaled(T* y, const T* x, T a, std::size_t n) {
    Simd<T>::simd_add_scaled(y, x, a, n);
}

// Many distances from one row x: out[k] = simd_sq_euclidean(ys[k], x) (resp. simd_manhattan) over the first n values,
// bit for bit, for every k < count. One call per tree node instead of one per child; each ys[k] and x hold at least
// n values. Call only where vector_path(n) holds.
template <class T>
inline void simd_sq_euclidean_many(const T* x, const T* const* ys, std::size_t count, std::size_t n, T* out) {
    Simd<T>::simd_sq_euclidean_many(x, ys, count, n, out);
}
template <class T>
inline void simd_manhattan_many(const T* x, const T* const* ys, std::size_t count, std::size_t n, T* out) {
    Simd<T>::simd_manhattan_many(x, ys, count, n, out);
}

// The same over means packed one after another, `stride` values apart from `block` on: ys[k] = block + k * stride.
template <class T>
inline void simd_sq_euclidean_packed(const T* x, const T* block, std::size_t stride, std::size_t count, std::size_t n,
                                     T* out) {
    Simd<T>::simd_sq_euclidean_packed(x, block, stride, count, n, out);
}
template <class T>
inline void simd_manhattan_packed(const T* x, const T* block, std::size_t stride, std::size_t count, std::size_t n,
                                  T* out) {
    Simd<T>::simd_manhattan_packed(x, block, stride, count, n, out);
}

// Overloads so that vectors, arrays and spans of non-const values convert without naming T.
inline float simd_sq_euclidean(std::span<const float> a, std::span<const float> b) {
    return simd_sq_euclidean<float>(a, b);
}
inline double simd_sq_euclidean(std::span<const double> a, std::span<const double> b) {
    return simd_sq_euclidean<double>(a, b);
}
inline float simd_manhattan(std::span<const float> a, std::span<const float> b) {
    return simd_manhattan<float>(a, b);
}
inline double simd_manhattan(std::span<const double> a, std::span<const double> b) {
    return simd_manhattan<double>(a, b);
}
inline float simd_dot(std::span<const float> a, std::span<const float> b) { return simd_dot<float>(a, b); }
inline double simd_dot(std::span<const double> a, std::span<const double> b) { return simd_dot<double>(a, b); }

// The callers' scalar loops: index order over the first min(len) elements, the running sum starting
// at -0.0, each term rounded on its own (no fused multiply-add; the build has -ffp-contract=off).
template <class T>
T scalar_sq_euclidean(std::span<const T> a, std::span<const T> b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    T s = T(-0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const T d = a[i] - b[i];
        s += d * d;
    }
    return s;
}

template <class T>
T scalar_manhattan(std::span<const T> a, std::span<const T> b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    T s = T(-0.0);
    for (std::size_t i = 0; i < n; ++i) s += std::abs(a[i] - b[i]);
    return s;
}

template <class T>
void scalar_add_scaled(T* y, const T* x, T a, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = y[i] + a * x[i];
}

template <class T>
T scalar_dot(std::span<const T> a, std::span<const T> b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    T s = T(-0.0);
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// The vector body where it runs, else the scalar loop above.
template <class T>
T sq_euclidean(std::span<const T> a, std::span<const T> b) {
    if (vector_path(a.size() < b.size() ? a.size() : b.size())) return simd_sq_euclidean<T>(a, b);
    return scalar_sq_euclidean<T>(a, b);
}

template <class T>
T manhattan(std::span<const T> a, std::span<const T> b) {
    if (vector_path(a.size() < b.size() ? a.size() : b.size())) return simd_manhattan<T>(a, b);
    return scalar_manhattan<T>(a, b);
}

template <class T>
T dot(std::span<const T> a, std::span<const T> b) {
    if (vector_path(a.size() < b.size() ? a.size() : b.size())) return simd_dot<T>(a, b);
    return scalar_dot<T>(a, b);
}

// y_i = y_i + a x_i for i < n, on the vector path where it takes n; the same bits either way.
template <class T>
void add_scaled(T* y, const T* x, T a, std::size_t n) {
    if (vector_path(n)) return simd_add_scaled<T>(y, x, a, n);
    scalar_add_scaled<T>(y, x, a, n);
}

// The many-distance forms with the same choice: out[k] = sq_euclidean(ys[k], x) (resp. manhattan) over n values,
// the means listed or packed.
template <class T>
void sq_euclidean_many(const T* x, const T* const* ys, std::size_t count, std::size_t n, T* out) {
    if (vector_path(n)) return simd_sq_euclidean_many<T>(x, ys, count, n, out);
    for (std::size_t k = 0; k < count; ++k)
        out[k] = scalar_sq_euclidean<T>(std::span<const T>(ys[k], n), std::span<const T>(x, n));
}

template <class T>
void manhattan_many(const T* x, const T* const* ys, std::size_t count, std::size_t n, T* out) {
    if (vector_path(n)) return simd_manhattan_many<T>(x, ys, count, n, out);
    for (std::size_t k = 0; k < count; ++k)
        out[k] = scalar_manhattan<T>(std::span<const T>(ys[k], n), std::span<const T>(x, n));
}

template <class T>
void sq_euclidean_packed(const T* x, const T* block, std::size_t stride, std::size_t count, std::size_t n, T* out) {
    if (vector_path(n)) return simd_sq_euclidean_packed<T>(x, block, stride, count, n, out);
    for (std::size_t k = 0; k < count; ++k)
        out[k] = scalar_sq_euclidean<T>(std::span<const T>(block + k * stride, n), std::span<const T>(x, n));
}

template <class T>
void manhattan_packed(const T* x, const T* block, std::size_t stride, std::size_t count, std::size_t n, T* out) {
    if (vector_path(n)) return simd_manhattan_packed<T>(x, block, stride, count, n, out);
    for (std::size_t k = 0; k < count; ++k)
        out[k] = scalar_manhattan<T>(std::span<const T>(block + k * stride, n), std::span<const T>(x, n));
}

// ----- Forms whose vector bodies keep every value's own order and rounding -----
// Each lane does exactly what the scalar loop does for one value (no fused multiply-add, no reordered sum), so these
// give the scalar loop's bits on every path. They run wherever the processor has the vector path, whatever the
// length.

// The Welford step of a per-coordinate feature over the first n values, in index order:
// delta = x_i - mean_i; ssd_i = (c * delta) * delta + ssd_i; mean_i = delta * inv + mean_i; and, where `copy` is
// not null, copy_i = the new mean_i (a copy the caller keeps elsewhere, written as it goes instead of read back).
template <class T>
void scalar_welford_step(const T* x, T* mean, T* ssd, std::size_t n, T c, T inv, T* copy = nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
        const T delta = x[i] - mean[i];
        ssd[i] = (c * delta) * delta + ssd[i];
        mean[i] = delta * inv + mean[i];
        if (copy != nullptr) copy[i] = mean[i];
    }
}

// The same, four (double) or eight (float) values per step; call only where has_vector_path() holds.
template <class T>
inline void simd_welford_step(const T* x, T* mean, T* ssd, std::size_t n, T c, T inv, T* copy = nullptr) {
    Simd<T>::simd_welford_step(x, mean, ssd, n, c, inv, copy);
}

template <class T>
void welford_step(const T* x, T* mean, T* ssd, std::size_t n, T c, T inv, T* copy = nullptr) {
    if (has_vector_path()) return simd_welford_step<T>(x, mean, ssd, n, c, inv, copy);
    scalar_welford_step<T>(x, mean, ssd, n, c, inv, copy);
}

// The position j of the first d[j] < bound that no later value undercuts: what a scan keeping the first strictly
// smaller value finds (NaN never counts); `count` when no value lies below the bound. A choice, not a sum, so every
// path finds the same position. The minimum is taken without branches, on four independent chains, and then found.
template <class T>
std::size_t scalar_first_below(const T* d, std::size_t count, T bound) {
    T lane[4] = {bound, bound, bound, bound};
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4)
        for (std::size_t r = 0; r < 4; ++r) lane[r] = d[j + r] < lane[r] ? d[j + r] : lane[r];
    for (; j < count; ++j) lane[0] = d[j] < lane[0] ? d[j] : lane[0];
    T least = lane[0];
    for (std::size_t r = 1; r < 4; ++r) least = lane[r] < least ? lane[r] : least;
    if (!(least < bound)) return count;
    j = 0;
    while (!(d[j] == least)) ++j;
    return j;
}

// The same, each lane keeping its first strictly smaller value with its position, so no search follows; call only
// where has_vector_path() holds.
template <class T>
inline std::size_t simd_first_below(const T* d, std::size_t count, T bound) {
    return Simd<T>::simd_first_below(d, count, bound);
}

template <class T>
std::size_t first_below(const T* d, std::size_t count, T bound) {
    if (has_vector_path()) return simd_first_below<T>(d, count, bound);
    return scalar_first_below<T>(d, count, bound);
}

// Copies the first n values of x to out and tells whether each lies below `limit` in magnitude (a NaN does not): a
// comparison, so every path gives the same answer.
template <class T>
bool scalar_copy_below(const T* x, T* out, std::size_t n, T limit) {
    T outside = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        const T v = x[i];
        out[i] = v;
        outside = std::abs(v) < limit ? outside : T(1);
    }
    return outside == T(0);
}

// The same, a register of values at a time: every row a tree takes from a caller's array goes through it. Call only
// where has_vector_path() holds.
template <class T>
inline bool simd_copy_below(const T* x, T* out, std::size_t n, T limit) {
    return Simd<T>::simd_copy_below(x, out, n, limit);
}

// Double-precision centres for the nearest-centre search, laid out four side by side: centre 4g + l's value j is
// values[(g * n + j) * 4 + l]. The last group is filled up with NaN centres, which are never nearest.
struct CenterGroups {
    std::vector<double> values;
    std::size_t k = 0;  // real centres
    std::size_t n = 0;  // values per centre
};

// Groups k centres of n values, centre i being rows[i * n, (i + 1) * n).
CenterGroups group_centers(const double* rows, std::size_t k, std::size_t n);

// The squared distance of row x (n values, widened to double) to centre i of rows: sum over j in index order from
// +0.0 of (x_j - c_j)^2, each square rounded before it is added. The reference of the search below.
template <class T>
double center_sq_dist(const double* rows, std::size_t i, const T* x, std::size_t n) {
    const double* c = rows + i * n;
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double diff = static_cast<double>(x[j]) - c[j];
        s = s + diff * diff;
    }
    return s;
}

// The first centre whose center_sq_dist to x is strictly the smallest: ties keep the earlier centre, and a NaN or
// +inf distance never wins; g.k when no distance lies below +inf. Four centres are summed side by side, each in its
// own index order, so every distance has the reference's bits. Call only where has_vector_path() holds.
template <class T>
inline std::size_t simd_nearest_center(const T* x, const CenterGroups& g) {
    return Simd<T>::simd_nearest_center(x, g);
}

// The kernels above, compiled once per precision in kernels.cpp; the free functions forward to them.
template <class T>
struct Simd {
    static T simd_sq_euclidean(std::span<const T> a, std::span<const T> b);
    static T simd_manhattan(std::span<const T> a, std::span<const T> b);
    static T simd_dot(std::span<const T> a, std::span<const T> b);
    static void simd_add_scaled(T* y, const T* x, T a, std::size_t n);
    static void simd_sq_euclidean_many(const T* x, const T* const* ys, std::size_t count, std::size_t n, T* out);
    static void simd_manhattan_many(const T* x, const T* const* ys, std::size_t count, std::size_t n, T* out);
    static void simd_sq_euclidean_packed(const T* x, const T* block, std::size_t stride, std::size_t count,
                                         std::size_t n, T* out);
    static void simd_manhattan_packed(const T* x, const T* block, std::size_t stride, std::size_t count, std::size_t n,
                                      T* out);
    static void simd_welford_step(const T* x, T* mean, T* ssd, std::size_t n, T c, T inv, T* copy);
    static std::size_t simd_first_below(const T* d, std::size_t count, T bound);
    static bool simd_copy_below(const T* x, T* out, std::size_t n, T limit);
    static std::size_t simd_nearest_center(const T* x, const CenterGroups& g);
};

extern template struct Simd<float>;
extern template struct Simd<double>;

inline float sq_euclidean(std::span<const float> a, std::span<const float> b) { return sq_euclidean<float>(a, b); }
inline double sq_euclidean(std::span<const double> a, std::span<const double> b) { return sq_euclidean<double>(a, b); }
inline float manhattan(std::span<const float> a, std::span<const float> b) { return manhattan<float>(a, b); }
inline double manhattan(std::span<const double> a, std::span<const double> b) { return manhattan<double>(a, b); }
inline float dot(std::span<const float> a, std::span<const float> b) { return dot<float>(a, b); }
inline double dot(std::span<const double> a, std::span<const double> b) { return dot<double>(a, b); }

}  // namespace sorvan::kernels
