/*
 * Turns a stream of rows into two lists of fading micro-clusters, then groups the heavier list
 * into labelled clusters on request. Each row goes through place, which absorbs it or starts a
 * micro-cluster; the drift monitor then gets the distance found, the clock advances by one, and
 * light micro-clusters are pruned once per period. Since each row empties labels_, cluster must
 * run after the last row and before label_row or predict, which otherwise answer -1. Labels match
 * potential_ by index.
 */
#include "denstream.hpp"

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

Expected<DenStream> DenStream::create(std::size_t dim, double eps, double lambda, double beta, double mu) {
    if (dim == 0) return Error{"dim must be > 0"};
    if (!positive_finite(eps)) return Error{"eps must be finite and > 0"};
    if (!positive_finite(lambda)) return Error{"lambda must be finite and > 0"};
    if (!positive_finite(beta) || beta > 1.0) return Error{"beta must be finite and in (0, 1]"};
    if (!positive_finite(mu)) return Error{"mu must be finite and > 0"};
    // The period formula divides by beta * mu - 1, so 1 itself is refused. It also means that a
    // new micro-cluster of weight 1 is too light to be potential.
    if (beta * mu <= 1.0) return Error{"beta * mu must be > 1"};
    return DenStream(dim, eps, lambda, beta, mu);
}

// With beta * mu = 2 and lambda = 0.5 the period is log2(2 / 1) * 2 = 2 rows. The floor of 1 keeps
// the modulo in insert from dividing by zero.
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
    // The clock has already advanced, so a period of 2 prunes after the second, fourth and sixth
    // rows.
    if (as_count(clock_) % as_count(t_p_) == 0) prune(clock_);
}

// The result is a squared distance, measured before the row moves any centre.
std::optional<double> DenStream::place(std::span<const double> x, double t) {
    // Compares squared radii. A row at distance 3 from an unfaded one-row micro-cluster gives w =
    // 2 and ssd = 4.5, so 2.25, which just passes at eps = 1.5.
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
            // The commit comes first so that the weight tested for promotion includes this row.
            outliers_.commit(o->index, x, t, tr);
            // Heavy enough now: promoted, keeping its creation time.
            if (outliers_.weight(o->index) >= beta_mu_) outliers_.move_to(o->index, potential_);
            absorbed = true;
        }
    }
    if (!absorbed) outliers_.append(x, t);
    // Both lists were scanned, so the smaller distance is reported, whichever list took the row.
    // With both lists empty beforehand there is no distance to report.
    if (p && o) return std::fmin(p->d2, o->d2);
    if (p) return p->d2;
    if (o) return o->d2;
    return std::nullopt;
}

void DenStream::insert_rows(std::span<const double> values, std::size_t n) {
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

void DenStream::prune(double t) {
    // A potential micro-cluster that has become too light is dropped, not handed back to the
    // outliers.
    potential_.retain([&](std::size_t i) { return potential_.faded_weight(i, lambda_, t) >= beta_mu_; });
    // An outlier micro-cluster created at t0 stays while its faded weight keeps up with the weight that one row per
    // period since t0 would have reached.
    const double d = std::exp2(t_p_ * (-lambda_)) - 1.0;
    outliers_.retain([&](std::size_t i) {
        // Both differences are negative, so xi is positive. With t_p_ = 2 and lambda = 0.5, d is
        // -0.5: xi is 1 at age 0, 1.5 at age 2, and approaches 2 as the age grows.
        const double xi = (std::exp2(((t - outliers_.created(i)) + t_p_) * (-lambda_)) - 1.0) / d;
        return outliers_.faded_weight(i, lambda_, t) >= xi;
    });
}

void DenStream::cluster() {
    const std::size_t n = potential_.size();
    labels_.clear();
    if (n == 0) return;
    UnionFind sets(n);
    // Distances are squared, so a reach of 2 eps becomes 4 eps^2: eps = 1.5 links centres up to 3
    // apart.
    const double reach = eps2_ * 4.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const double> a = potential_.mean(i);
        for (std::size_t j = i + 1; j < n; ++j) {
            if (sq_dist(a, potential_.mean(j), vector_) <= reach) sets.unite(i, j);
        }
    }
    // The whole component must reach mu, so weights are summed at its root. With mu = 3, two
    // linked micro-clusters of weight 2 form a cluster, while either alone would be noise.
    std::vector<std::size_t> root(n);
    std::vector<double> total(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        root[i] = sets.find(i);
        total[root[i]] += potential_.faded_weight(i, lambda_, clock_);
    }
    labels_ = number_sets(sets, [&](std::size_t i) { return total[root[i]] >= mu_; });
}

std::optional<std::string> DenStream::noise_warning() const {
    // Needs a preceding cluster(): after a bare insert labels_ is empty, which also counts as no
    // clusters.
    if (clock_ == 0.0 || n_clusters() > 0) return std::nullopt;
    std::string text = "DenStream found every row noise: ";
    text += potential_.empty() ? std::string("no potential micro-cluster is left")
                               : "its potential micro-clusters (" + std::to_string(potential_.size()) +
                                     ") join into no cluster as heavy as mu=" + io::setting_text(mu_);
    text += ", so predict labels every row -1.";
    text += unreachable_weight(lambda_, "mu", mu_, "no cluster can ever form");
    return text + " Lower decay (currently " + io::setting_text(lambda_) +
           "): it counts per row, and a stationary stream of a few thousand rows keeps its micro-clusters at 0.001.";
}

std::int64_t DenStream::label_row(std::span<const double> x) const {
    // Past this guard potential_ cannot be empty, which is why p is dereferenced below without a
    // check.
    if (labels_.empty() || labels_.size() != potential_.size()) return -1;
    const auto p = nearest(potential_, x);
    return p->d2 <= eps2_ ? labels_[p->index] : -1;
}

std::vector<std::int64_t> DenStream::predict(std::span<const double> values, std::size_t n) const {
    const std::size_t d = dim();
    return pool::map_row_blocks<std::int64_t>(n,
                                              [&](std::size_t i) { return label_row(values.subspan(i * d, d)); });
}

}  // namespace sorvan::stream
