#include "dbstream.hpp"

#include <algorithm>
#include <cmath>

#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../base/pool.hpp"
#include "../base/random.hpp"
#include "../base/union_find.hpp"
#include "../io/text.hpp"
#include "../summary/feature_bounds.hpp"

namespace sorvan::stream {

using detail::number_sets;
using detail::positive_finite;
using detail::sq_dist;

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
      r_(r),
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
    // The caller's rows may change after their check (another thread writing the array): each is read once, into
    // a checked copy, so a value written meanwhile never enters a micro-cluster.
    bounds::RowCopy<double> row(d);
    const interrupt::RowPolls polls(d);
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        insert(row.take(values.subspan(i * d, d)));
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

std::optional<std::string> DbStream::noise_warning() const {
    if (clock_ == 0.0 || n_clusters() > 0) return std::nullopt;
    std::string text = "DbStream found every row noise: ";
    if (micros_.empty()) {
        text += "no micro-cluster is left";
    } else {
        double heaviest = 0.0;
        for (std::size_t i = 0; i < micros_.size(); ++i) {
            heaviest = std::fmax(heaviest, micros_.faded_weight(i, lambda_, clock_));
        }
        text += "no micro-cluster reached min_weight=" + io::setting_text(min_weight_) + " (the heaviest of " +
                std::to_string(micros_.size()) + " weighs " + io::rounded_decimal(heaviest, 3) + ")";
    }
    text += ", so predict labels every row -1.";
    text += unreachable_weight(lambda_, "min_weight", min_weight_, "no micro-cluster can ever be strong");
    return text + " Lower decay (currently " + io::setting_text(lambda_) +
           ") so that micro-clusters keep more of their rows' weight, or raise r (currently " + io::setting_text(r_) +
           ") so that each takes more rows.";
}

std::int64_t DbStream::label_row(std::span<const double> x) const {
    if (labels_.empty() || labels_.size() != micros_.size()) return -1;
    const auto p = micros_.nearest(x, vector_);
    return p->d2 <= r_sq_ ? labels_[p->index] : -1;
}

std::vector<std::int64_t> DbStream::predict(std::span<const double> values, std::size_t n) const {
    const std::size_t d = dim();
    return pool::map_row_blocks<std::int64_t>(n,
                                              [&](std::size_t i) { return label_row(values.subspan(i * d, d)); });
}

}  // namespace sorvan::stream
