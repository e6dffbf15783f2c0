/*
 * Partitions weighted leaves around medoids that are themselves leaves, for a given or a searched
 * number of clusters. Both fits start from seed_medoids, whose random picks all advance one
 * generator state, and then improve the medoids by swaps. fit_k keeps a two-nearest table and a
 * running cost that each sweep updates together, while fit_auto keeps a three-nearest table, so
 * that the effect of a swap or a removal can be read without measuring the remaining medoids
 * again. These tables hold slots, that is positions in the medoid vector, not leaf indices, so
 * they must be rebuilt whenever that vector changes. MedoidHead::fit picks one of the two fits and
 * turns its medoids and labels into centres.
 */
#include "medoid.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../base/pool.hpp"

namespace sorvan::medoid {

namespace {

// Swaps must beat floating-point noise: relative for the total deviation, which carries the data's unit (so it
// has no floor of 1 either); absolute for the silhouette loss, which has no unit.
constexpr double SWEEP_TOLERANCE = 1e-12;
constexpr double SWAP_MARGIN = 1e-12;

// Keeps the top 53 bits, which a double holds exactly, and scales them into [0, 1); 1 itself is
// never returned. For z = 2^63 the shift leaves 2^52, and the result is 0.5.
double uniform_of(std::uint64_t z) { return static_cast<double>(z >> 11) * 0x1.0p-53; }

std::vector<char> medoid_flags(std::size_t n, std::span<const std::size_t> medoids) {
    std::vector<char> flags(n, 0);
    for (std::size_t m : medoids) {
        require(m < n, "index out of range");
        flags[m] = 1;
    }
    return flags;
}

// D(c, x) of every leaf c, in parallel for large leaf counts (each slot is written once, so the order of the
// later sums stays the leaf order).
void dissimilarities_to(const model::WideLeaves& leaves, std::size_t x, std::vector<double>& out) {
    out.resize(leaves.size());
    pool::for_rows(leaves.size(), leaves.dim, [&](std::size_t c) { out[c] = dissimilarity(leaves, c, x); });
}

// The index of the smallest value, the first on ties; NaN values are never chosen. NONE when nothing compares.
std::size_t argmin_of_numbers(std::span<const double> values) {
    std::size_t best = NONE;
    for (std::size_t m = 0; m < values.size(); ++m) {
        if (std::isnan(values[m])) continue;
        // The NONE test has to come first, since it keeps values[best] from being read before
        // there is a valid index.
        if (best == NONE || values[m] < values[best]) best = m;
    }
    return best;
}

// One weighted pick over `score` (one draw): mass-proportional, z mod n when the mass is not positive, the last
// leaf when the walk runs off the end (also for a NaN mass).
std::size_t pick_by_score(std::span<const double> score, SplitMix64& state) {
    // There must be at least one score: both z % n and n - 1 depend on it. seed_medoids checks
    // this before its first pick.
    const std::size_t n = score.size();
    double mass = -0.0;
    for (double s : score) mass += s;
    // The draw is taken before the mass is tested, so a pick uses up one number on every path and
    // later draws do not depend on which path ran.
    const std::uint64_t z = state.next_u64();
    if (mass <= 0.0) return static_cast<std::size_t>(z % n);
    // With scores 1 and 3 and a uniform value of 0.5, the target starts at 2, falls to 1 after
    // leaf 0 and to -2 after leaf 1, so leaf 1 is picked.
    double target = mass * uniform_of(z);
    for (std::size_t c = 0; c < n; ++c) {
        target -= score[c];
        if (target <= 0.0) return c;
    }
    return n - 1;
}

std::vector<std::size_t> nearest_slots(std::span<const NearestThree> nearest) {
    std::vector<std::size_t> labels(nearest.size());
    // A leaf whose distances are all infinite or NaN has no nearest slot; it goes to slot 0 so
    // that every label indexes a real medoid.
    for (std::size_t c = 0; c < nearest.size(); ++c) labels[c] = nearest[c].i1 == NONE ? 0 : nearest[c].i1;
    return labels;
}

}  // namespace

double mean_sq_distance(const model::WideLeaves& leaves, std::size_t a, std::size_t b) {
    return kernels::sq_euclidean<double>(leaves.mean(a), leaves.mean(b));
}

// Not symmetric: only the spread of c is added, so even a medoid lies at its own spread, not at 0,
// from itself.
double dissimilarity(const model::WideLeaves& leaves, std::size_t c, std::size_t m) {
    return mean_sq_distance(leaves, c, m) + leaves.spreads[c];
}

std::vector<NearestTwo> nearest_two(const model::WideLeaves& leaves, std::span<const std::size_t> medoids) {
    std::vector<NearestTwo> out(leaves.size());
    pool::for_rows(leaves.size(), medoids.size() * leaves.dim, [&](std::size_t c) {
        // Distances 5, 3, 4 to slots 0, 1, 2 give d1 = 5, then d1 = 3 with 5 moved to d2, then d2
        // = 4, ending with i1 = 1 and i2 = 2. With a single medoid, d2 stays infinite and i2 stays
        // NONE.
        NearestTwo r;
        for (std::size_t p = 0; p < medoids.size(); ++p) {
            const double e = dissimilarity(leaves, c, medoids[p]);
            if (e < r.d1) {
                r.d2 = r.d1, r.i2 = r.i1;
                r.d1 = e, r.i1 = p;
            } else if (e < r.d2) {
                r.d2 = e, r.i2 = p;
            }
        }
        out[c] = r;
    });
    return out;
}

std::vector<NearestThree> nearest_three(const model::WideLeaves& leaves, std::span<const std::size_t> medoids) {
    std::vector<NearestThree> out(leaves.size());
    pool::for_rows(leaves.size(), medoids.size() * leaves.dim, [&](std::size_t c) {
        NearestThree r;
        for (std::size_t p = 0; p < medoids.size(); ++p) {
            const double e = dissimilarity(leaves, c, medoids[p]);
            if (e < r.d1) {
                // The shift runs from the far end: d2 must be saved in d3 before d1 overwrites it.
                r.d3 = r.d2, r.i3 = r.i2;
                r.d2 = r.d1, r.i2 = r.i1;
                r.d1 = e, r.i1 = p;
            } else if (e < r.d2) {
                r.d3 = r.d2, r.i3 = r.i2;
                r.d2 = e, r.i2 = p;
            } else if (e < r.d3) {
                r.d3 = e, r.i3 = p;
            }
        }
        out[c] = r;
    });
    return out;
}

std::vector<std::size_t> seed_medoids(const model::WideLeaves& leaves, std::size_t k, SplitMix64& state) {
    const std::size_t n = leaves.size();
    require(n >= 1, "need at least one feature");
    std::vector<double> dmin(n, std::numeric_limits<double>::infinity());
    std::vector<double> score(leaves.weights);
    std::vector<char> chosen(n, 0);
    std::vector<std::size_t> medoids;
    medoids.reserve(std::max<std::size_t>(k, 1));

    const std::size_t first = pick_by_score(score, state);
    medoids.push_back(first);
    chosen[first] = 1;
    while (medoids.size() < k) {
        const std::size_t last = medoids.back();
        // Only the newest medoid is measured, because dmin already holds the smallest distance to
        // the earlier ones. The score is the leaf's weight times its dissimilarity from its
        // nearest medoid.
        pool::for_rows(n, leaves.dim, [&](std::size_t c) {
            const double d = mean_sq_distance(leaves, c, last);
            if (d < dmin[c]) dmin[c] = d;
            const double w = leaves.weights[c];
            score[c] = w * leaves.spreads[c] + dmin[c] * w;
        });
        std::size_t a = pick_by_score(score, state);
        // A medoid can be drawn again because its score still contains its own weighted spread,
        // even when its distance is 0. The replacement below uses no further draw.
        if (chosen[a]) {
            // A drawn medoid is replaced by the heaviest-scoring other leaf, the last one on ties. A NaN score
            // (an overflowed distance times a zero weight) is taken only when no other leaf has a number.
            a = NONE;
            for (std::size_t c = 0; c < n; ++c) {
                if (chosen[c]) continue;
                if (a == NONE || score[c] >= score[a] || (std::isnan(score[a]) && !std::isnan(score[c]))) a = c;
            }
            // Every leaf is already a medoid, so fewer than k are returned; this is how k above
            // the leaf count ends.
            if (a == NONE) return medoids;
        }
        medoids.push_back(a);
        chosen[a] = 1;
    }
    return medoids;
}

std::size_t eager_pam_sweep(const model::WideLeaves& leaves, std::vector<std::size_t>& medoids,
                            std::vector<NearestTwo>& nearest, double& cost, std::span<const std::size_t> order) {
    const std::size_t n = leaves.size();
    const std::size_t k = medoids.size();
    std::vector<char> is_medoid = medoid_flags(n, medoids);
    std::vector<double> e;
    std::vector<double> delta(k);
    std::size_t swaps = 0;
    for (std::size_t x : order) {
        require(x < n, "index out of range");
        if (is_medoid[x]) continue;
        dissimilarities_to(leaves, x, e);
        // One pass over the leaves prices the swap of x for all k slots: `shared` collects what
        // changes whichever slot leaves, delta[j] what changes only if slot j leaves. For weight
        // 2, d1 = 3 and d2 = 5, a distance of 1 to x adds -4 to `shared`, while a distance of 4
        // adds (4 - 3) * 2 = 2 to the delta of the nearest slot.
        double shared = 0.0;
        std::fill(delta.begin(), delta.end(), 0.0);
        for (std::size_t c = 0; c < n; ++c) {
            const NearestTwo& nc = nearest[c];
            const double w = leaves.weights[c];
            if (e[c] < nc.d1) {
                shared += (e[c] - nc.d1) * w;  // c moves to x whichever medoid leaves
            } else if (nc.i1 != NONE) {
                // fmin ignores a NaN distance to x and falls back on the second nearest. With one
                // medoid d2 is infinite, so the leaf has to move to x.
                delta[nc.i1] += (std::fmin(e[c], nc.d2) - nc.d1) * w;  // c only loses its nearest if it leaves
            }
        }
        // A NaN correction (overflowing distances) never counts as an improvement.
        const std::size_t j = argmin_of_numbers(delta);
        if (j == NONE) continue;
        const double change = shared + delta[j];
        if (change < -SWEEP_TOLERANCE * std::abs(cost)) {
            // The flags follow the swap at once, so a medoid that has just left can be a candidate
            // again later in the same pass.
            is_medoid[medoids[j]] = 0;
            medoids[j] = x;
            is_medoid[x] = 1;
            // Later candidates in this pass are priced against the new medoids, so the table
            // cannot wait for the end of the sweep.
            nearest = nearest_two(leaves, medoids);
            cost += change;
            ++swaps;
        }
    }
    return swaps;
}

// Callers pass a <= b, so b = 0 means both distances are 0. A finite a over an infinite b gives 0,
// and infinity over infinity gives NaN.
double silhouette_ratio(double a, double b) { return b > 0.0 ? a / b : 1.0; }

std::optional<Swap> best_swap(const model::WideLeaves& leaves, std::span<const std::size_t> medoids,
                              std::span<const NearestThree> nearest3, double loss) {
    const std::size_t n = leaves.size();
    const std::size_t k = medoids.size();
    const std::vector<char> is_medoid = medoid_flags(n, medoids);
    const double threshold = loss - SWAP_MARGIN;
    std::vector<double> e;
    std::vector<double> delta(k);
    std::optional<Swap> best;
    for (std::size_t x = 0; x < n; ++x) {
        if (is_medoid[x]) continue;
        dissimilarities_to(leaves, x, e);
        // `sum` is the loss with x added and no slot removed; delta[m] corrects it for slot m
        // leaving. A leaf's ratio depends on its two nearest medoids only, so each leaf corrects
        // at most two slots, and the third nearest steps in for the one removed.
        double sum = 0.0;
        std::fill(delta.begin(), delta.end(), 0.0);
        for (std::size_t c = 0; c < n; ++c) {
            const NearestThree& r = nearest3[c];
            const double w = leaves.weights[c];
            const double ec = e[c];
            // The ratio of the two nearest after adding x to the stored pair p <= q.
            auto ratio_with_x = [ec](double p, double q) {
                const double near = ec <= p ? ec : p;
                // For p = 2 and q = 5, a distance to x of 1 gives 1/2, 3 gives 2/3, and 7 leaves
                // 2/5.
                const double next = ec <= p ? p : (ec <= q ? ec : q);
                return silhouette_ratio(near, next);
            };
            const double base = ratio_with_x(r.d1, r.d2) * w;
            if (r.i1 != NONE) delta[r.i1] += ratio_with_x(r.d2, r.d3) * w - base;
            if (r.i2 != NONE) delta[r.i2] += ratio_with_x(r.d1, r.d3) * w - base;
            sum += base;
        }
        for (std::size_t m = 0; m < k; ++m) {
            const double after = delta[m] + sum;
            // A NaN loss fails the threshold test and can never become the best swap.
            if (after < threshold && (!best || after < best->loss)) best = Swap{m, x, after};
        }
    }
    return best;
}

MedoidFit fit_k(const model::WideLeaves& leaves, std::size_t k, std::size_t max_iter, std::uint64_t seed) {
    const std::size_t n = leaves.size();
    require(k >= 1, "k must be >= 1");
    require(n >= k, "need at least k features");
    SplitMix64 state(seed);
    std::vector<std::size_t> medoids = seed_medoids(leaves, k, state);
    std::vector<NearestTwo> nearest = nearest_two(leaves, medoids);
    double cost = -0.0;
    for (std::size_t c = 0; c < n; ++c) cost += leaves.weights[c] * nearest[c].d1;

    // Fisher-Yates on the same stream as the seeding.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Position m - 1 is swapped with one of 0 to m - 1. The order is shuffled once and reused by
    // every pass.
    for (std::size_t m = n; m >= 2; --m) std::swap(order[m - 1], order[static_cast<std::size_t>(state.next_u64() % m)]);

    const std::size_t passes = std::max<std::size_t>(max_iter, 1);
    for (std::size_t p = 0; p < passes; ++p) {
        interrupt::poll();
        if (eager_pam_sweep(leaves, medoids, nearest, cost, order) == 0) break;
    }

    // Slots that are no leaf's nearest are dropped; the rest are numbered by first appearance.
    MedoidFit fit;
    fit.cost = cost;
    fit.labels.resize(n);
    // A slot can end up without leaves, for instance when its medoid has the same mean as one in a
    // lower slot, which wins the tie. If three leaves have nearest slots 2, 0, 2, slot 2 becomes
    // label 0, slot 0 becomes label 1 and slot 1 is dropped.
    std::vector<std::size_t> renumber(medoids.size(), NONE);
    for (std::size_t c = 0; c < n; ++c) {
        const std::size_t slot = nearest[c].i1 == NONE ? 0 : nearest[c].i1;
        if (renumber[slot] == NONE) {
            renumber[slot] = fit.medoids.size();
            fit.medoids.push_back(medoids[slot]);
        }
        fit.labels[c] = renumber[slot];
    }
    return fit;
}

MedoidClustering fit_auto(const model::WideLeaves& leaves, std::size_t kmax, std::size_t max_iter, std::uint64_t seed) {
    const std::size_t n = leaves.size();
    require(n >= 1, "need at least one feature");
    auto one_cluster = [n] { return MedoidClustering{std::vector<std::size_t>(n, 0), {0}, 1, 0.0}; };
    if (kmax < 2) return one_cluster();
    SplitMix64 state(seed);
    std::vector<std::size_t> medoids = seed_medoids(leaves, kmax, state);
    if (medoids.size() < 2) return one_cluster();

    std::optional<MedoidClustering> best;
    std::vector<double> removal;
    // Each round improves the current k medoids, records the result if it is better, and removes
    // one slot, so the next k starts from the swapped medoids instead of a new seeding.
    while (true) {
        const std::size_t k = medoids.size();
        std::vector<NearestThree> near = nearest_three(leaves, medoids);
        double loss = -0.0;
        for (std::size_t c = 0; c < n; ++c) loss += leaves.weights[c] * silhouette_ratio(near[c].d1, near[c].d2);
        // Unlike in fit_k, a max_iter of 0 really means no swaps here; the seeded or reduced
        // medoids are then scored as they are.
        for (std::size_t it = 0; it < max_iter; ++it) {
            interrupt::poll();
            const auto swap = best_swap(leaves, medoids, near, loss);
            if (!swap) break;
            medoids[swap->slot] = swap->candidate;
            loss = swap->loss;
            near = nearest_three(leaves, medoids);
        }
        const double silhouette = leaves.total > 0.0 ? 1.0 - loss / leaves.total : 0.0;
        // Ties keep the larger k, met first; a NaN never replaces a number, a number replaces a NaN.
        if (!best || silhouette > best->silhouette || (std::isnan(best->silhouette) && !std::isnan(silhouette))) {
            // The medoids are copied, because the working vector goes on shrinking in later
            // rounds.
            best = MedoidClustering{nearest_slots(near), medoids, k, silhouette};
        }
        if (k == 2) break;

        // removal[m] becomes the total loss without slot m. For weight 1 and distances 1, 2, 8,
        // the leaf adds 0.5 to every slot, corrected to 2/8 = 0.25 for its nearest and 1/8 = 0.125
        // for its second nearest. At least three medoids exist at this point.
        removal.assign(k, 0.0);
        for (std::size_t c = 0; c < n; ++c) {
            const NearestThree& r = near[c];
            const double w = leaves.weights[c];
            const double kept = w * silhouette_ratio(r.d1, r.d2);
            for (double& slot_loss : removal) slot_loss += kept;
            if (r.i1 != NONE) removal[r.i1] += w * silhouette_ratio(r.d2, r.d3) - kept;
            if (r.i2 != NONE) removal[r.i2] += w * silhouette_ratio(r.d1, r.d3) - kept;
        }
        // A NaN removal loss is never chosen; when none compares, the first slot goes.
        const std::size_t drop = argmin_of_numbers(removal);
        // Erasing moves the later slots down by one, which makes `near` stale; the next round
        // rebuilds it before use.
        medoids.erase(medoids.begin() + static_cast<std::ptrdiff_t>(drop == NONE ? 0 : drop));
    }
    return std::move(*best);
}

template <class F>
model::HeadFit<typename F::Scalar> MedoidHead::fit(std::span<const F> leaves,
                                                   const model::LeafTable<typename F::Scalar>& table,
                                                   const model::HeadSettings& s, const Method::KMedoids&) {
    using T = typename F::Scalar;
    // Must come before the fits, since both reject an empty leaf set.
    if (leaves.empty()) {
        model::HeadFit<T> out;
        out.centers.emplace(model::LabeledCenters<T>{{}, {}, 0});
        return out;
    }
    const model::WideLeaves view = model::WideLeaves::of(table.view(), model::SpreadIn::Scalar);
    std::vector<std::size_t> labels;
    std::vector<std::size_t> medoids;
    if (!s.automatic()) {
        auto fit = fit_k(view, s.k, s.max_iter, s.seed);
        labels = std::move(fit.labels);
        medoids = std::move(fit.medoids);
    } else {
        auto fit = fit_auto(view, s.search_top(leaves.size()), s.max_iter, s.seed);
        labels = std::move(fit.labels);
        medoids = std::move(fit.medoids);
    }
    model::HeadFit<T> out;
    // The centres read the labels, so they are built before the labels are moved into the result.
    out.centers.emplace(model::medoid_centers(leaves, medoids, labels));
    out.labels = std::move(labels);
    return out;
}


}  // namespace sorvan::medoid

// Stands outside the namespace above because an explicit instantiation must appear in a namespace
// that encloses its template.
template struct sorvan::model::FitEntry<sorvan::medoid::MedoidHead, sorvan::Method::KMedoids>;
