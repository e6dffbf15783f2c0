#include "stream.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../base/pool.hpp"
#include "../base/random.hpp"
#include "../base/union_find.hpp"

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

// The squared distance on the path chosen for the whole scan: with `vector`, the kernel answers for every pair.
double sq_dist(std::span<const double> a, std::span<const double> b, bool vector) {
    if (vector) return kernels::simd_sq_euclidean<double>(a, b);
    return plain_sq_dist(a, b);
}

// Labels 0, 1, ... for the sets of the members for which member(i) holds, in the order a scan by index first
// meets each set, so the numbers follow the members' order and not the shape of the forest; -1 for the rest.
template <class Member>
std::vector<std::int64_t> number_sets(UnionFind& sets, Member member) {
    const std::size_t n = sets.size();
    std::vector<std::int64_t> label_of_root(n, -1);
    std::vector<std::int64_t> labels(n, -1);
    std::int64_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!member(i)) continue;
        const std::size_t root = sets.find(i);
        if (label_of_root[root] < 0) label_of_root[root] = next++;
        labels[i] = label_of_root[root];
    }
    return labels;
}

}  // namespace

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
    const double x = std::sqrt(*d2) / scale_;
    if (!std::isfinite(x)) return;
    if (window_.add(x)) {
        ++alarms_;
        last_alarm_ = time;
    }
}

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
        if (d2 < best.d2) best = {i, d2};
    }
    return best;
}

MicroList::Trial MicroList::trial(std::size_t i, std::span<const double> x, double t, double lambda) const {
    const double f = fade(lambda, t, updated_[i]);
    const double w = w_[i] * f + 1.0;
    const double eta = 1.0 / w;
    // The trial mean would be mean + eta (x - mean); only the spread of the differences is needed to judge it.
    const double s = plain_sq_dist(x, mean(i));
    return {w, eta, ssd_[i] * f + (1.0 - eta) * s};
}

void MicroList::commit(std::size_t i, std::span<const double> x, double t, const Trial& trial) {
    double* m = means_.data() + i * dim_;
    for (std::size_t j = 0; j < dim_; ++j) m[j] = m[j] + trial.eta * (x[j] - m[j]);
    w_[i] = trial.w;
    ssd_[i] = trial.ssd;
    updated_[i] = t;
}

void MicroList::commit_in_place(std::size_t i, double t, const Trial& trial) {
    w_[i] = trial.w;
    ssd_[i] = trial.ssd;
    updated_[i] = t;
}

void MicroList::moved_mean(std::size_t i, std::span<const double> x, const Trial& trial, std::span<double> out) const {
    const double* m = means_.data() + i * dim_;
    for (std::size_t j = 0; j < dim_; ++j) out[j] = m[j] + trial.eta * (x[j] - m[j]);
}

void MicroList::append(std::span<const double> x, double t) {
    means_.insert(means_.end(), x.begin(), x.begin() + static_cast<std::ptrdiff_t>(dim_));
    w_.push_back(1.0);
    ssd_.push_back(0.0);
    updated_.push_back(t);
    created_.push_back(t);
}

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
        const double w = micros.weight(i);
        out.radii.push_back(w > 0.0 ? std::sqrt(micros.ssd(i) / w) : 0.0);
    }
    return out;
}

std::size_t count_clusters(std::span<const std::int64_t> labels) {
    std::vector<std::int64_t> seen;
    for (const std::int64_t l : labels) {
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
      vector_(kernels::vector_path(dim)) {
    // The time an outlier micro-cluster of one row takes to fade below what promotion needs, at least one row.
    t_p_ = std::fmax(std::ceil(std::log2(beta_mu_ / (beta_mu_ - 1.0)) * (1.0 / lambda_)), 1.0);
}

void DenStream::insert(std::span<const double> x) {
    const double t = clock_;
    labels_.clear();
    drift_.observe(place(x, t), t);
    clock_ = t + 1.0;
    if (as_count(clock_) % as_count(t_p_) == 0) prune(clock_);
}

std::optional<double> DenStream::place(std::span<const double> x, double t) {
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
    if (p && o) return std::fmin(p->d2, o->d2);
    if (p) return p->d2;
    if (o) return o->d2;
    return std::nullopt;
}

void DenStream::insert_rows(std::span<const double> values, std::size_t n) {
    const std::size_t d = dim();
    for (std::size_t i = 0; i < n; ++i) {
        interrupt::poll_row(i);
        insert(values.subspan(i * d, d));
    }
}

void DenStream::prune(double t) {
    potential_.retain([&](std::size_t i) { return potential_.faded_weight(i, lambda_, t) >= beta_mu_; });
    // An outlier micro-cluster created at t0 stays while its faded weight keeps up with the weight that one row per
    // period since t0 would have reached.
    const double d = std::exp2(t_p_ * (-lambda_)) - 1.0;
    outliers_.retain([&](std::size_t i) {
        const double xi = (std::exp2(((t - outliers_.created(i)) + t_p_) * (-lambda_)) - 1.0) / d;
        return outliers_.faded_weight(i, lambda_, t) >= xi;
    });
}

void DenStream::cluster() {
    const std::size_t n = potential_.size();
    labels_.clear();
    if (n == 0) return;
    UnionFind sets(n);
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
    labels_ = number_sets(sets, [&](std::size_t i) { return total[root[i]] >= mu_; });
}

std::int64_t DenStream::label_row(std::span<const double> x) const {
    if (labels_.empty() || labels_.size() != potential_.size()) return -1;
    const auto p = nearest(potential_, x);
    return p->d2 <= eps2_ ? labels_[p->index] : -1;
}

std::vector<std::int64_t> DenStream::predict(std::span<const double> values, std::size_t n) const {
    const std::size_t d = dim();
    return pool::map_rows<std::int64_t>(n, [&](std::size_t i) { return label_row(values.subspan(i * d, d)); });
}

// ---------------------------------------------------------------------------------------------------------------
// DbStream
// ---------------------------------------------------------------------------------------------------------------

namespace {

// A table position for the pair: ids are consecutive numbers, so the pair is mixed through SplitMix64.
std::uint64_t pair_hash(std::uint64_t a, std::uint64_t b) {
    return SplitMix64((a * 0x9E3779B97F4A7C15ULL) ^ b).next_u64();
}

}  // namespace

std::size_t SharedDensity::slot_of(std::uint64_t a, std::uint64_t b) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = pair_hash(a, b) & mask;
    while (slots_[s] != 0) {
        const Entry& e = entries_[slots_[s] - 1];
        if (e.a == a && e.b == b) break;
        s = (s + 1) & mask;
    }
    return s;
}

void SharedDensity::reindex(std::size_t room) {
    slots_.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * room)), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t s = pair_hash(entries_[i].a, entries_[i].b) & mask;
        while (slots_[s] != 0) s = (s + 1) & mask;
        slots_[s] = i + 1;
    }
}

const SharedDensity::Entry* SharedDensity::find(std::uint64_t a, std::uint64_t b) const {
    if (slots_.empty()) return nullptr;
    const std::size_t s = slot_of(a, b);
    return slots_[s] == 0 ? nullptr : &entries_[slots_[s] - 1];
}

void SharedDensity::add(std::uint64_t a, std::uint64_t b, double t, double lambda) {
    if (slots_.size() < 2 * (entries_.size() + 1)) reindex(entries_.size() + 1);
    const std::size_t s = slot_of(a, b);
    if (slots_[s] != 0) {
        Entry& e = entries_[slots_[s] - 1];
        e.weight = fade(lambda, t, e.updated) * e.weight + 1.0;
        e.updated = t;
        return;
    }
    entries_.push_back({a, b, 1.0, t});
    slots_[s] = entries_.size();
}

Expected<DbStream> DbStream::create(std::size_t dim, double r, double lambda, double alpha, double min_weight) {
    if (dim == 0) return Error{"dim must be > 0"};
    if (!positive_finite(r)) return Error{"r must be finite and > 0"};
    if (!positive_finite(lambda)) return Error{"lambda must be finite and > 0"};
    if (!positive_finite(alpha) || alpha > 1.0) return Error{"alpha must be finite and in (0, 1]"};
    if (!positive_finite(min_weight)) return Error{"min_weight must be finite and > 0"};
    return DbStream(dim, r, lambda, alpha, min_weight);
}

DbStream::DbStream(std::size_t dim, double r, double lambda, double alpha, double min_weight)
    : drift_(r),
      micros_(dim),
      r_sq_(r * r),
      lambda_(lambda),
      alpha_(alpha),
      min_weight_(min_weight),
      // Roughly the time a weight takes to halve, at least one row.
      t_gap_(std::fmax(std::ceil(1.0 / lambda), 1.0)),
      w_weak_(std::exp2(t_gap_ * (-lambda))),
      vector_(kernels::vector_path(dim)) {}

void DbStream::insert(std::span<const double> x) {
    const double t = clock_;
    labels_.clear();
    // Every distance is taken before any micro-cluster moves.
    neighbours_.clear();
    near_.clear();
    std::optional<double> nearest;
    // A neighbour moves towards the row, so it stays within r of it; a centre that its move brings within r of
    // lies within 2r of the row (with a margin for rounding).
    const double near_sq = 4.0 * r_sq_ * (1.0 + 1e-9);
    for (std::size_t i = 0; i < micros_.size(); ++i) {
        const double d2 = sq_dist(micros_.mean(i), x, vector_);
        if (!std::isnan(d2) && (!nearest || d2 < *nearest)) nearest = d2;
        if (d2 <= r_sq_) neighbours_.push_back(i);
        if (d2 <= near_sq) near_.push_back(i);
    }
    if (neighbours_.empty()) {
        micros_.append(x, t);
        ids_.push_back(next_id_++);
    } else {
        // Each neighbour, in index order, moves towards the row by its own step only when the move leaves it at
        // least r from every other centre (as the earlier neighbours have just left them); otherwise only its
        // weight and scatter take the row. Centres that drift together at dense spots would leave room for new
        // micro-clusters between them without end.
        moved_.resize(dim());
        for (const std::size_t i : neighbours_) {
            const MicroList::Trial trial = micros_.trial(i, x, t, lambda_);
            micros_.moved_mean(i, x, trial, moved_);
            bool apart = true;
            for (const std::size_t j : near_) {
                if (j != i && sq_dist(moved_, micros_.mean(j), vector_) < r_sq_) {
                    apart = false;
                    break;
                }
            }
            if (apart) micros_.commit(i, x, t, trial);
            else micros_.commit_in_place(i, t, trial);
        }
        // Ids increase with the index, so the earlier neighbour holds the smaller id.
        for (std::size_t p = 0; p < neighbours_.size(); ++p) {
            for (std::size_t q = p + 1; q < neighbours_.size(); ++q) {
                shared_.add(ids_[neighbours_[p]], ids_[neighbours_[q]], t, lambda_);
            }
        }
    }
    drift_.observe(nearest, t);
    clock_ = t + 1.0;
    if (as_count(clock_) % as_count(t_gap_) == 0) cleanup(clock_);
}

void DbStream::insert_rows(std::span<const double> values, std::size_t n) {
    const std::size_t d = dim();
    for (std::size_t i = 0; i < n; ++i) {
        interrupt::poll_row(i);
        insert(values.subspan(i * d, d));
    }
}

void DbStream::cleanup(double t) {
    std::size_t kept = 0;
    micros_.retain([&](std::size_t i) {
        const bool keep = micros_.faded_weight(i, lambda_, t) >= w_weak_;  // a NaN weight goes too
        if (keep) ids_[kept++] = ids_[i];
        return keep;
    });
    ids_.resize(kept);
    shared_.retain([&](const SharedDensity::Entry& e) {
        return index_of(e.a) && index_of(e.b) && fade(lambda_, t, e.updated) * e.weight >= w_weak_;
    });
}

std::optional<std::size_t> DbStream::index_of(std::uint64_t id) const {
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return std::nullopt;
    return static_cast<std::size_t>(it - ids_.begin());
}

void DbStream::cluster() {
    const std::size_t n = micros_.size();
    labels_.clear();
    if (n == 0) return;
    std::vector<char> strong(n);
    for (std::size_t i = 0; i < n; ++i) strong[i] = micros_.faded_weight(i, lambda_, clock_) >= min_weight_;
    // The edge test is against this fixed threshold alone, not against the weights of the two ends; a weak end
    // makes no edge, so weak micro-clusters never bridge strong ones.
    const double s_min = alpha_ * min_weight_;
    UnionFind sets(n);
    for (const SharedDensity::Entry& e : shared_.entries()) {
        const auto i = index_of(e.a), j = index_of(e.b);
        if (i && j && strong[*i] && strong[*j] && fade(lambda_, clock_, e.updated) * e.weight >= s_min) {
            sets.unite(*i, *j);
        }
    }
    labels_ = number_sets(sets, [&](std::size_t i) { return strong[i] != 0; });
}

std::int64_t DbStream::label_row(std::span<const double> x) const {
    if (labels_.empty() || labels_.size() != micros_.size()) return -1;
    const auto p = micros_.nearest(x, vector_);
    return p->d2 <= r_sq_ ? labels_[p->index] : -1;
}

std::vector<std::int64_t> DbStream::predict(std::span<const double> values, std::size_t n) const {
    const std::size_t d = dim();
    return pool::map_rows<std::int64_t>(n, [&](std::size_t i) { return label_row(values.subspan(i * d, d)); });
}

}  // namespace sorvan::stream
