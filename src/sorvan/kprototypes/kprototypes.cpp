/*
 * Clusters rows that mix numeric, categorical and directional columns. Columns are first given
 * roles and rows are split by role; fitting then condenses the rows in one ordered pass into
 * weighted micro-clusters (leaves) and runs k-prototypes with restarts on those leaves instead of
 * on the rows. MixedCf carries the summary that makes this work: its weight, counts and sums can
 * be merged, so the cost of a whole leaf follows without revisiting its rows. One Metric, with
 * weights fixed before the pass, serves every stage of a fit, and the model keeps those weights so
 * that prediction measures in the same way.
 */
#include "kprototypes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../base/pool.hpp"
#include "../clustering/kmeans.hpp"
#include "../summary/feature_bounds.hpp"

namespace sorvan::kprototypes {
namespace {

// Marks "no index yet", both for labels before the first assignment and for a row that found no
// leaf with a finite cost.
constexpr std::size_t NO_LABEL = std::numeric_limits<std::size_t>::max();
constexpr double INF = std::numeric_limits<double>::infinity();

// Below this norm a resultant has no direction: its rows cancelled.
constexpr double MIN_RESULTANT_NORM = 1e-12;

// Scales the summed vector to unit length: {3, 4} becomes {0.6, 0.8}. Opposite rows such as {1, 0}
// and {-1, 0} cancel, and the direction is then all zeros instead of amplified rounding noise. The
// resultant must be at least as long as the direction.
void renormalise(const std::vector<double>& resultant, std::vector<double>& direction) {
    double ss = 0.0;
    for (const double r : resultant) ss += r * r;
    const double norm = std::sqrt(ss);
    if (norm <= MIN_RESULTANT_NORM) {
        std::fill(direction.begin(), direction.end(), 0.0);
    } else {
        for (std::size_t i = 0; i < direction.size(); ++i) direction[i] = resultant[i] / norm;
    }
}

// The (mean, modes, direction) of a growing list of features in flat rows, for the row scans.
class PointTable {
public:
    // The table holds copies, so a feature that changes later has to be written back with assign.
    // Row offsets are computed from the layout's block lengths, which every stored feature must
    // therefore match.
    explicit PointTable(const MixedLayout& layout)
        : n_num_(layout.n_num), n_cat_(layout.cards.size()), n_dir_(layout.n_dir) {}

    // Counted separately because a block can have no columns, and then its vector's length says
    // nothing about the number of rows.
    std::size_t size() const noexcept { return size_; }

    void reserve(std::size_t count) {
        means_.reserve(count * n_num_);
        modes_.reserve(count * n_cat_);
        dirs_.reserve(count * n_dir_);
    }
    void push_back(const MixedCf& f) {
        means_.insert(means_.end(), f.mean.begin(), f.mean.end());
        modes_.insert(modes_.end(), f.modes.begin(), f.modes.end());
        dirs_.insert(dirs_.end(), f.direction.begin(), f.direction.end());
        ++size_;
    }
    // Overwrites row j in place, so j must already have been pushed.
    void assign(std::size_t j, const MixedCf& f) {
        std::copy(f.mean.begin(), f.mean.end(), means_.begin() + static_cast<std::ptrdiff_t>(j * n_num_));
        std::copy(f.modes.begin(), f.modes.end(), modes_.begin() + static_cast<std::ptrdiff_t>(j * n_cat_));
        std::copy(f.direction.begin(), f.direction.end(), dirs_.begin() + static_cast<std::ptrdiff_t>(j * n_dir_));
    }
    // The spans point into the table's own vectors; a push_back that reallocates them makes
    // earlier results invalid.
    MixedPoint operator[](std::size_t j) const noexcept {
        return {std::span<const double>(means_).subspan(j * n_num_, n_num_),
                std::span<const std::uint64_t>(modes_).subspan(j * n_cat_, n_cat_),
                std::span<const double>(dirs_).subspan(j * n_dir_, n_dir_)};
    }

private:
    std::vector<double> means_;
    std::vector<std::uint64_t> modes_;
    std::vector<double> dirs_;
    std::size_t n_num_, n_cat_, n_dir_;
    std::size_t size_ = 0;
};

// 1 + the largest code of each categorical column. An error when the count lists of as many micro-clusters as the
// fit can make would hold more than MAX_COUNT_ENTRIES entries.
Expected<std::vector<std::size_t>> cards_of(const SplitRows& rows, std::uint64_t max_leaves) {
    std::vector<std::uint64_t> largest(rows.n_cat, 0);
    for (std::size_t i = 0; i < rows.n; ++i) {
        const auto codes = rows.row(i).codes;
        for (std::size_t c = 0; c < rows.n_cat; ++c) largest[c] = std::max(largest[c], codes[c]);
    }
    // A fit makes no more leaves than it has rows, and a budget of 0 counts as 1, as in
    // leader_pass. With at least one row the value is never 0, which the division below relies on.
    const std::uint64_t leaves = std::min<std::uint64_t>(std::max<std::uint64_t>(max_leaves, 1), rows.n);
    // The empty case is handled apart because max_element would return the end iterator, which
    // must not be read.
    const std::uint64_t top = rows.n_cat == 0 ? 0 : *std::max_element(largest.begin(), largest.end());
    // Once the largest code is below the limit no card exceeds it, and the running sum stops before it can wrap.
    bool fits = top < MAX_COUNT_ENTRIES;
    std::uint64_t per_leaf = 0;
    for (std::size_t c = 0; fits && c < rows.n_cat; ++c) {
        // Comparing with the quotient asks whether per_leaf * leaves stays within the limit,
        // without a product that could overflow. Largest codes 2 and 4 give 3 + 5 = 8 counts per
        // leaf, or 8000 for 1000 leaves.
        per_leaf += largest[c] + 1;
        fits = per_leaf <= MAX_COUNT_ENTRIES / leaves;
    }
    if (!fits) {
        return Error{"categorical code " + std::to_string(top) +
                     " is too large: micro-clusters keep one count per code value from 0 to the largest, and " +
                     std::to_string(leaves) + " of them would need more than " + std::to_string(MAX_COUNT_ENTRIES) +
                     " counts; recode each categorical column as 0, 1, 2, ... or lower max_leaves"};
    }
    std::vector<std::size_t> cards(rows.n_cat);
    // Codes 0, 3, 1 give a card of 4, since counts are indexed directly by code and unused codes
    // still take a slot. The check above has ruled out a largest code at which the + 1 would wrap.
    for (std::size_t c = 0; c < rows.n_cat; ++c) cards[c] = static_cast<std::size_t>(largest[c] + 1);
    return cards;
}

struct Best {
    std::size_t index;
    double cost;
};

// Candidates from, ..., n - 1 in order against `best`: only a strictly smaller cost replaces it, so ties keep the
// earlier candidate, a NaN cost never wins and a NaN best is never replaced.
template <class Cost>
Best first_smallest(Best best, std::size_t from, std::size_t n, Cost cost) {
    for (std::size_t j = from; j < n; ++j) {
        const double c = cost(j);
        if (c < best.cost) best = {j, c};
    }
    return best;
}

// The nearest prototype of leaf l, prototype 0 starting as the best.
std::size_t nearest_prototype(const MixedCf& l, std::span<const MixedCf> prototypes, const Metric& metric) {
    const auto cost = [&](std::size_t j) { return metric.leaf_cost(l, prototypes[j]); };
    return first_smallest({0, cost(0)}, 1, prototypes.size(), cost).index;
}

// labels[i] is the prototype index of leaf i; cost is the objective by which restarts are
// compared.
struct Restart {
    std::vector<std::size_t> labels;
    double cost = 0.0;
};

// One k-prototypes restart: seeding, then assignment and update until no label changes or the cap is reached.
Restart run_restart(std::span<const MixedCf> leaves, std::size_t k, const Metric& metric, std::uint64_t max_iter,
                    SplitMix64& state) {
    // Reads the first leaf, so the span must not be empty.
    const MixedLayout layout = leaves[0].layout();
    std::vector<MixedCf> prototypes = seed_prototypes(leaves, k, metric, state);
    Restart r;
    // No real prototype index equals NO_LABEL, so the first pass always counts as a change.
    r.labels.assign(leaves.size(), NO_LABEL);
    // A limit of 0 still runs one pass; the cost loop at the end needs real labels to index the
    // prototypes.
    const std::uint64_t cap = std::max<std::uint64_t>(max_iter, 1);
    for (std::uint64_t t = 1;; ++t) {
        interrupt::poll();
        bool changed = false;
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            const std::size_t j = nearest_prototype(leaves[i], prototypes, metric);
            changed = changed || j != r.labels[i];
            r.labels[i] = j;
        }
        // Prototypes are rebuilt from empty features on each pass, by merging the leaves that
        // carry each label. Nothing has to be subtracted when a leaf moves to another cluster.
        std::vector<MixedCf> fresh(k, MixedCf(layout));
        for (std::size_t i = 0; i < leaves.size(); ++i) fresh[r.labels[i]].merge(leaves[i]);
        // An emptied cluster keeps its previous prototype.
        for (std::size_t j = 0; j < k; ++j) {
            if (fresh[j].w > 0.0) prototypes[j] = std::move(fresh[j]);
        }
        // The test comes after the update, so the prototypes match the final labels even when the
        // cap ends the loop.
        if (t == cap || !changed) break;
    }
    // The objective over the rows: each leaf's own scatter plus its rows' cost against the prototype.
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        // leaf_cost treats the leaf's rows as if they sat at its mean, so their spread has to be
        // added. Rows 1 and 3 have mean 2 and scatter 2; against a prototype at 5 the cost is 2 *
        // 9 = 18, and 18 + 2 = 20 equals 16 + 4 taken row by row.
        double scatter = 0.0;
        for (const double s : leaves[i].ssd) scatter += s;
        r.cost = (r.cost + scatter) + metric.leaf_cost(leaves[i], prototypes[r.labels[i]]);
    }
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The mixed feature
// ---------------------------------------------------------------------------------------------------------------

MixedCf::MixedCf(const MixedLayout& layout)
    : mean(layout.n_num, 0.0),
      ssd(layout.n_num, 0.0),
      modes(layout.cards.size(), 0),
      resultant(layout.n_dir, 0.0),
      direction(layout.n_dir, 0.0) {
    // One zeroed count list per categorical column, with a slot for each code below the column's
    // card.
    counts.reserve(layout.cards.size());
    for (const std::size_t card : layout.cards) counts.emplace_back(card, 0.0);
}

// The shape is read back from the vector lengths, so a feature needs no separate record of its
// layout.
MixedLayout MixedCf::layout() const {
    MixedLayout layout;
    layout.cards.reserve(counts.size());
    for (const auto& c : counts) layout.cards.push_back(c.size());
    layout.n_num = mean.size();
    layout.n_dir = resultant.size();
    return layout;
}

// Adds one row of weight 1 with a running update, so no earlier rows are needed. Rows 1 and then 3
// give mean 1 and ssd 0, then d = 2 with a = b = 0.5, hence ssd 2 and mean 2.
void MixedCf::add_point(std::span<const double> x_num, std::span<const std::uint64_t> x_codes,
                        std::span<const double> x_dir) {
    const double w1 = w + 1.0;
    const double a = 1.0 / w1;
    const double b = 1.0 - a;
    const std::size_t n_num = std::min({mean.size(), ssd.size(), x_num.size()});
    for (std::size_t j = 0; j < n_num; ++j) {
        const double d = x_num[j] - mean[j];
        // d is the deviation from the old mean and b * d the deviation from the new one; their
        // product is the exact growth of the squared deviations. For the first row b is 0, so ssd
        // does not grow and the mean becomes the row itself.
        ssd[j] += d * (b * d);
        mean[j] += a * d;
    }
    w = w1;
    const std::size_t n_cat = std::min(counts.size(), x_codes.size());
    for (std::size_t c = 0; c < n_cat; ++c) {
        const std::uint64_t v = x_codes[c];
        std::vector<double>& count = counts[c];
        // The code is used as an index without a check, so it must lie below the column's card.
        // Within a fit this holds because cards_of scanned the same rows.
        count[v] += 1.0;
        // Only a strictly more frequent code takes the mode over.
        if (count[v] > count[modes[c]]) modes[c] = v;
    }
    const std::size_t n_dir = std::min(resultant.size(), x_dir.size());
    // The raw sum is kept beside the unit direction, because sums can be added and merged exactly
    // where unit vectors cannot.
    for (std::size_t i = 0; i < n_dir; ++i) resultant[i] += x_dir[i];
    renormalise(resultant, direction);
}

// Joins two summaries as if all their rows had been added to one. The mode can still differ on
// ties: adding code 1 and then code 0 leaves mode 1, while merging that feature into an empty one
// yields mode 0.
void MixedCf::merge(const MixedCf& other) {
    if (other.w > 0.0) {
        // An empty target takes over the numeric part unchanged. Its counts and resultant are
        // zero, so the additions further down give the right result for it as well.
        if (w <= 0.0) {
            mean = other.mean;
            ssd = other.ssd;
            w = other.w;
        } else {
            const double total = w + other.w;
            const double f = other.w / total;
            // Weight of the squared gap between the two means. Rows {1, 3} and {5, 7} have means 2
            // and 6, ssd 2 each and weight 2 each: g = 1 and d = 4, so ssd = 16 + 4 = 20 and the
            // mean becomes 4.
            const double g = (w * other.w) / total;
            const std::size_t n_num = std::min({mean.size(), ssd.size(), other.mean.size(), other.ssd.size()});
            for (std::size_t j = 0; j < n_num; ++j) {
                const double d = other.mean[j] - mean[j];
                ssd[j] = g * d * d + (other.ssd[j] + ssd[j]);
                mean[j] += d * f;
            }
            w = total;
        }
    }
    const std::size_t n_cat = std::min(counts.size(), other.counts.size());
    for (std::size_t c = 0; c < n_cat; ++c) {
        std::vector<double>& count = counts[c];
        const std::vector<double>& add = other.counts[c];
        const std::size_t m = std::min(count.size(), add.size());
        // The mode has to be found again from the summed counts, as it may be the mode of neither
        // side: {3, 2, 0} and {0, 2, 3} add up to {3, 4, 3}, whose mode is 1.
        for (std::size_t v = 0; v < m; ++v) count[v] += add[v];
        // The first maximum: the lowest code among equal counts.
        std::uint64_t mode = 0;
        // Code 0 is the starting candidate. A column with an empty count list keeps mode 0 without
        // being read.
        for (std::size_t v = 1; v < count.size(); ++v) {
            if (count[v] > count[mode]) mode = v;
        }
        if (c < modes.size()) modes[c] = mode;
    }
    const std::size_t n_dir = std::min(resultant.size(), other.resultant.size());
    for (std::size_t i = 0; i < n_dir; ++i) resultant[i] += other.resultant[i];
    if (!resultant.empty()) renormalise(resultant, direction);
}

// ---------------------------------------------------------------------------------------------------------------
// Rows and roles
// ---------------------------------------------------------------------------------------------------------------

Expected<SplitRows> split(std::span<const double> values, std::size_t n, std::size_t dim,
                          std::span<const Role> roles) {
    require(values.size() >= n * dim && roles.size() == dim, "split rows need n * dim values and dim roles");
    SplitRows out;
    out.n = n;
    for (const Role r : roles) {
        out.n_cat += r == Role::Categorical ? 1 : 0;
        out.n_dir += r == Role::Directional ? 1 : 0;
    }
    // Whatever is neither categorical nor directional is numeric, so the three block sizes always
    // add up to dim.
    out.n_num = dim - out.n_cat - out.n_dir;
    out.num.reserve(n * out.n_num);
    out.codes.reserve(n * out.n_cat);
    out.dir.reserve(n * out.n_dir);
    // Codes at or beyond 2^64 have no exact unsigned value; they become the largest one.
    constexpr double CODE_LIMIT = 18446744073709551616.0;
    // The caller's rows may change after their check (another thread writing the array): each value is read once,
    // and the numeric and directional values are checked again as copied. A code is checked as it is read.
    const double limit = bounds::row_limit<double>(dim);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = values.data() + i * dim;
        for (std::size_t j = 0; j < dim; ++j) {
            const double v = row[j];
            switch (roles[j]) {
                case Role::Numeric:
                    out.num.push_back(v);
                    break;
                // An infinite code fails too, because infinity minus infinity is NaN. Negative
                // zero passes and is stored as code 0.
                case Role::Categorical:
                    // The difference is NaN for a NaN, so a NaN fails as a fraction does.
                    if (v < 0.0 || v - std::trunc(v) != 0.0) return Error{MSG_BAD_CODES};
                    // Converting a double of 2^64 or more to this type is undefined behaviour, so
                    // the comparison must come first. cards_of later rejects the largest value as
                    // too large.
                    out.codes.push_back(v >= CODE_LIMIT ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(v));
                    break;
                default:
                    out.dir.push_back(v);
                    break;
            }
        }
        // Both spans cover only the row just appended; u is writable because the directional part
        // is normalised in place below.
        const std::span<const double> x(out.num.data() + i * out.n_num, out.n_num);
        const std::span<double> u(out.dir.data() + i * out.n_dir, out.n_dir);
        if (!bounds::within_row_limit<double>(x, limit) || !bounds::within_row_limit<double>(u, limit))
            throw bounds::RowsChanged{};
        // Each directional row becomes a unit vector, so its dot product with a unit direction is
        // a cosine. An all-zero row has no direction and stays zero.
        if (out.n_dir > 0) {
            double ss = 0.0;
            for (const double x : u) ss += x * x;
            if (ss > 0.0) {
                const double norm = std::sqrt(ss);
                for (double& x : u) x /= norm;
            }
        }
    }
    return out;
}

// Columns in neither list stay numeric. The lists are checked in order, so a fault in the
// categorical list is reported before one in the directional list.
Expected<std::vector<Role>> assign_roles(std::size_t dim, std::span<const std::uint64_t> categorical,
                                         std::span<const std::uint64_t> directional) {
    std::vector<Role> roles(dim, Role::Numeric);
    // Also catches an index that appears twice in the same list.
    std::vector<bool> listed(dim, false);
    const auto give = [&](std::span<const std::uint64_t> indices, Role role, const char* block) -> Status {
        for (const std::uint64_t j : indices) {
            if (j >= dim) {
                return Error{std::string(block) + " column index " + std::to_string(j) + " is out of range for " +
                             std::to_string(dim) + " features"};
            }
            if (listed[j]) return Error{"column " + std::to_string(j) + " is listed in more than one block"};
            listed[j] = true;
            roles[j] = role;
        }
        return {};
    };
    if (Status s = give(categorical, Role::Categorical, "categorical"); !s) return Error{s.error()};
    if (Status s = give(directional, Role::Directional, "directional"); !s) return Error{s.error()};
    const std::size_t n_cat = categorical.size(), n_dir = directional.size();
    // Every accepted index is distinct and below dim, so this subtraction cannot wrap below zero.
    // A dim of 0 ends here as well.
    if (dim - n_cat - n_dir == 0) return Error{MSG_NO_NUMERIC};
    if (n_cat == 0 && n_dir == 0) return Error{MSG_NO_MIXED};
    // Scaled to unit length, a single column could only be 1, -1 or 0, which leaves no angle to
    // compare.
    if (n_dir == 1) return Error{MSG_ONE_DIRECTION};
    return roles;
}

// ---------------------------------------------------------------------------------------------------------------
// Dissimilarities
// ---------------------------------------------------------------------------------------------------------------

Metric::Metric(double gamma_, double gamma_dir_, std::size_t n_num)
    : gamma(gamma_), gamma_dir(gamma_dir_), vector(kernels::vector_path(n_num)) {}

// The path was chosen from n_num when the Metric was built, so all distances of one Metric are
// computed the same way and remain comparable.
double Metric::sq_distance(std::span<const double> a, std::span<const double> b) const {
    if (vector) return kernels::simd_sq_euclidean(a, b);
    return kernels::scalar_sq_euclidean(a, b);
}

// The directional dot products always run in column order, never through the vector kernel.
double Metric::point_cost(const MixedPoint& x, const MixedPoint& p) const {
    // With a squared distance of 4, gamma 0.5 and two differing codes the cost is 4 + 0.5 * 2 = 5.
    // Orthogonal directions with gamma_dir 1 add 2 more.
    const double num = sq_distance(x.num, p.num);
    const std::size_t n_cat = std::min(x.codes.size(), p.codes.size());
    std::size_t mismatches = 0;
    for (std::size_t c = 0; c < n_cat; ++c) mismatches += x.codes[c] != p.codes[c] ? 1 : 0;
    const double cost = num + gamma * static_cast<double>(mismatches);
    if (p.dir.empty()) return cost;
    // For unit vectors this is their squared distance: 0 when aligned, 2 when orthogonal, 4 when
    // opposite. A zero direction, on either side, gives 2 whatever the other one is.
    return cost + gamma_dir * (2.0 - 2.0 * kernels::scalar_dot<double>(x.dir, p.dir));
}

// The summed cost of all rows in leaf l against prototype p, apart from the leaf's own numeric
// scatter. It is not symmetric: l supplies weight, counts and resultant, while p supplies only its
// mean, modes and direction.
double Metric::leaf_cost(const MixedCf& l, const MixedCf& p) const {
    const double num = sq_distance(l.mean, p.mean);
    double q = 0.0;
    const std::size_t n_cat = std::min(l.counts.size(), p.modes.size());
    // The rows of the leaf that lack the prototype's mode: with weight 5 and 3 rows holding that
    // code, 2 mismatches are added. The leaf's counts are indexed by the prototype's code, so both
    // must share the same cards.
    for (std::size_t c = 0; c < n_cat; ++c) q += l.w - l.counts[c][p.modes[c]];
    const double cost = l.w * num + gamma * q;
    if (p.direction.empty()) return cost;
    // Summing 2 - 2 * (u . p) over the rows u of the leaf gives 2 * w - 2 * (resultant . p), which
    // is why the unnormalised resultant is used here.
    return cost + gamma_dir * (2.0 * l.w - 2.0 * kernels::scalar_dot<double>(l.resultant, p.direction));
}

// A weight given by the caller is kept as it is; a missing one is derived from the spread of the
// numeric columns, so that the other blocks count on a similar scale. Needs at least one row and
// one numeric column, since both counts are divisors.
Metric resolve_weights(const SplitRows& rows, std::optional<double> gamma, std::optional<double> gamma_dir) {
    const std::size_t n_num = rows.n_num;
    const double n = static_cast<double>(rows.n);
    std::vector<double> means(n_num, 0.0), ss(n_num, 0.0);
    for (std::size_t i = 0; i < rows.n; ++i) {
        const auto x = rows.row(i).num;
        for (std::size_t j = 0; j < n_num; ++j) means[j] += x[j];
    }
    for (double& m : means) m /= n;
    // The deviations need the finished means, hence a second pass over the rows.
    for (std::size_t i = 0; i < rows.n; ++i) {
        const auto x = rows.row(i).num;
        for (std::size_t j = 0; j < n_num; ++j) {
            const double d = x[j] - means[j];
            ss[j] += d * d;
        }
    }
    if (!gamma) {
        double sum_sd = 0.0;
        for (const double s : ss) sum_sd += std::sqrt(s / n);
        const double mean_sd = sum_sd / static_cast<double>(n_num);
        // Column deviations of 2 and 4 average 3 and give gamma 1.5. When the numeric columns are
        // constant the fallback is 1, as a weight of 0 would make the categories irrelevant.
        gamma = mean_sd > 0.0 ? 0.5 * mean_sd : 1.0;
    }
    if (!gamma_dir) {
        double total = 0.0;
        for (const double s : ss) total += s;
        // The mean of the column variances: variances 4 and 16 give 10. It is a squared quantity,
        // like the directional cost it scales.
        const double variance = total * ((1.0 / n) / static_cast<double>(n_num));
        gamma_dir = variance > 0.0 ? variance : 1.0;
    }
    return Metric(*gamma, *gamma_dir, n_num);
}

// ---------------------------------------------------------------------------------------------------------------
// Leader pass and clustering of the leaves
// ---------------------------------------------------------------------------------------------------------------

std::vector<MixedCf> leader_pass(const SplitRows& rows, const MixedLayout& layout, const Metric& metric,
                                 double threshold, std::uint64_t max_leaves) {
    // A row joins its nearest leaf if the cost is within the threshold, and otherwise opens a new
    // one while the budget lasts. With threshold 1 and rows 0, 0.5 and 3 in one numeric column,
    // all else equal, 0.5 costs 0.25 and moves the first leaf to 0.25; 3 then costs 7.5625 and
    // opens a second. The leaves therefore depend on row order.
    const std::uint64_t budget = std::max<std::uint64_t>(max_leaves, 1);
    std::vector<MixedCf> leaves;
    // Row j of the table mirrors leaves[j], so both must change together; the scan reads only the
    // table.
    PointTable table(layout);
    const std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(budget, rows.n));
    leaves.reserve(expected);
    table.reserve(expected);
    for (std::size_t i = 0; i < rows.n; ++i) {
        interrupt::poll_row(i);
        const MixedPoint x = rows.row(i);
        const auto cost_to = [&](std::size_t j) { return metric.point_cost(x, table[j]); };
        // The first strictly smallest cost below +inf.
        const auto [nearest, cost] = first_smallest({NO_LABEL, INF}, 0, table.size(), cost_to);
        const bool full = leaves.size() >= budget;
        // With the budget spent and no finite cost anywhere (infinite or NaN weights), the row joins the first leaf
        // as on a tie, so the budget holds.
        const std::size_t best = nearest == NO_LABEL && full ? 0 : nearest;
        // Once the budget is spent the threshold no longer matters and the row goes to its nearest
        // leaf. The very first row finds an empty table and so always opens a leaf.
        if (best != NO_LABEL && (cost <= threshold || full)) {
            leaves[best].add_point(x.num, x.codes, x.dir);
            // Adding the row moved the leaf's mean, and perhaps its modes and direction; without
            // this copy the following rows would be compared with its old position.
            table.assign(best, leaves[best]);
        } else {
            leaves.emplace_back(layout);
            leaves.back().add_point(x.num, x.codes, x.dir);
            table.push_back(leaves.back());
        }
    }
    return leaves;
}

std::vector<MixedCf> seed_prototypes(std::span<const MixedCf> leaves, std::size_t k, const Metric& metric,
                                     SplitMix64& state) {
    // Chooses k leaves as starting prototypes in the k-means++ manner: the first at random in
    // proportion to weight, each later one in proportion to weight times the cost to the nearest
    // prototype chosen so far.
    const std::size_t n = leaves.size();
    std::vector<double> mass(n);
    for (std::size_t i = 0; i < n; ++i) mass[i] = leaves[i].w;
    std::size_t pick = kmeans::detail::weighted_pick(mass, kmeans::detail::total_of(mass), state);
    std::vector<MixedCf> prototypes;
    prototypes.reserve(k);
    prototypes.push_back(leaves[pick]);
    std::vector<double> nearest(n);
    // This is the cost per row between two representative points; the leaf's weight is multiplied
    // in when the masses are formed.
    for (std::size_t i = 0; i < n; ++i) nearest[i] = metric.point_cost(leaves[i].point(), leaves[pick].point());
    while (prototypes.size() < k) {
        // Weights 10 and 2 with costs 1 and 9 give masses 10 and 18, so a small but distant leaf
        // can outweigh a large near one. A leaf already chosen has a cost of about 0, unless its
        // direction cancelled out.
        for (std::size_t i = 0; i < n; ++i) mass[i] = leaves[i].w * nearest[i];
        pick = kmeans::detail::weighted_pick(mass, kmeans::detail::total_of(mass), state);
        prototypes.push_back(leaves[pick]);
        for (std::size_t i = 0; i < n; ++i) {
            // Only the newest prototype can lower a leaf's smallest cost, so one scan per pick is
            // enough.
            const double c = metric.point_cost(leaves[i].point(), leaves[pick].point());
            if (c < nearest[i]) nearest[i] = c;
        }
    }
    return prototypes;
}

std::vector<std::size_t> cluster_leaves(std::span<const MixedCf> leaves, std::size_t k, const Metric& metric,
                                        std::uint64_t max_iter, std::uint64_t n_init, std::uint64_t seed) {
    // Both conditions are needed further on: run_restart reads leaves[0], and seeding always
    // places a first prototype, so k must be at least 1.
    require(!leaves.empty(), "need at least one micro-cluster");
    require(k >= 1 && k <= leaves.size(), "k must lie between 1 and the number of micro-clusters");
    // One stream for all restarts, in order: restart r continues where r - 1 stopped.
    SplitMix64 state(seed);
    const std::uint64_t restarts = std::max<std::uint64_t>(n_init, 1);
    // The first restart is the starting best, so labels exist even if no later run replaces them.
    Restart best = run_restart(leaves, k, metric, max_iter, state);
    for (std::uint64_t r = 1; r < restarts; ++r) {
        interrupt::poll();
        Restart next = run_restart(leaves, k, metric, max_iter, state);
        if (kmeans::detail::replaces_best(next.cost, best.cost)) best = std::move(next);
    }
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
    return std::move(best.labels);
}

Expected<KpModel> fit(const SplitRows& rows, std::vector<Role> roles, const Params& params) {
    require(rows.n >= 1, "need at least one row");
    // Runs before any leaf exists, so codes that would need oversized count lists end in an error
    // instead of a huge allocation.
    Expected<std::vector<std::size_t>> cards = cards_of(rows, params.max_leaves);
    if (!cards) return Error{cards.error()};
    const MixedLayout layout{std::move(*cards), rows.n_num, rows.n_dir};
    // The weights are settled from all rows before the pass and stay fixed from then on.
    const Metric metric = resolve_weights(rows, params.gamma, params.gamma_dir);

    KpModel model;
    model.leaves = leader_pass(rows, layout, metric, params.threshold, params.max_leaves);
    require(!model.leaves.empty(), "need at least one micro-cluster");
    // Asking for 8 clusters when the pass made only 5 leaves gives k = 5, and asking for 0 gives
    // 1. The check above keeps the upper bound at 1 or more, which clamp requires.
    const std::size_t k =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(params.n_clusters, 1, model.leaves.size()));
    model.labels = cluster_leaves(model.leaves, k, metric, params.max_iter, params.n_init, params.seed);
    // Counts the labels actually in use; this can be fewer than k, because a prototype may end
    // with no leaves.
    std::vector<bool> seen(k, false);
    for (const std::size_t label : model.labels) {
        model.n_clusters_found += seen[label] ? 0 : 1;
        seen[label] = true;
    }
    model.roles = std::move(roles);
    // Stores the weights as resolved, so that predict does not derive different ones from its own
    // rows.
    model.gamma = metric.gamma;
    model.gamma_dir = metric.gamma_dir;
    model.dim = model.roles.size();
    model.n_num = rows.n_num;
    model.n_cat = rows.n_cat;
    model.n_dir = rows.n_dir;
    return model;
}

// ---------------------------------------------------------------------------------------------------------------
// Read-outs of a model
// ---------------------------------------------------------------------------------------------------------------

Protos protos(const KpModel& model) {
    // The model stores leaves and labels but no prototypes, so they are rebuilt here by merging
    // the leaves of each label. The result is written as flat rows, one per label.
    MixedLayout layout;
    if (!model.leaves.empty()) {
        layout = model.leaves.front().layout();
    } else {
        // Without leaves the shape comes from the stored column counts, with empty count lists.
        layout = MixedLayout{std::vector<std::size_t>(model.n_cat, 0), model.n_num, model.n_dir};
    }
    Protos out;
    // The number of rows is the largest label plus 1: labels 0, 2, 2 give 3 rows. Label 1 has no
    // leaf there, so its row keeps the zeros of an empty feature.
    for (const std::size_t label : model.labels) out.rows = std::max(out.rows, label + 1);
    std::vector<MixedCf> merged(out.rows, MixedCf(layout));
    const std::size_t m = std::min(model.labels.size(), model.leaves.size());
    for (std::size_t j = 0; j < m; ++j) merged[model.labels[j]].merge(model.leaves[j]);
    for (const MixedCf& p : merged) {
        out.centroids.insert(out.centroids.end(), p.mean.begin(), p.mean.end());
        for (const std::uint64_t code : p.modes) out.modes.push_back(static_cast<std::int64_t>(code));
        out.directions.insert(out.directions.end(), p.direction.begin(), p.direction.end());
    }
    return out;
}

// Each row takes the label of its nearest leaf, not of its nearest prototype, so a cluster can
// have a shape that its centroid alone would not give. A training row may also get another label
// than the leaf it joined, since leaves move as later rows arrive.
std::vector<std::int64_t> predict(const KpModel& model, const SplitRows& rows) {
    require(!model.leaves.empty() && model.labels.size() == model.leaves.size(),
            "a model has one label per micro-cluster");
    require(rows.n_num == model.n_num && rows.n_cat == model.n_cat && rows.n_dir == model.n_dir,
            "rows must be split like the training rows");
    // All leaves are copied into flat rows once, before the scan, and are only read from then on.
    PointTable table(model.leaves.front().layout());
    table.reserve(model.leaves.size());
    for (const MixedCf& leaf : model.leaves) table.push_back(leaf);
    const Metric metric(model.gamma, model.gamma_dir, model.n_num);
    return pool::map_row_blocks<std::int64_t>(rows.n, [&](std::size_t i) {
        // Codes never seen in training need no special case: point_cost only compares codes for
        // equality and never uses them as an index.
        const MixedPoint x = rows.row(i);
        const auto cost = [&](std::size_t j) { return metric.point_cost(x, table[j]); };
        // The first micro-cluster starts as the best.
        const std::size_t best = first_smallest({0, cost(0)}, 1, table.size(), cost).index;
        return static_cast<std::int64_t>(model.labels[best]);
    });
}

}  // namespace sorvan::kprototypes
