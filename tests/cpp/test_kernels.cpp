#include "sorvan/base/kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

enum class Op { SqEuclidean, Manhattan, Dot };

const char* op_name(Op op) {
    switch (op) {
        case Op::SqEuclidean: return "sq_euclidean";
        case Op::Manhattan: return "manhattan";
        case Op::Dot: return "dot";
    }
    return "?";
}

bool scalar_forced() {
    const char* v = std::getenv("SORVAN_FORCE_SCALAR");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// Whether this process must take the vector path, judged independently of the kernels' own query.
bool expect_vector_path() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return !scalar_forced() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// The vector body where the kernels say it runs for this length, else no value.
template <class T>
std::optional<T> dispatch(Op op, std::span<const T> a, std::span<const T> b) {
    if (!kernels::vector_path(std::min(a.size(), b.size()))) return std::nullopt;
    switch (op) {
        case Op::SqEuclidean: return kernels::simd_sq_euclidean<T>(a, b);
        case Op::Manhattan: return kernels::simd_manhattan<T>(a, b);
        case Op::Dot: return kernels::simd_dot<T>(a, b);
    }
    return std::nullopt;
}

template <class T>
T convenience(Op op, std::span<const T> a, std::span<const T> b) {
    switch (op) {
        case Op::SqEuclidean: return kernels::sq_euclidean<T>(a, b);
        case Op::Manhattan: return kernels::manhattan<T>(a, b);
        case Op::Dot: return kernels::dot<T>(a, b);
    }
    return T(0);
}

// One rounded term of the scalar loop and of the vector bodies' rest.
template <class T>
T term(Op op, T x, T y) {
    switch (op) {
        case Op::SqEuclidean: {
            const T d = x - y;
            return d * d;
        }
        case Op::Manhattan: return std::abs(x - y);
        case Op::Dot: return x * y;
    }
    return T(0);
}

// Plain index-order loop from -0.0: what a caller computes when the dispatcher gives no value.
template <class T>
T sequential(Op op, std::span<const T> a, std::span<const T> b) {
    const std::size_t n = std::min(a.size(), b.size());
    T s = T(-0.0);
    for (std::size_t i = 0; i < n; ++i) s = s + term(op, a[i], b[i]);
    return s;
}

template <class T>
T abs_sum(Op op, std::span<const T> a, std::span<const T> b) {
    T s = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += std::abs(term(op, a[i], b[i]));
    return s;
}

// Replays the vector body lane by lane: two accumulators over blocks of 2W, one tail block of W
// into the first, the two added and folded upper half onto lower half, then the rest one by one.
template <class T>
T lane_replay(Op op, std::span<const T> a, std::span<const T> b) {
    constexpr std::size_t W = 32 / sizeof(T);
    const std::size_t n = std::min(a.size(), b.size());
    T acc[2][W] = {};
    const auto take = [&](T& lane, std::size_t j) {
        switch (op) {
            case Op::SqEuclidean: {
                const T d = a[j] - b[j];
                lane = std::fma(d, d, lane);
                break;
            }
            case Op::Manhattan: lane = lane + std::abs(a[j] - b[j]); break;
            case Op::Dot: lane = std::fma(a[j], b[j], lane); break;
        }
    };
    std::size_t i = 0;
    for (; i + 2 * W <= n; i += 2 * W) {
        for (std::size_t k = 0; k < W; ++k) take(acc[0][k], i + k);
        for (std::size_t k = 0; k < W; ++k) take(acc[1][k], i + W + k);
    }
    if (i + W <= n) {
        for (std::size_t k = 0; k < W; ++k) take(acc[0][k], i + k);
        i += W;
    }
    T v[W];
    for (std::size_t k = 0; k < W; ++k) v[k] = acc[0][k] + acc[1][k];
    for (std::size_t width = W / 2; width >= 1; width /= 2)
        for (std::size_t k = 0; k < width; ++k) v[k] = v[k] + v[k + width];
    T s = v[0];
    for (; i < n; ++i) s = s + term(op, a[i], b[i]);
    return s;
}

// Values of mixed sign over a few binary orders of magnitude with full mantissas, so that a different summation
// order or a missing/extra fused multiply-add changes the last bits.
template <class T>
std::vector<T> spread_values(std::size_t n, std::uint64_t seed) {
    SplitMix64 rng(seed);
    std::vector<T> v(n);
    for (auto& x : v) {
        const double mag = std::ldexp(1.0 + rng.uniform(), static_cast<int>(rng.below(4)) - 2);
        x = static_cast<T>(rng.below(2) == 0 ? mag : -mag);
    }
    return v;
}

template <class T>
bool same_bits(T x, T y) {
    if constexpr (sizeof(T) == 8) return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    else return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
}

const std::size_t LENGTHS[] = {0,  1,  7,  8,  15, 16, 17, 20, 23, 24,  31,  32,  33,   40,   47,
                               48, 63, 64, 65, 96, 97, 127, 255, 256, 257, 1000, 1023, 1024};
constexpr std::uint64_t SEEDS = 16;
const Op OPS[] = {Op::SqEuclidean, Op::Manhattan, Op::Dot};

template <class T>
void check_one(Op op, std::size_t n, std::uint64_t seed) {
    SCOPED_TRACE(std::string(op_name(op)) + " n=" + std::to_string(n) + " seed=" + std::to_string(seed));
    const auto a = spread_values<T>(n, 11 + n + 1000 * seed);
    const auto b = spread_values<T>(n, 977 + n + 1000 * seed);
    const std::span<const T> sa(a), sb(b);
    const std::optional<T> got = dispatch(op, sa, sb);
    const T plain = sequential(op, sa, sb);
    if (expect_vector_path() && n >= kernels::SIMD_MIN_LEN) {
        ASSERT_TRUE(got.has_value());
        const T replay = lane_replay(op, sa, sb);
        EXPECT_TRUE(same_bits(*got, replay)) << *got << " vs replay " << replay;
        // The reordered sum stays close to the sequential one.
        EXPECT_NEAR(*got, plain, std::numeric_limits<T>::epsilon() * T(n) * abs_sum(op, sa, sb));
        EXPECT_TRUE(same_bits(convenience(op, sa, sb), *got));
    } else {
        EXPECT_FALSE(got.has_value());
        EXPECT_TRUE(same_bits(convenience(op, sa, sb), plain)) << convenience(op, sa, sb) << " vs " << plain;
    }
}

template <class T>
void check_against_references() {
    for (const Op op : OPS)
        for (const std::size_t n : LENGTHS)
            for (std::uint64_t seed = 0; seed < SEEDS; ++seed) check_one<T>(op, n, seed);
}

TEST(Kernels, DoubleMatchesLaneReplayOrScalarLoop) { check_against_references<double>(); }

TEST(Kernels, FloatMatchesLaneReplayOrScalarLoop) { check_against_references<float>(); }

// The many-distance forms, the means listed or packed, give each distance the single kernel's bits, on either path
// and at every length (the fixed-length bodies of 16, 32 and 64 values included).
template <class T>
void check_many_forms() {
    const std::size_t count = 9;
    for (const Op op : {Op::SqEuclidean, Op::Manhattan}) {
        for (const std::size_t n : LENGTHS) {
            SCOPED_TRACE(std::string(op_name(op)) + " n=" + std::to_string(n));
            const std::size_t stride = n + 3;  // packed means need not be adjacent
            const auto block = spread_values<T>(count * stride, 31 + n);
            const auto x = spread_values<T>(n, 57 + n);
            std::vector<const T*> ys(count);
            for (std::size_t k = 0; k < count; ++k) ys[k] = block.data() + k * stride;
            std::vector<T> listed(count), packed(count);
            if (op == Op::SqEuclidean) {
                kernels::sq_euclidean_many<T>(x.data(), ys.data(), count, n, listed.data());
                kernels::sq_euclidean_packed<T>(x.data(), block.data(), stride, count, n, packed.data());
            } else {
                kernels::manhattan_many<T>(x.data(), ys.data(), count, n, listed.data());
                kernels::manhattan_packed<T>(x.data(), block.data(), stride, count, n, packed.data());
            }
            for (std::size_t k = 0; k < count; ++k) {
                const T one = convenience<T>(op, std::span<const T>(ys[k], n), std::span<const T>(x));
                EXPECT_TRUE(same_bits(listed[k], one)) << "k=" << k << ": " << listed[k] << " vs " << one;
                EXPECT_TRUE(same_bits(packed[k], one)) << "k=" << k << ": " << packed[k] << " vs " << one;
            }
        }
    }
}

TEST(Kernels, ManyDistanceFormsMatchTheSingleKernel) {
    check_many_forms<double>();
    check_many_forms<float>();
}

// add_scaled works element by element, so both paths give the scalar loop's bits at every length, tails included.
template <class T>
void check_add_scaled() {
    for (const std::size_t n : LENGTHS) {
        SCOPED_TRACE("n=" + std::to_string(n));
        const auto x = spread_values<T>(n, 71 + n);
        const auto start = spread_values<T>(n, 113 + n);
        const T a = static_cast<T>(-0.37);
        std::vector<T> want = start;
        for (std::size_t i = 0; i < n; ++i) want[i] = want[i] + a * x[i];
        std::vector<T> got = start;
        kernels::add_scaled<T>(got.data(), x.data(), a, n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(same_bits(got[i], want[i])) << "i=" << i;
    }
}

TEST(Kernels, AddScaledMatchesTheScalarLoop) {
    check_add_scaled<double>();
    check_add_scaled<float>();
}

TEST(Kernels, VectorPathFollowsProcessorAndSwitch) {
    EXPECT_EQ(kernels::has_vector_path(), expect_vector_path());
    const std::vector<double> d16(16, 1.5), d15(15, 1.5);
    const std::vector<float> f16(16, 1.5f), f15(15, 1.5f);
    for (const Op op : OPS) {
        SCOPED_TRACE(op_name(op));
        EXPECT_FALSE(dispatch<double>(op, d15, d15).has_value());
        EXPECT_FALSE(dispatch<float>(op, f15, f15).has_value());
        EXPECT_EQ(dispatch<double>(op, d16, d16).has_value(), expect_vector_path());
        EXPECT_EQ(dispatch<float>(op, f16, f16).has_value(), expect_vector_path());
    }
    // The untyped overloads take vectors directly.
    if (expect_vector_path()) {
        EXPECT_EQ(kernels::simd_dot(d16, d16), 36.0);
    }
    EXPECT_FALSE(kernels::vector_path(std::min(f16.size(), f15.size())));
    EXPECT_EQ(kernels::dot(f16, f16), 36.0f);
}

// The fixtures of the bit-exact test must be able to tell the lane order from the sequential one,
// otherwise that test would pass for a body that just loops in index order.
template <class T>
bool some_fixture_tells_orders_apart(Op op, std::size_t n) {
    for (std::uint64_t seed = 0; seed < SEEDS; ++seed) {
        const auto a = spread_values<T>(n, 11 + n + 1000 * seed), b = spread_values<T>(n, 977 + n + 1000 * seed);
        if (!same_bits(lane_replay<T>(op, a, b), sequential<T>(op, a, b))) return true;
    }
    return false;
}

TEST(Kernels, FixturesDistinguishSummationOrders) {
    for (const Op op : OPS) {
        EXPECT_TRUE(some_fixture_tells_orders_apart<double>(op, 23)) << op_name(op);
        EXPECT_TRUE(some_fixture_tells_orders_apart<float>(op, 31)) << op_name(op);
    }
}

// ----- The element-wise and side-by-side forms: the scalar loop's bits on every path -----

// Lengths around the vector widths (4 doubles, 8 floats) and the shortest vector length.
const std::size_t SHORT_LENGTHS[] = {0, 1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 33};

// One Welford step of a per-coordinate feature, replayed value by value: the reference the vector body must match.
template <class T>
void welford_replay(const std::vector<T>& x, std::vector<T>& mean, std::vector<T>& ssd, T c, T inv) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        const T delta = x[i] - mean[i];
        ssd[i] = (c * delta) * delta + ssd[i];
        mean[i] = delta * inv + mean[i];
    }
}

template <class T>
void check_welford() {
    for (const std::size_t n : SHORT_LENGTHS) {
        for (std::uint64_t seed = 0; seed < 4; ++seed) {
            SCOPED_TRACE("n=" + std::to_string(n) + " seed=" + std::to_string(seed));
            const auto x = spread_values<T>(n, 101 + n + 1000 * seed);
            auto mean = spread_values<T>(n, 211 + n + 1000 * seed);
            auto ssd = spread_values<T>(n, 307 + n + 1000 * seed);
            for (auto& v : ssd) v = std::abs(v);
            const double inv = 1.0 / (static_cast<double>(seed) + 7.0);
            const T inv_t = static_cast<T>(inv), c = static_cast<T>(1.0 - inv);
            auto want_mean = mean, want_ssd = ssd;
            welford_replay<T>(x, want_mean, want_ssd, c, inv_t);
            // A NaN in the row reaches only its own coordinate.
            auto nan_x = x;
            if (n > 2) nan_x[n - 2] = std::numeric_limits<T>::quiet_NaN();
            auto nan_mean = mean, nan_ssd = ssd;
            kernels::welford_step<T>(nan_x.data(), nan_mean.data(), nan_ssd.data(), n, c, inv_t);
            // The copy of the new mean, written on the way.
            std::vector<T> copy(n + 1, T(-7));
            kernels::welford_step<T>(x.data(), mean.data(), ssd.data(), n, c, inv_t, copy.data());
            EXPECT_EQ(copy[n], T(-7));
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_TRUE(same_bits(mean[i], want_mean[i])) << "mean " << i;
                EXPECT_TRUE(same_bits(copy[i], want_mean[i])) << "copy " << i;
                EXPECT_TRUE(same_bits(ssd[i], want_ssd[i])) << "ssd " << i;
                const bool poisoned = n > 2 && i == n - 2;
                EXPECT_EQ(std::isnan(nan_mean[i]), poisoned) << i;
                if (!poisoned) {
                    EXPECT_TRUE(same_bits(nan_mean[i], want_mean[i])) << i;
                }
            }
        }
    }
}

TEST(Kernels, WelfordStepMatchesTheScalarLoop) {
    check_welford<double>();
    check_welford<float>();
}

// Both copy_below forms copy every value bit for bit and give the plain comparisons' answer, wherever a value at or
// beyond the bound sits: in a whole register or in the rest.
template <class T>
void check_copy_below() {
    const T limit = T(3), inf = std::numeric_limits<T>::infinity();
    const T probes[] = {std::numeric_limits<T>::quiet_NaN(), inf, -inf, limit, -limit, std::nextafter(limit, T(0)),
                        T(-0.0)};
    for (const std::size_t n : SHORT_LENGTHS) {
        const std::vector<T> given = spread_values<T>(n, 401 + n);  // magnitudes below 2
        for (std::size_t at = 0; at < n; ++at) {
            for (const T probe : probes) {
                std::vector<T> x = given;
                x[at] = probe;
                const bool want = std::all_of(x.begin(), x.end(), [&](T v) { return std::abs(v) < limit; });
                for (const bool vector : {false, true}) {
                    if (vector && !kernels::has_vector_path()) continue;
                    SCOPED_TRACE("n=" + std::to_string(n) + " at " + std::to_string(at) + (vector ? " vector" : ""));
                    std::vector<T> out(n + 1, T(-7));
                    const bool below = vector ? kernels::simd_copy_below<T>(x.data(), out.data(), n, limit)
                                              : kernels::scalar_copy_below<T>(x.data(), out.data(), n, limit);
                    EXPECT_EQ(below, want) << probe;
                    EXPECT_EQ(out[n], T(-7));
                    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(same_bits(out[i], x[i])) << i;
                }
            }
        }
    }
}

TEST(Kernels, CopyBelowCopiesEveryValueAndFindsAnyAtTheBound) {
    check_copy_below<double>();
    check_copy_below<float>();
}

// The scan the first_below forms must agree with: keep the first value strictly below the best so far.
template <class T>
std::size_t scan_first_below(const std::vector<T>& d, T bound) {
    std::size_t win = d.size();
    T best = bound;
    for (std::size_t j = 0; j < d.size(); ++j) {
        if (d[j] < best) {
            best = d[j];
            win = j;
        }
    }
    return win;
}

template <class T>
void check_first_below() {
    const T nan = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
    const std::size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 33, 64, 65};
    for (const std::size_t n : lengths) {
        for (std::uint64_t seed = 0; seed < 8; ++seed) {
            SCOPED_TRACE("n=" + std::to_string(n) + " seed=" + std::to_string(seed));
            SplitMix64 rng(seed * 7919 + n);
            // Few distinct values, so that ties are common; NaN, both zeros and infinities mixed in.
            const T pool[] = {T(3), T(1), T(2), T(0), T(-0.0), T(5), nan, inf, T(1), T(-2)};
            std::vector<T> d(n);
            for (auto& v : d) v = pool[rng.below(seed < 4 ? 6 : 10)];
            for (const T bound : {inf, T(2), T(1), T(-2), nan, -inf}) {
                const std::size_t want = scan_first_below<T>(d, bound);
                EXPECT_EQ(kernels::scalar_first_below<T>(d.data(), n, bound), want) << "bound " << bound;
                EXPECT_EQ(kernels::first_below<T>(d.data(), n, bound), want) << "bound " << bound;
                if (kernels::has_vector_path()) {
                    EXPECT_EQ(kernels::simd_first_below<T>(d.data(), n, bound), want) << "bound " << bound;
                }
            }
        }
    }
}

TEST(Kernels, FirstBelowMatchesTheScan) {
    check_first_below<double>();
    check_first_below<float>();
}

// The nearest-centre reference: each distance a plain index-order sum in double from +0.0, the first strictly
// smallest kept, k when none lies below +inf. `reversed` sums from the last coordinate down instead: a body that
// summed in another order would pick what that picks.
template <class T>
std::size_t nearest_reference(const std::vector<T>& x, const std::vector<double>& rows, std::size_t k,
                              bool reversed = false) {
    const std::size_t n = x.size();
    std::size_t win = k;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < k; ++i) {
        double s = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            const std::size_t j = reversed ? n - 1 - t : t;
            const double diff = static_cast<double>(x[j]) - rows[i * n + j];
            s = s + diff * diff;
        }
        if (s < best) {
            best = s;
            win = i;
        }
    }
    return win;
}

// Centres that are shuffled, sign-flipped copies of one vector, measured from the zero row: every difference is
// exact, so the distances differ only by the order of their sums, in the last bits, and some are equal.
std::vector<double> shuffled_copies(std::size_t k, std::size_t n, std::uint64_t seed) {
    SplitMix64 rng(seed);
    const auto base = spread_values<double>(n, seed);
    std::vector<double> rows(k * n);
    for (std::size_t i = 0; i < k; ++i) {
        std::vector<double> c = base;
        for (std::size_t j = n; j > 1; --j) std::swap(c[j - 1], c[rng.below(j)]);
        for (std::size_t j = 0; j < n; ++j) rows[i * n + j] = rng.below(2) == 0 ? c[j] : -c[j];
    }
    return rows;
}

template <class T>
std::size_t nearest_of(const std::vector<T>& x, const std::vector<double>& rows, std::size_t k) {
    const kernels::CenterGroups g = kernels::group_centers(rows.data(), k, x.size());
    return kernels::simd_nearest_center<T>(x.data(), g);
}

template <class T>
void check_nearest_center() {
    if (!kernels::has_vector_path()) GTEST_SKIP() << "no vector path in this process";
    const std::size_t counts[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 100};
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const std::size_t k : counts) {
        for (const std::size_t n : SHORT_LENGTHS) {
            SCOPED_TRACE("k=" + std::to_string(k) + " n=" + std::to_string(n));
            // Random rows and centres, the rows widened from T.
            for (std::uint64_t seed = 0; seed < 3; ++seed) {
                const auto x = spread_values<T>(n, 401 + n + 1000 * seed);
                const auto rows = spread_values<double>(k * n, 503 + n + 1000 * seed);
                EXPECT_EQ(nearest_of<T>(x, rows, k), nearest_reference<T>(x, rows, k));
            }
            // Near-ties decided by the order of each sum, and exact ties kept by the earlier centre.
            const std::vector<T> zero(n, T(0));
            auto rows = shuffled_copies(k, n, 607 + n + k);
            EXPECT_EQ(nearest_of<T>(zero, rows, k), nearest_reference<T>(zero, rows, k));
            // NaN distances never win; +inf never wins; all of them: none.
            if (n > 0) {
                for (std::size_t i = 0; i < k; i += 2) rows[i * n + n / 2] = nan;
                EXPECT_EQ(nearest_of<T>(zero, rows, k), nearest_reference<T>(zero, rows, k));
                for (std::size_t i = 1; i < k; i += 2) rows[i * n] = i % 4 == 1 ? inf : nan;
                EXPECT_EQ(nearest_of<T>(zero, rows, k), k);
            } else {
                EXPECT_EQ(nearest_of<T>(zero, rows, k), std::size_t{0});  // every distance is 0
            }
        }
    }
}

TEST(Kernels, NearestCenterMatchesTheScalarSearch) {
    check_nearest_center<double>();
    check_nearest_center<float>();
}

// The near-tie fixtures above must be able to tell summation orders apart, otherwise they would not catch a body
// that sums each distance in another order.
TEST(Kernels, NearestCenterFixturesDistinguishSummationOrders) {
    std::size_t told = 0;
    for (const std::size_t n : {std::size_t{16}, std::size_t{23}, std::size_t{33}}) {
        const std::size_t k = 23;
        const auto rows = shuffled_copies(k, n, 607 + n + k);
        const std::vector<double> zero(n, 0.0);
        if (nearest_reference<double>(zero, rows, k) != nearest_reference<double>(zero, rows, k, true)) ++told;
    }
    EXPECT_GT(told, 0u);
}

template <class T>
void check_edges() {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    for (const Op op : OPS) {
        SCOPED_TRACE(op_name(op));
        // n is the shorter length; elements beyond it are never read into the sum.
        auto a = spread_values<T>(20, 5);
        const auto b = spread_values<T>(17, 6);
        for (std::size_t i = 17; i < 20; ++i) a[i] = nan;
        const std::vector<T> a17(a.begin(), a.begin() + 17);
        EXPECT_TRUE(same_bits(convenience<T>(op, a, b), convenience<T>(op, a17, b)));
        EXPECT_TRUE(same_bits(convenience<T>(op, b, a), convenience<T>(op, a17, b)));

        // A NaN in a block, in the tail block or in the rest poisons the result.
        for (const std::size_t n : {std::size_t{5}, std::size_t{31}}) {
            for (std::size_t pos = 0; pos < n; pos += 3) {
                auto x = spread_values<T>(n, 7);
                const auto y = spread_values<T>(n, 8);
                x[pos] = nan;
                EXPECT_TRUE(std::isnan(convenience<T>(op, x, y))) << "n=" << n << " pos=" << pos;
            }
        }
    }
    // Identical slices are at distance +0.0 on both paths.
    for (const std::size_t n : {std::size_t{3}, std::size_t{16}, std::size_t{23}, std::size_t{33}}) {
        const auto a = spread_values<T>(n, 9);
        for (const Op op : {Op::SqEuclidean, Op::Manhattan}) {
            const T d = convenience<T>(op, a, a);
            EXPECT_EQ(d, T(0)) << op_name(op) << " n=" << n;
            EXPECT_FALSE(std::signbit(d)) << op_name(op) << " n=" << n;
        }
    }
    // The fallback loop starts at -0.0, which an empty sum keeps.
    const std::vector<T> empty;
    for (const Op op : OPS) EXPECT_TRUE(std::signbit(convenience<T>(op, empty, empty))) << op_name(op);
}

TEST(Kernels, DoubleEdges) { check_edges<double>(); }

TEST(Kernels, FloatEdges) { check_edges<float>(); }

}  // namespace
}  // namespace sorvan
