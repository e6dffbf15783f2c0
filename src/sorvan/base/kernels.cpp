#include "kernels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SORVAN_KERNELS_X86 1
#endif

namespace sorvan::kernels {

namespace {

struct Features {
    bool avx2 = false;
    bool fma = false;
};

#ifdef SORVAN_KERNELS_X86
constexpr unsigned CPUID1_ECX_FMA = 1u << 12;
constexpr unsigned CPUID1_ECX_OSXSAVE = 1u << 27;
constexpr unsigned CPUID1_ECX_AVX = 1u << 28;
constexpr unsigned CPUID7_EBX_AVX2 = 1u << 5;
// XCR0 bits 1 and 2: the OS saves SSE and AVX (YMM) state on context switches.
constexpr std::uint64_t XCR0_SSE_AVX = 0x6;

std::uint64_t read_xcr0() {
    unsigned lo = 0;
    unsigned hi = 0;
    // XGETBV with ecx = 0 reads XCR0; inline asm keeps -mxsave off the whole file.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

Features detect_processor() {
    Features f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
    const bool avx = (ecx & CPUID1_ECX_AVX) != 0;
    const bool osxsave = (ecx & CPUID1_ECX_OSXSAVE) != 0;
    // YMM registers are usable only when the OS enabled their state saving.
    if (!avx || !osxsave || (read_xcr0() & XCR0_SSE_AVX) != XCR0_SSE_AVX) return f;
    f.fma = (ecx & CPUID1_ECX_FMA) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) f.avx2 = (ebx & CPUID7_EBX_AVX2) != 0;
    return f;
}
#else
Features detect_processor() { return {}; }
#endif

bool scalar_forced() {
    const char* v = std::getenv("SORVAN_FORCE_SCALAR");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

bool detail::detect_vector_path() {
    if (scalar_forced()) return false;
    const Features f = detect_processor();
    return f.avx2 && f.fma;
}

#ifdef SORVAN_KERNELS_X86
namespace avx2 {

// One body for every kernel and precision, inlined into the one- and the many-distance forms: two accumulators over
// blocks of 2W, one tail block of W into the first accumulator, the accumulators added lane by lane and folded upper
// half onto lower half, then the rest added one element at a time without FMA. Requires 16 <= n <= both lengths.

namespace {

#define SORVAN_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

// Four doubles per register.
struct F64 {
    using T = double;
    using V = __m256d;
    static constexpr std::size_t W = 4;
    static SORVAN_AVX2 V zero() { return _mm256_setzero_pd(); }
    static SORVAN_AVX2 V load(const T* p) { return _mm256_loadu_pd(p); }
    static SORVAN_AVX2 void store(T* p, V v) { _mm256_storeu_pd(p, v); }
    static SORVAN_AVX2 V set1(T v) { return _mm256_set1_pd(v); }
    static SORVAN_AVX2 V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    // a < b ? a : b per lane, so a NaN in a never enters.
    static SORVAN_AVX2 V min(V a, V b) { return _mm256_min_pd(a, b); }
    // The least lane of v (its lanes are all NaN, from a NaN bound, or none is).
    static SORVAN_AVX2 T least(V v) {
        const __m128d h = _mm_min_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
        return _mm_cvtsd_f64(_mm_min_sd(h, _mm_unpackhi_pd(h, h)));
    }
    // Bit l set where lane l of a equals lane l of b.
    static SORVAN_AVX2 int equal_mask(V a, V b) { return _mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_EQ_OQ)); }
    // All bits set in the lanes where a < b fails, a NaN in either included.
    static SORVAN_AVX2 V not_less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_NLT_UQ); }
    static SORVAN_AVX2 V either(V a, V b) { return _mm256_or_pd(a, b); }
    static SORVAN_AVX2 bool any(V m) { return _mm256_movemask_pd(m) != 0; }
    static SORVAN_AVX2 V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static SORVAN_AVX2 V add(V a, V b) { return _mm256_add_pd(a, b); }
    static SORVAN_AVX2 V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
    static SORVAN_AVX2 V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static SORVAN_AVX2 T fold(V acc0, V acc1) {
        const __m256d v = _mm256_add_pd(acc0, acc1);
        const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));  // v0+v2, v1+v3
        return _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half)));
    }
    // fold of four accumulator pairs into out[0..3], the same additions in the same order, two distances per step.
    static SORVAN_AVX2 void fold4(const V* acc0, const V* acc1, T* out) {
        const V a = _mm256_add_pd(acc0[0], acc1[0]), b = _mm256_add_pd(acc0[1], acc1[1]);
        const V c = _mm256_add_pd(acc0[2], acc1[2]), d = _mm256_add_pd(acc0[3], acc1[3]);
        // [a0+a2, a1+a3, c0+c2, c1+c3] and the same for b, d
        const V ac = _mm256_add_pd(_mm256_permute2f128_pd(a, c, 0x20), _mm256_permute2f128_pd(a, c, 0x31));
        const V bd = _mm256_add_pd(_mm256_permute2f128_pd(b, d, 0x20), _mm256_permute2f128_pd(b, d, 0x31));
        _mm256_storeu_pd(out, _mm256_hadd_pd(ac, bd));  // [a, b, c, d]
    }
};

// Eight floats per register.
struct F32 {
    using T = float;
    using V = __m256;
    static constexpr std::size_t W = 8;
    static SORVAN_AVX2 V zero() { return _mm256_setzero_ps(); }
    static SORVAN_AVX2 V load(const T* p) { return _mm256_loadu_ps(p); }
    static SORVAN_AVX2 void store(T* p, V v) { _mm256_storeu_ps(p, v); }
    static SORVAN_AVX2 V set1(T v) { return _mm256_set1_ps(v); }
    static SORVAN_AVX2 V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    // a < b ? a : b per lane, so a NaN in a never enters.
    static SORVAN_AVX2 V min(V a, V b) { return _mm256_min_ps(a, b); }
    // The least lane of v (its lanes are all NaN, from a NaN bound, or none is).
    static SORVAN_AVX2 T least(V v) {
        const __m128 h = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 q = _mm_min_ps(h, _mm_movehl_ps(h, h));
        return _mm_cvtss_f32(_mm_min_ss(q, _mm_shuffle_ps(q, q, 0x1)));
    }
    // Bit l set where lane l of a equals lane l of b.
    static SORVAN_AVX2 int equal_mask(V a, V b) { return _mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_EQ_OQ)); }
    // All bits set in the lanes where a < b fails, a NaN in either included.
    static SORVAN_AVX2 V not_less(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_NLT_UQ); }
    static SORVAN_AVX2 V either(V a, V b) { return _mm256_or_ps(a, b); }
    static SORVAN_AVX2 bool any(V m) { return _mm256_movemask_ps(m) != 0; }
    static SORVAN_AVX2 V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static SORVAN_AVX2 V add(V a, V b) { return _mm256_add_ps(a, b); }
    static SORVAN_AVX2 V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static SORVAN_AVX2 V abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static SORVAN_AVX2 T fold(V acc0, V acc1) {
        const __m256 v = _mm256_add_ps(acc0, acc1);
        const __m128 w = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));  // w_k = v_k + v_k+4
        const __m128 x = _mm_add_ps(w, _mm_movehl_ps(w, w));                                 // w0+w2, w1+w3
        return _mm_cvtss_f32(_mm_add_ss(x, _mm_shuffle_ps(x, x, 0x1)));
    }
    // fold of four accumulator pairs into out[0..3], the same additions in the same order, two distances per step.
    static SORVAN_AVX2 void fold4(const V* acc0, const V* acc1, T* out) {
        const V a = _mm256_add_ps(acc0[0], acc1[0]), b = _mm256_add_ps(acc0[1], acc1[1]);
        const V c = _mm256_add_ps(acc0[2], acc1[2]), d = _mm256_add_ps(acc0[3], acc1[3]);
        // w of a in the low lane, of b in the high lane; the same for c, d
        const V ab = _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
        const V cd = _mm256_add_ps(_mm256_permute2f128_ps(c, d, 0x20), _mm256_permute2f128_ps(c, d, 0x31));
        // w0+w2, w1+w3 in each lane
        const V xab = _mm256_add_ps(ab, _mm256_permute_ps(ab, 0xEE));
        const V xcd = _mm256_add_ps(cd, _mm256_permute_ps(cd, 0xEE));
        const V s = _mm256_hadd_ps(xab, xcd);  // a at 0, c at 2, b at 4, d at 6
        const __m256i order = _mm256_setr_epi32(0, 4, 2, 6, 1, 3, 5, 7);
        _mm_storeu_ps(out, _mm256_castps256_ps128(_mm256_permutevar8x32_ps(s, order)));
    }
};

// The kernels: one lane step into an accumulator, and the rounded term of the rest.
struct SqEuclidean {
    template <class L>
    static SORVAN_AVX2 typename L::V step(typename L::V a, typename L::V b, typename L::V acc) {
        const typename L::V d = L::sub(a, b);
        return L::fmadd(d, d, acc);
    }
    template <class T>
    static SORVAN_AVX2 T term(T a, T b) {
        const T d = a - b;
        return d * d;
    }
};

struct Manhattan {
    template <class L>
    static SORVAN_AVX2 typename L::V step(typename L::V a, typename L::V b, typename L::V acc) {
        return L::add(acc, L::abs(L::sub(a, b)));
    }
    template <class T>
    static SORVAN_AVX2 T term(T a, T b) {
        return std::abs(a - b);
    }
};

struct Dot {
    template <class L>
    static SORVAN_AVX2 typename L::V step(typename L::V a, typename L::V b, typename L::V acc) {
        return L::fmadd(a, b, acc);
    }
    template <class T>
    static SORVAN_AVX2 T term(T a, T b) {
        return a * b;
    }
};

#undef SORVAN_AVX2

}  // namespace

// The vector blocks of the body: the two accumulators, and how many elements they took.
template <class Op, class L>
__attribute__((target("avx2,fma"), always_inline)) inline std::size_t accumulate(const typename L::T* pa,
                                                                                 const typename L::T* pb,
                                                                                 std::size_t n, typename L::V& acc0,
                                                                                 typename L::V& acc1) {
    constexpr std::size_t W = L::W;
    acc0 = L::zero();
    acc1 = L::zero();
    std::size_t i = 0;
    for (; i + 2 * W <= n; i += 2 * W) {
        acc0 = Op::template step<L>(L::load(pa + i), L::load(pb + i), acc0);
        acc1 = Op::template step<L>(L::load(pa + i + W), L::load(pb + i + W), acc1);
    }
    if (i + W <= n) {
        acc0 = Op::template step<L>(L::load(pa + i), L::load(pb + i), acc0);
        i += W;
    }
    return i;
}

template <class Op, class L>
__attribute__((target("avx2,fma"), always_inline)) inline typename L::T inline_body(const typename L::T* pa,
                                                                                    const typename L::T* pb,
                                                                                    std::size_t n) {
    typename L::V acc0, acc1;
    std::size_t i = accumulate<Op, L>(pa, pb, n, acc0, acc1);
    typename L::T s = L::fold(acc0, acc1);
    for (; i < n; ++i) s += Op::term(pa[i], pb[i]);
    return s;
}

template <class Op, class L>
__attribute__((target("avx2,fma"))) typename L::T body(const typename L::T* pa, const typename L::T* pb,
                                                       std::size_t n) {
    return inline_body<Op, L>(pa, pb, n);
}

template <class T>
using Lanes = std::conditional_t<std::is_same_v<T, double>, F64, F32>;

// y_i = y_i + a x_i: element by element, the product rounded before the addition, so every lane gives what the scalar
// loop gives.
template <class L>
__attribute__((target("avx2,fma"))) void add_scaled(typename L::T* y, const typename L::T* x, typename L::T a,
                                                    std::size_t n) {
    const typename L::V av = L::set1(a);
    std::size_t i = 0;
    for (; i + L::W <= n; i += L::W) L::store(y + i, L::add(L::load(y + i), L::mul(av, L::load(x + i))));
    for (; i < n; ++i) y[i] = y[i] + a * x[i];
}

// out[k] = body(ys(k), x, n) for every k < count, ys a Listed or a Strided source. A length known at compile time
// unrolls the body completely, and the distances are independent, so the processor overlaps them; each is still the
// one body, bit for bit.
template <class Op, class L, std::size_t N, class Src>
__attribute__((target("avx2,fma"))) void many_fixed(const typename L::T* __restrict x, Src ys, std::size_t count,
                                                    typename L::T* __restrict out) {
    // Whole vector blocks only: no element is left to add one at a time, so four distances fold together.
    static_assert(N % L::W == 0);
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        typename L::V acc0[4], acc1[4];
        for (std::size_t q = 0; q < 4; ++q) accumulate<Op, L>(ys(k + q), x, N, acc0[q], acc1[q]);
        L::fold4(acc0, acc1, out + k);
    }
    for (; k < count; ++k) out[k] = inline_body<Op, L>(ys(k), x, N);
}

template <class Op, class L, class Src>
__attribute__((target("avx2,fma"))) void many(const typename L::T* x, Src ys, std::size_t count, std::size_t n,
                                              typename L::T* out) {
    switch (n) {
        case 16: return many_fixed<Op, L, 16>(x, ys, count, out);
        case 32: return many_fixed<Op, L, 32>(x, ys, count, out);
        case 64: return many_fixed<Op, L, 64>(x, ys, count, out);
        default: break;
    }
    for (std::size_t k = 0; k < count; ++k) out[k] = inline_body<Op, L>(ys(k), x, n);
}

// The Welford step, W values per step and the rest one at a time: separate multiplies and adds, as the scalar loop.
template <class L, bool Copy>
__attribute__((target("avx2,fma"))) void welford(const typename L::T* x, typename L::T* mean, typename L::T* ssd,
                                                 std::size_t n, typename L::T c, typename L::T inv,
                                                 typename L::T* copy) {
    using T = typename L::T;
    using V = typename L::V;
    const V cv = L::set1(c), iv = L::set1(inv);
    std::size_t i = 0;
    for (; i + L::W <= n; i += L::W) {
        const V m = L::load(mean + i);
        const V delta = L::sub(L::load(x + i), m);
        L::store(ssd + i, L::add(L::mul(L::mul(cv, delta), delta), L::load(ssd + i)));
        const V moved = L::add(L::mul(delta, iv), m);
        L::store(mean + i, moved);
        if constexpr (Copy) L::store(copy + i, moved);
    }
    for (; i < n; ++i) {
        const T delta = x[i] - mean[i];
        ssd[i] = (c * delta) * delta + ssd[i];
        mean[i] = delta * inv + mean[i];
        if constexpr (Copy) copy[i] = mean[i];
    }
}

// The squared distances of x to B groups of four centres, B accumulators side by side: lane l of accumulator q sums
// over j in order the rounded square of x_j - (centre 4(g + q) + l)_j, from +0.0, without fused multiply-adds. Each
// lane then keeps the first strictly smaller distance it has seen, with its centre's index.
template <std::size_t B, class T>
__attribute__((target("avx2,fma"), always_inline)) inline void nearest_groups(const T* x, const double* groups,
                                                                              std::size_t n, std::size_t g,
                                                                              __m256d& best, __m256d& at) {
    __m256d acc[B];
    for (std::size_t q = 0; q < B; ++q) acc[q] = _mm256_setzero_pd();
    const double* c = groups + g * n * 4;
    for (std::size_t j = 0; j < n; ++j) {
        const __m256d xj = _mm256_set1_pd(static_cast<double>(x[j]));
        for (std::size_t q = 0; q < B; ++q) {
            const __m256d diff = _mm256_sub_pd(xj, _mm256_loadu_pd(c + (q * n + j) * 4));
            acc[q] = _mm256_add_pd(acc[q], _mm256_mul_pd(diff, diff));
        }
    }
    for (std::size_t q = 0; q < B; ++q) {
        const __m256d index = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(4 * (g + q))),
                                            _mm256_setr_pd(0.0, 1.0, 2.0, 3.0));
        // Ordered less-than: false for NaN, so a NaN distance never replaces.
        const __m256d better = _mm256_cmp_pd(acc[q], best, _CMP_LT_OQ);
        best = _mm256_blendv_pd(best, acc[q], better);
        at = _mm256_blendv_pd(at, index, better);
    }
}

// The scalar form's two steps, W values at a time: the least value below the bound on two chains of lanes (a lane
// takes a value only when it is strictly smaller, so NaN never enters), then the first position holding it, read
// from a bit mask of 64 positions at a time. Which child wins depends on the data, so neither step branches on it.
template <class L>
__attribute__((target("avx2,fma"))) std::size_t first_below(const typename L::T* d, std::size_t count,
                                                             typename L::T bound) {
    using T = typename L::T;
    using V = typename L::V;
    constexpr std::size_t W = L::W;
    V lane0 = L::set1(bound), lane1 = lane0;
    std::size_t j = 0;
    for (; j + 2 * W <= count; j += 2 * W) {
        lane0 = L::min(L::load(d + j), lane0);
        lane1 = L::min(L::load(d + j + W), lane1);
    }
    if (j + W <= count) {
        lane0 = L::min(L::load(d + j), lane0);
        j += W;
    }
    T least = L::least(L::min(lane1, lane0));
    for (; j < count; ++j) least = d[j] < least ? d[j] : least;
    // Where nothing lies below the bound the search below may still meet `least`; the answer is then `count`.
    const bool below = least < bound;
    const V target = L::set1(least);
    for (std::size_t base = 0; base < count; base += 64) {
        const std::size_t len = std::min<std::size_t>(64, count - base);
        const T* p = d + base;
        std::uint64_t hits = 0;
        std::size_t i = 0;
        for (; i + W <= len; i += W)
            hits |= static_cast<std::uint64_t>(L::equal_mask(L::load(p + i), target)) << i;
        for (; i < len; ++i) hits |= static_cast<std::uint64_t>(p[i] == least) << i;
        if (hits != 0) return below ? base + static_cast<std::size_t>(__builtin_ctzll(hits)) : count;
    }
    return count;
}

// The copy W values per step, each register stored as it was loaded, the lanes that fail the bound or-ed together;
// the rest by the scalar copy.
template <class L>
__attribute__((target("avx2,fma"))) bool copy_below(const typename L::T* x, typename L::T* out, std::size_t n,
                                                    typename L::T limit) {
    using V = typename L::V;
    const V bound = L::set1(limit);
    V outside = L::zero();
    std::size_t i = 0;
    for (; i + L::W <= n; i += L::W) {
        const V v = L::load(x + i);
        L::store(out + i, v);
        outside = L::either(outside, L::not_less(L::abs(v), bound));
    }
    const bool rest = scalar_copy_below(x + i, out + i, n - i, limit);
    return !L::any(outside) && rest;
}

template <class T>
__attribute__((target("avx2,fma"))) std::size_t nearest_center(const T* x, const double* groups, std::size_t k,
                                                               std::size_t n) {
    const std::size_t count = (k + 3) / 4;
    __m256d best = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d at = _mm256_setzero_pd();
    std::size_t g = 0;
    for (; g + 4 <= count; g += 4) nearest_groups<4>(x, groups, n, g, best, at);
    switch (count - g) {
        case 3: nearest_groups<3>(x, groups, n, g, best, at); break;
        case 2: nearest_groups<2>(x, groups, n, g, best, at); break;
        case 1: nearest_groups<1>(x, groups, n, g, best, at); break;
        default: break;
    }
    // Lane l holds the first strictly nearest of the centres l, l + 4, ...: the overall first is the smallest
    // distance, the lower index among equals.
    alignas(32) double d[4], i[4];
    _mm256_store_pd(d, best);
    _mm256_store_pd(i, at);
    std::size_t win = k;
    double win_d = std::numeric_limits<double>::infinity();
    for (std::size_t l = 0; l < 4; ++l) {
        const auto li = static_cast<std::size_t>(i[l]);
        if (d[l] < win_d || (d[l] == win_d && win < k && li < win)) {
            win = li;
            win_d = d[l];
        }
    }
    return win;
}

}  // namespace avx2
#endif

// Without the vector bodies vector_path never holds; the scalar loops keep these total all the same.
template <class T>
T Simd<T>::simd_sq_euclidean(std::span<const T> a, std::span<const T> b) {
    const std::size_t n = std::min(a.size(), b.size());
#ifdef SORVAN_KERNELS_X86
    return avx2::body<avx2::SqEuclidean, avx2::Lanes<T>>(a.data(), b.data(), n);
#else
    return scalar_sq_euclidean<T>(a.first(n), b.first(n));
#endif
}

template <class T>
T Simd<T>::simd_manhattan(std::span<const T> a, std::span<const T> b) {
    const std::size_t n = std::min(a.size(), b.size());
#ifdef SORVAN_KERNELS_X86
    return avx2::body<avx2::Manhattan, avx2::Lanes<T>>(a.data(), b.data(), n);
#else
    return scalar_manhattan<T>(a.first(n), b.first(n));
#endif
}

template <class T>
T Simd<T>::simd_dot(std::span<const T> a, std::span<const T> b) {
    const std::size_t n = std::min(a.size(), b.size());
#ifdef SORVAN_KERNELS_X86
    return avx2::body<avx2::Dot, avx2::Lanes<T>>(a.data(), b.data(), n);
#else
    return scalar_dot<T>(a.first(n), b.first(n));
#endif
}

namespace {

// Where the means of a many-distance call are: a list of pointers, or one block with a fixed stride.
template <class T>
struct Listed {
    const T* const* ys;
    const T* operator()(std::size_t k) const { return ys[k]; }
};

template <class T>
struct Strided {
    const T* block;
    std::size_t stride;
    const T* operator()(std::size_t k) const { return block + k * stride; }
};

template <bool Squared, class T, class Src>
void many_of(const T* x, Src ys, std::size_t count, std::size_t n, T* out) {
#ifdef SORVAN_KERNELS_X86
    using Op = std::conditional_t<Squared, avx2::SqEuclidean, avx2::Manhattan>;
    avx2::many<Op, avx2::Lanes<T>>(x, ys, count, n, out);
#else
    for (std::size_t k = 0; k < count; ++k) {
        const std::span<const T> a(ys(k), n), b(x, n);
        out[k] = Squared ? scalar_sq_euclidean<T>(a, b) : scalar_manhattan<T>(a, b);
    }
#endif
}

}  // namespace

template <class T>
void Simd<T>::simd_sq_euclidean_many(const T* x, const T* const* ys, std::size_t count, std::size_t n, T* out) {
    many_of<true>(x, Listed<T>{ys}, count, n, out);
}

template <class T>
void Simd<T>::simd_manhattan_many(const T* x, const T* const* ys, std::size_t count, std::size_t n, T* out) {
    many_of<false>(x, Listed<T>{ys}, count, n, out);
}

template <class T>
void Simd<T>::simd_sq_euclidean_packed(const T* x, const T* block, std::size_t stride, std::size_t count, std::size_t n,
                                       T* out) {
    many_of<true>(x, Strided<T>{block, stride}, count, n, out);
}

template <class T>
void Simd<T>::simd_manhattan_packed(const T* x, const T* block, std::size_t stride, std::size_t count, std::size_t n,
                                    T* out) {
    many_of<false>(x, Strided<T>{block, stride}, count, n, out);
}

template <class T>
void Simd<T>::simd_welford_step(const T* x, T* mean, T* ssd, std::size_t n, T c, T inv, T* copy) {
#ifdef SORVAN_KERNELS_X86
    if (copy != nullptr) avx2::welford<avx2::Lanes<T>, true>(x, mean, ssd, n, c, inv, copy);
    else avx2::welford<avx2::Lanes<T>, false>(x, mean, ssd, n, c, inv, copy);
#else
    scalar_welford_step<T>(x, mean, ssd, n, c, inv, copy);
#endif
}

CenterGroups group_centers(const double* rows, std::size_t k, std::size_t n) {
    CenterGroups g;
    g.k = k;
    g.n = n;
    const std::size_t count = (k + 3) / 4;
    g.values.assign(count * n * 4, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < n; ++j) g.values[((i / 4) * n + j) * 4 + i % 4] = rows[i * n + j];
    return g;
}

template <class T>
std::size_t Simd<T>::simd_first_below(const T* d, std::size_t count, T bound) {
#ifdef SORVAN_KERNELS_X86
    return avx2::first_below<avx2::Lanes<T>>(d, count, bound);
#else
    return scalar_first_below<T>(d, count, bound);
#endif
}

template <class T>
bool Simd<T>::simd_copy_below(const T* x, T* out, std::size_t n, T limit) {
#ifdef SORVAN_KERNELS_X86
    return avx2::copy_below<avx2::Lanes<T>>(x, out, n, limit);
#else
    return scalar_copy_below<T>(x, out, n, limit);
#endif
}

template <class T>
std::size_t Simd<T>::simd_nearest_center(const T* x, const CenterGroups& g) {
#ifdef SORVAN_KERNELS_X86
    return avx2::nearest_center<T>(x, g.values.data(), g.k, g.n);
#else
    // The reference loop over the centres, ungrouped.
    std::size_t win = g.k;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < g.k; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < g.n; ++j) {
            const double diff = static_cast<double>(x[j]) - g.values[((i / 4) * g.n + j) * 4 + i % 4];
            s = s + diff * diff;
        }
        if (s < best) {
            best = s;
            win = i;
        }
    }
    return win;
#endif
}

template <class T>
void Simd<T>::simd_add_scaled(T* y, const T* x, T a, std::size_t n) {
#ifdef SORVAN_KERNELS_X86
    avx2::add_scaled<avx2::Lanes<T>>(y, x, a, n);
#else
    scalar_add_scaled<T>(y, x, a, n);
#endif
}

template struct Simd<float>;
template struct Simd<double>;

}  // namespace sorvan::kernels
