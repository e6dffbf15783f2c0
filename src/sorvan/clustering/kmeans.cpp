#include "kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../base/pool.hpp"
#include "../base/union_find.hpp"
#include "../io/text.hpp"

namespace sorvan::kmeans {
namespace {

// What one SplitMix64 draw adds to the state.
constexpr std::uint64_t SPLITMIX_STEP = 0x9E3779B97F4A7C15ULL;

// Squared Euclidean distance over the common prefix: the vector kernel where it answers, else the plain sum in
// coordinate order from +0.0.
template <class T>
T sq_dist(std::span<const T> a, std::span<const T> b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (kernels::vector_path(n)) return kernels::simd_sq_euclidean<T>(a, b);
    T s = T(0);
    for (std::size_t t = 0; t < n; ++t) {
        const T d = a[t] - b[t];
        s += d * d;
    }
    return s;
}

// Candidates per seeding step; depends on k only.
std::size_t candidates_per_step(std::size_t k) {
    const double f = std::floor(std::log(static_cast<double>(k)));
    return 2 + (f > 0.0 ? static_cast<std::size_t>(f) : 0);
}

// The smaller operand, passing over a NaN one.
double min_number(double a, double b) {
    if (a != a) return b;
    if (b != b) return a;
    return b < a ? b : a;
}

}  // namespace

namespace detail {

double total_of(std::span<const double> masses) {
    double total = 0.0;
    for (const double m : masses) total += m;
    return total;
}

std::size_t weighted_pick(std::span<const double> masses, double total, SplitMix64& state) {
    const std::size_t n = masses.size();
    const std::uint64_t z = state.next_u64();
    if (total <= 0.0) return static_cast<std::size_t>(z % n);
    double r = total * (static_cast<double>(z >> 11) * 0x1.0p-53);
    for (std::size_t t = 0; t < n; ++t) {
        r -= masses[t];
        if (r <= 0.0) return t;
    }
    return n - 1;
}

}  // namespace detail

template <std::floating_point T>
std::vector<T> KMeansSteps<T>::kmeans_plus_plus(const model::LeafView<T>& points, std::size_t k, SplitMix64& state) {
    const std::size_t n = points.size();
    const std::size_t dim = points.dim;
    // The seeding compares in double precision whatever T is; distances are measured in T and widened.
    const std::vector<double> w(points.weights.begin(), points.weights.end());
    const std::vector<double> s(points.costs.begin(), points.costs.end());

    std::vector<T> centers;
    centers.reserve(k * dim);
    const auto take = [&](std::size_t p) {
        const auto x = points.row(p);
        centers.insert(centers.end(), x.begin(), x.end());
    };
    // On the vector path the means are measured a piece at a time in one kernel call each, with the values of one
    // call per point.
    const bool packed = kernels::vector_path(dim);
    std::vector<T> measured(packed ? n : 0);
    const auto distances_to = [&](std::size_t p, std::vector<double>& out) {
        const auto xp = points.row(p);
        if (!packed) {
            pool::for_rows(n, dim, [&](std::size_t i) { out[i] = static_cast<double>(sq_dist<T>(points.row(i), xp)); });
            return;
        }
        // Each distance is the same bits in a call of any count, so wide means are measured in runs between polls.
        pool::for_row_pieces(n, [&](std::size_t begin, std::size_t end) {
            interrupt::for_runs(begin, end, dim, [&](std::size_t b, std::size_t e) {
                kernels::simd_sq_euclidean_packed<T>(xp.data(), points.means.data() + b * dim, dim, e - b, dim,
                                                     measured.data() + b);
            });
            for (std::size_t i = begin; i < end; ++i) out[i] = static_cast<double>(measured[i]);
        });
    };

    const std::size_t first = detail::weighted_pick(w, detail::total_of(w), state);
    take(first);
    std::vector<double> nearest(n);
    distances_to(first, nearest);
    if (k < 2) return centers;

    const std::size_t c = candidates_per_step(k);
    std::vector<double> mass(n), trial(n), chosen(n);
    for (std::size_t step = 1; step < k; ++step) {
        for (std::size_t i = 0; i < n; ++i) mass[i] = w[i] * nearest[i] + s[i];
        // The masses stay fixed during the step, so every candidate's draw sees the same sum.
        const double total = detail::total_of(mass);
        double best_cost = std::numeric_limits<double>::infinity();
        std::optional<std::size_t> best;
        std::size_t first_drawn = 0;
        for (std::size_t q = 0; q < c; ++q) {
            const std::size_t p = detail::weighted_pick(mass, total, state);
            if (q == 0) first_drawn = p;
            distances_to(p, trial);
            double cost = 0.0;
            for (std::size_t i = 0; i < n; ++i) cost += w[i] * min_number(nearest[i], trial[i]);
            if (best_cost > cost) {
                best_cost = cost;
                best = p;
                trial.swap(chosen);
            }
        }
        // Every cost infinite or NaN (squared distances that overflow): keep the first candidate drawn.
        if (!best) {
            best = first_drawn;
            distances_to(first_drawn, chosen);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (chosen[i] < nearest[i]) nearest[i] = chosen[i];
        }
        take(*best);
    }
    return centers;
}

template <std::floating_point T>
void KMeansSteps<T>::update_centers(std::span<T> centers, std::span<const T> points, std::span<const T> weights,
                                    std::span<const std::size_t> labels, std::size_t dim) {
    if (dim == 0) return;  // rows of no values: nothing to move
    const std::size_t k = centers.size() / dim;
    const std::size_t n = labels.size();
    require(points.size() >= n * dim && weights.size() >= n, "one point and one weight per label");
    const auto row = [&](std::size_t i) { return points.subspan(i * dim, dim); };

    std::vector<T> sums(k * dim, T(0));
    std::vector<T> mass(k, T(0));
    const auto accumulate = [&](std::size_t i) {
        const std::size_t j = labels[i];
        const T wi = weights[i];
        mass[j] += wi;
        T* sj = sums.data() + j * dim;
        const auto x = row(i);
        for (std::size_t t = 0; t < dim; ++t) sj[t] += x[t] * wi;
    };
    for (std::size_t i = 0; i < n; ++i) require(labels[i] < k, "labels must lie below k");
    if (n < pool::PARALLEL_MIN_ROWS) {
        const interrupt::RowPolls polls(dim);
        for (std::size_t i = 0; i < n; ++i) {
            polls(i);
            accumulate(i);
        }
    } else {
        // Members of each cluster in point order, one task per cluster: every sum sees its terms in point order.
        std::vector<std::size_t> start(k + 1, 0);
        for (std::size_t i = 0; i < n; ++i) ++start[labels[i] + 1];
        for (std::size_t j = 0; j < k; ++j) start[j + 1] += start[j];
        std::vector<std::size_t> members(n);
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) members[fill[labels[i]]++] = i;
        pool::for_each(k, [&](std::size_t j) {
            const interrupt::RowPolls polls(dim);
            for (std::size_t m = start[j]; m < start[j + 1]; ++m) {
                polls(m - start[j] + 1);
                accumulate(members[m]);
            }
        });
    }

    bool any_empty = false;
    for (std::size_t j = 0; j < k; ++j) {
        if (mass[j] > T(0)) {
            for (std::size_t t = 0; t < dim; ++t) centers[j * dim + t] = sums[j * dim + t] / mass[j];
        } else {
            any_empty = true;
        }
    }
    if (!any_empty || n == 0) return;

    // Clusters without mass move onto the points that their centres serve worst.
    std::vector<T> cost(n);
    pool::for_rows(n, dim, [&](std::size_t i) {
        const std::span<const T> c = centers.subspan(labels[i] * dim, dim);
        cost[i] = weights[i] * sq_dist<T>(row(i), c);
    });
    constexpr T taken = -std::numeric_limits<T>::infinity();
    for (std::size_t j = 0; j < k; ++j) {
        if (mass[j] > T(0)) continue;
        std::size_t p = 0;
        T top = taken;
        for (std::size_t i = 0; i < n; ++i) {
            if (cost[i] > top) {
                top = cost[i];
                p = i;
            }
        }
        const auto x = row(p);
        std::copy(x.begin(), x.end(), centers.begin() + static_cast<std::ptrdiff_t>(j * dim));
        cost[p] = taken;
    }
}

template <std::floating_point T>
KMeans<T> KMeansSteps<T>::lloyd_hamerly(const model::LeafView<T>& points, std::vector<T> centers, std::size_t k,
                                        std::size_t max_iter, LloydStats* stats) {
    const std::size_t n = points.size();
    const std::size_t dim = points.dim;
    require(k >= 1, "k must be >= 1");
    require(centers.size() == k * dim, "centres must hold k rows of the points' dimension");
    require(points.means.size() >= n * dim && points.costs.size() >= n, "one mean and one cost per point");

    const auto center = [&](std::size_t j) { return std::span<const T>(centers).subspan(j * dim, dim); };

    // The nearest and second-nearest centre of x (plain distances); ties go to the lower index and a NaN distance
    // changes nothing. `known` < k names a centre whose squared distance `known_sq` is already measured.
    struct Nearest {
        std::size_t label;
        T first;
        T second;
    };
    const auto nearest_two = [&](std::span<const T> x, std::size_t known, T known_sq) {
        T best = known == 0 ? known_sq : sq_dist<T>(x, center(0));
        T second = std::numeric_limits<T>::infinity();
        std::size_t label = 0;
        for (std::size_t j = 1; j < k; ++j) {
            const T e = j == known ? known_sq : sq_dist<T>(x, center(j));
            if (best > e) {
                second = best;
                best = e;
                label = j;
            } else if (second > e) {
                second = e;
            }
        }
        return Nearest{label, std::sqrt(best), std::sqrt(second)};
    };

    std::vector<std::size_t> labels(n);
    std::vector<T> upper(n);  // >= distance to the assigned centre
    std::vector<T> lower(n);  // <= distance to every other centre
    // A row meets every centre at most: k times its width.
    const std::size_t row_values = k * dim;
    pool::for_rows(n, row_values, [&](std::size_t i) {
        const Nearest r = nearest_two(points.row(i), k, T(0));
        labels[i] = r.label;
        upper[i] = r.first;
        lower[i] = r.second;
    });
    if (stats) {
        stats->iterations = 0;
        stats->distance_evaluations.assign(1, static_cast<std::uint64_t>(n) * k);
    }

    if (max_iter > 0) {
        std::vector<T> next(centers.size());
        std::vector<T> moves(k);
        // Per point: 0 bounds held, 1 the tightened bound held, 2 full scan, 3 full scan that changed the label.
        std::vector<std::uint8_t> outcome(n);
        for (std::size_t t = 1;; ++t) {
            interrupt::poll();
            std::copy(centers.begin(), centers.end(), next.begin());
            update_centers(next, points.means, points.weights, labels, dim);
            T largest = T(0);
            const interrupt::RowPolls polls(dim);
            for (std::size_t j = 0; j < k; ++j) {
                polls(j);
                moves[j] = std::sqrt(sq_dist<T>(center(j), std::span<const T>(next).subspan(j * dim, dim)));
                if (moves[j] > largest) largest = moves[j];
            }
            centers.swap(next);

            pool::for_rows(n, row_values, [&](std::size_t i) {
                const std::size_t a = labels[i];
                T u = upper[i] + moves[a];
                const T l = lower[i] - largest;
                lower[i] = l;
                if (l >= u) {
                    upper[i] = u;
                    outcome[i] = 0;
                    return;
                }
                const auto x = points.row(i);
                const T ea = sq_dist<T>(x, center(a));
                u = std::sqrt(ea);
                if (l >= u) {
                    upper[i] = u;
                    outcome[i] = 1;
                    return;
                }
                const Nearest r = nearest_two(x, a, ea);
                outcome[i] = r.label != a ? 3 : 2;
                labels[i] = r.label;
                upper[i] = r.first;
                lower[i] = r.second;
            });

            bool changed = false;
            std::uint64_t evaluations = 0;
            for (std::size_t i = 0; i < n; ++i) {
                changed = changed || outcome[i] == 3;
                evaluations += outcome[i] == 0 ? 0 : outcome[i] == 1 ? 1 : k;
            }
            if (stats) {
                stats->iterations = t;
                stats->distance_evaluations.push_back(evaluations);
            }
            if (!changed || t == max_iter) break;
        }
    }

    std::vector<T> term(n);
    pool::for_rows(n, dim, [&](std::size_t i) {
        term[i] = points.weights[i] * sq_dist<T>(points.row(i), center(labels[i]));
    });
    T inertia = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        inertia += points.costs[i];
        inertia += term[i];
    }
    return KMeans<T>{std::move(labels), std::move(centers), inertia, dim};
}

template <std::floating_point T>
AllocationRefused KMeansSteps<T>::restarts_refusal(std::size_t restarts, std::size_t points, std::size_t k,
                                                   std::size_t dim) {
    const double each = static_cast<double>(sizeof(KMeans<T>)) +
                        static_cast<double>(points) * static_cast<double>(sizeof(std::size_t)) +
                        static_cast<double>(k) * static_cast<double>(dim) * static_cast<double>(sizeof(T));
    return AllocationRefused("n_init=" + std::to_string(restarts) +
                             " is more restarts than memory holds: they run side by side, and their labels and "
                             "centres would hold " +
                             io::bytes_text(each * static_cast<double>(restarts), io::ByteUnits::Binary) +
                             " at once. Lower n_init.");
}

template <std::floating_point T>
KMeans<T> KMeansSteps<T>::kmeans(const model::LeafView<T>& points, std::size_t k, std::size_t max_iter,
                                 std::size_t n_init, std::uint64_t seed) {
    if (k == 0) fault("k must be >= 1");
    if (points.size() < k) fault("need at least k features");
    require(points.means.size() >= points.size() * points.dim && points.costs.size() >= points.size(),
            "one mean and one cost per point");
    const std::size_t restarts = n_init == 0 ? 1 : n_init;

    // All restarts share one stream, restart r starting where r - 1's seeding stopped. A draw adds a constant to
    // the state and a seeding takes a fixed number of draws, so every restart's start is known up front and the
    // restarts run side by side.
    const std::uint64_t draws = 1 + static_cast<std::uint64_t>(k - 1) * candidates_per_step(k);
    const auto run = [&](std::size_t r) {
        SplitMix64 state(seed + static_cast<std::uint64_t>(r) * draws * SPLITMIX_STEP);
        return lloyd_hamerly(points, kmeans_plus_plus(points, k, state), k, max_iter);
    };
    if (restarts == 1) return run(0);

    std::vector<KMeans<T>> results;
    try {
        results.resize(restarts);
    } catch (const std::bad_alloc&) {
        throw restarts_refusal(restarts, points.size(), k, points.dim);
    } catch (const std::length_error&) {
        throw restarts_refusal(restarts, points.size(), k, points.dim);
    }
    pool::for_each_in_order(restarts, [&](std::size_t r) { results[r] = run(r); });
    std::size_t best = 0;
    for (std::size_t r = 1; r < restarts; ++r) {
        if (detail::replaces_best(results[r].inertia, results[best].inertia)) best = r;
    }
    return std::move(results[best]);
}

namespace {

constexpr std::size_t UNPLACED = std::numeric_limits<std::size_t>::max();

// Whether `a` orders before `b` when the smaller value comes first: numbers ascending, NaN after every number, so
// that sorting and picking the first minimum see a strict weak order.
template <class T>
bool nearer(T a, T b) noexcept {
    if (b != b) return a == a;
    return a < b;
}

// The must-link groups: leaves joined, transitively, by a pair of in-range indices share a group; groups are
// numbered in the order of their lowest leaf, so the numbering does not depend on how the sets are joined.
// Returns the group of every leaf and the group count.
std::pair<std::vector<std::size_t>, std::size_t> must_link_groups(std::size_t n, std::span<const LeafPair> pairs) {
    UnionFind sets(n);
    for (const auto& [a, b] : pairs) {
        if (a < n && b < n) sets.unite(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
    }
    std::vector<std::size_t> number(n, UNPLACED);
    std::vector<std::size_t> group(n);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t& g = number[sets.find(i)];
        if (g == UNPLACED) g = count++;
        group[i] = g;
    }
    return {std::move(group), count};
}

}  // namespace

template <std::floating_point T>
CopResult KMeansSteps<T>::cop_kmeans(const model::LeafView<T>& leaves, std::size_t k,
                                     std::span<const LeafPair> must_link, std::span<const LeafPair> cannot_link,
                                     std::size_t max_iter, std::size_t n_init, std::uint64_t seed) {
    const std::size_t n = leaves.size();
    if (n == 0) fault("need at least one feature");
    const std::size_t d = leaves.dim;
    require(leaves.means.size() >= n * d && leaves.costs.size() >= n, "one mean and one cost per leaf");
    const std::size_t passes = max_iter == 0 ? 1 : max_iter;
    const std::size_t restarts = n_init == 0 ? 4 : n_init;

    const auto [group, G] = must_link_groups(n, must_link);

    // Group weight W, mean M and scatter S (the leaves' own scatter plus their spread about M).
    std::vector<T> W(G, T(0)), M(G * d, T(0)), S(G, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t g = group[i];
        const T w = leaves.weights[i];
        W[g] += w;
        const auto x = leaves.row(i);
        for (std::size_t t = 0; t < d; ++t) M[g * d + t] += w * x[t];
    }
    for (std::size_t g = 0; g < G; ++g) {
        T* m = M.data() + g * d;
        if (W[g] > T(0)) {
            for (std::size_t t = 0; t < d; ++t) m[t] /= W[g];
        } else {
            std::fill(m, m + d, T(0));
        }
    }
    const auto mean_of = [&](std::size_t g) { return std::span<const T>(M).subspan(g * d, d); };
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t g = group[i];
        S[g] = (S[g] + leaves.costs[i]) + leaves.weights[i] * sq_dist<T>(leaves.row(i), mean_of(g));
    }

    // Cannot-link neighbours of each group, ascending and unique.
    std::vector<std::vector<std::size_t>> adj(G);
    for (const auto& [a, b] : cannot_link) {
        if (a >= n || b >= n) continue;
        const std::size_t ga = group[static_cast<std::size_t>(a)];
        const std::size_t gb = group[static_cast<std::size_t>(b)];
        if (ga == gb) return CopError::Contradictory;
        adj[ga].push_back(gb);
        adj[gb].push_back(ga);
    }
    for (auto& list : adj) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }

    const std::size_t kp = std::max<std::size_t>(1, std::min(k, G));
    // Heaviest first; equal weights keep ascending group number, NaN weights come last.
    std::vector<std::size_t> order(G);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return nearer(-W[a], -W[b]); });

    const model::LeafView<T> groups{M, W, S, d};
    SplitMix64 state(seed);
    std::vector<std::size_t> label(G), prev(G), best;
    T best_cost = T(0);
    // Centres that hold a cannot-linked group in this pass carry the current stamp; nothing is ever cleared.
    std::vector<std::uint64_t> blocked(kp, 0);
    std::uint64_t stamp = 0;

    for (std::size_t r = 0; r < restarts; ++r) {
        std::vector<T> centers = kmeans_plus_plus(groups, kp, state);
        const auto center = [&](std::size_t j) { return std::span<const T>(centers).subspan(j * d, d); };
        std::fill(prev.begin(), prev.end(), UNPLACED);
        bool placed = true;
        for (std::size_t p = 1;; ++p) {
            interrupt::poll();
            std::fill(label.begin(), label.end(), UNPLACED);
            for (const std::size_t g : order) {
                ++stamp;
                for (const std::size_t h : adj[g]) {
                    if (label[h] != UNPLACED) blocked[label[h]] = stamp;
                }
                std::size_t chosen = UNPLACED;
                T chosen_sq = T(0);
                for (std::size_t j = 0; j < kp; ++j) {
                    if (blocked[j] == stamp) continue;
                    const T e = sq_dist<T>(mean_of(g), center(j));
                    if (chosen == UNPLACED || nearer(e, chosen_sq)) {
                        chosen = j;
                        chosen_sq = e;
                    }
                }
                if (chosen == UNPLACED) {
                    placed = false;
                    break;
                }
                label[g] = chosen;
            }
            if (!placed || label == prev) break;
            update_centers(centers, M, W, label, d);
            if (p >= passes) break;
            prev.swap(label);
        }
        if (!placed) continue;

        T cost = T(0);
        for (std::size_t i = 0; i < n; ++i) {
            cost = (cost + leaves.costs[i]) + leaves.weights[i] * sq_dist<T>(leaves.row(i), center(label[group[i]]));
        }
        if (best.empty() || detail::replaces_best(cost, best_cost)) {
            best = label;
            best_cost = cost;
        }
    }
    if (best.empty()) return CopError::Infeasible;
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = best[group[i]];
    return out;
}

template <std::floating_point T>
T KMeansSteps<T>::bic_score(std::span<const T> cluster_weights, T inertia, std::size_t d) {
    const std::size_t j = cluster_weights.size();
    const T dim = static_cast<T>(d);
    T total = T(0);
    for (const T s : cluster_weights) total = total + s;
    const T dof = total - static_cast<T>(j);
    const T m = dof > T(1) ? dof : T(1);  // a NaN difference takes 1
    T v = inertia / m / dim;
    const T floor = static_cast<T>(1e-12);
    if (!(v > floor)) v = floor;  // a NaN variance takes the floor as well
    const T log_var = std::log(v * static_cast<T>(6.283185307179586));
    const T ln_total = std::log(total);
    T ll = T(0);
    for (const T s : cluster_weights) {
        if (!(s > T(0))) continue;
        ll = ll + std::log(s) * s;
        ll = ll - ln_total * s;
        ll = ll - ((s * T(0.5)) * dim) * log_var;
        ll = ll - ((s - T(1)) * T(0.5)) * dim;
    }
    const std::uint64_t params = static_cast<std::uint64_t>(j) * (static_cast<std::uint64_t>(d) + 1);
    return ll + (static_cast<T>(params) * T(-0.5)) * ln_total;
}

template <class F>
model::HeadFit<typename F::Scalar> KMeansHead::fit(std::span<const F> leaves,
                                                   const model::LeafTable<typename F::Scalar>& table,
                                                   const model::HeadSettings& s, const Method::KMeans&) {
    using T = typename F::Scalar;
    const auto view = table.view();
    if (!s.automatic()) return model::HeadFit<T>::hard(kmeans(view, s.k, s.max_iter, s.n_init, s.seed).labels);
    const std::size_t d = model::first_dimension(leaves);
    const std::size_t n = leaves.size();
    std::optional<std::vector<std::size_t>> best;
    T best_score = -std::numeric_limits<T>::infinity();
    std::vector<T> masses;
    for (std::uint64_t j = 1; j <= s.search_top(n); ++j) {
        auto fit = kmeans(view, j, s.max_iter, s.n_init, s.seed);
        masses.assign(j, T(0));
        for (std::size_t i = 0; i < n; ++i) masses[fit.labels[i]] = masses[fit.labels[i]] + view.weights[i];
        const T score = detail::bic_score<T>(masses, fit.inertia, d);
        if (score > best_score) {
            best = std::move(fit.labels);
            best_score = score;
        }
    }
    require(best.has_value(), "at least one k");
    return model::HeadFit<T>::hard(std::move(*best));
}

template struct KMeansSteps<float>;
template struct KMeansSteps<double>;

}  // namespace sorvan::kmeans

template struct sorvan::model::FitEntry<sorvan::kmeans::KMeansHead, sorvan::Method::KMeans>;
