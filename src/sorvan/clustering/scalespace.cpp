#include "scalespace.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../base/pool.hpp"
#include "../base/random.hpp"
#include "../base/union_find.hpp"
#include "../summary/feature_kinds.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define SORVAN_SCALESPACE_X86 1
#endif

namespace sorvan::scalespace {

namespace {

// exp(-x) is exactly 0 in double from here on, so a kernel term whose exponent is past it adds nothing (its
// constants finite) and its exp need not run.
constexpr double EXP_UNDERFLOW = 750.0;

// exp(-x) is below 2^-1022 from here on (exp(-709) is about 1.2e-308).
constexpr double FAINT_EXP = 709.0;

constexpr std::uint64_t NO_ID = std::numeric_limits<std::uint64_t>::max();

// Mean shift goes to the pool from this many kernel terms (moving leaves x leaves x dimension) per pass, in blocks
// of leaves.
constexpr std::size_t SHIFT_PARALLEL_MIN = std::size_t{1} << 16;
constexpr std::size_t SHIFT_BLOCK = 16;

// The points handled together by the vector sums, one per lane.
constexpr std::size_t LANES = 4;

// A term whose exponent is past this in all four lanes (exp below 2^-51) is worth checking for absorption.
constexpr double SMALL_EXP = 36.0;
// The share of checked terms that must have been left out for the check to go on.
constexpr double ABSORB_KEEP = 0.75;
// Exponents are capped here to bound a term: exp(-x) <= exp(-CAPPED_EXP) for x >= CAPPED_EXP, a normal number.
constexpr double CAPPED_EXP = 700.0;

// How far the blobs can be from a group of points: no exponent past SMALL_EXP (Close: every term is taken as it
// comes); none past FAINT_EXP (Near: terms small in every lane are checked for absorption); some past it (Some:
// besides, far terms are set to 0 and faint ones checked for absorption lane by lane); many blobs out of reach
// (Many: besides, each chunk of blobs is sifted for those out of reach in all lanes before any exp).
enum class Reach { Close, Near, Some, Many };

std::span<const double> row(std::span<const double> flat, std::size_t i, std::size_t dim) {
    return flat.subspan(i * dim, dim);
}

// Squared Euclidean distance with the kernel path chosen once per call: the vector body from SIMD_MIN_LEN values on
// where the processor has it, the scalar loop otherwise; the same value the dispatcher gives.
struct SqDistance {
    bool vector = false;

    explicit SqDistance(std::size_t dim) : vector(kernels::vector_path(dim)) {}

    double operator()(std::span<const double> a, std::span<const double> b) const {
        if (vector) return kernels::simd_sq_euclidean<double>(a, b);
        return kernels::scalar_sq_euclidean<double>(a, b);
    }
};

// The constants of the mixture at one bandwidth, flat, for the vector sums.
struct Table {
    const double* means;
    std::size_t n;
    std::size_t dim;
    const double* a;
    const double* c;
    const double* twice_c;
    const std::uint64_t* finite;  // all bits set where a term whose exp is 0 may be skipped
    // The least sums that absorb a faint term unchanged (Kernel::absorb_bounds): den (the mean shift), num (dim per
    // blob), f (the density).
    const double* absorb_den;
    const double* absorb_num;
    const double* absorb_f;
    // |a|, and |2c| and |c| where the constants are finite (NaN elsewhere), to bound a small term.
    const double* abs_a;
    const double* abs_twice_c;
    const double* abs_c;
};

#ifdef SORVAN_SCALESPACE_X86
// Four points at a time, one per lane, each lane computing exactly what the one-point sums compute for its point:
// the same squared distance, the same exp, the same products, every sum over the blobs in blob order.
namespace lanes {

#define SORVAN_LANES __attribute__((target("avx2,fma"), always_inline)) inline

// Blobs whose exponents are formed before their terms are summed.
constexpr std::size_t CHUNK = 64;

// exp as the C library computes it on a processor with FMA (the table-driven exp of glibc 2.28 and later, which
// picks its FMA build there): x = k ln2 / 128 + r, exp(x) = 2^(k/128) (1 + tail + r + r^2 (C2 + r C3) + r^4 (C4 +
// r C5)). Entry j of the table holds the tail of 2^(j/128) beside the bits of its nearest double less j << 45, so
// adding k << 45 puts k / 128 into the exponent. Whether the library's exp is this one is checked once, against
// std::exp (exp_agrees).
alignas(64) constexpr std::uint64_t EXP_TABLE[256] = {
    0x0000000000000000, 0x3ff0000000000000, 0x3c9b3b4f1a88bf6e, 0x3feff63da9fb3335,
    0xbc7160139cd8dc5d, 0x3fefec9a3e778061, 0xbc905e7a108766d1, 0x3fefe315e86e7f85,
    0x3c8cd2523567f613, 0x3fefd9b0d3158574, 0xbc8bce8023f98efa, 0x3fefd06b29ddf6de,
    0x3c60f74e61e6c861, 0x3fefc74518759bc8, 0x3c90a3e45b33d399, 0x3fefbe3ecac6f383,
    0x3c979aa65d837b6d, 0x3fefb5586cf9890f, 0x3c8eb51a92fdeffc, 0x3fefac922b7247f7,
    0x3c3ebe3d702f9cd1, 0x3fefa3ec32d3d1a2, 0xbc6a033489906e0b, 0x3fef9b66affed31b,
    0xbc9556522a2fbd0e, 0x3fef9301d0125b51, 0xbc5080ef8c4eea55, 0x3fef8abdc06c31cc,
    0xbc91c923b9d5f416, 0x3fef829aaea92de0, 0x3c80d3e3e95c55af, 0x3fef7a98c8a58e51,
    0xbc801b15eaa59348, 0x3fef72b83c7d517b, 0xbc8f1ff055de323d, 0x3fef6af9388c8dea,
    0x3c8b898c3f1353bf, 0x3fef635beb6fcb75, 0xbc96d99c7611eb26, 0x3fef5be084045cd4,
    0x3c9aecf73e3a2f60, 0x3fef54873168b9aa, 0xbc8fe782cb86389d, 0x3fef4d5022fcd91d,
    0x3c8a6f4144a6c38d, 0x3fef463b88628cd6, 0x3c807a05b0e4047d, 0x3fef3f49917ddc96,
    0x3c968efde3a8a894, 0x3fef387a6e756238, 0x3c875e18f274487d, 0x3fef31ce4fb2a63f,
    0x3c80472b981fe7f2, 0x3fef2b4565e27cdd, 0xbc96b87b3f71085e, 0x3fef24dfe1f56381,
    0x3c82f7e16d09ab31, 0x3fef1e9df51fdee1, 0xbc3d219b1a6fbffa, 0x3fef187fd0dad990,
    0x3c8b3782720c0ab4, 0x3fef1285a6e4030b, 0x3c6e149289cecb8f, 0x3fef0cafa93e2f56,
    0x3c834d754db0abb6, 0x3fef06fe0a31b715, 0x3c864201e2ac744c, 0x3fef0170fc4cd831,
    0x3c8fdd395dd3f84a, 0x3feefc08b26416ff, 0xbc86a3803b8e5b04, 0x3feef6c55f929ff1,
    0xbc924aedcc4b5068, 0x3feef1a7373aa9cb, 0xbc9907f81b512d8e, 0x3feeecae6d05d866,
    0xbc71d1e83e9436d2, 0x3feee7db34e59ff7, 0xbc991919b3ce1b15, 0x3feee32dc313a8e5,
    0x3c859f48a72a4c6d, 0x3feedea64c123422, 0xbc9312607a28698a, 0x3feeda4504ac801c,
    0xbc58a78f4817895b, 0x3feed60a21f72e2a, 0xbc7c2c9b67499a1b, 0x3feed1f5d950a897,
    0x3c4363ed60c2ac11, 0x3feece086061892d, 0x3c9666093b0664ef, 0x3feeca41ed1d0057,
    0x3c6ecce1daa10379, 0x3feec6a2b5c13cd0, 0x3c93ff8e3f0f1230, 0x3feec32af0d7d3de,
    0x3c7690cebb7aafb0, 0x3feebfdad5362a27, 0x3c931dbdeb54e077, 0x3feebcb299fddd0d,
    0xbc8f94340071a38e, 0x3feeb9b2769d2ca7, 0xbc87deccdc93a349, 0x3feeb6daa2cf6642,
    0xbc78dec6bd0f385f, 0x3feeb42b569d4f82, 0xbc861246ec7b5cf6, 0x3feeb1a4ca5d920f,
    0x3c93350518fdd78e, 0x3feeaf4736b527da, 0x3c7b98b72f8a9b05, 0x3feead12d497c7fd,
    0x3c9063e1e21c5409, 0x3feeab07dd485429, 0x3c34c7855019c6ea, 0x3feea9268a5946b7,
    0x3c9432e62b64c035, 0x3feea76f15ad2148, 0xbc8ce44a6199769f, 0x3feea5e1b976dc09,
    0xbc8c33c53bef4da8, 0x3feea47eb03a5585, 0xbc845378892be9ae, 0x3feea34634ccc320,
    0xbc93cedd78565858, 0x3feea23882552225, 0x3c5710aa807e1964, 0x3feea155d44ca973,
    0xbc93b3efbf5e2228, 0x3feea09e667f3bcd, 0xbc6a12ad8734b982, 0x3feea012750bdabf,
    0xbc6367efb86da9ee, 0x3fee9fb23c651a2f, 0xbc80dc3d54e08851, 0x3fee9f7df9519484,
    0xbc781f647e5a3ecf, 0x3fee9f75e8ec5f74, 0xbc86ee4ac08b7db0, 0x3fee9f9a48a58174,
    0xbc8619321e55e68a, 0x3fee9feb564267c9, 0x3c909ccb5e09d4d3, 0x3feea0694fde5d3f,
    0xbc7b32dcb94da51d, 0x3feea11473eb0187, 0x3c94ecfd5467c06b, 0x3feea1ed0130c132,
    0x3c65ebe1abd66c55, 0x3feea2f336cf4e62, 0xbc88a1c52fb3cf42, 0x3feea427543e1a12,
    0xbc9369b6f13b3734, 0x3feea589994cce13, 0xbc805e843a19ff1e, 0x3feea71a4623c7ad,
    0xbc94d450d872576e, 0x3feea8d99b4492ed, 0x3c90ad675b0e8a00, 0x3feeaac7d98a6699,
    0x3c8db72fc1f0eab4, 0x3feeace5422aa0db, 0xbc65b6609cc5e7ff, 0x3feeaf3216b5448c,
    0x3c7bf68359f35f44, 0x3feeb1ae99157736, 0xbc93091fa71e3d83, 0x3feeb45b0b91ffc6,
    0xbc5da9b88b6c1e29, 0x3feeb737b0cdc5e5, 0xbc6c23f97c90b959, 0x3feeba44cbc8520f,
    0xbc92434322f4f9aa, 0x3feebd829fde4e50, 0xbc85ca6cd7668e4b, 0x3feec0f170ca07ba,
    0x3c71affc2b91ce27, 0x3feec49182a3f090, 0x3c6dd235e10a73bb, 0x3feec86319e32323,
    0xbc87c50422622263, 0x3feecc667b5de565, 0x3c8b1c86e3e231d5, 0x3feed09bec4a2d33,
    0xbc91bbd1d3bcbb15, 0x3feed503b23e255d, 0x3c90cc319cee31d2, 0x3feed99e1330b358,
    0x3c8469846e735ab3, 0x3feede6b5579fdbf, 0xbc82dfcd978e9db4, 0x3feee36bbfd3f37a,
    0x3c8c1a7792cb3387, 0x3feee89f995ad3ad, 0xbc907b8f4ad1d9fa, 0x3feeee07298db666,
    0xbc55c3d956dcaeba, 0x3feef3a2b84f15fb, 0xbc90a40e3da6f640, 0x3feef9728de5593a,
    0xbc68d6f438ad9334, 0x3feeff76f2fb5e47, 0xbc91eee26b588a35, 0x3fef05b030a1064a,
    0x3c74ffd70a5fddcd, 0x3fef0c1e904bc1d2, 0xbc91bdfbfa9298ac, 0x3fef12c25bd71e09,
    0x3c736eae30af0cb3, 0x3fef199bdd85529c, 0x3c8ee3325c9ffd94, 0x3fef20ab5fffd07a,
    0x3c84e08fd10959ac, 0x3fef27f12e57d14b, 0x3c63cdaf384e1a67, 0x3fef2f6d9406e7b5,
    0x3c676b2c6c921968, 0x3fef3720dcef9069, 0xbc808a1883ccb5d2, 0x3fef3f0b555dc3fa,
    0xbc8fad5d3ffffa6f, 0x3fef472d4a07897c, 0xbc900dae3875a949, 0x3fef4f87080d89f2,
    0x3c74a385a63d07a7, 0x3fef5818dcfba487, 0xbc82919e2040220f, 0x3fef60e316c98398,
    0x3c8e5a50d5c192ac, 0x3fef69e603db3285, 0x3c843a59ac016b4b, 0x3fef7321f301b460,
    0xbc82d52107b43e1f, 0x3fef7c97337b9b5f, 0xbc892ab93b470dc9, 0x3fef864614f5a129,
    0x3c74b604603a88d3, 0x3fef902ee78b3ff6, 0x3c83c5ec519d7271, 0x3fef9a51fbc74c83,
    0xbc8ff7128fd391f0, 0x3fefa4afa2a490da, 0xbc8dae98e223747d, 0x3fefaf482d8e67f1,
    0x3c8ec3bc41aa2008, 0x3fefba1bee615a27, 0x3c842b94c3a9eb32, 0x3fefc52b376bba97,
    0x3c8a64a931d185ee, 0x3fefd0765b6e4540, 0xbc8e37bae43be3ed, 0x3fefdbfdad9cbe14,
    0x3c77893b4d91cd9d, 0x3fefe7c1819e90d8, 0x3c5305c14160cc89, 0x3feff3c22b8f71f1,
};
constexpr std::uint64_t EXP_INV_LN2_N = 0x40671547652b82fe;    // 128 / ln 2
constexpr std::uint64_t EXP_NEG_LN2_HI_N = 0xbf762e42fefa0000;  // -ln 2 / 128, high part
constexpr std::uint64_t EXP_NEG_LN2_LO_N = 0xbd0cf79abc9e3b3a;  // and low part
constexpr std::uint64_t EXP_SHIFT = 0x4338000000000000;         // 1.5 * 2^52: rounds to an integer in the low bits
constexpr std::uint64_t EXP_C2 = 0x3fdffffffffffdbd;
constexpr std::uint64_t EXP_C3 = 0x3fc555555555543c;
constexpr std::uint64_t EXP_C4 = 0x3fa55555cf172b91;
constexpr std::uint64_t EXP_C5 = 0x3f81111167a4d017;
constexpr std::uint64_t ONE = 0x3ff0000000000000;
constexpr std::uint64_t TWO_M1022 = 0x0010000000000000;
constexpr std::uint64_t EXPONENT_1022 = 0x3fe0000000000000;  // 1022 << 52
constexpr std::uint64_t NEG_TWO_M54 = 0xbc90000000000000;    // -2^-54
constexpr std::uint64_t NEG_512 = 0xc080000000000000;

SORVAN_LANES __m256d splat(std::uint64_t bits) {
    return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(bits)));
}

// The common case in full; |x| < 2^-54 and -1024 < x <= -512 (where the scale leaves the normal range) in the
// library's own steps; anything else (x >= 2^-54, x <= -1024, infinities, NaN) by std::exp, lane by lane.
SORVAN_LANES __m256d exp4(__m256d x) {
    const __m256i xi = _mm256_castpd_si256(x);
    const __m256d shift = splat(EXP_SHIFT);
    __m256d kd = _mm256_fmadd_pd(x, splat(EXP_INV_LN2_N), shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    __m256d r = _mm256_fmadd_pd(kd, splat(EXP_NEG_LN2_HI_N), x);
    r = _mm256_fmadd_pd(kd, splat(EXP_NEG_LN2_LO_N), r);
    // The entries' (tail, bits) pairs, one 16-byte load per lane, regrouped as four tails and four bits.
    alignas(32) std::uint64_t at[LANES];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_and_si256(ki, _mm256_set1_epi64x(127)));
    const double* table = reinterpret_cast<const double*>(EXP_TABLE);
    const __m256d pairs02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(table + 2 * at[0])),
                                                 _mm_load_pd(table + 2 * at[2]), 1);
    const __m256d pairs13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(table + 2 * at[1])),
                                                 _mm_load_pd(table + 2 * at[3]), 1);
    const __m256d tail = _mm256_unpacklo_pd(pairs02, pairs13);
    const __m256i scale_bits =
        _mm256_add_epi64(_mm256_castpd_si256(_mm256_unpackhi_pd(pairs02, pairs13)), _mm256_slli_epi64(ki, 45));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p = _mm256_fmadd_pd(_mm256_fmadd_pd(r, splat(EXP_C3), splat(EXP_C2)), r2, _mm256_add_pd(r, tail));
    const __m256d tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), _mm256_fmadd_pd(r, splat(EXP_C5), splat(EXP_C4)), p);
    // The common case for the arguments the sums pass, -512 < x <= -2^-54: negative doubles order as their bits
    // read as signed integers do, the larger magnitude the larger integer. Positive x take the last resort below.
    const __m256i common = _mm256_and_si256(
        _mm256_cmpgt_epi64(xi, _mm256_set1_epi64x(static_cast<long long>(NEG_TWO_M54 - 1))),
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(NEG_512)), xi));
    // Outside the common case the scale bits are no number to multiply (a subnormal one costs a slow assist); those
    // lanes take 1 here and their value below.
    const __m256d one = splat(ONE);
    const __m256d scale = _mm256_blendv_pd(one, _mm256_castsi256_pd(scale_bits), _mm256_castsi256_pd(common));
    __m256d out = _mm256_fmadd_pd(scale, tmp, scale);
    if (_mm256_movemask_pd(_mm256_castsi256_pd(common)) == 0xF) return out;

    const __m256i top = _mm256_and_si256(_mm256_srli_epi64(xi, 52), _mm256_set1_epi64x(0x7ff));
    const __m256i tiny = _mm256_cmpgt_epi64(_mm256_set1_epi64x(0x3c9), top);  // below the exponent of 2^-54
    out = _mm256_blendv_pd(out, _mm256_add_pd(x, one), _mm256_castsi256_pd(tiny));
    // -1024 < x <= -512 (a subnormal result): the scale is formed 1022 binades up and the result brought down,
    // rounding once.
    const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), xi);
    const __m256i deep = _mm256_and_si256(_mm256_cmpeq_epi64(top, _mm256_set1_epi64x(0x408)), negative);
    if (_mm256_movemask_pd(_mm256_castsi256_pd(deep)) != 0) {
        const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(scale_bits, _mm256_set1_epi64x(EXPONENT_1022)));
        const __m256d st = _mm256_mul_pd(s, tmp);
        const __m256d up = _mm256_add_pd(s, st);
        const __m256d hi = _mm256_add_pd(up, one);
        const __m256d lo = _mm256_add_pd(_mm256_sub_pd(s, up), st);
        __m256d small = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_sub_pd(one, hi), up), lo), hi);
        small = _mm256_sub_pd(small, one);
        small = _mm256_andnot_pd(_mm256_cmp_pd(small, _mm256_setzero_pd(), _CMP_EQ_OQ), small);  // never -0
        const __m256d down = _mm256_blendv_pd(up, small, _mm256_cmp_pd(up, one, _CMP_LT_OQ));
        out = _mm256_blendv_pd(out, _mm256_mul_pd(down, splat(TWO_M1022)), _mm256_castsi256_pd(deep));
    }
    const int rest = ~_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_or_si256(common, tiny), deep)));
    if ((rest & 0xF) != 0) {
        alignas(32) double xs[LANES];
        alignas(32) double ys[LANES];
        _mm256_store_pd(xs, x);
        _mm256_store_pd(ys, out);
        for (std::size_t l = 0; l < LANES; ++l) {
            if ((rest >> l) & 1) ys[l] = std::exp(xs[l]);
        }
        out = _mm256_load_pd(ys);
    }
    return out;
}

__attribute__((target("avx2,fma"))) void exp_many(const double* x, double* out, std::size_t count) {
    std::size_t i = 0;
    for (; i + LANES <= count; i += LANES) _mm256_storeu_pd(out + i, exp4(_mm256_loadu_pd(x + i)));
    for (; i < count; ++i) out[i] = std::exp(x[i]);
}

// Coordinate t of four points less coordinate t of m.
SORVAN_LANES __m256d lane_diff(const double* xt, const double* m, std::size_t t) {
    return _mm256_sub_pd(_mm256_loadu_pd(xt + t * LANES), _mm256_set1_pd(m[t]));
}

// Squared distances from four points (coordinate t of lane l at xt[t * LANES + l]) to the mean m, dim >= 1, in the
// scalar loop's order: index order from -0, and -0 + p is p, so from the first square.
SORVAN_LANES __m256d sq_distance_scalar_order(const double* xt, const double* m, std::size_t dim) {
    __m256d d = lane_diff(xt, m, 0);
    __m256d s = _mm256_mul_pd(d, d);
    for (std::size_t t = 1; t < dim; ++t) {
        d = lane_diff(xt, m, t);
        s = _mm256_add_pd(s, _mm256_mul_pd(d, d));
    }
    return s;
}

// The same in the vector body's order (dim >= 16): coordinate t of each block of eight into accumulator t mod 8
// (the first four, the second four), a last block of four into the first four, the pairs added, folded as
// (v0 + v2) + (v1 + v3), and the rest added square by square.
SORVAN_LANES __m256d sq_distance_vector_order(const double* xt, const double* m, std::size_t dim) {
    __m256d acc0[4];
    __m256d acc1[4];
    for (std::size_t q = 0; q < 4; ++q) acc0[q] = acc1[q] = _mm256_setzero_pd();
    std::size_t t = 0;
    for (; t + 8 <= dim; t += 8) {
        for (std::size_t q = 0; q < 4; ++q) {
            const __m256d d = lane_diff(xt, m, t + q);
            acc0[q] = _mm256_fmadd_pd(d, d, acc0[q]);
        }
        for (std::size_t q = 0; q < 4; ++q) {
            const __m256d d = lane_diff(xt, m, t + 4 + q);
            acc1[q] = _mm256_fmadd_pd(d, d, acc1[q]);
        }
    }
    if (t + 4 <= dim) {
        for (std::size_t q = 0; q < 4; ++q) {
            const __m256d d = lane_diff(xt, m, t + q);
            acc0[q] = _mm256_fmadd_pd(d, d, acc0[q]);
        }
        t += 4;
    }
    __m256d v[4];
    for (std::size_t q = 0; q < 4; ++q) v[q] = _mm256_add_pd(acc0[q], acc1[q]);
    __m256d s = _mm256_add_pd(_mm256_add_pd(v[0], v[2]), _mm256_add_pd(v[1], v[3]));
    for (; t < dim; ++t) {
        const __m256d d = lane_diff(xt, m, t);
        s = _mm256_add_pd(s, _mm256_mul_pd(d, d));
    }
    return s;
}

// The sums over the blobs at four points: den = sum of k_i and num = sum of k_i m_i with k_i = 2 c_i e_i a_i for the
// mean shift (Shift), f = sum of c_i e_i for the density, e_i = exp(-D_i a_i), every sum in blob order. A term the
// one-point sums skip (e = 0 with finite constants) is a signed zero here, and adding a zero leaves each sum as it
// is (each starts at +0, so none is ever -0). How far the blobs can be from the four points (Reach) only steers the
// speed: the sums come out the same whichever way they are formed. Coordinates of D known at compile time keep num
// in registers; 0: dim at run time.
template <bool VectorOrder, std::size_t D, bool Shift, Reach R>
__attribute__((target("avx2,fma"))) void sums(const Table& k, const double* xt, double* num, double* den) {
    const std::size_t dim = D > 0 ? D : k.dim;
    const __m256d limit = _mm256_set1_pd(EXP_UNDERFLOW);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d minus_one = _mm256_set1_pd(-1.0);
    const __m256d faint_limit = _mm256_set1_pd(FAINT_EXP);
    const __m256d small = _mm256_set1_pd(SMALL_EXP);
    const __m256d capped = _mm256_set1_pd(CAPPED_EXP);
    const __m256d log2e = _mm256_set1_pd(1.4426950408889634);
    const __m256d margin = _mm256_set1_pd(0x1p56);
    __m256d acc[D > 0 ? D : 1];
    for (std::size_t t = 0; t < (D > 0 ? D : 1); ++t) acc[t] = zero;
    if (D == 0 && Shift) std::fill(num, num + dim * LANES, 0.0);
    __m256d total = zero;
    const auto exponent_of = [&](std::size_t i) __attribute__((target("avx2,fma"), always_inline)) {
        const double* m = k.means + i * dim;
        const __m256d sq =
            VectorOrder ? sq_distance_vector_order(xt, m, dim) : sq_distance_scalar_order(xt, m, dim);
        return _mm256_mul_pd(sq, _mm256_set1_pd(k.a[i]));
    };
    // exp(-x) in each lane, 0 where the term is left out.
    const auto decay = [&](std::size_t i, __m256d x) __attribute__((target("avx2,fma"), always_inline)) {
        if constexpr (R == Reach::Close || R == Reach::Near) return exp4(_mm256_xor_pd(x, sign));
        // Past the limit the term is 0 without its exp.
        __m256d drop = _mm256_cmp_pd(x, limit, _CMP_GT_OQ);
        // Past FAINT_EXP the exp is below 2^-1022, and arithmetic on it takes slow assists: where each sum the term
        // goes into is large enough to absorb it unchanged, it is left out as well.
        const __m256d faint = _mm256_andnot_pd(drop, _mm256_cmp_pd(x, faint_limit, _CMP_GT_OQ));
        if (_mm256_movemask_pd(faint) != 0) {
            const double bound = Shift ? k.absorb_den[i] : k.absorb_f[i];
            __m256d held = _mm256_cmp_pd(total, _mm256_set1_pd(bound), _CMP_GE_OQ);
            if constexpr (Shift) {
                const double* bounds = k.absorb_num + i * dim;
                for (std::size_t t = 0; t < dim; ++t) {
                    const __m256d s = D > 0 ? acc[t] : _mm256_loadu_pd(num + t * LANES);
                    held = _mm256_and_pd(
                        held, _mm256_cmp_pd(_mm256_andnot_pd(sign, s), _mm256_set1_pd(bounds[t]), _CMP_GE_OQ));
                }
            }
            drop = _mm256_or_pd(drop, _mm256_and_pd(faint, held));
        }
        // Dropped lanes take exp(-1), a value the common case covers, and then 0.
        return _mm256_andnot_pd(drop, exp4(_mm256_blendv_pd(_mm256_xor_pd(x, sign), minus_one, drop)));
    };
    // Whether the term of blob i changes no sum in any lane, where every lane's exponent x is past SMALL_EXP.
    // e = exp(-x) < 2^-K for K = round(x log2 e) - 1 (x capped at CAPPED_EXP, which keeps 2^-K normal: K is at most
    // x log2 e - 1/2 give or take rounding, and the library's exp is within an ulp), so the term is at most
    // B = |2c| 2^-K |a| (|c| 2^-K for the density), rounded as the term is (rounding is monotone), and at most
    // B |m_t| times coordinate t of the mean; a sum s at least 2^56 times that takes it unchanged.
    const auto absorbed = [&](std::size_t i, __m256d x) __attribute__((target("avx2,fma"), always_inline)) {
        const __m256d shift = splat(EXP_SHIFT);
        const __m256d kd = _mm256_add_pd(_mm256_mul_pd(_mm256_min_pd(x, capped), log2e), shift);
        const __m256i rounded = _mm256_sub_epi64(_mm256_castpd_si256(kd), _mm256_castpd_si256(shift));
        // 2^-K = 2^(1 - round(x log2 e)): exponent field 1024 - round(x log2 e).
        const __m256d pow2 =
            _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_sub_epi64(_mm256_set1_epi64x(1024), rounded), 52));
        const __m256d bound = Shift ? _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(k.abs_twice_c[i]), pow2),
                                                    _mm256_set1_pd(k.abs_a[i]))
                                    : _mm256_mul_pd(_mm256_set1_pd(k.abs_c[i]), pow2);
        __m256d held = _mm256_cmp_pd(_mm256_andnot_pd(sign, total), _mm256_mul_pd(bound, margin), _CMP_GE_OQ);
        if constexpr (Shift) {
            const double* m = k.means + i * dim;
            for (std::size_t t = 0; t < dim; ++t) {
                const __m256d s = D > 0 ? acc[t] : _mm256_loadu_pd(num + t * LANES);
                const __m256d least = _mm256_mul_pd(_mm256_mul_pd(bound, _mm256_set1_pd(std::abs(m[t]))), margin);
                held = _mm256_and_pd(held, _mm256_cmp_pd(_mm256_andnot_pd(sign, s), least, _CMP_GE_OQ));
            }
        }
        return _mm256_movemask_pd(held) == 0xF;
    };
    // Adds the term of blob i, x = D_i a_i in each lane.
    const auto add = [&](std::size_t i, __m256d x) __attribute__((target("avx2,fma"), always_inline)) {
        const __m256d e = decay(i, x);
        const __m256d w = Shift ? _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(k.twice_c[i]), e), _mm256_set1_pd(k.a[i]))
                                : _mm256_mul_pd(_mm256_set1_pd(k.c[i]), e);
        total = _mm256_add_pd(total, w);
        if constexpr (Shift) {
            const double* m = k.means + i * dim;
            if constexpr (D > 0) {
                for (std::size_t t = 0; t < D; ++t) {
                    acc[t] = _mm256_add_pd(acc[t], _mm256_mul_pd(w, _mm256_set1_pd(m[t])));
                }
            } else {
                for (std::size_t t = 0; t < dim; ++t) {
                    double* s = num + t * LANES;
                    _mm256_storeu_pd(s, _mm256_add_pd(_mm256_loadu_pd(s), _mm256_mul_pd(w, _mm256_set1_pd(m[t]))));
                }
            }
        }
    };
    // The blobs of [i0, i1) that are not out of reach in all four lanes, with their exponents, sifted without
    // branches (near and far blobs alternate at random), for each of which `use` is called.
    alignas(32) __m256d exponent[CHUNK];
    std::uint32_t near[CHUNK];
    const auto each = [&](std::size_t i0, std::size_t i1,
                          auto&& use) __attribute__((target("avx2,fma"), always_inline)) {
        if constexpr (R == Reach::Many) {
            std::size_t count = 0;
            for (std::size_t i = i0; i < i1; ++i) {
                const __m256d x = exponent_of(i);
                exponent[count] = x;
                near[count] = static_cast<std::uint32_t>(i);
                // Kept unless far in all four lanes (mask 0xF) with finite constants.
                const auto far = static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(x, limit, _CMP_GT_OQ)));
                count += static_cast<std::size_t>((((far + 1) >> 4) & k.finite[i] & 1) ^ 1);
            }
            for (std::size_t q = 0; q < count; ++q) use(near[q], exponent[q]);
        } else {
            for (std::size_t i = i0; i < i1; ++i) use(i, exponent_of(i));
        }
    };
    // Terms small in every lane are checked for absorption only while that pays: a failed check costs its work and
    // usually a mispredicted branch. It goes on while at least ABSORB_KEEP of the blobs checked were left out,
    // judged from the third chunk on (the sums are small over the first blobs).
    std::size_t i0 = 0;
    if constexpr (R != Reach::Close) {
        std::size_t checked = 0;
        std::size_t left_out = 0;
        const auto check = [&](std::size_t i, __m256d x) __attribute__((target("avx2,fma"), always_inline)) {
            ++checked;
            if (_mm256_movemask_pd(_mm256_cmp_pd(x, small, _CMP_GT_OQ)) == 0xF && absorbed(i, x)) {
                ++left_out;
            } else {
                add(i, x);
            }
        };
        for (; i0 < k.n; i0 += CHUNK) {
            if (i0 > CHUNK && static_cast<double>(left_out) < ABSORB_KEEP * static_cast<double>(checked)) break;
            each(i0, std::min(k.n, i0 + CHUNK), check);
        }
    }
    for (; i0 < k.n; i0 += CHUNK) each(i0, std::min(k.n, i0 + CHUNK), add);
    if constexpr (Shift && D > 0) {
        for (std::size_t t = 0; t < D; ++t) _mm256_storeu_pd(num + t * LANES, acc[t]);
    }
    _mm256_storeu_pd(den, total);
}

// num (dim x LANES, coordinate-major) and den (LANES) of the mean-shift sums at four points.
template <bool VectorOrder, Reach R>
__attribute__((target("avx2,fma"))) void shift_sums(const Table& k, const double* xt, double* num, double* den) {
    if constexpr (VectorOrder) {
        sums<true, 0, true, R>(k, xt, num, den);
    } else {
        switch (k.dim) {
            case 1: return sums<false, 1, true, R>(k, xt, num, den);
            case 2: return sums<false, 2, true, R>(k, xt, num, den);
            case 3: return sums<false, 3, true, R>(k, xt, num, den);
            case 4: return sums<false, 4, true, R>(k, xt, num, den);
            default: return sums<false, 0, true, R>(k, xt, num, den);
        }
    }
}

template <bool VectorOrder>
void shift_sums(Reach r, const Table& k, const double* xt, double* num, double* den) {
    switch (r) {
        case Reach::Close: return shift_sums<VectorOrder, Reach::Close>(k, xt, num, den);
        case Reach::Near: return shift_sums<VectorOrder, Reach::Near>(k, xt, num, den);
        case Reach::Some: return shift_sums<VectorOrder, Reach::Some>(k, xt, num, den);
        case Reach::Many: return shift_sums<VectorOrder, Reach::Many>(k, xt, num, den);
    }
}

// The densities at four points.
template <bool VectorOrder>
void densities(Reach r, const Table& k, const double* xt, double* f) {
    switch (r) {
        case Reach::Close: return sums<VectorOrder, 0, false, Reach::Close>(k, xt, nullptr, f);
        case Reach::Near: return sums<VectorOrder, 0, false, Reach::Near>(k, xt, nullptr, f);
        case Reach::Some: return sums<VectorOrder, 0, false, Reach::Some>(k, xt, nullptr, f);
        case Reach::Many: return sums<VectorOrder, 0, false, Reach::Many>(k, xt, nullptr, f);
    }
}

#undef SORVAN_LANES

}  // namespace lanes
#endif

// The vector sums run where the processor has the vector path and the vector exp gives the library's bits.
bool vector_sums() {
    static const bool on = kernels::has_vector_path() && detail::vector_exp_agrees();
    return on;
}

// The mixture at one bandwidth: per blob a = 0.5 / (s + h^2) and c = w (s + h^2)^(-d/2), with no normalising
// constant. 2c is kept too (exact), and whether a, 2c and the mean are finite: then a term whose exp is 0 is a
// signed zero that changes no sum, and it is skipped.
class Kernel {
public:
    Kernel(const Blobs& b, double h)
        : blobs_(b), distance_(b.dim), lanes_(b.dim > 0 && vector_sums()), a_(b.size()), c_(b.size()),
          twice_c_(b.size()), finite_(b.size()) {
        const double h2 = h * h;
        const double exponent = static_cast<double>(b.dim) * -0.5;
        for (std::size_t i = 0; i < b.size(); ++i) {
            const double v = b.variances[i] + h2;
            a_[i] = 0.5 / v;
            c_[i] = std::pow(v, exponent) * b.weights[i];
            twice_c_[i] = 2.0 * c_[i];
            const std::span<const double> m = row(b.means, i, b.dim);
            const bool finite = std::isfinite(a_[i]) && std::isfinite(twice_c_[i]) &&
                                std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); });
            finite_[i] = finite ? ~std::uint64_t{0} : 0;
        }
        if (lanes_) {
            absorb_bounds();
            bounds();
        }
    }

    const SqDistance& distance() const noexcept { return distance_; }

    // Scratch doubles that shift and densities need per call.
    std::size_t scratch_size() const noexcept { return (2 * blobs_.dim + 1) * LANES; }

    // One mean-shift pass over the leaves `ids`: each position x becomes num / den with num = sum of k_i m_i and
    // den = sum of k_i over the blobs in order, k_i = 2 c_i exp(-D_i a_i) a_i and D_i = |x - m_i|^2; a den that is
    // not positive, or NaN, leaves x where it is. Marks `settled` the leaves whose position came back unchanged:
    // a pass reads only the leaf's own position and the fixed blobs, so it would return that position at every
    // later pass. True when a coordinate moved by more than tol.
    bool shift(std::span<const std::size_t> ids, std::span<double> positions, double tol, std::span<char> settled,
               double* scratch) const {
        const std::size_t d = blobs_.dim;
        bool moved = false;
        const auto update = [&](std::size_t j, const double* num, std::size_t stride, double den) {
            double* x = positions.data() + j * d;
            if (d == 0 || !(den > 0.0)) {
                settled[j] = 1;
                return;
            }
            bool same = true;
            for (std::size_t t = 0; t < d; ++t) {
                const double next = num[t * stride] / den;
                if (std::abs(next - x[t]) > tol) moved = true;
                if (next != x[t]) same = false;  // -0 and +0 give the same distances
                x[t] = next;
            }
            if (same) settled[j] = 1;
        };
        // A point meets every blob: wide blobs poll within a block.
        const std::size_t point_values = blobs_.size() * d;
        interrupt::Work work;
        if (!lanes_) {
            const std::span<double> num(scratch, d);
            for (const std::size_t j : ids) {
                work(point_values);
                update(j, num.data(), 1, shift_sums(row(positions, j, d), num));
            }
            return moved;
        }
        double* xt = scratch;
        double* num = xt + d * LANES;
        double* den = num + d * LANES;
        for (std::size_t g = 0; g < ids.size(); g += LANES) {
            const std::size_t count = std::min(LANES, ids.size() - g);
            work(count * point_values);
            gather(ids.subspan(g, count), positions, xt);
            lane_shift_sums(xt, num, den);
            for (std::size_t l = 0; l < count; ++l) update(ids[g + l], num + l, LANES, den[l]);
        }
        return moved;
    }

    // f at `count` points (row-major, dim values each) into out.
    void densities(std::span<const double> points, std::size_t count, double* out, double* scratch) const {
        const std::size_t d = blobs_.dim;
        const std::size_t point_values = blobs_.size() * d;
        interrupt::Work work;
        if (!lanes_) {
            for (std::size_t p = 0; p < count; ++p) {
                work(point_values);
                out[p] = density(row(points, p, d));
            }
            return;
        }
        std::size_t ids[LANES];
        double f[LANES];
        for (std::size_t g = 0; g < count; g += LANES) {
            const std::size_t n = std::min(LANES, count - g);
            work(n * point_values);
            for (std::size_t l = 0; l < n; ++l) ids[l] = g + l;
            gather(std::span<const std::size_t>(ids, n), points, scratch);
            lane_densities(scratch, f);
            std::copy(f, f + n, out + g);
        }
    }

    // The widest kernel's standard deviation, never below h; NaN values are skipped.
    double widest(double h) const {
        double sigma = h;
        for (const double a : a_) {
            const double s = std::sqrt(0.5 / a);
            if (s > sigma) sigma = s;
        }
        return sigma;
    }

private:
    // The one-point sums.
    double shift_sums(std::span<const double> x, std::span<double> num) const {
        std::fill(num.begin(), num.end(), 0.0);
        double den = 0.0;
        const std::size_t d = blobs_.dim;
        for (std::size_t i = 0; i < blobs_.size(); ++i) {
            const std::span<const double> m = row(blobs_.means, i, d);
            const double e = decay(distance_(x, m), i);
            if (e == 0.0 && finite_[i] != 0) continue;
            const double k = twice_c_[i] * e * a_[i];
            for (std::size_t t = 0; t < d; ++t) num[t] = num[t] + k * m[t];
            den = den + k;
        }
        return den;
    }

    // f(x) = sum of c_i exp(-a_i |x - m_i|^2) over the blobs in order.
    double density(std::span<const double> x) const {
        double f = 0.0;
        for (std::size_t i = 0; i < blobs_.size(); ++i) {
            const double e = decay(distance_(x, row(blobs_.means, i, blobs_.dim)), i);
            if (e == 0.0 && finite_[i] != 0) continue;
            f = f + c_[i] * e;
        }
        return f;
    }

    double decay(double sq, std::size_t i) const {
        const double x = sq * a_[i];
        if (x > EXP_UNDERFLOW) return 0.0;
        return std::exp(-x);
    }

    // Points ids (at most LANES; the last repeated to fill the lanes) of a row-major table, coordinate-major.
    void gather(std::span<const std::size_t> ids, std::span<const double> points, double* xt) const {
        const std::size_t d = blobs_.dim;
        for (std::size_t l = 0; l < LANES; ++l) {
            const double* p = points.data() + ids[std::min(l, ids.size() - 1)] * d;
            for (std::size_t t = 0; t < d; ++t) xt[t * LANES + l] = p[t];
        }
    }

    Table table() const {
        return {blobs_.means.data(), blobs_.size(),      blobs_.dim,        a_.data(),
                c_.data(),           twice_c_.data(),    finite_.data(),    absorb_den_.data(),
                absorb_num_.data(),  absorb_f_.data(),   abs_a_.data(),     abs_twice_c_.data(),
                abs_c_.data()};
    }

    // What bounds a small term. A faint term (exp e < 2^-1022) of blob i is at most W = |2c| 2^-1022 |a| in the
    // mean-shift sums, rounded as the term is (rounding is monotone), and at most W |m_t| times coordinate t of the
    // mean; |c| 2^-1022 in the density. A sum s takes a term of at most W without change when |s| >= 2^56 W: then W
    // is below an eighth of s's last place, so s + w rounds back to s (and a zero W adds a zero). |a|, |2c| and |c|
    // bound the other small terms the same way (`absorbed` in the sums). The bounds are NaN for blobs whose
    // constants are not finite, which are never left out.
    void absorb_bounds() {
        const std::size_t n = blobs_.size();
        const std::size_t d = blobs_.dim;
        constexpr double E = 0x1p-1022;
        constexpr double MARGIN = 0x1p56;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        absorb_den_.assign(n, nan);
        absorb_num_.assign(n * d, nan);
        absorb_f_.assign(n, nan);
        abs_a_.resize(n);
        abs_twice_c_.assign(n, nan);
        abs_c_.assign(n, nan);
        for (std::size_t i = 0; i < n; ++i) {
            abs_a_[i] = std::abs(a_[i]);
            if (finite_[i] == 0) continue;
            abs_twice_c_[i] = std::abs(twice_c_[i]);
            abs_c_[i] = std::abs(c_[i]);
            const double w = std::abs(twice_c_[i]) * E * std::abs(a_[i]);
            absorb_den_[i] = w * MARGIN;
            for (std::size_t t = 0; t < d; ++t) absorb_num_[i * d + t] = w * std::abs(blobs_.means[i * d + t]) * MARGIN;
            absorb_f_[i] = std::abs(c_[i]) * E * MARGIN;
        }
    }

    void lane_shift_sums(const double* xt, double* num, double* den) const {
#ifdef SORVAN_SCALESPACE_X86
        if (distance_.vector) {
            lanes::shift_sums<true>(reach(xt), table(), xt, num, den);
        } else {
            lanes::shift_sums<false>(reach(xt), table(), xt, num, den);
        }
#else
        (void)xt, (void)num, (void)den;
#endif
    }

    void lane_densities(const double* xt, double* f) const {
#ifdef SORVAN_SCALESPACE_X86
        if (distance_.vector) {
            lanes::densities<true>(reach(xt), table(), xt, f);
        } else {
            lanes::densities<false>(reach(xt), table(), xt, f);
        }
#else
        (void)xt, (void)f;
#endif
    }

    // How far the blobs can be from four points (coordinate-major): the largest exponent D a any of them can have,
    // bounded by the farthest corner of the means' bounding box from the points' box and the largest a.
    Reach reach(const double* xt) const {
        double far2 = 0.0;
        for (std::size_t t = 0; t < blobs_.dim; ++t) {
            const double* p = xt + t * LANES;
            const double lo = std::min(std::min(p[0], p[1]), std::min(p[2], p[3]));
            const double hi = std::max(std::max(p[0], p[1]), std::max(p[2], p[3]));
            const double far = std::max(std::abs(hi - box_lo_[t]), std::abs(box_hi_[t] - lo));
            far2 += far * far;
        }
        const double x = far2 * a_max_;
        if (x <= SMALL_EXP) return Reach::Close;
        if (x <= 0.95 * FAINT_EXP) return Reach::Near;
        if (x <= 2.0 * EXP_UNDERFLOW) return Reach::Some;
        return Reach::Many;  // NaN too
    }

    // The bounding box of the means and the largest a (NaN skipped), for reach.
    void bounds() {
        const std::size_t n = blobs_.size();
        const std::size_t d = blobs_.dim;
        box_lo_.assign(d, std::numeric_limits<double>::infinity());
        box_hi_.assign(d, -std::numeric_limits<double>::infinity());
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t t = 0; t < d; ++t) {
                box_lo_[t] = std::min(box_lo_[t], blobs_.means[i * d + t]);
                box_hi_[t] = std::max(box_hi_[t], blobs_.means[i * d + t]);
            }
        }
        for (const double a : a_) a_max_ = std::max(a_max_, a);
    }

    const Blobs& blobs_;
    SqDistance distance_;
    bool lanes_;
    std::vector<double> box_lo_;
    std::vector<double> box_hi_;
    double a_max_ = 0.0;
    std::vector<double> a_;
    std::vector<double> c_;
    std::vector<double> twice_c_;
    std::vector<std::uint64_t> finite_;
    std::vector<double> absorb_den_;
    std::vector<double> absorb_num_;
    std::vector<double> absorb_f_;
    std::vector<double> abs_a_;
    std::vector<double> abs_twice_c_;
    std::vector<double> abs_c_;
};

// The leaves in an order that keeps near ones together (the Morton order of their first three coordinates on a
// grid of 1024 cells a side over their bounding box), so that the four points handled together tend to have the
// same blobs out of reach.
std::vector<std::size_t> near_order(std::span<const double> points, std::size_t n, std::size_t dim) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    const std::size_t axes = std::min<std::size_t>(dim, 3);
    if (axes == 0) return order;
    constexpr double CELLS = 1024.0;
    double lo[3];
    double hi[3];
    for (std::size_t t = 0; t < axes; ++t) {
        lo[t] = std::numeric_limits<double>::infinity();
        hi[t] = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < n; ++j) {
            lo[t] = std::min(lo[t], points[j * dim + t]);
            hi[t] = std::max(hi[t], points[j * dim + t]);
        }
    }
    std::vector<std::uint64_t> key(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t t = 0; t < axes; ++t) {
            const double span = hi[t] - lo[t];
            const double at = span > 0.0 ? (points[j * dim + t] - lo[t]) / span * (CELLS - 1.0) : 0.0;
            // NaN and anything out of range land in a corner cell; the order only steers speed.
            const auto cell = static_cast<std::uint64_t>(at >= 0.0 && at <= CELLS - 1.0 ? at : 0.0);
            for (std::uint64_t bit = 0; bit < 10; ++bit) key[j] |= ((cell >> bit) & 1) << (bit * axes + t);
        }
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return key[x] < key[y]; });
    return order;
}

// Moves every position uphill until a pass moves no coordinate by more than tol, or max_iter passes (at least one)
// have run. A position only ever moves relative to the fixed blob means, so the order of the leaves does not matter:
// a pass runs as blocks of leaves on the pool once it holds SHIFT_PARALLEL_MIN kernel terms, each block with its
// own scratch, and the positions do not depend on the split. Settled leaves are left out of later passes.
void mean_shift(const Kernel& kernel, std::size_t n, std::size_t dim, std::vector<double>& positions, double tol,
                std::uint64_t max_iter) {
    std::vector<std::size_t> moving = near_order(positions, n, dim);
    std::vector<char> settled(n, 0);
    const std::size_t max_blocks = (n + SHIFT_BLOCK - 1) / SHIFT_BLOCK;
    std::vector<char> block_moved(max_blocks);
    std::vector<double> scratch(max_blocks * kernel.scratch_size());
    const auto shift_block = [&](std::size_t block) {
        const std::size_t begin = block * SHIFT_BLOCK;
        const std::size_t end = std::min(moving.size(), begin + SHIFT_BLOCK);
        const bool moved = kernel.shift(std::span<const std::size_t>(moving).subspan(begin, end - begin), positions,
                                        tol, settled, scratch.data() + block * kernel.scratch_size());
        block_moved[block] = moved ? 1 : 0;
    };
    for (std::uint64_t pass = 0;;) {
        interrupt::poll();
        const std::size_t blocks = (moving.size() + SHIFT_BLOCK - 1) / SHIFT_BLOCK;
        if (moving.size() * n * std::max<std::size_t>(dim, 1) >= SHIFT_PARALLEL_MIN) {
            pool::for_each(blocks, shift_block);
        } else {
            for (std::size_t block = 0; block < blocks; ++block) shift_block(block);
        }
        ++pass;
        const auto used = block_moved.begin() + static_cast<std::ptrdiff_t>(blocks);
        const bool moved = std::any_of(block_moved.begin(), used, [](char m) { return m != 0; });
        if (!moved || pass >= max_iter) break;
        std::erase_if(moving, [&](std::size_t j) { return settled[j] != 0; });
    }
}

// One bandwidth of the sweep.
Step step_at(const Blobs& b, double h, std::uint64_t max_iter) {
    const std::size_t n = b.size();
    const std::size_t dim = b.dim;
    const Kernel kernel(b, h);
    std::vector<double> positions = b.means;
    mean_shift(kernel, n, dim, positions, 1e-4 * h, max_iter);

    // Leader grouping: a leaf joins the first mode within 0.1 h, else its position opens a mode.
    const double radius = 0.1 * h;
    const double radius2 = radius * radius;
    std::vector<double> modes;
    std::size_t k_modes = 0;
    std::vector<std::size_t> mode_of(n);
    const interrupt::RowPolls polls(k_modes * dim);
    for (std::size_t j = 0; j < n; ++j) {
        polls(j);
        const std::span<const double> x = row(positions, j, dim);
        std::size_t at = k_modes;
        for (std::size_t c = 0; c < k_modes; ++c) {
            if (kernel.distance()(x, row(modes, c, dim)) <= radius2) {
                at = c;
                break;
            }
        }
        if (at == k_modes) {
            modes.insert(modes.end(), x.begin(), x.end());
            ++k_modes;
        }
        mode_of[j] = at;
    }

    // Valley test: modes within four widest standard deviations whose segment never dips below 0.8 of the lower
    // mode density at its 11 interior sample points are joined.
    std::vector<double> scratch(kernel.scratch_size());
    std::vector<double> dens(k_modes);
    kernel.densities(modes, k_modes, dens.data(), scratch.data());
    const double link = 4.0 * kernel.widest(h);
    const double link2 = link * link;
    std::vector<std::size_t> parent(k_modes);
    for (std::size_t c = 0; c < k_modes; ++c) parent[c] = c;
    constexpr std::size_t SAMPLES = 11;
    std::vector<double> points(SAMPLES * dim);
    double f[SAMPLES];
    for (std::size_t c1 = 0; c1 < k_modes; ++c1) {
        interrupt::poll_row(c1, (k_modes - c1) * dim);
        const std::span<const double> p1 = row(modes, c1, dim);
        for (std::size_t c2 = c1 + 1; c2 < k_modes; ++c2) {
            const std::span<const double> p2 = row(modes, c2, dim);
            if (kernel.distance()(p1, p2) > link2) continue;
            for (std::size_t k = 1; k <= SAMPLES; ++k) {
                const double t = static_cast<double>(k) / 12.0;
                double* point = points.data() + (k - 1) * dim;
                for (std::size_t q = 0; q < dim; ++q) point[q] = (1.0 - t) * p1[q] + t * p2[q];
            }
            kernel.densities(points, SAMPLES, f, scratch.data());
            double fmin = std::numeric_limits<double>::infinity();
            for (const double v : f) {
                if (v < fmin) fmin = v;
            }
            double lower = std::min(dens[c1], dens[c2]);
            if (std::isnan(dens[c1])) lower = dens[c2];
            if (std::isnan(dens[c2])) lower = dens[c1];
            if (!(fmin >= 0.8 * lower)) continue;
            const std::size_t root1 = find_compressing(parent, c1);
            const std::size_t root2 = find_compressing(parent, c2);
            if (root1 != root2) parent[root1] = root2;
        }
    }

    // Ids by first appearance over the modes, which open in leaf order.
    std::vector<std::uint64_t> id(k_modes, NO_ID);
    std::uint64_t next = 0;
    for (std::size_t c = 0; c < k_modes; ++c) {
        const std::size_t root = find_compressing(parent, c);
        if (id[root] == NO_ID) id[root] = next++;
    }
    Step out;
    out.h = h;
    out.count = next;
    out.labels.resize(n);
    for (std::size_t j = 0; j < n; ++j) out.labels[j] = id[find_compressing(parent, mode_of[j])];
    return out;
}

// The sweep, taking any bandwidth it shares bit for bit with `known` (steps of the same blobs and max_iter) from
// there: a step depends on nothing else.
std::vector<Step> sweep_reusing(const Blobs& blobs, double lo, double hi, std::uint64_t max_iter,
                                std::span<const Step> known) {
    const std::size_t n = blobs.size();
    require(n >= 1, "the sweep needs at least one leaf");
    require(blobs.variances.size() == n && blobs.means.size() == n * blobs.dim, "index out of range");
    const double l0 = std::log(lo);
    const double step = (std::log(hi) - l0) / static_cast<double>(SWEEP_STEPS - 1);
    std::vector<Step> steps;
    steps.reserve(SWEEP_STEPS);
    for (std::size_t i = 0; i < SWEEP_STEPS; ++i) {
        const double h = std::exp(static_cast<double>(i) * step + l0);
        const auto same = std::find_if(known.begin(), known.end(), [&](const Step& s) {
            return std::bit_cast<std::uint64_t>(s.h) == std::bit_cast<std::uint64_t>(h);
        });
        steps.push_back(same != known.end() ? *same : step_at(blobs, h, max_iter));
        if (steps.back().count < 2) break;
    }
    return steps;
}

}  // namespace

template <class F>
Blobs ScaleSpaceLeaves<F>::blobs_of(std::span<const F> leaves) {
    using T = typename F::Scalar;
    Blobs b;
    b.dim = leaves.empty() ? 0 : leaves.front().mean.size();
    b.means.reserve(leaves.size() * b.dim);
    b.weights.reserve(leaves.size());
    b.variances.reserve(leaves.size());
    for (const F& leaf : leaves) {
        interrupt::poll_row(b.weights.size(), b.dim);
        require(leaf.mean.size() == b.dim, "leaf means must share one dimension");
        b.means.insert(b.means.end(), leaf.mean.begin(), leaf.mean.end());
        const double w = static_cast<double>(static_cast<T>(leaf.w));
        const double trace = static_cast<double>(leaf.trace());
        double s = 0.0;
        if (w > 0.0) {
            const double q = trace / (w * static_cast<double>(std::max<std::size_t>(b.dim, 1)));
            if (q > 0.0) s = q;
        }
        b.weights.push_back(w);
        b.variances.push_back(s);
    }
    return b;
}

Range bandwidth_range(std::span<const double> means, std::size_t n, std::size_t dim) {
    require(n >= 2 && means.size() >= n * dim, "index out of range");
    const SqDistance distance(dim);
    std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        interrupt::poll_row(i, (n - i) * dim);
        const std::span<const double> mi = row(means, i, dim);
        for (std::size_t j = i + 1; j < n; ++j) {
            const double d = distance(mi, row(means, j, dim));
            if (d < nearest[i]) nearest[i] = d;
            if (d < nearest[j]) nearest[j] = d;
            if (d > largest) largest = d;  // NaN is ignored
        }
    }
    for (double& v : nearest) {
        v = std::sqrt(v);
        require(!std::isnan(v), "a nearest-neighbour distance is not a number");
    }
    std::stable_sort(nearest.begin(), nearest.end());
    const double median = nearest[n / 2];
    const double m = median > 1e-12 ? median : 1e-12;
    const double d_max = std::sqrt(largest);
    return {0.5 * m, std::max(d_max, 2.0 * m) * 0.5};
}

std::vector<Step> sweep(const Blobs& blobs, double lo, double hi, std::uint64_t max_iter) {
    return sweep_reusing(blobs, lo, hi, max_iter, {});
}

namespace detail {

bool vector_exp(std::span<const double> x, std::span<double> out) {
    require(out.size() >= x.size(), "index out of range");
#ifdef SORVAN_SCALESPACE_X86
    if (!kernels::has_vector_path()) return false;
    lanes::exp_many(x.data(), out.data(), x.size());
    return true;
#else
    return false;
#endif
}

bool vector_exp_agrees() {
    std::vector<double> x = {0.0, -0.0, -0x1p-54, -0x1p-55, -0x1.fffffffffffffp-55, std::nextafter(-512.0, 0.0),
                             -512.0, -600.5, -708.3964185322641, -744.4400719213812, -745.1332191019411,
                             -745.1332191019412, -749.99, -1023.99, -1024.0, -2000.0,
                             -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 1.5,
                             600.0};
    SplitMix64 g(0x5ca1e);
    for (int i = 0; i < 1 << 14; ++i) x.push_back(-1100.0 * g.uniform());
    for (int i = 0; i < 1 << 12; ++i) x.push_back(-std::ldexp(g.uniform(), -static_cast<int>(g.below(64))));
    std::vector<double> got(x.size());
    if (!vector_exp(x, got)) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double want = std::exp(x[i]);
        if (std::memcmp(&want, &got[i], sizeof want) != 0) return false;
    }
    return true;
}

std::vector<double> shifted(const Blobs& blobs, double h, std::uint64_t max_iter) {
    const Kernel kernel(blobs, h);
    std::vector<double> positions = blobs.means;
    mean_shift(kernel, blobs.size(), blobs.dim, positions, 1e-4 * h, max_iter);
    return positions;
}

std::vector<double> densities_at(const Blobs& blobs, double h, std::span<const double> points) {
    require(blobs.dim > 0 && points.size() % blobs.dim == 0, "points must hold whole rows");
    const Kernel kernel(blobs, h);
    std::vector<double> out(points.size() / blobs.dim);
    std::vector<double> scratch(kernel.scratch_size());
    kernel.densities(points, out.size(), out.data(), scratch.data());
    return out;
}

std::optional<double> narrowed_hi(std::span<const Step> steps, double lo) {
    if (steps.empty()) return std::nullopt;
    std::size_t splits = 0;
    for (const Step& s : steps) splits += s.count >= 2 ? 1 : 0;
    const Step& last = steps.back();
    if (splits >= 2 && last.count == 1 && last.h > lo) return last.h;
    return std::nullopt;
}

std::size_t chosen_step(std::span<const Step> steps) {
    require(!steps.empty(), "a sweep has at least one step");
    struct Run {
        std::size_t start = 0;
        std::size_t length = 0;
    };
    Run multi;  // length 0: none yet
    Run single;
    for (std::size_t start = 0; start < steps.size();) {
        std::size_t end = start + 1;
        while (end < steps.size() && steps[end].count == steps[start].count) ++end;
        const Run run{start, end - start};
        const std::uint64_t count = steps[start].count;
        if (count >= 2 && run.length > multi.length) multi = run;
        if (count == 1 && run.length > single.length) single = run;
        start = end;
    }
    if (multi.length >= 2) return multi.start + multi.length / 2;
    if (single.length > 0) return single.start + single.length / 2;
    return steps.size() - 1;
}

}  // namespace detail

template <class F>
ScaleSpace ScaleSpaceLeaves<F>::scale_space(std::span<const F> leaves, std::uint64_t max_iter) {
    ScaleSpace out;
    const Blobs blobs = blobs_of(leaves);
    const std::size_t n = blobs.size();
    if (n == 0) return out;
    if (n == 1) {
        out.labels.assign(1, 0);
        out.count = 1;
        return out;
    }
    const Range range = bandwidth_range(blobs.means, n, blobs.dim);
    std::vector<Step> steps = sweep(blobs, range.lo, range.hi, max_iter);
    // The narrowed grid starts at the same lo, so its first step at least is already known.
    if (const auto hi = detail::narrowed_hi(steps, range.lo)) {
        steps = sweep_reusing(blobs, range.lo, *hi, max_iter, steps);
    }
    Step& chosen = steps[detail::chosen_step(steps)];
    out.labels = std::move(chosen.labels);
    out.bandwidth = chosen.h;
    out.count = chosen.count;
    return out;
}

// ----- instantiations -----

SORVAN_INSTANTIATE_FOR_LEAVES(ScaleSpaceLeaves)

}  // namespace sorvan::scalespace
