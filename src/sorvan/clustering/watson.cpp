#include "watson.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "../base/interrupt.hpp"
#include "../base/pool.hpp"
#include "../base/stats.hpp"
#include "gmm.hpp"

namespace sorvan::watson {
namespace {

using vmf::detail::dot;
using vmf::detail::floored;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double RESCALE_AT = 0x1.0p512;
constexpr double RESCALE_BY = 0x1.0p-512;
constexpr double RESCALE_LOG = 354.891356446692;  // 512 ln 2
constexpr double LN_2 = 0.6931471805599453;
constexpr double LN_PI = 1.1447298858494002;

// out = x / |x|, or the first unit vector when |x|^2 is not positive (zero or NaN).
template <class T>
void unit_or_first_axis(std::span<const T> x, std::span<T> out) noexcept {
    T s = T(0);
    for (const T v : x) s = s + v * v;
    if (s > T(0)) {
        const T r = std::sqrt(s);
        for (std::size_t j = 0; j < x.size(); ++j) out[j] = x[j] / r;
    } else {
        std::fill(out.begin(), out.end(), T(0));
        if (!out.empty()) out[0] = T(1);
    }
}

// Clamped to [0, 1]; NaN stays NaN.
double clamp_unit_interval(double v) noexcept { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// ----- the power series of M(p, q, z), z >= 0: a scaled sum and a log offset, M = sum * e^offset -----
//
// Every sum adds its terms one by one in the order of the recurrence, t <- (((p + m) z) / ((q + m)(m + 1))) t,
// S <- S + t, rescales S and t by 2^-512 right after the term that takes S past 2^512, and stops after the first
// term with m > z and t < S 1e-18. What is saved is the two tests after each term. With 0 <= p <= q and z >= 0 no
// term is negative, so S only grows between rescales, and once m > z no term is larger than the one before, so
// t < S 1e-18 stays true once it holds. A block of terms therefore runs untested, and the tests on its last term
// tell whether any term inside it would have rescaled or stopped; if so the block runs again from its start, term
// by term with the tests. Two series side by side share the division, the slowest step of a term.

// One term with its tests, as the series specifies them; true once the series stops.
inline bool series_step(double p, double q, double z, double& sum, double& term, double& offset, double& m) {
    term = (((p + m) * z) / ((q + m) * (m + 1.0))) * term;
    sum = sum + term;
    m = m + 1.0;
    if (sum > RESCALE_AT) {
        sum = sum * RESCALE_BY;
        term = term * RESCALE_BY;
        offset = offset + RESCALE_LOG;
    }
    return m > z && term < sum * 1e-18;
}

// Terms per untested block; a block with a rescale or the stop in it runs twice.
constexpr int SERIES_BLOCK = 16;

typedef double DoublePair __attribute__((vector_size(16)));
template <int W>
using Lanes = std::conditional_t<W == 1, double, DoublePair>;

template <int W>
double lane(const Lanes<W>& v, int i) {
    if constexpr (W == 1) {
        return v;
    } else {
        return v[i];
    }
}

template <int W>
void set_lane(Lanes<W>& v, int i, double x) {
    if constexpr (W == 1) {
        v = x;
    } else {
        v[i] = x;
    }
}

template <int W>
Lanes<W> splat(double x) {
    if constexpr (W == 1) {
        return x;
    } else {
        return DoublePair{x, x};
    }
}

// W series in step: their parameters, their running sums, terms and offsets, and the terms added so far.
template <int W>
struct Series {
    Lanes<W> p, q, z;
    Lanes<W> sum, term, offset;
    double m = 0.0;
};

// The next block of terms without tests; false (and the state unchanged) when a term inside would have rescaled
// or stopped, or a value is not a number.
template <int W>
bool untested_block(Series<W>& s) {
    Lanes<W> sum = s.sum;
    Lanes<W> term = s.term;
    Lanes<W> m = splat<W>(s.m);
    for (int b = 0; b < SERIES_BLOCK; ++b) {
        const Lanes<W> next = m + 1.0;
        term = (((s.p + m) * s.z) / ((s.q + m) * next)) * term;
        sum = sum + term;
        m = next;
    }
    const double m_end = lane<W>(m, 0);
    for (int i = 0; i < W; ++i) {
        const double si = lane<W>(sum, i);
        if (!(si <= RESCALE_AT) || !(m_end <= lane<W>(s.z, i) || lane<W>(term, i) >= si * 1e-18)) return false;
    }
    s.sum = sum;
    s.term = term;
    s.m = m_end;
    return true;
}

// Sums the W series to their stops: out[i] = offset + ln sum of series i.
template <int W>
void sum_series(Series<W> s, double* out) {
    for (;;) {
        if (untested_block<W>(s)) continue;
        // The block again, term by term.
        bool stopped[W];
        int running = 0;
        double m_after = s.m;
        for (int i = 0; i < W; ++i) {
            double sum = lane<W>(s.sum, i), term = lane<W>(s.term, i), offset = lane<W>(s.offset, i), m = s.m;
            const double p = lane<W>(s.p, i), q = lane<W>(s.q, i), z = lane<W>(s.z, i);
            stopped[i] = false;
            for (int b = 0; b < SERIES_BLOCK && !stopped[i]; ++b) {
                stopped[i] = series_step(p, q, z, sum, term, offset, m);
            }
            set_lane<W>(s.sum, i, sum);
            set_lane<W>(s.term, i, term);
            set_lane<W>(s.offset, i, offset);
            if (stopped[i]) {
                out[i] = offset + std::log(sum);
            } else {
                running += 1;
                m_after = m;
            }
        }
        if (running == 0) return;
        s.m = m_after;
        if (running == W) continue;
        if constexpr (W == 2) {  // one series left: on alone
            const int i = stopped[0] ? 1 : 0;
            sum_series<1>({lane<2>(s.p, i), lane<2>(s.q, i), lane<2>(s.z, i), lane<2>(s.sum, i), lane<2>(s.term, i),
                           lane<2>(s.offset, i), s.m},
                          out + i);
            return;
        }
    }
}

// Where the untested blocks are sound: terms not negative, and no larger than the one before once m > z.
bool blocks_hold(double p, double q, double z) noexcept { return p >= 0.0 && q >= p && z >= 0.0; }

double log_series(double p, double q, double z) {
    if (!blocks_hold(p, q, z)) {
        double sum = 1.0, term = 1.0, offset = 0.0, m = 0.0;
        while (!series_step(p, q, z, sum, term, offset, m)) {
        }
        return offset + std::log(sum);
    }
    double out = 0.0;
    sum_series<1>({p, q, z, 1.0, 1.0, 0.0, 0.0}, &out);
    return out;
}

// log_series of two parameter sets side by side; out[i] as log_series(p_i, q_i, z_i) gives it.
void log_series_pair(double p0, double q0, double z0, double p1, double q1, double z1, double out[2]) {
    if (!blocks_hold(p0, q0, z0) || !blocks_hold(p1, q1, z1)) {
        out[0] = log_series(p0, q0, z0);
        out[1] = log_series(p1, q1, z1);
        return;
    }
    sum_series<2>({DoublePair{p0, p1}, DoublePair{q0, q1}, DoublePair{z0, z1}, DoublePair{1.0, 1.0},
                   DoublePair{1.0, 1.0}, DoublePair{0.0, 0.0}, 0.0},
                  out);
}

// log_kummer(3/2, e + 1, kappa) and log_kummer(1/2, e, kappa), their series summed side by side.
struct KummerLogs {
    double three_halves = 0;
    double half = 0;
};

KummerLogs log_kummer_both(double e, double kappa) {
    const double f = e + 1.0;
    if (!std::isfinite(kappa) || !(e > 0.0)) return {log_kummer(1.5, f, kappa), log_kummer(0.5, e, kappa)};
    if (kappa == 0.0) return {0.0, 0.0};
    double out[2];
    if (kappa > 0.0) {
        log_series_pair(1.5, f, kappa, 0.5, e, kappa, out);
        return {out[0], out[1]};
    }
    log_series_pair(f - 1.5, f, -kappa, e - 0.5, e, -kappa, out);
    return {out[0] + kappa, out[1] + kappa};
}

// The faults of a run with k components on n leaves, before any work.
void check_count(std::uint64_t k, std::size_t n) {
    if (k == 0) fault("k must be >= 1");
    if (n < k) fault("need at least k features");
}

// What one EM run reads, prepared once per fit and shared by the runs and the counts: the leaves (their second
// moments), the fit's leaf table (means as stored, weights in T) and what follows from them.
template <class F>
struct Prepared {
    using T = typename F::Scalar;

    std::span<const F> leaves;
    model::LeafView<T> summary;
    std::vector<T> axes;  // the leaf means scaled to unit length, for seeding
    std::size_t d = 0;
    double half_d = 0;
    double c0 = 0;  // ln(1 / area of the unit sphere)
    KappaSolver solve;
    T start_kappa = 0;
    double start_log_kummer = 0;  // ln M(1/2, d/2, start_kappa)

    Prepared(std::span<const F> all, const model::LeafView<T>& table)
        : leaves(all), summary(table), d(summary.dim), half_d(0.5 * static_cast<double>(d)), solve(d) {
        const std::size_t n = all.size();
        require(summary.size() == n, "index out of range");
        axes.resize(n * d);
        const interrupt::RowPolls polls(d);
        for (std::size_t i = 0; i < n; ++i) {
            polls(i);
            unit_or_first_axis<T>(summary.row(i), std::span<T>(axes).subspan(i * d, d));
        }
        c0 = stats::ln_gamma(half_d) - LN_2 - half_d * LN_PI;
        start_kappa = static_cast<T>(solve(2.0 / static_cast<double>(d)));
        start_log_kummer = solve.log_kummer_half(static_cast<double>(start_kappa));
    }

    // The full log normaliser of a component.
    double log_norm(double kappa) const { return c0 - solve.log_kummer_half(kappa); }
};

// Leaves per task of the parallel E-step.
constexpr std::size_t LEAF_BLOCK = 64;

// One EM run on prepared leaves. Leaves are independent in the E-step and components in the M-step, so both run
// on the pool, each task writing its own slots; every sum over leaves still runs in leaf order, so the fit does
// not depend on the threads.
template <class F>
Watson<typename F::Scalar> run(const Prepared<F>& prep, std::size_t k, std::uint64_t max_iter, std::uint64_t seed) {
    using T = typename F::Scalar;
    const model::LeafView<T>& x = prep.summary;
    const std::size_t n = x.size();
    const std::size_t d = prep.d;
    const std::uint64_t iterations = std::max<std::uint64_t>(max_iter, 1);
    const T tol = static_cast<T>(1e-7);

    SplitMix64 state(seed);
    std::vector<T> mu = axial_pp<T>(model::LeafView<T>{prep.axes, x.weights, {}, d}, k, state);
    std::vector<T> pi(k, T(1) / static_cast<T>(k));
    std::vector<T> kappa(k, prep.start_kappa);
    std::vector<T> resp(n * k, T(0));
    const linalg::MatrixRef<T> axes_ref(mu.data(), k, d, d);
    const auto axis = [&](std::size_t j) { return std::span<const T>(mu).subspan(j * d, d); };

    std::vector<double> log_c(k), log_pi(k), lse(n);
    // Per component the last concentration whose ln M(1/2, d/2, .) is known, and that value: an M-step scores the
    // concentration it keeps, and the next E-step (or the result) needs the same value when the stored
    // concentration converts back to it.
    std::vector<double> known_kappa(k, static_cast<double>(prep.start_kappa));
    std::vector<double> known_log(k, prep.start_log_kummer);
    const auto log_norm = [&](std::size_t j) {
        const double kj = static_cast<double>(kappa[j]);
        return kj == known_kappa[j] ? prep.c0 - known_log[j] : prep.log_norm(kj);
    };
    std::vector<linalg::Matrix<T>> scatter(k, linalg::Matrix<T>(d, d));
    std::vector<T> mass(k);
    std::vector<std::uint64_t> first_draw(k);
    T ll = T(0);
    T prev = -std::numeric_limits<T>::infinity();
    std::vector<T> pi_before, mu_before, kappa_before;
    const std::vector<double> rooms = gmm::row_rooms<double>(x.weights);
    for (std::uint64_t it = 0;; ++it) {
        interrupt::poll();
        pool::for_each(k, [&](std::size_t j) {
            log_c[j] = log_norm(j);
            log_pi[j] = std::log(floored(static_cast<double>(pi[j]), 1e-300));
        });

        // E-step: the mean of (mu . x)^2 over a leaf's rows is mu^T (Sigma_i + m_i m_i^T) mu. Scores in double,
        // normalised by log-sum-exp (gmm::normalise_scores) and rounded to T.
        pool::for_each((n + LEAF_BLOCK - 1) / LEAF_BLOCK, [&](std::size_t block) {
            linalg::Matrix<T> projected(k, d);  // row j: Sigma_i mu_j
            std::vector<double> score(k);
            std::vector<double> posterior(k);
            interrupt::Work work;
            for (std::size_t i = block * LEAF_BLOCK; i < std::min(n, (block + 1) * LEAF_BLOCK); ++i) {
                // A leaf's second moment may be a matrix of d x d values, which every axis meets.
                work((k + 1) * d * d);
                const std::span<const T> m = x.row(i);
                std::fill(projected.values().begin(), projected.values().end(), T(0));
                prep.leaves[i].second_moment().add_mul_rows(axes_ref, T(1), projected);
                for (std::size_t j = 0; j < k; ++j) {
                    const double along = static_cast<double>(dot<T>(axis(j), m));
                    const double spread = static_cast<double>(dot<T>(projected[j], axis(j)));
                    score[j] = (along * along + spread) * static_cast<double>(kappa[j]) + (log_pi[j] + log_c[j]);
                }
                lse[i] = gmm::normalise_scores<double>(score, posterior.data(), rooms[i]);
                T* r = resp.data() + i * k;
                for (std::size_t j = 0; j < k; ++j) r[j] = static_cast<T>(posterior[j]);
            }
        });
        ll = T(0);
        for (std::size_t i = 0; i < n; ++i) ll = ll + x.weights[i] * static_cast<T>(lse[i]);

        // M-step: per component its mass and its weighted second moment about the origin, over the leaves in
        // order. A component forms the covariances of the leaves it takes a share of. An update that is not finite
        // keeps the previous values.
        pi_before = pi;
        mu_before = mu;
        kappa_before = kappa;
        // A component's scatter and power iterations take d x d values a leaf and a step: long units when wide.
        pool::for_each_in_order(k, [&](std::size_t j) {
            linalg::Matrix<T>& s = scatter[j];
            std::fill(s.values().begin(), s.values().end(), T(0));
            T nj = T(0);
            interrupt::Work work;
            for (std::size_t i = 0; i < n; ++i) {
                const T g = x.weights[i] * resp[i * k + j];
                if (g == T(0)) continue;  // a NaN g is applied
                work(2 * d * d);
                nj = nj + g;
                prep.leaves[i].second_moment().add_to_dense(s, d, g);
                const std::span<const T> m = x.row(i);
                for (std::size_t a = 0; a < d; ++a) {
                    const T ma = m[a] * g;
                    T* row = s.data() + a * d;
                    for (std::size_t b = 0; b < d; ++b) row[b] = row[b] + m[b] * ma;
                }
            }
            mass[j] = nj;
        });
        T total = T(0);
        for (std::size_t j = 0; j < k; ++j) total = total + mass[j];
        // Every component with mass draws 2d values for its two power iterations, in component order; knowing
        // where each one's draws begin lets the components update side by side.
        std::uint64_t draws = 0;
        for (std::size_t j = 0; j < k; ++j) {
            pi[j] = total > T(0) ? mass[j] / total : T(1) / static_cast<T>(k);
            first_draw[j] = draws;
            if (!(mass[j] <= T(0))) draws += 2 * static_cast<std::uint64_t>(d);
        }
        pool::for_each_in_order(k, [&](std::size_t j) {
            if (mass[j] <= T(0)) return;  // no mass: axis and concentration stay
            SplitMix64 stream = state;
            stream.discard(first_draw[j]);
            linalg::Matrix<T>& s = scatter[j];
            interrupt::poll_for(d * d);
            for (T& v : s.values()) v = v / mass[j];
            double trace = 0.0;
            for (std::size_t a = 0; a < d; ++a) trace += static_cast<double>(s(a, a));
            // Bipolar: the largest eigenvalue and its axis; girdle: the smallest, through trace I - s.
            const Eigenpair<T> bipolar = power_iterate<T>(s, stream, 0.0);
            const Eigenpair<T> girdle = power_iterate<T>(s, stream, trace);
            const double r_b = clamp_unit_interval(bipolar.value);
            const double r_g = clamp_unit_interval(trace - girdle.value);
            // Each candidate's concentration, scored by the per-unit-weight log-likelihood up to terms free of
            // kappa; ties and NaN keep the bipolar axis. The side the component is on now is solved first.
            const KappaSolver::Choice choice = prep.solve.choose(r_b, r_g, kappa[j] < T(0));
            const std::vector<T>& chosen = choice.girdle ? girdle.vector : bipolar.vector;
            std::copy(chosen.begin(), chosen.end(), mu.begin() + static_cast<std::ptrdiff_t>(j * d));
            kappa[j] = static_cast<T>(choice.kappa);
            known_kappa[j] = choice.kappa;
            known_log[j] = choice.log_kummer;
        });
        state.discard(draws);
        gmm::keep_finite_update<T>(pi, pi_before, {{mu, mu_before, d}, {kappa, kappa_before, 1}});

        // Converged once the change is at most 1e-7 of the previous value (a NaN change never is); never on the
        // first iteration. The returned parameters are those of this M-step either way.
        const T scale = std::abs(prev) > T(1) ? std::abs(prev) : T(1);
        if (it > 0 && std::abs(ll - prev) <= tol * scale) break;
        prev = ll;
        if (it + 1 == iterations) break;
    }

    std::vector<double> log_norms(k);
    for (std::size_t j = 0; j < k; ++j) log_norms[j] = log_norm(j);
    return vmf::detail::finish<Kernel::Watson, T>(std::move(resp), std::move(pi), std::move(mu), std::move(kappa),
                                                  ll, d, log_norms);
}

// The runs are independent, so they run side by side on the pool; the driver folds them in run order, so the
// winner does not depend on the threads. It hands each fit its run index r (its own seed argument is 0).
template <class F>
Watson<typename F::Scalar> best_run(const Prepared<F>& prep, std::size_t k, std::uint64_t max_iter,
                                    std::uint64_t seed) {
    return best_of_restarts(
        WATSON_N_INIT, 0, [&](std::uint64_t r) { return run(prep, k, max_iter, seed + r * RESTART_STEP); },
        [](const auto& fit) { return gmm::sound_log_likelihood(fit); });
}

}  // namespace

// ----- Kummer's function and the concentration solver -----

double log_kummer(double a, double b, double kappa) {
    if (!std::isfinite(kappa) || !(b > 0.0)) return NaN;
    if (kappa == 0.0) return 0.0;
    if (kappa > 0.0) return log_series(a, b, kappa);
    return log_series(b - a, b, -kappa) + kappa;
}

double kummer_ratio(double d, double kappa) {
    const KummerLogs logs = log_kummer_both(0.5 * d, kappa);
    return std::exp(logs.three_halves - logs.half) / d;
}

// The root search of one r, a step at a time: the bracket with the values stored at its ends (halved at the end
// that stays), and beside them ln M(1/2, d/2, .) and g at the two ends as computed, which bound the score.
struct KappaSolver::Search {
    double r = 0;
    std::optional<double> kappa;  // the result, once known
    double lo = 0, hi = 0, f_lo = 0, f_hi = 0;
    double a_lo = 0, a_hi = 0, g_lo = 0, g_hi = 0;
    std::uint64_t evaluations = 0;
};

KappaSolver::KappaSolver(std::uint64_t d) : d_(static_cast<double>(d)), c_(1.0 / d_) {
    const KummerLogs low = log_kummer_both(0.5 * d_, -KAPPA_BOUND);
    const KummerLogs high = log_kummer_both(0.5 * d_, KAPPA_BOUND);
    g_low_ = std::exp(low.three_halves - low.half) / d_;
    g_high_ = std::exp(high.three_halves - high.half) / d_;
    a_low_ = low.half;
    a_high_ = high.half;
}

KappaSolver::Search KappaSolver::start(double r) const {
    if (r < 1e-12) r = 1e-12;
    if (r > 0.999999999999) r = 0.999999999999;
    Search s;
    s.r = r;
    if (std::abs(r - c_) < 1e-12) {
        s.kappa = 0.0;
    } else if (r > c_) {  // bipolar side
        if (r >= g_high_) {
            s.kappa = KAPPA_BOUND;
        } else {
            s.lo = 0.0;
            s.f_lo = c_ - r;
            s.a_lo = 0.0;
            s.g_lo = c_;
            s.hi = KAPPA_BOUND;
            s.f_hi = g_high_ - r;
            s.a_hi = a_high_;
            s.g_hi = g_high_;
        }
    } else {  // girdle side, and NaN
        if (r <= g_low_) {
            s.kappa = -KAPPA_BOUND;
        } else {
            s.lo = -KAPPA_BOUND;
            s.f_lo = g_low_ - r;
            s.a_lo = a_low_;
            s.g_lo = g_low_;
            s.hi = 0.0;
            s.f_hi = c_ - r;
            s.a_hi = 0.0;
            s.g_hi = c_;
        }
    }
    return s;
}

// False position, the stored value at the end that stays halved at every step (Illinois), with a bisection at
// every eighth evaluation so the bracket always shrinks; the result is the midpoint of the final bracket.
void KappaSolver::advance(Search& s) const {
    if (s.hi - s.lo <= 1e-6) {
        s.kappa = (s.lo + s.hi) * 0.5;
        return;
    }
    const double secant = s.hi - (s.hi - s.lo) * s.f_hi / (s.f_hi - s.f_lo);
    const bool usable = std::isfinite(secant) && s.lo < secant && secant < s.hi && s.evaluations % 8 != 7;
    const double kappa = usable ? secant : (s.lo + s.hi) * 0.5;
    const KummerLogs logs = log_kummer_both(0.5 * d_, kappa);
    const double g = std::exp(logs.three_halves - logs.half) / d_;
    const double v = g - s.r;
    if (v < 0.0) {
        s.lo = kappa;
        s.f_lo = v;
        s.f_hi = s.f_hi * 0.5;
        s.a_lo = logs.half;
        s.g_lo = g;
    } else {
        s.hi = kappa;
        s.f_hi = v;
        s.f_lo = s.f_lo * 0.5;
        s.a_hi = logs.half;
        s.g_hi = g;
    }
    s.evaluations += 1;
}

double KappaSolver::operator()(double r) const {
    Search s = start(r);
    while (!s.kappa) advance(s);
    return *s.kappa;
}

double KappaSolver::log_kummer_half(double kappa) const {
    if (kappa == KAPPA_BOUND) return a_high_;
    if (kappa == -KAPPA_BOUND) return a_low_;
    return log_kummer(0.5, 0.5 * d_, kappa);
}

KappaSolver::Choice KappaSolver::finish(const Search& s) const { return {false, *s.kappa, log_kummer_half(*s.kappa)}; }

KappaSolver::Choice KappaSolver::solved(double r) const {
    Search s = start(r);
    while (!s.kappa) advance(s);
    return finish(s);
}

namespace {

// How far ln M(1/2, d/2, kappa) and g(kappa) as computed may lie from the true values for |kappa| <= 1e4: the
// series' rounding and the rescale offsets stay below 1e-11 (measured against 60-digit sums), this is a thousand
// times that.
constexpr double COMPUTED_SLACK = 1e-8;

// An upper bound on the score r kappa - ln M(1/2, d/2, kappa), as computed, of every kappa in [lo, hi], so of
// whatever the search can still return. ln M is convex in kappa with slope g, so the score is concave and lies
// below its tangents at the two ends; the lower of the two is concave too and peaks at an end or where they cross.
// The slack covers the computed values' distance from the true ones (in the ends' logs, in their slopes over the
// bracket's width, in the score itself) and the rounding here. Infinite (no bound) when a value is not finite.
double score_bound(double r, double lo, double hi, double a_lo, double a_hi, double g_lo, double g_hi) {
    const double width = hi - lo;
    const double f_lo = r * lo - a_lo;
    const double f_hi = r * hi - a_hi;
    const double s_lo = r - g_lo;
    const double s_hi = r - g_hi;
    if (!std::isfinite(width + f_lo + f_hi + s_lo + s_hi) || !(s_lo > s_hi)) return INF;
    const auto lower = [&](double x) { return std::min(f_lo + s_lo * x, f_hi + s_hi * (x - width)); };
    double cross = (f_hi - s_hi * width - f_lo) / (s_lo - s_hi);
    cross = cross < 0.0 ? 0.0 : (cross > width ? width : cross);
    const double peak = std::max({lower(0.0), lower(width), lower(cross)});
    const double rounding =
        1e-12 * (std::abs(f_lo) + std::abs(f_hi) + (std::abs(s_lo) + std::abs(s_hi)) * width + 1.0);
    return peak + (4.0 * COMPUTED_SLACK + COMPUTED_SLACK * width + rounding);
}

}  // namespace

KappaSolver::Choice KappaSolver::choose(double r_bipolar, double r_girdle, bool girdle_first) const {
    const double r_first = girdle_first ? r_girdle : r_bipolar;
    const double r_second = girdle_first ? r_bipolar : r_girdle;
    Choice first = solved(r_first);
    first.girdle = girdle_first;
    const double score_first = r_first * first.kappa - first.log_kummer;
    Search second = start(r_second);
    while (!second.kappa) {
        // Proven to score below the first: the first wins whichever it is (the girdle needs a strictly greater
        // score, the bipolar one wins ties), so the rest of this search would decide nothing.
        if (score_bound(r_second, second.lo, second.hi, second.a_lo, second.a_hi, second.g_lo, second.g_hi) <
            score_first) {
            return first;
        }
        advance(second);
    }
    Choice other = finish(second);
    other.girdle = !girdle_first;
    const double score_second = r_second * other.kappa - other.log_kummer;
    const double fit_b = girdle_first ? score_second : score_first;
    const double fit_g = girdle_first ? score_first : score_second;
    const bool girdle = fit_g > fit_b;
    return girdle == girdle_first ? first : other;
}

double solve_kappa(std::uint64_t d, double r) { return KappaSolver(d)(r); }

// ----- seeding and principal axes -----

template <std::floating_point T>
std::vector<T> Axial<T>::axial_pp(const model::LeafView<T>& axes, std::size_t k, SplitMix64& state) {
    const std::size_t n = axes.size();
    const std::size_t dim = axes.dim;
    require(k >= 1, "k must be >= 1");
    require(n >= 1 && axes.means.size() >= n * dim, "need at least k features");
    const std::vector<double> w(axes.weights.begin(), axes.weights.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<T> centers(k * dim);
    const auto take = [&](std::size_t c, std::size_t i) {
        const std::span<const T> a = axes.row(i);
        std::copy(a.begin(), a.end(), centers.begin() + static_cast<std::ptrdiff_t>(c * dim));
    };
    take(0, static_cast<std::size_t>(state.below(n)));
    std::vector<double> nearest(n, INF);
    for (std::size_t c = 1; c < k; ++c) {
        const std::span<const T> last = std::span<const T>(centers).subspan((c - 1) * dim, dim);
        double total = 0.0;
        const interrupt::RowPolls polls(dim);
        for (std::size_t i = 0; i < n; ++i) {
            polls(i);
            const double s = static_cast<double>(dot<T>(axes.row(i), last));
            const double gap = 1.0 - s * s;
            const double t = (gap > 0.0 ? gap : 0.0) * w[i];  // a NaN gap counts as 0
            if (t < nearest[i]) nearest[i] = t;                 // a NaN t leaves the distance
            total += nearest[i];
        }
        // No uniform fallback: a zero total gives target 0 and chooses axis 0.
        double target = total * state.uniform();
        std::size_t chosen = n - 1;
        for (std::size_t i = 0; i < n; ++i) {
            target -= nearest[i];
            if (target <= 0.0) {
                chosen = i;
                break;
            }
        }
        take(c, chosen);
    }
    return centers;
}

template <std::floating_point T>
Eigenpair<T> Axial<T>::power_iterate(const linalg::Matrix<T>& s, SplitMix64& state, double shift) {
    const std::size_t d = s.rows();
    if (d == 0) return {};
    const std::size_t len = std::min(s.cols(), d);
    std::vector<T> v(d);
    for (std::size_t i = 0; i < d; ++i) v[i] = static_cast<T>(state.uniform() - 0.5);
    std::vector<T> q(d);
    std::vector<T> w(d);
    const T shift_t = static_cast<T>(shift);
    double prev = INF;
    double lambda = 0.0;
    interrupt::Work work;
    for (int step = 0; step < 500; ++step) {
        work(d * len);
        unit_or_first_axis<T>(v, q);
        for (std::size_t j = 0; j < d; ++j) {
            const T p = dot<T>(std::span<const T>(s[j]).first(len), std::span<const T>(q).first(len));
            w[j] = shift == 0.0 ? p : shift_t * q[j] - p;
        }
        T norm_sq = T(0);
        for (const T x : w) norm_sq = norm_sq + x * x;
        lambda = static_cast<double>(std::sqrt(norm_sq));
        std::swap(v, w);
        if (lambda <= 0.0) return {0.0, std::move(q)};
        if (std::abs(lambda - prev) <= lambda * 1e-13) break;
        prev = lambda;
    }
    Eigenpair<T> out;
    out.value = lambda;
    out.vector.resize(d);
    unit_or_first_axis<T>(v, out.vector);
    return out;
}

// ----- the head -----

template <class F>
Watson<typename F::Scalar> WatsonEm<F>::once(std::span<const F> leaves, const model::LeafView<T>& table,
                                             std::uint64_t k, std::uint64_t max_iter, std::uint64_t seed) {
    check_count(k, leaves.size());
    const Prepared<F> prep(leaves, table);
    return run(prep, static_cast<std::size_t>(k), max_iter, seed);
}

template <class F>
Watson<typename F::Scalar> WatsonEm<F>::restarts(std::span<const F> leaves, const model::LeafView<T>& table,
                                                 std::uint64_t k, std::uint64_t max_iter, std::uint64_t seed) {
    check_count(k, leaves.size());
    const Prepared<F> prep(leaves, table);
    return best_run(prep, static_cast<std::size_t>(k), max_iter, seed);
}

template <class F>
Watson<typename F::Scalar> WatsonEm<F>::automatic(std::span<const F> leaves, const model::LeafView<T>& table,
                                                  std::uint64_t bound, std::uint64_t max_iter, std::uint64_t seed) {
    // The search starts at k = 1: no leaves fault before anything is prepared.
    check_count(1, leaves.size());
    const Prepared<F> prep(leaves, table);
    // The total of the weights as T holds them, summed in double; no parameter term below a total of 1.
    double total = 0.0;
    for (const T w : table.weights) total += static_cast<double>(w);
    const double ln_total = total > 1.0 ? std::log(total) : 0.0;
    const double d = static_cast<double>(table.dim);
    const std::uint64_t top = std::max<std::uint64_t>(1, std::min<std::uint64_t>(bound, leaves.size()));
    std::optional<Watson<T>> kept;
    double kept_bic = 0.0;
    for (std::uint64_t k = 1; k <= top; ++k) {
        Watson<T> fit = best_run(prep, static_cast<std::size_t>(k), max_iter, seed);
        // k axes of d - 1 free coordinates, k concentrations and k - 1 weights.
        const double count = static_cast<double>(k) * d + static_cast<double>(k - 1);
        const double bic = count * ln_total - 2.0 * static_cast<double>(gmm::sound_log_likelihood(fit));
        if (!kept || kmeans::detail::replaces_best(bic, kept_bic)) {
            kept.emplace(std::move(fit));
            kept_bic = bic;
        }
    }
    return std::move(*kept);
}

template struct Axial<float>;
template struct Axial<double>;
template struct WatsonEm<Spherical<float>>;
template struct WatsonEm<Spherical<double>>;
template struct WatsonEm<Diagonal<float>>;
template struct WatsonEm<Diagonal<double>>;
template struct WatsonEm<Full<float>>;
template struct WatsonEm<Full<double>>;
template struct WatsonEm<FdSketch<float>>;
template struct WatsonEm<FdSketch<double>>;

template <class F>
model::HeadFit<typename F::Scalar> WatsonHead::fit(std::span<const F> leaves,
                                                   const model::LeafTable<typename F::Scalar>& table,
                                                   const model::HeadSettings& s, const Method::Watson&) {
    using T = typename F::Scalar;
    if (!s.automatic()) {
        return model::HeadFit<T>::soft(WatsonEm<F>::restarts(leaves, table.view(), s.k, s.max_iter, s.seed));
    }
    return model::HeadFit<T>::soft(WatsonEm<F>::automatic(leaves, table.view(), s.bound, s.max_iter, s.seed));
}

}  // namespace sorvan::watson

template struct sorvan::model::FitEntry<sorvan::watson::WatsonHead, sorvan::Method::Watson>;
