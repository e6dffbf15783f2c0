/*
 * Fits a soft clustering by alternating two steps: a membership pass that gives each leaf a share
 * in every centre, and an update that moves each centre to the weighted mean of its shares.
 * `fcm_from` runs one such descent, `fuzzy_cmeans_wide` keeps the best of several seeded restarts
 * and drops centres that no leaf prefers, and `FuzzyHead::fit` either uses a given cluster count
 * or scans several and keeps the best score. `memberships_into` serves the fit as well as the
 * point and row functions, so all of them follow one formula. The fitting arithmetic is in double;
 * results are narrowed to T at the end.
 */
#include "fuzzy.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../base/pool.hpp"
#include "../base/random.hpp"

namespace sorvan::fuzzy {

namespace {

double sq_distance(std::span<const double> a, std::span<const double> b) { return kernels::sq_euclidean<double>(a, b); }

// The membership formula. The distances are first written into `row`; when `kept` is given they are also kept
// there, so the share reuses them instead of measuring again (the values are the same either way).
double memberships_into(std::span<const double> x, double spread, std::span<const double> centers,
                        std::span<double> row, double* kept, double m) {
    const std::size_t dim = x.size();
    const std::size_t c = row.size();
    // The number of centres comes from the length of `row`, so `centers` may be longer than needed
    // but not shorter.
    require(centers.size() >= c * dim, "index out of range");
    auto center = [&](std::size_t j) { return centers.subspan(j * dim, dim); };

    double d_min = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < c; ++j) {
        // The leaf's spread is added to every distance alike, which evens out the shares: squared
        // distances 0 and 4 with spread 1 become 1 and 5, so at m = 2 the nearer centre gets 5/6
        // instead of everything.
        row[j] = sq_distance(x, center(j)) + spread;
        if (row[j] < d_min) d_min = row[j];  // NaN distances are passed over
        // `row` is about to be overwritten with powers, so this is the last point at which the
        // distance can be saved.
        if (kept) kept[j] = row[j];
    }
    // A leaf lying exactly on a centre would lead to 0 / 0 below. Its membership is split evenly
    // among the centres at zero distance, so distances 0, 0, 3 give 1/2, 1/2, 0, and it adds
    // nothing to the objective.
    if (d_min <= 0.0) {
        std::size_t zero = 0;
        for (std::size_t j = 0; j < c; ++j) zero += row[j] <= 0.0;
        const double share = 1.0 / static_cast<double>(zero);
        for (std::size_t j = 0; j < c; ++j) row[j] = row[j] <= 0.0 ? share : 0.0;
        return 0.0;
    }
    // Relative to the nearest centre, so that no power overflows.
    const double e = 1.0 / (m - 1.0);
    double s = 0.0;
    for (std::size_t j = 0; j < c; ++j) {
        // The ratio is at most 1, and the nearest centre gets exactly 1. For distances 1 and 4
        // with m = 2 the powers are 1 and 0.25, the memberships 0.8 and 0.2, and the returned
        // share 0.64 * 1 + 0.04 * 4 = 0.8.
        row[j] = std::pow(d_min / row[j], e);
        s += row[j];
    }
    for (std::size_t j = 0; j < c; ++j) row[j] /= s;
    double share = 0.0;
    for (std::size_t j = 0; j < c; ++j) {
        const double d = kept ? kept[j] : sq_distance(x, center(j)) + spread;
        share += std::pow(row[j], m) * d;
    }
    return share;
}

// One membership pass over all leaves (rows in parallel for large leaf counts); J summed in leaf order.
double membership_pass(const model::WideLeaves& leaves, std::span<const double> centers, std::size_t c,
                       std::vector<double>& u, std::vector<double>& dist, std::vector<double>& share, double m) {
    const std::size_t n = leaves.size();
    // Row i writes only its own slices of `u`, `dist` and `share`, so the rows need no locking.
    pool::for_rows(n, c * leaves.dim, [&](std::size_t i) {
        share[i] = memberships_into(leaves.mean(i), leaves.spreads[i], centers, {u.data() + i * c, c},
                                    dist.data() + i * c, m);
    });
    double j_total = 0.0;
    // Summing serially after the parallel part keeps the result independent of how the rows were
    // divided among threads.
    for (std::size_t i = 0; i < n; ++i) j_total += leaves.weights[i] * share[i];
    return j_total;
}

}  // namespace

// Non-finite values are handled first because a NaN would fail the comparison below and come out
// as the floor instead of the default. The result matters as a divisor: the membership exponent is
// 1 / (m - 1).
double fuzzifier_rule(double fuzzifier) {
    if (!std::isfinite(fuzzifier)) return DEFAULT_FUZZIFIER;
    return fuzzifier > FUZZIFIER_FLOOR ? fuzzifier : FUZZIFIER_FLOOR;
}

// Applies the fit's rule to any point. No distance buffer is passed, so the distances are measured
// a second time for the share and the caller supplies only `row`.
double membership_point(std::span<const double> x, double spread, std::span<const double> centers,
                        std::span<double> row, double m) {
    return memberships_into(x, spread, centers, row, nullptr, m);
}

// The same rule for a stored leaf, using that leaf's own mean and spread.
double membership_row(const model::WideLeaves& leaves, std::size_t i, std::span<const double> centers,
                      std::span<double> row, double m) {
    require(i < leaves.size(), "index out of range");
    return memberships_into(leaves.mean(i), leaves.spreads[i], centers, row, nullptr, m);
}

// Runs one descent from the given centres. The memberships and objective returned belong to the
// returned centres, because a last pass is made after the loop; with `max_iter` 0 that pass simply
// evaluates the starting centres.
Fcm fcm_from(const model::WideLeaves& leaves, std::vector<double> centers, std::size_t max_iter, double m) {
    const std::size_t n = leaves.size();
    const std::size_t dim = leaves.dim;
    require(n >= 1, "index out of range");
    // The cluster count is implied by the length of `centers`, which must therefore be a whole
    // number of rows.
    require(dim >= 1 && centers.size() >= dim && centers.size() % dim == 0, "index out of range");
    const std::size_t c = centers.size() / dim;

    std::vector<double> u(n * c, 0.0);
    std::vector<double> dist(n * c);
    std::vector<double> share(n);
    std::vector<double> num(c * dim);
    std::vector<double> den(c);
    double j_prev = std::numeric_limits<double>::infinity();
    for (std::size_t pass = 1; pass <= max_iter; ++pass) {
        interrupt::poll();
        // Memberships against the centres of the previous pass, and the objective of that pairing.
        const double j_now = membership_pass(leaves, centers, c, u, dist, share, m);

        std::fill(num.begin(), num.end(), 0.0);
        std::fill(den.begin(), den.end(), 0.0);
        const interrupt::RowPolls polls(c * dim);
        for (std::size_t i = 0; i < n; ++i) {
            polls(i);
            const std::span<const double> x = leaves.mean(i);
            for (std::size_t j = 0; j < c; ++j) {
                // The pull is the factor that multiplies the squared distance in the objective, so
                // the weighted mean minimises it for fixed memberships. Leaves at 0 and 10 with
                // weights 1 and 3 and memberships 0.5 at m = 2 pull with 0.25 and 0.75, which puts
                // the centre at 7.5.
                const double v = std::pow(u[i * c + j], m) * leaves.weights[i];
                den[j] += v;
                double* acc = num.data() + j * dim;
                for (std::size_t t = 0; t < dim; ++t) acc[t] += x[t] * v;
            }
        }
        for (std::size_t j = 0; j < c; ++j) {
            // Nothing pulls this centre, or only a pull too small to divide by (leaves of negligible weight): it
            // stays.
            if (!(den[j] > 0.0) || weightless<double>(den[j])) continue;
            for (std::size_t t = 0; t < dim; ++t) centers[j * dim + t] = num[j * dim + t] / den[j];
        }

        // The first pass has to be excluded: `j_prev` is still infinite, and an infinite
        // difference compared with an infinite bound would stop at once. A NaN objective never
        // passes the test, so such a run goes on to `max_iter`.
        if (pass >= 2 && std::abs(j_prev - j_now) <= STOP_TOLERANCE * std::abs(j_prev)) break;
        j_prev = j_now;
    }
    Fcm out;
    // The centres moved after the last memberships were computed, including on the pass that broke
    // out of the loop, so both are brought back into step here.
    out.objective = membership_pass(leaves, centers, c, u, dist, share, m);
    out.memberships = std::move(u);
    out.centers = std::move(centers);
    return out;
}

// Turns soft rows into hard labels and keeps only the centres that are some leaf's largest
// membership. The kept ones are renumbered in the order leaves first pick them: if three leaves
// prefer 2, 0, 2, the labels become 0, 1, 0, `kept` is {2, 0} and centre 1 is dropped.
Compacted compact(std::span<const double> memberships, std::size_t c, std::vector<double> centers,
                  std::size_t dim) {
    // No clusters means no rows, and the test avoids a division by zero.
    const std::size_t n = c == 0 ? 0 : memberships.size() / c;
    std::vector<std::size_t> number(c, std::numeric_limits<std::size_t>::max());
    std::vector<std::size_t> kept;  // old cluster index per new number
    Compacted out;
    out.labels.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = memberships.data() + i * c;
        double best = -std::numeric_limits<double>::infinity();
        std::size_t a = 0;
        for (std::size_t j = 0; j < c; ++j) {
            // The strict comparison gives ties to the lowest index, and a row of NaN falls to
            // cluster 0.
            if (row[j] > best) best = row[j], a = j;
        }
        if (number[a] == std::numeric_limits<std::size_t>::max()) {
            number[a] = kept.size();
            kept.push_back(a);
        }
        out.labels[i] = number[a];
    }
    out.k = kept.size();
    require(centers.size() >= c * dim, "index out of range");
    out.centers.reserve(out.k * dim);
    for (std::size_t a : kept) {
        out.centers.insert(out.centers.end(), centers.begin() + static_cast<std::ptrdiff_t>(a * dim),
                           centers.begin() + static_cast<std::ptrdiff_t>((a + 1) * dim));
    }
    out.memberships.resize(n * out.k);
    for (std::size_t i = 0; i < n; ++i) {
        // Columns are copied in their new order without rescaling. When nothing was dropped this
        // is a pure reordering and the rows need no further work.
        for (std::size_t q = 0; q < out.k; ++q) out.memberships[i * out.k + q] = memberships[i * c + kept[q]];
    }
    return out;
}

namespace {

// fuzzy_cmeans on the leaves in double precision.
template <std::floating_point T>
FuzzyCMeans<T> fuzzy_cmeans_wide(const model::WideLeaves& view, std::size_t k, std::size_t max_iter,
                                 std::uint64_t seed, double fuzzifier) {
    FuzzyCMeans<T> out;
    // Resolved and stored before the empty return, so even a fit without leaves reports the
    // fuzzifier in force.
    out.m = fuzzifier_rule(fuzzifier);
    out.dim = view.dim;
    const std::size_t n = view.size();
    if (n == 0) return out;
    const std::size_t clusters = k == 0 ? 1 : std::min(k, n);

    std::vector<double> costs(n);
    // The part of a leaf's cost that no choice of centre can reduce: weight 3 with spread 0.5
    // gives 1.5.
    for (std::size_t i = 0; i < n; ++i) costs[i] = view.weights[i] * view.spreads[i];
    const model::LeafView<double> points{view.means, view.weights, costs, view.dim};

    // The restarts take consecutive stretches of one stream.
    SplitMix64 state(seed);
    Fcm best;
    for (std::size_t r = 0; r < N_INIT; ++r) {
        Fcm run = fcm_from(view, kmeans::kmeans_plus_plus<double>(points, clusters, state), max_iter, out.m);
        // Ties keep the earlier restart; a NaN never replaces a number, a number replaces a NaN.
        const bool better = run.objective < best.objective ||
                            (std::isnan(best.objective) && !std::isnan(run.objective));
        // The first run is taken unconditionally, so `best` is filled even if its objective is NaN
        // or infinite.
        if (r == 0 || better) best = std::move(run);
    }

    Compacted hard = compact(best.memberships, clusters, std::move(best.centers), view.dim);
    if (hard.k < clusters) {
        // The kept columns no longer sum to 1 where a row had mass on a dropped centre: the memberships over the
        // returned centres are the formula against those centres (the kept columns renormalised, bar rounding), as
        // the point rule gives a row.
        const std::size_t kept = hard.k;
        // As an example, a row 0.5, 0.3, 0.2 that loses its last column becomes 0.625, 0.375.
        std::vector<double> dist(n * kept);
        pool::for_rows(n, kept * view.dim, [&](std::size_t i) {
            memberships_into(view.mean(i), view.spreads[i], hard.centers, {hard.memberships.data() + i * kept, kept},
                             dist.data() + i * kept, out.m);
        });
    }
    out.labels = std::move(hard.labels);
    // Narrowing to T happens here, after the labels were chosen in double, so rounding cannot
    // change a label.
    out.memberships.assign(hard.memberships.begin(), hard.memberships.end());
    out.centers.assign(hard.centers.begin(), hard.centers.end());
    // This is the objective over all the centres of the winning run, including any dropped
    // afterwards.
    out.objective = best.objective;
    out.k = hard.k;
    return out;
}

}  // namespace

// Widens the leaves and hands over to the shared double-precision fit. `FuzzyHead::fit` calls that
// fit directly, so that one widened view serves every cluster count it tries.
template <std::floating_point T>
FuzzyCMeans<T> FuzzyCMeansFit<T>::fuzzy_cmeans(const model::LeafView<T>& leaves, std::size_t k, std::size_t max_iter,
                                               std::uint64_t seed, double fuzzifier) {
    return fuzzy_cmeans_wide<T>(model::WideLeaves::of(leaves, model::SpreadIn::Double), k, max_iter, seed, fuzzifier);
}

// Scores a fit as its objective per unit weight over the smallest squared distance between two
// centres, so lower means tighter and better separated. With objective 6, total weight 10 and
// centres at 0, 2 and 5, the score is 6 / (10 * 4) = 0.15.
template <std::floating_point T>
double FuzzyCMeansFit<T>::xie_beni(const FuzzyCMeans<T>& fit, double total) {
    const std::size_t c = fit.k;
    const std::size_t d = fit.dim;
    std::vector<double> wide(fit.centers.begin(), fit.centers.end());
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t a = 0; a < c; ++a) {
        const std::span<const double> ca(wide.data() + a * d, d);
        for (std::size_t b = a + 1; b < c; ++b) {
            const double e = kernels::sq_euclidean<double>(ca, std::span<const double>(wide.data() + b * d, d));
            if (e < nearest) nearest = e;  // a NaN distance is skipped
        }
    }
    // Fails for a single centre, where `nearest` is still infinite, for coinciding centres, where
    // it is 0, and for a total weight that is not positive. All of these get the worst possible
    // score.
    if (total > 0.0 && nearest > 0.0 && std::isfinite(nearest)) return fit.objective / (total * nearest);
    return std::numeric_limits<double>::infinity();
}

namespace {

// The head result of a fit: hard labels, the memberships as posteriors and every centre paired with its index.
template <std::floating_point T>
model::HeadFit<T> head_fit_of(FuzzyCMeans<T>&& fit) {
    model::HeadFit<T> out = model::HeadFit<T>::hard(std::move(fit.labels));
    out.posteriors.emplace(model::Posteriors<T>{std::move(fit.memberships), fit.k});
    model::LabeledCenters<T> centers;
    centers.dim = fit.dim;
    centers.labels.resize(fit.k);
    // Row j of the centre values carries label j, the same numbering the leaf labels use.
    for (std::size_t j = 0; j < fit.k; ++j) centers.labels[j] = j;
    centers.values = std::move(fit.centers);
    out.centers.emplace(std::move(centers));
    return out;
}

}  // namespace

// With an automatic count, fits every c from 2 to the search limit and keeps the lowest score;
// otherwise makes a single fit with the given k.
template <class F>
model::HeadFit<typename F::Scalar> FuzzyHead::fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::FuzzyCMeans& method) {
    using T = typename F::Scalar;
    const model::WideLeaves view = model::WideLeaves::of(table.view(), model::SpreadIn::Double);
    const auto fit_c = [&](std::size_t c) {
        // Each count starts from the same seed, so the fit chosen automatically equals the one
        // obtained by asking for that count directly.
        return fuzzy_cmeans_wide<T>(view, c, s.max_iter, s.seed, method.fuzzifier);
    };
    if (!s.automatic()) return head_fit_of<T>(fit_c(s.k));
    const std::uint64_t c_max = s.search_top(leaves.size());
    // The score needs two centres to compare, so with no room for a second the answer is one
    // cluster.
    if (c_max < 2) return head_fit_of<T>(fit_c(1));
    const double total = view.total;  // the weights as the table holds them, summed in double
    std::optional<FuzzyCMeans<T>> best;
    double best_score = 0.0;
    for (std::uint64_t c = 2; c <= c_max; ++c) {
        auto fit = fit_c(c);
        const double score = xie_beni<T>(fit, total);
        // The strict comparison leaves ties with the smaller count, which was tried first.
        if (!best || best_score > score) {
            best.emplace(std::move(fit));
            best_score = score;
        }
    }
    // No usable score was kept, for instance because the centres coincided at every count, so the
    // leaves are treated as one cluster.
    if (!std::isfinite(best_score)) return head_fit_of<T>(fit_c(1));
    return head_fit_of<T>(std::move(*best));
}

template struct FuzzyCMeansFit<float>;
template struct FuzzyCMeansFit<double>;


}  // namespace sorvan::fuzzy

// Placed at global scope because an explicit instantiation must appear in a namespace that
// encloses its template, and `sorvan::fuzzy` does not enclose `sorvan::model`.
template struct sorvan::model::FitEntry<sorvan::fuzzy::FuzzyHead, sorvan::Method::FuzzyCMeans>;
