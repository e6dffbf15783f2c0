#include "stationary_cov.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "../../base/fault.hpp"
#include "../../base/interrupt.hpp"
#include "../../base/kernels.hpp"
#include "covariance.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define SORVAN_TOEPLITZ_X86 1
#endif

namespace sorvan::gmm_toeplitz {
namespace {

using detail::LeafTable;
using detail::leaf_table;
using detail::Moments;
using detail::Part;
using detail::Samples;
using detail::Work;

// The constants of one precision: a single-precision fit uses them rounded to float.
template <class T>
struct Consts {
    static constexpr T eps = T(1e-12);         // variance floor and divisor floor
    static constexpr T reflection = T(0.999);  // bound of every reflection coefficient
    static constexpr T coarse = T(0.15);       // grid-search steps around a coefficient
    static constexpr T fine = T(0.05);
    static constexpr T jitter = T(1e-6);  // Toeplitz factor: first diagonal jitter, relative to r_0
    static constexpr T two_pi = std::is_same_v<T, float> ? T(TWO_PI_F) : T(TWO_PI);
};

// The highest autoregressive orders: 10 for `Ar`, 16 for `ArGrid`, never above d - 1 nor below 1.
constexpr std::size_t AR_MAX_ORDER = 10;
constexpr std::size_t GRID_MAX_ORDER = 16;

std::size_t highest_order(std::size_t d, std::size_t cap) noexcept {
    return std::min(std::max<std::size_t>(d == 0 ? 0 : d - 1, 1), cap);
}

// max(x, f) that gives the floor when x is NaN.
template <class T>
T floored(T x, T f) noexcept {
    return x > f ? x : f;
}

// A reflection coefficient kept inside [-0.999, 0.999]; NaN passes.
template <class T>
T clamped(T k) noexcept {
    if (k > Consts<T>::reflection) return Consts<T>::reflection;
    if (k < -Consts<T>::reflection) return -Consts<T>::reflection;
    return k;
}

// The order-m step shared by both recursions: with prev a copy of a_1 .. a_{m-1}, a_m = kappa and
// a_j = prev_j - kappa prev_{m-j}; then v_m and row m. a and prev hold p + 1 slots (slot 0 unused).
template <class T>
T order_step(std::vector<T>& a, std::vector<T>& prev, std::size_t m, T kappa, T v_prev) {
    std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(m), prev.begin());
    a[m] = kappa;
    for (std::size_t j = 1; j < m; ++j) a[j] = prev[j] - kappa * prev[m - j];
    return floored((T(1) - kappa * kappa) * v_prev, Consts<T>::eps);
}

template <class T>
void push_order(typename StationaryCov<T>::Ar& out, std::vector<T>& a, std::vector<T>& prev, std::size_t m,
                T kappa) {
    out.v[m] = order_step(a, prev, m, kappa, out.v[m - 1]);
    out.phi.emplace_back(a.begin() + 1, a.begin() + 1 + static_cast<std::ptrdiff_t>(m));
}

template <class T>
typename StationaryCov<T>::Ar order_zero(std::size_t p, T v0) {
    typename StationaryCov<T>::Ar out;
    out.phi.reserve(p + 1);
    out.phi.emplace_back();
    out.v.assign(p + 1, T(0));
    out.v[0] = floored(v0, Consts<T>::eps);
    return out;
}

// The paired leaves with c_i > 0, with their weights and traces. Returns false when a paired weight is NaN.
template <class T>
bool center_positive(const LeafTable<T>& lt, std::span<const T> c, T lambda, detail::Samples<T>& s) {
    const std::size_t d = lt.d;
    const std::size_t paired = std::min(lt.n, c.size());
    s.d = d;
    s.weights.clear();
    s.traces.clear();
    s.index.clear();
    bool finite_weights = true;
    for (std::size_t i = 0; i < paired; ++i) {
        if (c[i] > T(0)) {
            s.weights.push_back(c[i]);
            s.traces.push_back(lt.traces[i]);
            s.index.push_back(i);
        } else if (c[i] != c[i]) {
            finite_weights = false;
        }
    }
    const std::size_t count = s.weights.size();
    s.count = count;
    s.values.resize(d * count);
    interrupt::Work work;
    for (std::size_t t = 0; t < d; ++t) {
        work(count);
        const T* from = lt.means.data() + t * lt.n;
        T* to = s.values.data() + t * count;
        if (count == lt.n) {
            for (std::size_t i = 0; i < count; ++i) to[i] = from[i] - lambda;
        } else {
            for (std::size_t at = 0; at < count; ++at) to[at] = from[s.index[at]] - lambda;
        }
    }
    return finite_weights;
}

// ----- per-sample kernels -----
//
// Each kernel does, for every sample, exactly the scalar operations its definition gives, in the same order; the
// samples run side by side, one lane each, in blocks of U vectors of `Bytes` bytes (GCC vector extensions round
// every operation lane by lane), the remainder one sample at a time. Several vectors per block keep independent
// chains in flight. The plain build uses 16-byte vectors; where the processor has AVX2 the same code runs on
// 32-byte ones. Neither fuses a multiply and an add, so both paths give the same bits.

template <class T, std::size_t Bytes>
struct LanesOf {
    typedef T type __attribute__((vector_size(Bytes)));
};

// Reads sizeof(V) bytes at p into v (no alignment needed; taken by reference so no vector crosses a call).
template <class V, class T>
[[gnu::always_inline]] inline void load(V& v, const T* p) noexcept {
    std::memcpy(&v, p, sizeof(V));
}

// `per_sample`: the values a sample's run reads, counted towards the next poll (a block of wide samples polls).
template <std::size_t Bytes, class Kernel>
[[gnu::always_inline]] inline void over_samples(const Kernel& kernel, std::size_t per_sample) {
    using T = typename Kernel::Scalar;
    using V = typename LanesOf<T, Bytes>::type;
    constexpr std::size_t unroll = 4;
    constexpr std::size_t block = unroll * sizeof(V) / sizeof(T);
    interrupt::Work work;
    std::size_t i = 0;
    for (; i + block <= kernel.count; i += block) {
        work(block * per_sample);
        kernel.template run<V, unroll>(i);
    }
    for (; i < kernel.count; ++i) {
        work(per_sample);
        kernel.template run<T, 1>(i);
    }
}

template <class Kernel>
void over_samples_plain(const Kernel& kernel, std::size_t per_sample) {
    over_samples<16>(kernel, per_sample);
}

#ifdef SORVAN_TOEPLITZ_X86
template <class Kernel>
__attribute__((target("avx2"))) void over_samples_avx2(const Kernel& kernel, std::size_t per_sample) {
    over_samples<32>(kernel, per_sample);
}
#endif

// The path is chosen once per call, not per sample.
template <class Kernel>
void run_kernel(const Kernel& kernel, std::size_t per_sample) {
#ifdef SORVAN_TOEPLITZ_X86
    if (kernels::has_vector_path()) {
        over_samples_avx2(kernel, per_sample);
        return;
    }
#endif
    over_samples_plain(kernel, per_sample);
}

// StationaryCov<T>::loglik of an `Ar` form: per coordinate t the prediction from the row of order
// j = min(t, p), then -0.5 (e^2 / v_j + ln(2 pi v_j)) added to the running sum.
template <class T>
struct ArKernel {
    using Scalar = T;
    const T* x;  // coordinate t of sample i at x[t * count + i]
    std::size_t count;
    std::size_t d;
    std::span<const std::vector<T>> phi;
    std::size_t p;
    const T* var;       // v_j per coordinate
    const T* log_term;  // ln(v_j 2 pi) per coordinate, as the scalar scorer forms it
    T* out;

    template <class V, std::size_t U>
    [[gnu::always_inline]] void run(std::size_t i0) const {
        constexpr std::size_t w = sizeof(V) / sizeof(T);
        V acc[U];
        V pred[U];
        V v;
        for (std::size_t u = 0; u < U; ++u) acc[u] = V{} + T(0);
        for (std::size_t t = 0; t < d; ++t) {
            const std::vector<T>& row = phi[std::min(t, p)];
            for (std::size_t u = 0; u < U; ++u) pred[u] = V{} + T(0);
            for (std::size_t h = 1; h <= row.size(); ++h) {
                const T coef = row[h - 1];
                const T* xs = x + (t - h) * count + i0;
                for (std::size_t u = 0; u < U; ++u) {
                    load(v, xs + u * w);
                    pred[u] = pred[u] + coef * v;
                }
            }
            const T* xt = x + t * count + i0;
            for (std::size_t u = 0; u < U; ++u) {
                load(v, xt + u * w);
                const V e = v - pred[u];
                acc[u] = acc[u] + (e * e / var[t] + log_term[t]) * T(-0.5);
            }
        }
        std::memcpy(out + i0, acc, sizeof(acc));
    }
};

// StationaryCov<T>::loglik of a `Toeplitz` form: z by forward substitution through the factor (sums from -0.0),
// |z|^2 from -0.0, then -0.5 (base + |z|^2) with base = logdet + d ln(2 pi).
template <class T>
struct ToeplitzKernel {
    using Scalar = T;
    const T* x;
    std::size_t count;
    const std::vector<std::vector<T>>* chol;
    T base;
    T* z;  // scratch: one vector block per factor row
    T* out;

    template <class V, std::size_t U>
    [[gnu::always_inline]] void run(std::size_t i0) const {
        constexpr std::size_t w = sizeof(V) / sizeof(T);
        V q[U];
        V s[U];
        V v;
        for (std::size_t u = 0; u < U; ++u) q[u] = V{} + T(-0.0);
        const std::size_t m = chol->size();
        for (std::size_t r = 0; r < m; ++r) {
            const std::vector<T>& row = (*chol)[r];
            for (std::size_t u = 0; u < U; ++u) s[u] = V{} + T(-0.0);
            for (std::size_t c = 0; c < r; ++c) {
                const T coef = row[c];
                for (std::size_t u = 0; u < U; ++u) {
                    load(v, z + (c * U + u) * w);
                    s[u] = s[u] + coef * v;
                }
            }
            const T* xr = x + r * count + i0;
            for (std::size_t u = 0; u < U; ++u) {
                load(v, xr + u * w);
                const V zr = (v - s[u]) / row[r];
                std::memcpy(z + (r * U + u) * w, &zr, sizeof(V));
                q[u] = q[u] + zr * zr;
            }
        }
        for (std::size_t u = 0; u < U; ++u) q[u] = T(-0.5) * (base + q[u]);
        std::memcpy(out + i0, q, sizeof(q));
    }
};

// The lagged products s_h = sum over l < d - h of x_l x_{l+h} (from 0, l ascending) for h < lags, written
// lag-major: s_h of sample i at out[h * count + i].
template <class T>
struct LagKernel {
    using Scalar = T;
    const T* x;
    std::size_t count;
    std::size_t d;
    std::size_t lags;
    T* out;

    template <class V, std::size_t U>
    [[gnu::always_inline]] void run(std::size_t i0) const {
        constexpr std::size_t w = sizeof(V) / sizeof(T);
        V s[U];
        V a;
        V b;
        for (std::size_t h = 0; h < lags; ++h) {
            for (std::size_t u = 0; u < U; ++u) s[u] = V{} + T(0);
            for (std::size_t l = 0; l + h < d; ++l) {
                const T* xl = x + l * count + i0;
                const T* xlh = x + (l + h) * count + i0;
                for (std::size_t u = 0; u < U; ++u) {
                    load(a, xl + u * w);
                    load(b, xlh + u * w);
                    s[u] = s[u] + a * b;
                }
            }
            std::memcpy(out + h * count + i0, s, sizeof(s));
        }
    }
};

// Lags 0 .. count - 1 of one component (count <= d + 1) and the mass N+ of its positive leaves.
template <class T>
struct Lags {
    std::vector<T> r;
    T mass = 0;
};

// From the positive leaves of the component (already in w.samples; `finite` false when a paired weight is NaN):
// each adds c_i s_h to lag h, then c_i times its trace to lag 0; every lag is divided by its pair count times N+
// (`common`: d for every lag), floored at 1e-12. A NaN weight makes every lag NaN.
template <class T>
Lags<T> component_lags(Work<T>& w, bool finite, std::size_t count, bool common) {
    const detail::Samples<T>& s = w.samples;
    const std::size_t d = s.d;
    require(count <= d + 1, "index out of range");
    Lags<T> out;
    if (!finite) {
        out.r.assign(count, std::numeric_limits<T>::quiet_NaN());
        out.mass = std::numeric_limits<T>::quiet_NaN();
        return out;
    }
    const std::size_t n = s.count;
    w.scratch.resize(count * n);
    run_kernel(LagKernel<T>{s.values.data(), n, d, count, w.scratch.data()}, count * d);
    out.r.assign(count, T(0));
    // Each lag's sum runs over the samples in order (lag 0 takes the trace right after the sample's product); the
    // lags are independent, so they go four at a time along the contiguous rows of the scratch.
    const T* a = s.weights.data();
    for (std::size_t i = 0; i < n; ++i) {
        out.r[0] = w.scratch[i] * a[i] + out.r[0];
        out.r[0] = s.traces[i] * a[i] + out.r[0];
        out.mass = out.mass + a[i];
    }
    std::size_t h = 1;
    for (; h + 4 <= count; h += 4) {
        const T* s0 = w.scratch.data() + h * n;
        T r0 = T(0);
        T r1 = T(0);
        T r2 = T(0);
        T r3 = T(0);
        for (std::size_t i = 0; i < n; ++i) {
            r0 = s0[i] * a[i] + r0;
            r1 = s0[n + i] * a[i] + r1;
            r2 = s0[2 * n + i] * a[i] + r2;
            r3 = s0[3 * n + i] * a[i] + r3;
        }
        out.r[h] = r0;
        out.r[h + 1] = r1;
        out.r[h + 2] = r2;
        out.r[h + 3] = r3;
    }
    for (; h < count; ++h) {
        const T* sh = w.scratch.data() + h * n;
        T r = T(0);
        for (std::size_t i = 0; i < n; ++i) r = sh[i] * a[i] + r;
        out.r[h] = r;
    }
    for (std::size_t h = 0; h < count; ++h) {
        const T pairs = static_cast<T>(common ? d : d - h);
        out.r[h] = out.r[h] / floored(pairs * out.mass, Consts<T>::eps);
    }
    return out;
}

// sum over the samples, in order, of c_i ell(x_i) under predictor rows phi[0 .. p] and variances v[0 .. p].
template <class T>
T weighted_ar_loglik(Work<T>& w, std::span<const std::vector<T>> phi, std::span<const T> v) {
    detail::ar_logliks(w.samples, phi, v, w.scratch, w.scores);
    T total = T(0);
    for (std::size_t i = 0; i < w.samples.count; ++i) total = total + w.samples.weights[i] * w.scores[i];
    return total;
}

// ----- bounded scores -----
//
// The order search and the grid search compare weighted log-likelihoods L = sum_i c_i ell(x_i), each a pass over
// the samples. Most comparisons are settled without that pass. With a the predictor of coordinate t as
// (1, -phi_1, .., -phi_j), sum_i c_i e_{i,t}^2 is the quadratic form of a in the weighted lagged products at t, so
// from those products (one pass per component and iteration) a score follows in O(p^3) operations, to within a
// bound that covers its own rounding and the rounding of the pass itself. A comparison the bounds cannot settle
// runs the passes; so every choice is the one the passes make, and the fitted covariances keep their bits.
//
// The bound. With B_{i,t} = sum_p |a_p| |x_{i,t-p}| (so |e_{i,t}| <= B_{i,t}) and unit roundoff u of T, the pass
// computes each e^2 to within about (j + 3) u B^2, each term to within that over v plus u |ln(2 pi v)|, each ell_i
// to within (5 (p + 4) + d) u M_i with M_i = sum_t (B_{i,t}^2 / v_t + |ln(2 pi v_t)|) / 2, and L to within
// (n + that) u sum_i c_i M_i. The approximation errs by (n + d + (p + 1)^2) u on the same magnitude, and by
// Cauchy-Schwarz sum_i c_i B_{i,t}^2 <= (sum_p |a_p|) sum_p |a_p| C[t - p][0]. Both are taken with a margin of more
// than two. The bound is refused (the pass runs) when a value is not finite, when magnitudes come near overflow, or
// when so many terms are summed that the first-order terms above no longer dominate.

// C[l][h] for l0 <= l < l1 (added to `out`, which starts at 0) over pieces of samples small enough to stay in the
// first-level cache: per piece and l the products c_i x_{i,l} are formed once, then dotted with the rows l + h, six
// lags at a time in lanes of T (a lag past the last row is computed on row l and dropped), the lanes added up in
// double; the samples past the last whole vector come last, one at a time. The order of these sums is free: they
// only feed bounded values. Weights below `cut` count as 0 (their products would fall below the normal range,
// where the processor slows down by orders of magnitude); the bound accounts for their mass.
template <class T, std::size_t Bytes>
[[gnu::always_inline]] inline void moments_pass(const T* x, std::size_t n, std::size_t d, std::size_t width,
                                                std::size_t l0, std::size_t l1, const T* c, T cut, T* cx,
                                                double* out) {
    using V = typename LanesOf<T, Bytes>::type;
    constexpr std::size_t w = Bytes / sizeof(T);
    constexpr std::size_t tile = 6;
    constexpr std::size_t piece = 64 * w;
    const std::size_t body = n - n % w;
    for (std::size_t i0 = 0; i0 < body; i0 += piece) {
        const std::size_t i1 = std::min(i0 + piece, body);
        for (std::size_t l = l0; l < l1; ++l) {
            const T* xl = x + l * n;
            for (std::size_t i = i0; i < i1; i += w) {
                V a;
                V b;
                load(a, c + i);
                load(b, xl + i);
                const V p = (a < cut ? V{} + T(0) : a) * b;
                std::memcpy(cx + i, &p, sizeof(V));
            }
            const std::size_t lags = std::min(width, d - l);
            for (std::size_t h0 = 0; h0 < lags; h0 += tile) {
                const T* rows[tile];
                for (std::size_t t = 0; t < tile; ++t) rows[t] = h0 + t < lags ? x + (l + h0 + t) * n : xl;
                V acc[tile];
                for (std::size_t t = 0; t < tile; ++t) acc[t] = V{} + T(0);
                for (std::size_t i = i0; i < i1; i += w) {
                    V a;
                    V b;
                    load(a, cx + i);
                    for (std::size_t t = 0; t < tile; ++t) {
                        load(b, rows[t] + i);
                        acc[t] = acc[t] + a * b;
                    }
                }
                for (std::size_t t = 0; t < tile && h0 + t < lags; ++t) {
                    T lanes[w];
                    std::memcpy(lanes, &acc[t], sizeof(V));
                    double sum = 0.0;
                    for (std::size_t u = 0; u < w; ++u) sum += static_cast<double>(lanes[u]);
                    out[l * width + h0 + t] += sum;
                }
            }
        }
    }
    for (std::size_t l = l0; l < l1; ++l) {
        const std::size_t lags = std::min(width, d - l);
        for (std::size_t i = body; i < n; ++i) {
            const T a = (c[i] < cut ? T(0) : c[i]) * x[l * n + i];
            for (std::size_t h = 0; h < lags; ++h) out[l * width + h] += static_cast<double>(a * x[(l + h) * n + i]);
        }
    }
}

template <class T>
void moments_plain(const T* x, std::size_t n, std::size_t d, std::size_t width, std::size_t l0, std::size_t l1,
                   const T* c, T cut, T* cx, double* out) {
    moments_pass<T, 16>(x, n, d, width, l0, l1, c, cut, cx, out);
}

#ifdef SORVAN_TOEPLITZ_X86
template <class T>
__attribute__((target("avx2"))) void moments_avx2(const T* x, std::size_t n, std::size_t d, std::size_t width,
                                                  std::size_t l0, std::size_t l1, const T* c, T cut, T* cx,
                                                  double* out) {
    moments_pass<T, 32>(x, n, d, width, l0, l1, c, cut, cx, out);
}
#endif

// A value known to lie within `slack` of `value`; not `known` when no bound could be given. An exact value has
// slack 0 and is kept in T as well.
template <class T>
struct Bounded {
    bool known = false;
    bool exact = false;
    double value = 0;
    double slack = 0;
    T at = 0;  // the value itself when exact

    static Bounded of(T x) { return {true, true, static_cast<double>(x), 0.0, x}; }
};

enum class Settled : std::uint8_t { Yes, No, Open };

// Whether the value behind a is surely greater than the one behind b (Yes), surely not (No), or either (Open).
template <class T>
Settled greater(const Bounded<T>& a, const Bounded<T>& b) {
    if (!a.known || !b.known) return Settled::Open;
    if (a.value - a.slack > b.value + b.slack) return Settled::Yes;
    if (a.value + a.slack <= b.value - b.slack) return Settled::No;
    return Settled::Open;
}

// The moments of the samples of w for lags up to H, right after component_lags filled w.scratch with each sample's
// lagged sums s_{i,h} (unless `finite` is false: then no bound is given). C is formed at every position when
// d <= 2H; otherwise only at the first and the last H positions, and the window sums follow from the totals
// T_h = sum_i c_i s_{i,h} less the edges (see set_order). Also the mass, and the largest |x| bounded through the
// largest s_{i,0}.
template <class T>
void measure(Work<T>& w, std::size_t H, bool finite) {
    const detail::Samples<T>& s = w.samples;
    Moments<T>& mo = w.moments;
    const std::size_t n = s.count;
    const std::size_t d = s.d;
    mo.d = d;
    mo.width = H + 1;
    mo.count = n;
    mo.order = 0;
    mo.valid = finite;
    if (!finite) return;
    mo.mass = 0.0;
    for (std::size_t i = 0; i < n; ++i) mo.mass += static_cast<double>(s.weights[i]);
    // 2^-64 of the mass: what the cut weights leave out stays far below the slack.
    const T cut = static_cast<T>(std::ldexp(mo.mass, -64));
    mo.dropped = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s.weights[i] < cut) mo.dropped += static_cast<double>(s.weights[i]);
    }
    // |x_{i,l}|^2 <= s_{i,0}, which the lag pass formed to within d u of itself.
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, static_cast<double>(w.scratch[i]));
    mo.top = std::sqrt(largest * 1.01);
    mo.edges = d > 2 * H;
    mo.totals.assign(mo.width, 0.0);
    if (mo.edges) {
        for (std::size_t h = 0; h <= H; ++h) {
            const T* sh = w.scratch.data() + h * n;
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                if (!(s.weights[i] < cut)) sum += static_cast<double>(s.weights[i]) * static_cast<double>(sh[i]);
            }
            mo.totals[h] = sum;
        }
    }
    mo.c.assign(d * mo.width, 0.0);
    mo.lanes.resize(n);
    const T* x = s.values.data();
    const T* c = s.weights.data();
    const auto pass = [&](std::size_t l0, std::size_t l1) {
#ifdef SORVAN_TOEPLITZ_X86
        if (kernels::has_vector_path()) {
            moments_avx2(x, n, d, mo.width, l0, l1, c, cut, mo.lanes.data(), mo.c.data());
            return;
        }
#endif
        moments_plain(x, n, d, mo.width, l0, l1, c, cut, mo.lanes.data(), mo.c.data());
    };
    if (mo.edges) {
        pass(0, H);
        pass(d - H, d);
    } else {
        pass(0, d);
    }
}

// The window sums for models of order m (rows of order m serve every t >= m): W[q][h] summed over the window
// l = m - q .. d - 1 - q, or, from the edges, T_h less l < m - q and l = d - q .. d - 1 - h.
template <class T>
void set_order(Moments<T>& mo, std::size_t m) {
    mo.order = m;
    if (!mo.valid || m >= mo.d) return;
    mo.window.assign((m + 1) * mo.width, 0.0);
    for (std::size_t q = 0; q <= m; ++q) {
        for (std::size_t h = 0; h <= q; ++h) {
            double sum = 0.0;
            if (mo.edges) {
                double cut_off = 0.0;
                for (std::size_t l = 0; l < m - q; ++l) cut_off += mo.c[l * mo.width + h];
                for (std::size_t l = mo.d - q; l + h < mo.d; ++l) cut_off += mo.c[l * mo.width + h];
                sum = mo.totals[h] - cut_off;
            } else {
                for (std::size_t t = m; t < mo.d; ++t) sum += mo.c[(t - q) * mo.width + h];
            }
            mo.window[q * mo.width + h] = sum;
        }
    }
}

// sum over p, q <= j of a_p a_q M(max(p, q), |p - q|), and sum over p of |a_p| M(p, 0).
template <class M>
std::pair<double, double> quadratic(const std::vector<double>& a, std::size_t j, M&& at) {
    double value = 0.0;
    double mag = 0.0;
    for (std::size_t q = 0; q <= j; ++q) {
        const double d0 = at(q, std::size_t{0});
        value += a[q] * a[q] * d0;
        mag += std::abs(a[q]) * d0;
        for (std::size_t p = 0; p < q; ++p) value += 2.0 * (a[p] * a[q]) * at(q, q - p);
    }
    return {value, mag};
}

// The bounded weighted log-likelihood of rows 0 .. m of `flat` with variances v[0 .. m], m the order of the window
// sums: the value that weighted_ar_loglik gives for those rows lies within the slack. Coordinate t < m reads row t,
// the rest row m; the parts of rows below `from` are taken from the previous call (the caller vouches that those
// rows are unchanged since).
template <class T>
Bounded<T> bounded_loglik(Moments<T>& mo, const T* flat, const T* v, std::size_t from) {
    if (!mo.valid) return {};
    const std::size_t d = mo.d;
    const std::size_t m = mo.order;
    const std::size_t rows = std::min(m, d - 1) + 1;
    mo.a.resize(m + 1);
    mo.parts.resize(rows);
    for (std::size_t j = from; j < rows; ++j) {
        Part& part = mo.parts[j];
        mo.a[0] = 1.0;
        part.alpha = 1.0;
        for (std::size_t p = 1; p <= j; ++p) {
            mo.a[p] = -static_cast<double>(flat[j * (j - 1) / 2 + p - 1]);
            part.alpha += std::abs(mo.a[p]);
        }
        // Coordinate t = j alone, or for j = m every t from m on (through the window sums).
        const std::pair<double, double> form =
            j < m ? quadratic(mo.a, j, [&](std::size_t q, std::size_t h) { return mo.c[(j - q) * mo.width + h]; })
                  : quadratic(mo.a, j, [&](std::size_t q, std::size_t h) { return mo.window[q * mo.width + h]; });
        part.v = static_cast<double>(v[j]);
        // ln(v_j 2 pi) exactly as the pass forms it.
        part.log = static_cast<double>(std::log(v[j] * Consts<T>::two_pi));
        part.times = j < m ? 1.0 : static_cast<double>(d - m);
        part.quad = form.first / part.v;
        part.mag = part.alpha * form.second / part.v;
    }
    double quad = 0.0;   // sum_t E_t / v_t
    double mag = 0.0;    // sum_t beta_t / v_t
    double logs = 0.0;   // sum_t ln(2 pi v_t)
    double logs_abs = 0.0;
    double widest = 0.0;  // the largest sum_p |a_p|
    double least_v = std::numeric_limits<double>::infinity();
    double largest_log = 0.0;
    for (std::size_t j = 0; j < rows; ++j) {
        const Part& part = mo.parts[j];
        quad += part.quad;
        mag += part.mag;
        logs += part.times * part.log;
        logs_abs += part.times * std::abs(part.log);
        widest = std::max(widest, part.alpha);
        least_v = std::min(least_v, part.v);
        largest_log = std::max(largest_log, std::abs(part.log));
    }
    Bounded<T> out;
    out.value = -0.5 * (quad + mo.mass * logs);
    const double magnitude = 0.505 * (mag + mo.mass * logs_abs);
    const double u = std::numeric_limits<T>::epsilon() / 2;
    const double n = static_cast<double>(mo.count);
    const double dd = static_cast<double>(d);
    const double mm = static_cast<double>(m);
    const double terms = 2.5 * (2.0 * n + 9.0 * dd + 9.0 * mm + (mm + 1.0) * (mm + 1.0) + 200.0);
    // Per sample and in all, what the pass could reach: far from T's overflow.
    const double x2 = mo.top * mo.top * widest * widest;
    const double per_sample = dd * (x2 / least_v + largest_log);
    const double ceiling = 1e-6 * static_cast<double>(std::numeric_limits<T>::max());
    const bool sound = std::isfinite(out.value) && std::isfinite(magnitude) && std::isfinite(per_sample) &&
                       terms * u < 0.01 && per_sample < ceiling && magnitude < ceiling &&
                       mo.mass * x2 < ceiling;
    if (!sound) return out;
    // Results below T's normal range lose relative accuracy: an absolute allowance per operation.
    const double tiny = static_cast<double>(std::numeric_limits<T>::denorm_min());
    const double floor_slack = 4.0 * (n + 1.0) * dd * (mm + 8.0) * tiny * (1.0 + 2.0 * std::sqrt(x2)) *
                               (1.0 + 1.0 / least_v) * std::max(1.0, mo.mass);
    // Weights left out of C: each product they miss is at most top^2, so the value and the magnitude each miss at
    // most sum_t alpha_t^2 top^2 / v_t per unit of that mass.
    const double left_out = 2.0 * mo.dropped * dd * x2 / least_v;
    // Window sums taken as totals less edges: each errs by at most (2n + d + 20) u times the total of the squares
    // T_0 (every |x_l x_{l+h}| summed over l is at most the sum of the squares), and the tail's quadratic form
    // multiplies that by alpha_m^2; twice that covers the magnitude it understates as well.
    double from_totals = 0.0;
    if (mo.edges && m < d) {
        const Part& tail = mo.parts[m];
        const double per_sum = 2.2 * (2.0 * n + dd + 20.0) * u * mo.totals[0] * 1.01;
        from_totals = 2.0 * tail.alpha * tail.alpha * per_sum / tail.v;
    }
    const double slack = terms * u * magnitude + floor_slack + left_out + from_totals;
    out.known = true;
    out.slack = slack + 4.0 * std::numeric_limits<double>::epsilon() * (std::abs(out.value) + slack);
    return out;
}

// A bounded BIC = m g - 2 L from a bounded L, formed in T as the order search forms it (m g exact in T).
template <class T>
Bounded<T> bounded_bic(const Bounded<T>& l, T mg) {
    Bounded<T> out;
    if (!l.known) return out;
    const double u = std::numeric_limits<T>::epsilon() / 2;
    const double c = static_cast<double>(mg) - 2.0 * l.value;
    const double half = 2.0 * l.slack;
    const double rounding = 2.0 * u * (std::abs(static_cast<double>(mg)) + std::abs(c) + half) +
                            static_cast<double>(std::numeric_limits<T>::denorm_min());
    out.known = std::isfinite(c) && std::isfinite(half);
    out.value = c;
    out.slack = half + rounding + 4.0 * std::numeric_limits<double>::epsilon() * (std::abs(c) + half + rounding);
    return out;
}

// Rows 0 .. p of a predictor table one after another into mo.flat, row j at j (j - 1) / 2.
template <class T>
void flatten(Moments<T>& mo, std::span<const std::vector<T>> phi) {
    mo.flat.clear();
    for (const std::vector<T>& row : phi) mo.flat.insert(mo.flat.end(), row.begin(), row.end());
}

// step_up into mo.flat and mo.v, by the same operations.
template <class T>
void step_up_flat(Moments<T>& mo, std::span<const T> kappa, std::size_t p, T v_init) {
    mo.flat.resize(p * (p + 1) / 2);
    mo.v.assign(p + 1, T(0));
    mo.up.assign(p + 1, T(0));
    mo.up_prev.assign(p + 1, T(0));
    mo.v[0] = floored(v_init, Consts<T>::eps);
    for (std::size_t m = 1; m <= p; ++m) {
        mo.v[m] = order_step(mo.up, mo.up_prev, m, kappa[m], mo.v[m - 1]);
        std::copy(mo.up.begin() + 1, mo.up.begin() + 1 + static_cast<std::ptrdiff_t>(m),
                  mo.flat.begin() + static_cast<std::ptrdiff_t>(m * (m - 1) / 2));
    }
}

// "gmm-toeplitz": the Levinson predictors of every order up to the highest, the order with the smallest
// BIC_m = m ln(max(N+ d, 1)) - 2 L_m kept (the lower order on ties; NaN never wins; order 1 when none scores).
// Each BIC_m is bounded first; the exact ones are formed only where the bounds leave the choice open.
template <class T>
StationaryCov<T> ar_by_bic(Work<T>& w, bool finite) {
    const std::size_t d = w.samples.d;
    const std::size_t p = highest_order(d, AR_MAX_ORDER);
    const Lags<T> lags = component_lags(w, finite, p + 1, false);
    auto all = levinson_full<T>(lags.r, p);
    const T g = std::log(floored(lags.mass * static_cast<T>(d), T(1)));
    const std::span<const std::vector<T>> phi(all.phi);
    const std::span<const T> v(all.v);
    const auto exact_bic = [&](std::size_t m) {
        const T l = weighted_ar_loglik(w, phi.first(m + 1), v.first(m + 1));
        return static_cast<T>(m) * g - (l + l);
    };
    Moments<T>& mo = w.moments;
    measure(w, p, finite);
    flatten(mo, phi);
    std::size_t chosen = 1;
    Bounded<T> best = Bounded<T>::of(std::numeric_limits<T>::infinity());
    for (std::size_t m = 1; m <= p; ++m) {
        set_order(mo, m);
        // Rows below m - 1 are the same at every order; row m - 1 served the coordinates from m - 1 on before.
        Bounded<T> bic = bounded_bic(bounded_loglik(mo, mo.flat.data(), all.v.data(), m - 1), static_cast<T>(m) * g);
        Settled below = greater(best, bic);
        if (below == Settled::Open) {
            if (!best.exact) best = Bounded<T>::of(exact_bic(chosen));
            bic = Bounded<T>::of(exact_bic(m));
            below = bic.at < best.at ? Settled::Yes : Settled::No;
        }
        if (below == Settled::Yes) {
            best = bic;
            chosen = m;
        }
    }
    all.phi.resize(chosen + 1);
    all.v.resize(chosen + 1);
    return {std::move(all)};
}

// "gmm-toeplitz-gs": the Levinson reflection coefficients of the highest order, each in turn (order 1 first)
// replaced by the first of k0 + 0.15, k0 - 0.15, k0 + 0.05, k0 - 0.05 (clamped) that strictly raises the weighted
// leaf likelihood of the step-up model; the variances follow from r_0 and the chosen coefficients. Scores are
// bounded first and formed exactly only where the bounds leave a comparison open; the best score is the score of
// the coefficients as they stand (with the current order's chosen value).
template <class T>
StationaryCov<T> ar_by_grid(Work<T>& w, bool finite) {
    using C = Consts<T>;
    const std::size_t q = highest_order(w.samples.d, GRID_MAX_ORDER);
    const Lags<T> lags = component_lags(w, finite, q + 1, false);
    const T r0 = lags.r[0];
    std::vector<T> kappa(q + 1, T(0));
    {
        const auto start = levinson_full<T>(lags.r, q);
        for (std::size_t m = 1; m <= q; ++m) kappa[m] = start.phi[m].back();
    }
    Moments<T>& mo = w.moments;
    measure(w, q, finite);
    set_order(mo, q);
    const auto exact = [&] {
        const auto model = step_up<T>(kappa, q, r0);
        return Bounded<T>::of(
            weighted_ar_loglik(w, std::span<const std::vector<T>>(model.phi), std::span<const T>(model.v)));
    };
    // Changing kappa[m] changes the rows from m on: `fresh` rows are as the last bounded score read them.
    std::size_t fresh = 0;
    const auto set = [&](std::size_t m, T value) {
        kappa[m] = value;
        fresh = std::min(fresh, m);
    };
    const auto bounded = [&] {
        step_up_flat<T>(mo, kappa, q, r0);
        Bounded<T> out = bounded_loglik(mo, mo.flat.data(), mo.v.data(), fresh);
        fresh = q + 1;
        return out;
    };
    const auto same = [](T a, T b) { return std::memcmp(&a, &b, sizeof(T)) == 0; };
    Bounded<T> best = bounded();
    for (std::size_t m = 1; m <= q; ++m) {
        const T k0 = kappa[m];
        T chosen = k0;
        for (const T step : {C::coarse, C::fine}) {
            for (const T candidate : {clamped(k0 + step), clamped(k0 - step)}) {
                // The coefficients of the best score itself: the same score, never strictly greater.
                if (same(candidate, chosen)) continue;
                set(m, candidate);
                Bounded<T> score = bounded();
                Settled above = greater(score, best);
                if (above == Settled::Open) {
                    score = exact();
                    if (!best.exact) {
                        set(m, chosen);
                        best = exact();
                        set(m, candidate);
                    }
                    above = score.at > best.at ? Settled::Yes : Settled::No;
                }
                if (above == Settled::Yes) {
                    best = score;
                    chosen = candidate;
                }
            }
            set(m, k0);
        }
        set(m, chosen);
    }
    return {step_up<T>(kappa, q, r0)};
}

// "gmm-toeplitz-full": the Cholesky factor of the d x d Toeplitz matrix of the common-divisor lags, with a first
// jitter of 1e-6 max(r_0, 1e-12).
template <class T>
StationaryCov<T> toeplitz_factor(Work<T>& w, bool finite) {
    const std::size_t d = w.samples.d;
    const Lags<T> lags = component_lags(w, finite, d, true);
    linalg::Matrix<T> toeplitz(d, d);
    const interrupt::RowPolls polls(d);
    for (std::size_t a = 0; a < d; ++a) {
        polls(a);
        for (std::size_t b = 0; b < d; ++b) toeplitz(a, b) = lags.r[a > b ? a - b : b - a];
    }
    const covariance::Factor<T> f =
        covariance::chol_regularized<T>(toeplitz, floored(lags.r[0], Consts<T>::eps), Consts<T>::jitter);
    return {typename StationaryCov<T>::Toeplitz{f.chol.to_rows(), f.logdet}};
}

}  // namespace

template <std::floating_point T>
typename StationaryCov<T>::Ar Stationary<T>::levinson_full(std::span<const T> r, std::size_t p) {
    require(r.size() > p, "index out of range");
    auto out = order_zero<T>(p, r[0]);
    std::vector<T> a(p + 1, T(0));
    std::vector<T> prev(p + 1, T(0));
    for (std::size_t m = 1; m <= p; ++m) {
        T acc = r[m];
        for (std::size_t j = 1; j < m; ++j) acc = acc - a[j] * r[m - j];
        push_order(out, a, prev, m, clamped(acc / out.v[m - 1]));
    }
    return out;
}

template <std::floating_point T>
typename StationaryCov<T>::Ar Stationary<T>::step_up(std::span<const T> kappa, std::size_t p, T v_init) {
    require(kappa.size() > p, "index out of range");
    auto out = order_zero<T>(p, v_init);
    std::vector<T> a(p + 1, T(0));
    std::vector<T> prev(p + 1, T(0));
    for (std::size_t m = 1; m <= p; ++m) push_order(out, a, prev, m, kappa[m]);
    return out;
}

template <std::floating_point T>
std::vector<T> Stationary<T>::component_autocov(const LeafTable<T>& lt, std::span<const T> c, T lambda,
                                                std::size_t p) {
    require(p <= lt.d, "index out of range");
    Work<T> w;
    const bool finite = center_positive(lt, c, lambda, w.samples);
    return component_lags(w, finite, p + 1, false).r;
}

template <std::floating_point T>
std::vector<T> Stationary<T>::component_autocov_biased(const LeafTable<T>& lt, std::span<const T> c, T lambda) {
    Work<T> w;
    const bool finite = center_positive(lt, c, lambda, w.samples);
    return component_lags(w, finite, lt.d, true).r;
}

// The leaves a step reads, centred on a level and stored coordinate-major (see Samples).
template <std::floating_point T>
void Stationary<T>::center_all(const LeafTable<T>& lt, T lambda, Samples<T>& s) {
    const std::size_t d = lt.d;
    s.count = lt.n;
    s.d = d;
    s.weights.clear();
    s.traces.clear();
    s.values.resize(d * lt.n);
    interrupt::for_runs(0, d * lt.n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) s.values[k] = lt.means[k] - lambda;
    });
}

// The covariance of one component by kind, from its leaf weights c and level.
template <std::floating_point T>
StationaryCov<T> Stationary<T>::fit_cov(const LeafTable<T>& lt, std::span<const T> c, T lambda, CovKind kind,
                                        Work<T>& w) {
    require(lt.d >= 1, "index out of range");
    const bool finite = center_positive(lt, c, lambda, w.samples);
    if (kind == CovKind::Ar) return ar_by_bic(w, finite);
    if (kind == CovKind::Toeplitz) return toeplitz_factor(w, finite);
    return ar_by_grid(w, finite);
}

template <std::floating_point T>
void Stationary<T>::ar_logliks(const Samples<T>& samples, std::span<const std::vector<T>> phi, std::span<const T> v,
                               std::vector<T>& scratch, std::vector<T>& out) {
    require(!phi.empty() && v.size() >= phi.size(), "autoregressive covariance without predictor rows");
    const std::size_t d = samples.d;
    require(samples.values.size() >= samples.count * d, "samples shorter than their dimension");
    const std::size_t p = phi.size() - 1;
    scratch.resize(2 * d);
    for (std::size_t t = 0; t < d; ++t) {
        const std::size_t j = std::min(t, p);
        require(phi[j].size() <= t, "predictor row longer than its order");
        scratch[t] = v[j];
        scratch[d + t] = std::log(v[j] * Consts<T>::two_pi);
    }
    out.resize(samples.count);
    run_kernel(ArKernel<T>{samples.values.data(), samples.count, d, phi, p, scratch.data(), scratch.data() + d,
                           out.data()},
               (p + 1) * d);
}

template <std::floating_point T>
void Stationary<T>::stationary_logliks(const Samples<T>& samples, const StationaryCov<T>& cov,
                                       std::vector<T>& scratch, std::vector<T>& out) {
    const auto* t = std::get_if<typename StationaryCov<T>::Toeplitz>(&cov.form);
    if (t == nullptr) {
        const auto& ar = std::get<typename StationaryCov<T>::Ar>(cov.form);
        ar_logliks(samples, std::span<const std::vector<T>>(ar.phi), std::span<const T>(ar.v), scratch, out);
        return;
    }
    constexpr bool single = std::is_same_v<T, float>;
    const T ln_2pi = single ? T(LN_2PI_F) : T(LN_2PI);
    require(samples.d >= t->chol.size(), "vector shorter than the factor");
    for (std::size_t r = 0; r < t->chol.size(); ++r) require(t->chol[r].size() > r, "factor row too short");
    // Room for the widest block: 4 vectors of 32 bytes per factor row.
    scratch.resize(t->chol.size() * 128 / sizeof(T));
    out.resize(samples.count);
    const T base = t->logdet + static_cast<T>(samples.d) * ln_2pi;
    run_kernel(ToeplitzKernel<T>{samples.values.data(), samples.count, &t->chol, base, scratch.data(), out.data()},
               t->chol.size() * t->chol.size() / 2);
}

template struct Stationary<float>;
template struct Stationary<double>;

}  // namespace sorvan::gmm_toeplitz
