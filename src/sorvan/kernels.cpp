/*
 * Computes squared Euclidean distance, Manhattan distance and dot product with AVX2 and FMA
 * instructions, but only when the processor, the operating system and the input length all allow
 * it. Each public template cuts its inputs to the shorter length, asks whether the vector path
 * applies and then hands over to the float or double body. An empty optional means nothing was
 * computed, so the caller needs its own scalar result. The answer about the processor is found
 * once per process and shared by all calls. Builds for other processors detect no features and so
 * return an empty optional every time.
 */
#include "kernels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SORVAN_KERNELS_X86 1
#endif

namespace sorvan::kernels {

namespace {

// Both flags start false, so an early return from detection means that the vector path is off.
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

// Call this only after CPUID has reported OSXSAVE: without that bit XGETBV raises an
// invalid-opcode fault. The instruction returns its 64 bits split over edx (high half) and eax
// (low half).
std::uint64_t read_xcr0() {
    unsigned lo = 0;
    unsigned hi = 0;
    // XGETBV with ecx = 0 reads XCR0; inline asm keeps -mxsave off the whole file.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

// Works from the weakest requirement up: CPUID leaf 1 must exist, then AVX and OSXSAVE must be
// set, then the OS must save the YMM state, and only then are FMA and AVX2 looked at. A failed
// step leaves both flags false.
Features detect_processor() {
    Features f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
    const bool avx = (ecx & CPUID1_ECX_AVX) != 0;
    const bool osxsave = (ecx & CPUID1_ECX_OSXSAVE) != 0;
    // YMM registers are usable only when the OS enabled their state saving.
    if (!avx || !osxsave || (read_xcr0() & XCR0_SSE_AVX) != XCR0_SSE_AVX) return f;
    // FMA has to be read here, because the leaf 7 query on the next line overwrites ecx.
    f.fma = (ecx & CPUID1_ECX_FMA) != 0;
    // Leaf 7 is divided into sub-leaves, so it needs the variant that also sets ecx, here to 0. If
    // the leaf is not supported, avx2 stays false.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) f.avx2 = (ebx & CPUID7_EBX_AVX2) != 0;
    return f;
}
#else
Features detect_processor() { return {}; }
#endif

// Only the exact text "1" forces the scalar path; an unset variable, "0" or "true" leaves
// detection in charge.
bool scalar_forced() {
    const char* v = std::getenv("SORVAN_FORCE_SCALAR");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// Detected once, on first use; the switch is read at the same moment so that one process never
// mixes both paths.
const Features& features() {
    // The language runs this initialiser once even when several threads arrive together. Changing
    // the environment variable afterwards has no effect.
    static const Features cached = scalar_forced() ? Features{} : detect_processor();
    return cached;
}

// The length test comes first, so short inputs return without touching the cached detection. Both
// flags are needed because the bodies are compiled for AVX2 and FMA together.
bool vector_path_for(std::size_t n) {
    if (n < SIMD_MIN_LEN) return false;
    const Features& f = features();
    if (!f.avx2) return false;
    if (!f.fma) return false;
    return true;
}

}  // namespace

// Answers for the processor alone. A call on inputs shorter than SIMD_MIN_LEN still gets an empty
// optional when this is true.
bool has_vector_path() {
    const Features& f = features();
    return f.avx2 && f.fma;
}

#ifdef SORVAN_KERNELS_X86
namespace avx2 {

// Each body: two accumulators over blocks of 2W, one tail block of W into the first accumulator,
// the accumulators added lane by lane and folded upper half onto lower half, then the rest added
// one element at a time without FMA. Requires 16 <= n <= both lengths.

namespace {

// For a lane sum v = {1, 2, 3, 4}, half becomes {4, 6} and the result is 10.
__attribute__((target("avx2,fma"))) inline double fold_f64(__m256d acc0, __m256d acc1) {
    const __m256d v = _mm256_add_pd(acc0, acc1);
    const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));  // v0+v2, v1+v3
    return _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half)));
}

// Needs one more halving than the double version, for eight lanes. With v = {1, ..., 8}, w is {6,
// 8, 10, 12}, the low lanes of x are 16 and 20, and the result is 36.
__attribute__((target("avx2,fma"))) inline float fold_f32(__m256 acc0, __m256 acc1) {
    const __m256 v = _mm256_add_ps(acc0, acc1);
    const __m128 w = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));  // w_k = v_k + v_k+4
    const __m128 x = _mm_add_ps(w, _mm_movehl_ps(w, w));  // w0+w2, w1+w3
    return _mm_cvtss_f32(_mm_add_ss(x, _mm_shuffle_ps(x, x, 0x1)));
}

}  // namespace

// With n = 23 the block loop covers elements 0 to 15, the single block 16 to 19 and the scalar
// loop 20 to 22. The reads go through raw pointers with no bounds check, so n must not exceed
// either span.
__attribute__((target("avx2,fma"))) double sq_euclidean_f64(std::span<const double> a, std::span<const double> b,
                                                            std::size_t n) {
    const double* pa = a.data();
    const double* pb = b.data();
    __m256d acc0 = _mm256_setzero_pd();
    __m256d acc1 = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Unaligned loads are required, since a span of double promises no 32-byte alignment.
        const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(pa + i), _mm256_loadu_pd(pb + i));
        const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(pa + i + 4), _mm256_loadu_pd(pb + i + 4));
        // A fused multiply-add rounds once instead of twice, so the last bits can differ from a
        // plain scalar sum. The separate accumulators keep the two additions of a block
        // independent of each other.
        acc0 = _mm256_fmadd_pd(d0, d0, acc0);
        acc1 = _mm256_fmadd_pd(d1, d1, acc1);
    }
    // Fewer than 8 elements are left after the loop, so at most one block of 4 fits and an if is
    // enough.
    if (i + 4 <= n) {
        const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(pa + i), _mm256_loadu_pd(pb + i));
        acc0 = _mm256_fmadd_pd(d0, d0, acc0);
        i += 4;
    }
    double s = fold_f64(acc0, acc1);
    for (; i < n; ++i) {
        const double d = pa[i] - pb[i];
        s += d * d;
    }
    return s;
}

// Same scheme with eight lanes: n = 29 splits into 16, 8 and 5 elements. The sum stays in single
// precision throughout.
__attribute__((target("avx2,fma"))) float sq_euclidean_f32(std::span<const float> a, std::span<const float> b,
                                                           std::size_t n) {
    const float* pa = a.data();
    const float* pb = b.data();
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(pa + i + 8), _mm256_loadu_ps(pb + i + 8));
        acc0 = _mm256_fmadd_ps(d0, d0, acc0);
        acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    }
    if (i + 8 <= n) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i));
        acc0 = _mm256_fmadd_ps(d0, d0, acc0);
        i += 8;
    }
    float s = fold_f32(acc0, acc1);
    for (; i < n; ++i) {
        const float d = pa[i] - pb[i];
        s += d * d;
    }
    return s;
}

__attribute__((target("avx2,fma"))) double manhattan_f64(std::span<const double> a, std::span<const double> b,
                                                         std::size_t n) {
    const double* pa = a.data();
    const double* pb = b.data();
    // Negative zero has only the sign bit set, so andnot with this mask clears the sign and yields
    // the absolute value: -3 becomes 3, and 3 stays 3.
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d acc0 = _mm256_setzero_pd();
    __m256d acc1 = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(pa + i), _mm256_loadu_pd(pb + i));
        const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(pa + i + 4), _mm256_loadu_pd(pb + i + 4));
        acc0 = _mm256_add_pd(acc0, _mm256_andnot_pd(sign, d0));
        acc1 = _mm256_add_pd(acc1, _mm256_andnot_pd(sign, d1));
    }
    if (i + 4 <= n) {
        const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(pa + i), _mm256_loadu_pd(pb + i));
        acc0 = _mm256_add_pd(acc0, _mm256_andnot_pd(sign, d0));
        i += 4;
    }
    double s = fold_f64(acc0, acc1);
    // std::abs resolves to the floating-point overload; the C function abs(int) would cut off the
    // fraction.
    for (; i < n; ++i) s += std::abs(pa[i] - pb[i]);
    return s;
}

__attribute__((target("avx2,fma"))) float manhattan_f32(std::span<const float> a, std::span<const float> b,
                                                        std::size_t n) {
    const float* pa = a.data();
    const float* pb = b.data();
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(pa + i + 8), _mm256_loadu_ps(pb + i + 8));
        acc0 = _mm256_add_ps(acc0, _mm256_andnot_ps(sign, d0));
        acc1 = _mm256_add_ps(acc1, _mm256_andnot_ps(sign, d1));
    }
    if (i + 8 <= n) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i));
        acc0 = _mm256_add_ps(acc0, _mm256_andnot_ps(sign, d0));
        i += 8;
    }
    float s = fold_f32(acc0, acc1);
    for (; i < n; ++i) s += std::abs(pa[i] - pb[i]);
    return s;
}

__attribute__((target("avx2,fma"))) double dot_f64(std::span<const double> a, std::span<const double> b,
                                                   std::size_t n) {
    const double* pa = a.data();
    const double* pb = b.data();
    __m256d acc0 = _mm256_setzero_pd();
    __m256d acc1 = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        acc0 = _mm256_fmadd_pd(_mm256_loadu_pd(pa + i), _mm256_loadu_pd(pb + i), acc0);
        acc1 = _mm256_fmadd_pd(_mm256_loadu_pd(pa + i + 4), _mm256_loadu_pd(pb + i + 4), acc1);
    }
    if (i + 4 <= n) {
        acc0 = _mm256_fmadd_pd(_mm256_loadu_pd(pa + i), _mm256_loadu_pd(pb + i), acc0);
        i += 4;
    }
    double s = fold_f64(acc0, acc1);
    for (; i < n; ++i) s += pa[i] * pb[i];
    return s;
}

__attribute__((target("avx2,fma"))) float dot_f32(std::span<const float> a, std::span<const float> b,
                                                  std::size_t n) {
    const float* pa = a.data();
    const float* pb = b.data();
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 8), _mm256_loadu_ps(pb + i + 8), acc1);
    }
    if (i + 8 <= n) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), acc0);
        i += 8;
    }
    float s = fold_f32(acc0, acc1);
    for (; i < n; ++i) s += pa[i] * pb[i];
    return s;
}

}  // namespace avx2
#endif

// Returns the squared distance, with no root taken. Elements beyond the shorter span are ignored.
template <class T>
std::optional<T> simd_sq_euclidean(std::span<const T> a, std::span<const T> b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (!vector_path_for(n)) return std::nullopt;
#ifdef SORVAN_KERNELS_X86
    // The choice is made at compile time, because the branch for the other type would not compile
    // with these spans. Anything other than double goes to the float body, which fits the two
    // types instantiated below.
    if constexpr (std::is_same_v<T, double>) return avx2::sq_euclidean_f64(a, b, n);
    else return avx2::sq_euclidean_f32(a, b, n);
#else
    return std::nullopt;
#endif
}

template <class T>
std::optional<T> simd_manhattan(std::span<const T> a, std::span<const T> b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (!vector_path_for(n)) return std::nullopt;
#ifdef SORVAN_KERNELS_X86
    if constexpr (std::is_same_v<T, double>) return avx2::manhattan_f64(a, b, n);
    else return avx2::manhattan_f32(a, b, n);
#else
    return std::nullopt;
#endif
}

template <class T>
std::optional<T> simd_dot(std::span<const T> a, std::span<const T> b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (!vector_path_for(n)) return std::nullopt;
#ifdef SORVAN_KERNELS_X86
    if constexpr (std::is_same_v<T, double>) return avx2::dot_f64(a, b, n);
    else return avx2::dot_f32(a, b, n);
#else
    return std::nullopt;
#endif
}

// The template bodies live in this source file, so other translation units can link only against
// the instantiations listed here. A new element type needs its own line and a matching body.
template std::optional<float> simd_sq_euclidean<float>(std::span<const float>, std::span<const float>);
template std::optional<double> simd_sq_euclidean<double>(std::span<const double>, std::span<const double>);
template std::optional<float> simd_manhattan<float>(std::span<const float>, std::span<const float>);
template std::optional<double> simd_manhattan<double>(std::span<const double>, std::span<const double>);
template std::optional<float> simd_dot<float>(std::span<const float>, std::span<const float>);
template std::optional<double> simd_dot<double>(std::span<const double>, std::span<const double>);

}  // namespace sorvan::kernels
