/*
 * Clusters a stream of rows one at a time into fading micro-clusters and watches the distances at
 * which rows land for drift. DenStream::insert places a row in the potential or the outlier
 * MicroList, hands the distance to a nearest centre to DriftMonitor, advances the clock by one and
 * prunes at intervals. cluster then groups the potential micro-clusters under labels, which
 * predict gives to rows. Each insert clears the labels, so cluster has to run after the last
 * insert and before predict, or every row gets -1.
 */
#include "stream.hpp"

#include <algorithm>
#include <limits>

#include "kernels.hpp"
#include "pool.hpp"
#include "union_find.hpp"

namespace sorvan::stream {

namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

double plain_sq_dist(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        const double d = a[j] - b[j];
        s += d * d;
    }
    return s;
}

// Whether squared distances between rows of this length run on the vector kernel.
bool vector_path_for(std::size_t dim) { return dim >= kernels::SIMD_MIN_LEN && kernels::has_vector_path(); }

// The squared distance on the path chosen for the whole scan: with `vector`, the kernel answers for every pair.
double sq_dist(std::span<const double> a, std::span<const double> b, bool vector) {
    // `vector` must come from vector_path_for for this row length, since the kernel's result is
    // dereferenced without a test.
    if (vector) return *kernels::simd_sq_euclidean<double>(a, b);
    return plain_sq_dist(a, b);
}

}  // namespace

// NaN and values below 1 give 0, the negated test being true for NaN as well; 2.9 gives 2. The
// upper bound is tested before the cast because converting an out-of-range double is undefined
// behaviour.
std::uint64_t as_count(double v) noexcept {
    if (!(v >= 1.0)) return 0;
    // 2^64 is the first double beyond the range.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// ---------------------------------------------------------------------------------------------------------------
// Drift monitor
// ---------------------------------------------------------------------------------------------------------------

void DriftMonitor::observe(std::optional<double> d2, double time) {
    if (!d2) return;
    // In units of scale_: with scale_ 0.5, a squared distance of 4 becomes 2 / 0.5 = 4.
    const double x = std::sqrt(*d2) / scale_;
    // Left out because a NaN or infinity would spoil the window's running sum.
    if (!std::isfinite(x)) return;
    if (window_.add(x)) {
        ++alarms_;
        last_alarm_ = time;
    }
}

// The mean covers only what the window still holds, so it follows the stream once old values are
// cut; an empty window gives 0.
DriftSummary DriftMonitor::summary() const {
    const double n = window_.n();
    return {alarms_, last_alarm_, n > 0.0 ? window_.sum() / n : 0.0, as_count(n)};
}

// ---------------------------------------------------------------------------------------------------------------
// Micro-clusters
// ---------------------------------------------------------------------------------------------------------------

std::optional<Nearest> MicroList::nearest(std::span<const double> x, bool vector) const {
    if (empty()) return std::nullopt;
    Nearest best{0, sq_dist(mean(0), x, vector)};
    for (std::size_t i = 1; i < size(); ++i) {
        const double d2 = sq_dist(mean(i), x, vector);
        // Strict, so the lowest index wins among equal distances.
        if (d2 < best.d2) best = {i, d2};
    }
    return best;
}

// Works out what micro-cluster i would become with x added, changing nothing, so place can still
// reject it. If fade gives 0.5, a micro-cluster at 0 with weight 1 and ssd 0 that is offered 3
// gets w 1.5, eta 2/3 and ssd 1/3 * 9 = 3.
MicroList::Trial MicroList::trial(std::size_t i, std::span<const double> x, double t, double lambda) const {
    const double f = fade(lambda, t, updated_[i]);
    const double w = w_[i] * f + 1.0;
    const double eta = 1.0 / w;
    // The trial mean would be mean + eta (x - mean); only the spread of the differences is needed to judge it.
    const double s = plain_sq_dist(x, mean(i));
    return {w, eta, ssd_[i] * f + (1.0 - eta) * s};
}

// Needs a trial made for the same i, x and t with no change in between. Its weight and ssd are
// already faded up to t, so updated_ must move to t or that span would be faded twice.
void MicroList::commit(std::size_t i, std::span<const double> x, double t, const Trial& trial) {
    double* m = means_.data() + i * dim_;
    for (std::size_t j = 0; j < dim_; ++j) m[j] = m[j] + trial.eta * (x[j] - m[j]);
    w_[i] = trial.w;
    ssd_[i] = trial.ssd;
    updated_[i] = t;
}

// One entry goes into each parallel array, which must stay equally long. A single row has weight 1
// and no scatter.
void MicroList::append(std::span<const double> x, double t) {
    means_.insert(means_.end(), x.begin(), x.begin() + static_cast<std::ptrdiff_t>(dim_));
    w_.push_back(1.0);
    ssd_.push_back(0.0);
    updated_.push_back(t);
    created_.push_back(t);
}

// `to` must be a different list, since the iterators into means_ have to survive the insertion.
// Entries behind i move down by one, so indices held by a caller are stale afterwards.
void MicroList::move_to(std::size_t i, MicroList& to) {
    const auto first = means_.begin() + static_cast<std::ptrdiff_t>(i * dim_);
    const auto last = first + static_cast<std::ptrdiff_t>(dim_);
    to.means_.insert(to.means_.end(), first, last);
    to.w_.push_back(w_[i]);
    to.ssd_.push_back(ssd_[i]);
    to.updated_.push_back(updated_[i]);
    to.created_.push_back(created_[i]);
    means_.erase(first, last);
    const auto at = static_cast<std::ptrdiff_t>(i);
    w_.erase(w_.begin() + at);
    ssd_.erase(ssd_.begin() + at);
    updated_.erase(updated_.begin() + at);
    created_.erase(created_.begin() + at);
}

MicroStats micro_stats(const MicroList& micros, double lambda, double clock) {
    MicroStats out;
    out.dim = micros.dim();
    out.centers.assign(micros.means().begin(), micros.means().end());
    out.weights.reserve(micros.size());
    out.radii.reserve(micros.size());
    for (std::size_t i = 0; i < micros.size(); ++i) {
        out.weights.push_back(micros.faded_weight(i, lambda, clock));
        // Stored values serve here without fading to the clock: weight and ssd fade by the same
        // factor, which cancels in the ratio.
        const double w = micros.weight(i);
        out.radii.push_back(w > 0.0 ? std::sqrt(micros.ssd(i) / w) : 0.0);
    }
    return out;
}

std::size_t count_clusters(std::span<const std::int64_t> labels) {
    std::vector<std::int64_t> seen;
    for (const std::int64_t l : labels) {
        // Negative labels mean no cluster: {2, -1, 0, 2} counts as 2 clusters.
        if (l >= 0) seen.push_back(l);
    }
    std::sort(seen.begin(), seen.end());
    return static_cast<std::size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
}

// ---------------------------------------------------------------------------------------------------------------
// DenStream
// ---------------------------------------------------------------------------------------------------------------

Expected<DenStream> DenStream::create(std::size_t dim, double eps, double lambda, double beta, double mu) {
    if (dim == 0) return Error{"dim must be > 0"};
    if (!positive_finite(eps)) return Error{"eps must be finite and > 0"};
    if (!positive_finite(lambda)) return Error{"lambda must be finite and > 0"};
    if (!positive_finite(beta) || beta > 1.0) return Error{"beta must be finite and in (0, 1]"};
    if (!positive_finite(mu)) return Error{"mu must be finite and > 0"};
    // The constructor divides by beta * mu - 1 and takes a logarithm of the quotient, so the
    // product has to exceed 1.
    if (beta * mu <= 1.0) return Error{"beta * mu must be > 1"};
    return DenStream(dim, eps, lambda, beta, mu);
}

DenStream::DenStream(std::size_t dim, double eps, double lambda, double beta, double mu)
    : drift_(eps),
      potential_(dim),
      outliers_(dim),
      eps2_(eps * eps),
      lambda_(lambda),
      beta_mu_(beta * mu),
      mu_(mu),
      vector_(vector_path_for(dim)) {
    // The time an outlier micro-cluster of one row takes to fade below what promotion needs, at least one row.
    t_p_ = std::fmax(std::ceil(std::log2(beta_mu_ / (beta_mu_ - 1.0)) * (1.0 / lambda_)), 1.0);
}

void DenStream::insert(std::span<const double> x) {
    const double t = clock_;
    // Labels are matched to potential micro-clusters by position, and placing or pruning can
    // change those positions.
    labels_.clear();
    drift_.observe(place(x, t), t);
    clock_ = t + 1.0;
    // With beta_mu_ 2 and lambda_ 0.25, t_p_ is log2(2) * 4 = 4, so pruning runs when the clock
    // reaches a multiple of 4. t_p_ is at least 1, which keeps the divisor from being 0.
    if (as_count(clock_) % as_count(t_p_) == 0) prune(clock_);
}

std::optional<double> DenStream::place(std::span<const double> x, double t) {
    // Compares the mean squared spread after adding the row with eps squared; a NaN spread fails.
    const auto passes = [&](const MicroList::Trial& tr) { return tr.w > 0.0 && tr.ssd / tr.w <= eps2_; };
    const auto p = nearest(potential_, x);
    if (p) {
        const MicroList::Trial tr = potential_.trial(p->index, x, t, lambda_);
        if (passes(tr)) {
            // Absorbed by a potential micro-cluster: the outliers are not looked at.
            potential_.commit(p->index, x, t, tr);
            return p->d2;
        }
    }
    const auto o = nearest(outliers_, x);
    bool absorbed = false;
    if (o) {
        const MicroList::Trial tr = outliers_.trial(o->index, x, t, lambda_);
        if (passes(tr)) {
            outliers_.commit(o->index, x, t, tr);
            // Heavy enough now: promoted, keeping its creation time.
            if (outliers_.weight(o->index) >= beta_mu_) outliers_.move_to(o->index, potential_);
            absorbed = true;
        }
    }
    if (!absorbed) outliers_.append(x, t);
    // Both distances were measured before x changed the lists, so a row that starts its own
    // micro-cluster reports its distance to the others, not 0. The very first row has none to
    // report.
    if (p && o) return std::fmin(p->d2, o->d2);
    if (p) return p->d2;
    if (o) return o->d2;
    return std::nullopt;
}

void DenStream::insert_rows(std::span<const double> values, std::size_t n) {
    const std::size_t d = dim();
    for (std::size_t i = 0; i < n; ++i) insert(values.subspan(i * d, d));
}

void DenStream::prune(double t) {
    potential_.retain([&](std::size_t i) { return potential_.faded_weight(i, lambda_, t) >= beta_mu_; });
    // An outlier micro-cluster created at t0 stays while its faded weight keeps up with the weight that one row per
    // period since t0 would have reached.
    const double d = std::exp2(t_p_ * (-lambda_)) - 1.0;
    outliers_.retain([&](std::size_t i) {
        // The limit rises with age. With lambda_ 0.25 and t_p_ 4, d is -0.5, and at age 4 the
        // limit is (0.25 - 1) / -0.5 = 1.5.
        const double xi = (std::exp2(((t - outliers_.created(i)) + t_p_) * (-lambda_)) - 1.0) / d;
        return outliers_.faded_weight(i, lambda_, t) >= xi;
    });
}

void DenStream::cluster() {
    const std::size_t n = potential_.size();
    labels_.clear();
    if (n == 0) return;
    UnionFind sets(n);
    // Centres at most 2 eps apart are joined, compared as squares. Joining is transitive, so a
    // chain of close centres forms one group even when its ends are far apart.
    const double reach = eps2_ * 4.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const double> a = potential_.mean(i);
        for (std::size_t j = i + 1; j < n; ++j) {
            if (sq_dist(a, potential_.mean(j), vector_) <= reach) sets.unite(i, j);
        }
    }
    std::vector<std::size_t> root(n);
    std::vector<double> total(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        root[i] = sets.find(i);
        total[root[i]] += potential_.faded_weight(i, lambda_, clock_);
    }
    std::vector<std::int64_t> label_of_root(n, -1);
    std::int64_t next = 0;
    labels_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t label = -1;
        // A group needs a total faded weight of mu_. With mu_ 4, a lone micro-cluster of weight 3
        // gets -1, while two joined ones of weight 3 and 2 share a label. Labels count up from 0
        // in order of first appearance.
        if (total[root[i]] >= mu_) {
            if (label_of_root[root[i]] < 0) label_of_root[root[i]] = next++;
            label = label_of_root[root[i]];
        }
        labels_[i] = label;
    }
}

std::int64_t DenStream::label_row(std::span<const double> x) const {
    // Past this test potential_ is not empty, so nearest has a result to dereference below.
    if (labels_.empty() || labels_.size() != potential_.size()) return -1;
    const auto p = nearest(potential_, x);
    return p->d2 <= eps2_ ? labels_[p->index] : -1;
}

std::vector<std::int64_t> DenStream::predict(std::span<const double> values, std::size_t n) const {
    const std::size_t d = dim();
    // label_row only reads, so the order in which rows are answered does not matter.
    return pool::map_rows<std::int64_t>(n, [&](std::size_t i) { return label_row(values.subspan(i * d, d)); });
}

}  // namespace sorvan::stream
