#include "hdbscan_trials.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <numbers>
#include <numeric>
#include <utility>

#include "../base/interrupt.hpp"
#include "../base/pool.hpp"
#include "../io/text.hpp"
#include "../summary/feature_kinds.hpp"
#include "../clustering/keywords.hpp"
#include "pipeline.hpp"

namespace sorvan::hdbscan {
namespace {

constexpr std::size_t TWO_MODES_BINS = 256;
// The share of the mass left beyond each end of the bins: the far tails would stretch them thin.
constexpr double TWO_MODES_TAIL = 0.001;

// A cluster holds together when its rows stay in it, on average, down to two thirds of the distance at which it
// parted from the rest (Hdbscan::persistence): splinters of one group score below 0.2, the two moons 0.65 and more,
// groups apart 1 and far more. A cluster of LARGE of the rows or more holds together from LARGE_HOLDS, since the
// tails of a large group leave it early: two Gaussian groups 4 deviations apart score 0.36 to 0.47. A cluster of one
// leaf holds together when the nearest other leaf lies further from it than APART times the two leaves' root mean
// square radii together (a small group of its own).
constexpr double HOLDS = 0.5;
constexpr double LARGE = 0.05;
constexpr double LARGE_HOLDS = 0.1;
constexpr double APART = 4.0;
// A cluster of REAL of the rows or more is a group of its own, whether or not it holds together: two Gaussian groups
// in 16 columns hold together at 0.05; the splinters of one group weigh less.
constexpr double REAL = 0.01;
// Pieces lighter than PART of the rows in all are not weighed. A setting mends the answer when what it shows the
// answer wrong about outweighs what the answer shows it wrong about by MEND of the rows: a group of 1 % of the rows
// that a setting finds in part, beside one of 99 %, moves the adjusted Rand index from 0.1 to 0.96.
constexpr double PART = 0.002;
constexpr double MEND = 0.0025;
// A setting merges groups when the rows it merges with others weigh more than JOINS of the rows it mends: the head
// puts two far groups of one leaf each in one cluster as readily at a min_samples that parts dozens of others. A
// setting whose clusters are pieces of one group in more than JOINS of the rows it clusters splits a group still.
constexpr double JOINS = 0.1;
// Where the answer's clusters that hold together hold at most (1 - SAMPLES_HELD) of the rows, groups may have merged
// (the clusters of one Gaussian group, or of many merged groups, hold together less).
constexpr double SAMPLES_HELD = 0.05;
// A setting is never advised where it calls FEWER of the rows more noise than the answer does (it drops what the
// answer holds: one Gaussian group cut at n / 100 leaves half its rows noise), or where one of its clusters holds
// most of two clusters of the answer of KEPT of
// the rows or more each (it joins what the answer keeps apart, however the modes between them read). Nor where it
// gives more than SPLINTERED clusters and those that hold together hold less than SHATTERED of the rows it clusters:
// it splinters groups, as a min_samples below a leaf's rows does to groups of thousands (many small groups, a leaf
// or a few each, hold together at 0.6 and more; the splinters of wide groups at 0.3 and less).
constexpr double FEWER = 0.1;
// A part at a shallow valley of density (TWO_MODES_SHALLOW) counts only for a setting that calls at most KEEPS of
// the rows more noise than the answer: one that calls more cuts the large group's tail too, and gains less than one
// that keeps it (a group of 1 % 5.5 deviations beside the rest, cut so at 6.7 % more noise: ARI 0.19, where a
// min_samples with a min_cluster_size gives 0.85 at 0.6 %).
constexpr double KEEPS = 0.02;
// A setting that only gathers splinters of the answer says they are pieces of groups: it is never advised where it
// still leaves more than SPLINTERS_LEFT clusters that neither hold together nor reach REAL of the rows (one Gaussian
// group in 2 columns gathered at the rows a leaf holds, beside 10 such splinters), nor, where it gathers them into
// one cluster, where it calls GATHERED_FEWER of the rows more noise than the answer does: those rows are that one
// group's own (one Gaussian group in 16 columns so gathered, 9.4 % more of its rows noise, keeps 88 % in its cluster).
constexpr std::size_t SPLINTERS_LEFT = 4;
constexpr double GATHERED_FEWER = 0.08;
constexpr double SHATTERED = 0.5;
constexpr std::size_t SPLINTERED = 20;
constexpr double KEPT = 0.05;
// A setting that only gathers splinters of the answer mends it where they hold SCATTERED of the rows or more: fewer
// barely move an answer that is right otherwise (the tails of heavy-tailed groups, the fringe of a wide one).
constexpr double SCATTERED = 0.02;
// A cluster's pieces are read along the line to all the others and to the PAIRS heaviest of them.
constexpr std::size_t PAIRS = 8;
// A cluster is read along TURNS directions in the plane of its two leading principal directions and along the
// third, each from LEADING_STEPS power iterations.
constexpr std::size_t TURNS = 6;
constexpr int LEADING_STEPS = 30;
// Pieces are read too along the line that best separates them, the difference of their means through the inverse of
// their pooled spread within (groups stretched across the line between their means, as one linear map stretches
// them all, fill that line's valley): up to SEPARATING_DIM columns, where that spread costs little to invert.
constexpr std::size_t SEPARATING_DIM = 64;

double normal_cdf(double z) { return 0.5 * std::erfc(-z * M_SQRT1_2); }

std::string figure(double x) { return io::rounded_decimal(x, 3); }

}  // namespace

namespace {

// Whether mass along a line in Gaussian pieces falls in two or more modes (two_modes), at a valley of `depth` that
// `accept`s too: accept(order, floor, left, right, typical) sees the pieces ordered along the line, the positions of
// the valley's floor and of the highest bins on its two sides, and the pieces' typical spread.
template <class Accept>
bool valleys(std::span<const double> at, std::span<const double> spread, std::span<const double> weight, double depth,
             Accept&& accept) {
    const std::size_t n = std::min({at.size(), spread.size(), weight.size()});
    std::vector<std::size_t> order;
    double total = 0.0, within = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(weight[i] > 0.0)) continue;
        order.push_back(i);
        total += weight[i];
        within += weight[i] * std::max(spread[i], 0.0);
    }
    if (order.size() < 2) return false;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return at[x] < at[y]; });
    // The bins run from the lowest to the highest quantile kept, widened by the pieces' typical spread.
    double lo = at[order.front()], hi = at[order.back()], below = 0.0;
    bool low = false;
    for (const std::size_t i : order) {
        below += weight[i];
        if (!low && below >= TWO_MODES_TAIL * total) {
            lo = at[i];
            low = true;
        }
        if (below >= (1.0 - TWO_MODES_TAIL) * total) {
            hi = at[i];
            break;
        }
    }
    const double typical = std::sqrt(within / total);
    lo -= 2.0 * typical;
    hi += 2.0 * typical;
    if (!(hi > lo)) return false;
    // At most TWO_MODES_BINS bins, none narrower than half the typical spread: the pieces smooth every valley
    // narrower than that, and each piece then spans a few bins only.
    const auto count = static_cast<std::size_t>(
        std::clamp(std::ceil((hi - lo) / (0.5 * typical)), 1.0, static_cast<double>(TWO_MODES_BINS)));
    const auto bins = static_cast<double>(count);
    const double width = (hi - lo) / bins;
    std::vector<double> mass(count, 0.0);
    const auto bin_of = [&](double x) {
        return static_cast<std::size_t>(std::clamp(std::floor((x - lo) / width), 0.0, bins - 1.0));
    };
    for (const std::size_t i : order) {
        // A piece narrower than a bin is spread over about one.
        const double s = std::max(std::sqrt(std::max(spread[i], 0.0)), 0.5 * width);
        const std::size_t last = bin_of(at[i] + 4.0 * s);
        std::size_t b = bin_of(at[i] - 4.0 * s);
        double before = normal_cdf((lo + static_cast<double>(b) * width - at[i]) / s);
        for (; b <= last; ++b) {
            const double after = normal_cdf((lo + static_cast<double>(b + 1) * width - at[i]) / s);
            mass[b] += weight[i] * (after - before);
            before = after;
        }
    }
    // The water each valley holds up to the lower of the highest bins on its two sides.
    std::vector<double> left(count), right(count), cumulative(count + 1, 0.0);
    std::vector<std::size_t> left_at(count), right_at(count);  // the bins of those highest
    for (std::size_t b = 0; b < count; ++b) {
        const bool higher = b == 0 || mass[b] > left[b - 1];
        left[b] = higher ? mass[b] : left[b - 1];
        left_at[b] = higher ? b : left_at[b - 1];
        cumulative[b + 1] = cumulative[b] + mass[b];
    }
    for (std::size_t b = count; b-- > 0;) {
        const bool higher = b + 1 == count || mass[b] > right[b + 1];
        right[b] = higher ? mass[b] : right[b + 1];
        right_at[b] = higher ? b : right_at[b + 1];
    }
    const auto middle = [&](std::size_t b) { return lo + (static_cast<double>(b) + 0.5) * width; };
    const double binned = cumulative.back();
    if (!(binned > 0.0)) return false;
    const double dry = 1e-12 * left.back();
    const auto water = [&](std::size_t b) { return std::min(left[b], right[b]) - mass[b]; };
    for (std::size_t b = 0; b < count;) {
        if (!(water(b) > dry)) {
            ++b;
            continue;
        }
        // The valley's floor splits the mass in two sides.
        std::size_t floor = b;
        double held = 0.0;
        for (; b < count && water(b) > dry; ++b) {
            held += water(b);
            if (mass[b] < mass[floor]) floor = b;
        }
        const double lighter = std::min(cumulative[floor], binned - cumulative[floor + 1]);
        const double from = lo + static_cast<double>(floor) * width, to = from + width;
        const auto left_leaves = static_cast<std::size_t>(
            std::partition_point(order.begin(), order.end(), [&](std::size_t i) { return at[i] < from; }) -
            order.begin());
        const auto right_leaves = static_cast<std::size_t>(
            order.end() -
            std::partition_point(order.begin(), order.end(), [&](std::size_t i) { return at[i] < to; }));
        const bool gap = mass[floor] <= TWO_MODES_GAP * std::min(left[floor], right[floor]);
        if (lighter >= TWO_MODES_SIDE * binned && held >= depth * lighter &&
            (gap || std::min(left_leaves, right_leaves) >= TWO_MODES_LEAVES) &&
            accept(std::span<const std::size_t>(order), middle(floor), middle(left_at[floor]),
                   middle(right_at[floor]), typical)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool two_modes(std::span<const double> at, std::span<const double> spread, std::span<const double> weight) {
    return valleys(at, spread, weight, TWO_MODES_DEPTH, [](auto&&...) { return true; });
}

bool two_dense_modes(std::span<const double> at, std::span<const double> spread, std::span<const double> weight,
                     double depth) {
    return valleys(at, spread, weight, depth, [&](std::span<const std::size_t> order, double floor, double left,
                                           double right, double typical) {
        const double reach = std::max(TWO_MODES_REACH * (right - left), typical);
        // The rows a piece holds on average, of the pieces within `reach` of x; none where there are none.
        const auto per_piece = [&](double x) -> std::optional<double> {
            const auto from = std::partition_point(order.begin(), order.end(),
                                                   [&](std::size_t i) { return at[i] < x - reach; });
            const auto to = std::partition_point(from, order.end(), [&](std::size_t i) { return at[i] <= x + reach; });
            double rows = 0.0;
            for (auto i = from; i != to; ++i) rows += weight[*i];
            const auto pieces = static_cast<std::size_t>(to - from);
            if (pieces < TWO_MODES_LEAVES) return std::nullopt;
            return rows / static_cast<double>(pieces);
        };
        const std::optional<double> low = per_piece(floor), a = per_piece(left), b = per_piece(right);
        // A floor of fewer pieces than that is a gap; peaks of too few to tell keep the reading of the mass.
        return !low || !a || !b || *low <= TWO_MODES_DIP * std::min(*a, *b);
    });
}

namespace {

// A clustering of the leaves as the evidence reads it.
struct Clustering {
    std::span<const std::int64_t> labels;
    std::vector<double> mass;  // per cluster, its rows
    std::vector<char> holds;   // per cluster, whether it holds together
};

// What a clustering `x` shows of another, `y`, in rows: what it mends (`gain`) and what it undoes (`loss`), and
// whether it merges groups (`joins`).
struct Weighed {
    double gain = 0.0;
    double loss = 0.0;
    double joined = 0.0;  // of the loss, the rows of groups x merges with others
    bool joins = false;   // x merges groups that weigh more than JOINS of what it mends
    std::vector<std::int64_t> parted;    // y's clusters that x shows to hold two or more groups
    std::vector<std::int64_t> gathered;  // x's clusters that gather pieces y splits off one group
    std::vector<std::int64_t> found;     // x's clusters that hold together where y calls noise
    double net() const noexcept { return gain - loss; }
};

// How a line through leaves is read: by their mass (two_modes), at valleys of density only (two_dense_modes), or,
// for a part a setting splits off a cluster, by their mass and at a shallower valley of density too
// (TWO_MODES_SHALLOW).
enum class Reading { Mass, Density, Part };

template <class F>
class Judge {
public:
    Judge(std::span<const F> leaves, const LeafPoints& points)
        : leaves_(leaves), points_(points), distance_(points), rows_(0.0), apart_(points.size(), -1),
          within_(points.dim) {
        for (const double w : points.weights) rows_ += w > 0.0 ? w : 0.0;
    }

    double rows() const noexcept { return rows_; }

    Clustering clustering(const Hdbscan& fit) {
        const std::size_t n = points_.size();
        Clustering out;
        out.labels = fit.labels;
        out.mass.assign(fit.n_clusters, 0.0);
        std::vector<std::size_t> count(fit.n_clusters, 0), some(fit.n_clusters, 0);
        for (std::size_t i = 0; i < n; ++i) {
            if (fit.labels[i] < 0) continue;
            const auto c = static_cast<std::size_t>(fit.labels[i]);
            out.mass[c] += points_.weights[i];
            ++count[c];
            some[c] = i;
        }
        // A clustering of about one cluster per leaf asks after most leaves: on the pool, each its own slot.
        std::vector<std::size_t> single;
        for (std::size_t c = 0; c < fit.n_clusters; ++c) {
            if (count[c] == 1 && apart_[some[c]] < 0) single.push_back(some[c]);
        }
        if (single.size() >= PARALLEL_MIN_LEAVES) {
            pool::for_each(single.size(), [&](std::size_t t) {
                interrupt::Work work;
                apart_[single[t]] = lies_apart(single[t], work);
            });
        }
        out.holds.resize(fit.n_clusters);
        for (std::size_t c = 0; c < fit.n_clusters; ++c) {
            const double p = fit.persistence[c];
            out.holds[c] = p >= HOLDS || (out.mass[c] >= LARGE * rows_ && p >= LARGE_HOLDS) ||
                           (count[c] == 1 && apart(some[c]));
        }
        return out;
    }

    // x merges groups where it gathers pieces of y's clusters of REAL of the rows or more that fall in two modes
    // along the line between them. With `strict` (y the answer), pieces of y's clusters that hold together count
    // too, and a cluster of x that gathers splinters of y (which fix no line between groups) is read along its own
    // leading directions, at valleys of density only (a bent group, as a moon, falls in two modes along its chord).
    // Without, a small cluster that holds together is neither: along a line between two
    // splinters of a bent group, as a moon, that happen to hold together, the group falls in two modes. In rows,
    // x gains the pieces it gathers that fall in one mode, the parts of y's clusters that fall in two and the
    // clusters that hold together where y calls noise; it loses the parts that fall in one mode, y's clusters that
    // hold together where it calls noise, and what it merges. With `strict`, where x parts a cluster of y only into
    // splinters, too light each to be read alone (a group of 1 % of the rows beside one of 99 %, which x cuts into
    // pieces of a leaf or so and noise), the splinters together count as a part where they fall in two modes with
    // the rest. The lines across y's clusters that x parts are read as `across` says.
    Weighed weigh(const Clustering& x, const Clustering& y, bool strict, Reading across = Reading::Mass) {
        Weighed out;
        const double least = PART * rows_;
        const auto real = [&](const Piece& p) {
            if (p.label < 0) return false;
            const auto l = static_cast<std::size_t>(p.label);
            return y.mass[l] >= REAL * rows_ || (strict && y.holds[l] != 0);
        };
        const auto splinter = [&](const Piece& p) {
            return p.label >= 0 && !real(p) && !y.holds[static_cast<std::size_t>(p.label)];
        };
        // x's clusters in the pieces y cuts them into: pieces of y that x gathers.
        cut(x.labels, y.labels, [&](std::size_t c, std::span<const std::size_t> members,
                                    std::span<const Piece> pieces) {
            double noise = 0.0, whole = 0.0, splinters = 0.0, heaviest = 0.0;
            const Piece* heavy = nullptr;
            for (const Piece& p : pieces) {
                if (p.label < 0) {
                    noise += p.weight;
                    continue;
                }
                if (splinter(p)) {
                    splinters += p.weight;
                    heaviest = std::max(heaviest, p.weight);
                }
                if (!real(p)) continue;
                whole += p.weight;
                if (heavy == nullptr || p.weight > heavy->weight) heavy = &p;
            }
            if (x.holds[c] && noise > 0.5 * x.mass[c]) {
                out.gain += noise;
                out.found.push_back(static_cast<std::int64_t>(c));
            }
            // Pieces lighter than a side the two-mode reading sees (TWO_MODES_SIDE of the cluster) would read as one
            // mode with the rest whatever lies between: they show nothing gathered.
            double seen = 0.0;
            for (const Piece& p : pieces) seen += p.weight;
            seen = std::max(least, TWO_MODES_SIDE * seen);
            bool gathers = false;
            if (heavy != nullptr && whole - heavy->weight >= seen) {
                if (apart_along(members, pieces, *heavy, real)) {
                    out.joined += whole - heavy->weight;
                } else {
                    out.gain += whole - heavy->weight;
                    gathers = true;
                }
            }
            // Splinters, but for the heaviest where no real piece stands.
            const double gathered = heavy != nullptr ? splinters : splinters - heaviest;
            if (gathered >= seen) {
                if (strict && two_groups(members, true)) {
                    out.joined += gathered;
                } else {
                    out.gain += gathered;
                    gathers = true;
                }
            }
            if (gathers) out.gathered.push_back(static_cast<std::int64_t>(c));
        });
        // y's clusters in the pieces x cuts them into: clusters of x that hold together and that y merges.
        cut(y.labels, x.labels, [&](std::size_t l, std::span<const std::size_t> members,
                                    std::span<const Piece> pieces) {
            double noise = 0.0, parts = 0.0, splinters = 0.0;
            const Piece* heavy = nullptr;
            const auto holding = [&](const Piece& p) {
                if (p.label < 0) return false;
                const auto c = static_cast<std::size_t>(p.label);
                return x.holds[c] != 0 || x.mass[c] >= least;
            };
            for (const Piece& p : pieces) {
                if (p.label < 0) noise += p.weight;
                if (!holding(p)) {
                    splinters += p.label >= 0 ? p.weight : 0.0;
                    continue;
                }
                parts += p.weight;
                if (heavy == nullptr || p.weight > heavy->weight) heavy = &p;
            }
            if (y.holds[l] && noise > 0.5 * y.mass[l]) out.loss += y.mass[l];
            if (heavy == nullptr) return;
            if (!(parts - heavy->weight >= least)) {
                const double apart = parts + splinters - heavy->weight;
                const auto clustered = [](const Piece& p) { return p.label >= 0; };
                if (strict && apart >= least && apart_along(members, pieces, *heavy, clustered, across)) {
                    out.gain += apart;
                    out.parted.push_back(static_cast<std::int64_t>(l));
                }
                return;
            }
            if (apart_along(members, pieces, *heavy, holding, across)) {
                out.gain += parts - heavy->weight;
                out.parted.push_back(static_cast<std::int64_t>(l));
            } else {
                out.loss += parts - heavy->weight;
            }
        });
        out.loss += out.joined;
        out.joins = out.joined >= std::max(least, JOINS * out.gain);
        return out;
    }

    // Whether the leaves of a cluster fall in two modes along a direction in the plane of the two leading principal
    // directions of their means' scatter (at TURNS angles), or along the third: groups side by side in that plane
    // can overlap along the first.
    bool two_groups(std::span<const std::size_t> members, bool dense = false) {
        const std::size_t d = points_.dim;
        std::vector<double> centre(d, 0.0), u(d), next(d);
        double total = 0.0;
        for (const std::size_t i : members) {
            const double w = points_.weights[i];
            if (!(w > 0.0)) continue;
            total += w;
            const auto m = points_.mean(i);
            for (std::size_t j = 0; j < d; ++j) centre[j] += w * m[j];
        }
        if (!(total > 0.0)) return false;
        for (double& c : centre) c /= total;
        std::vector<std::vector<double>> found;
        // v less its parts along the directions found.
        const auto deflate = [&](std::vector<double>& v) {
            for (const std::vector<double>& f : found) {
                double along = 0.0;
                for (std::size_t j = 0; j < d; ++j) along += v[j] * f[j];
                for (std::size_t j = 0; j < d; ++j) v[j] -= along * f[j];
            }
        };
        for (std::size_t k = 0; k < std::min<std::size_t>(3, d); ++k) {
            // From the leaf farthest from the centre across the directions found, the power iteration on the
            // weighted scatter of the means.
            double farthest = -1.0;
            for (const std::size_t i : members) {
                const auto m = points_.mean(i);
                for (std::size_t j = 0; j < d; ++j) next[j] = m[j] - centre[j];
                deflate(next);
                double e = 0.0;
                for (const double v : next) e += v * v;
                if (e > farthest) {
                    farthest = e;
                    u = next;
                }
            }
            for (int step = 0; step < LEADING_STEPS; ++step) {
                if (!normalise(u)) break;
                std::fill(next.begin(), next.end(), 0.0);
                for (const std::size_t i : members) {
                    const double w = points_.weights[i];
                    if (!(w > 0.0)) continue;
                    work_(2 * d);
                    const auto m = points_.mean(i);
                    double along = 0.0;
                    for (std::size_t j = 0; j < d; ++j) along += (m[j] - centre[j]) * u[j];
                    for (std::size_t j = 0; j < d; ++j) next[j] += w * along * (m[j] - centre[j]);
                }
                deflate(next);
                u.swap(next);
            }
            if (!normalise(u)) break;
            found.push_back(u);
        }
        if (found.empty()) return false;
        const Reading reading = dense ? Reading::Density : Reading::Mass;
        if (found.size() == 1) return modes_along(members, found[0], reading);
        for (std::size_t t = 0; t < TURNS; ++t) {
            const double angle = std::numbers::pi * static_cast<double>(t) / static_cast<double>(TURNS);
            for (std::size_t j = 0; j < d; ++j) u[j] = std::cos(angle) * found[0][j] + std::sin(angle) * found[1][j];
            if (modes_along(members, u, reading)) return true;
        }
        return found.size() > 2 && modes_along(members, found[2], reading);
    }

private:
    struct Piece {
        std::int64_t label;  // of the clustering that cuts
        std::size_t begin;   // the piece's leaves: members[begin, end)
        std::size_t end;
        double weight;
    };

    // Runs each(cluster, members, pieces) for every cluster of `wide`: its leaves, ordered by the labels of `fine`,
    // and the pieces those labels cut them into.
    template <class Each>
    void cut(std::span<const std::int64_t> wide, std::span<const std::int64_t> fine, Each&& each) {
        const std::size_t n = points_.size();
        order_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (wide[i] >= 0) order_.push_back(i);
        }
        std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
            return wide[a] != wide[b] ? wide[a] < wide[b] : fine[a] != fine[b] ? fine[a] < fine[b] : a < b;
        });
        for (std::size_t at = 0; at < order_.size();) {
            const std::int64_t c = wide[order_[at]];
            const std::size_t first = at;
            pieces_.clear();
            for (; at < order_.size() && wide[order_[at]] == c; ++at) {
                const std::size_t i = order_[at];
                if (pieces_.empty() || pieces_.back().label != fine[i]) {
                    pieces_.push_back(Piece{fine[i], at - first, at - first, 0.0});
                }
                pieces_.back().weight += points_.weights[i];
                pieces_.back().end = at - first + 1;
            }
            each(static_cast<std::size_t>(c), std::span<const std::size_t>(order_).subspan(first, at - first),
                 std::span<const Piece>(pieces_));
        }
    }

    // Whether `members` fall in two modes along a line from the mean of `heavy` to the weighted mean of the other
    // pieces `counted`, or to the mean of one of the PAIRS heaviest of them: several groups in a line of the rest
    // can fill each other's valleys along the first. Last, along the line that best separates `heavy` from the rest.
    // Each line is read as `reading` says.
    template <class Counted>
    bool apart_along(std::span<const std::size_t> members, std::span<const Piece> pieces, const Piece& heavy,
                     Counted&& counted, Reading reading = Reading::Mass) {
        const std::size_t d = points_.dim;
        const auto mean_of = [&](const Piece& p, std::vector<double>& into) {
            for (std::size_t t = p.begin; t < p.end; ++t) {
                const std::size_t i = members[t];
                const auto m = points_.mean(i);
                for (std::size_t j = 0; j < d; ++j) into[j] += points_.weights[i] * m[j];
            }
        };
        std::vector<double> a(d, 0.0), b(d, 0.0), u(d);
        mean_of(heavy, a);
        std::vector<const Piece*> others;
        double rest = 0.0;
        for (const Piece& p : pieces) {
            if (&p == &heavy || !counted(p)) continue;
            mean_of(p, b);
            rest += p.weight;
            others.push_back(&p);
        }
        if (!(heavy.weight > 0.0) || !(rest > 0.0)) return false;
        const auto along = [&](const std::vector<double>& to, double weight) {
            for (std::size_t j = 0; j < d; ++j) u[j] = a[j] / heavy.weight - to[j] / weight;
            return normalise(u) && modes_along(members, u, reading);
        };
        if (along(b, rest)) return true;
        if (others.size() >= 2) {
            std::vector<const Piece*> heaviest = others;
            std::stable_sort(heaviest.begin(), heaviest.end(),
                             [](const Piece* x, const Piece* y) { return x->weight > y->weight; });
            std::vector<double> c(d);
            for (std::size_t o = 0; o < std::min(heaviest.size(), PAIRS); ++o) {
                std::fill(c.begin(), c.end(), 0.0);
                mean_of(*heaviest[o], c);
                if (along(c, heaviest[o]->weight)) return true;
            }
        }
        if (d < 2 || d > SEPARATING_DIM) return false;
        // The pooled spread within: each leaf's mean about its side's mean, and its own spread per column.
        for (double& v : a) v /= heavy.weight;
        for (double& v : b) v /= rest;
        std::vector<double> within(d * d, 0.0), x(d);
        const auto scatter = [&](const Piece& p, const std::vector<double>& centre) {
            for (std::size_t t = p.begin; t < p.end; ++t) {
                const std::size_t i = members[t];
                const double w = points_.weights[i];
                if (!(w > 0.0)) continue;
                work_(d * d);
                const auto m = points_.mean(i);
                leaves_[i].variances(std::span<typename F::Scalar>(within_));
                for (std::size_t j = 0; j < d; ++j) x[j] = m[j] - centre[j];
                for (std::size_t j = 0; j < d; ++j) {
                    for (std::size_t k = 0; k < d; ++k) within[j * d + k] += w * x[j] * x[k];
                    within[j * d + j] += w * static_cast<double>(within_[j]);
                }
            }
        };
        scatter(heavy, a);
        for (const Piece* p : others) scatter(*p, b);
        for (std::size_t j = 0; j < d; ++j) u[j] = a[j] - b[j];
        return solve_spd(within, u, d) && normalise(u) && modes_along(members, u, reading);
    }

    // Solves m x = v in place of v for a symmetric m of order d (overwritten), by Cholesky after a ridge of 1e-9 of
    // its mean diagonal; false where m is not positive definite.
    static bool solve_spd(std::vector<double>& m, std::vector<double>& v, std::size_t d) {
        double diagonal = 0.0;
        for (std::size_t j = 0; j < d; ++j) diagonal += m[j * d + j];
        const double ridge = 1e-9 * diagonal / static_cast<double>(d);
        for (std::size_t j = 0; j < d; ++j) m[j * d + j] += ridge;
        for (std::size_t j = 0; j < d; ++j) {
            double pivot = m[j * d + j];
            for (std::size_t k = 0; k < j; ++k) pivot -= m[j * d + k] * m[j * d + k];
            if (!(pivot > 0.0) || !std::isfinite(pivot)) return false;
            const double root = std::sqrt(pivot);
            m[j * d + j] = root;
            for (std::size_t i = j + 1; i < d; ++i) {
                double below = m[i * d + j];
                for (std::size_t k = 0; k < j; ++k) below -= m[i * d + k] * m[j * d + k];
                m[i * d + j] = below / root;
            }
        }
        for (std::size_t j = 0; j < d; ++j) {
            for (std::size_t k = 0; k < j; ++k) v[j] -= m[j * d + k] * v[k];
            v[j] /= m[j * d + j];
        }
        for (std::size_t j = d; j-- > 0;) {
            for (std::size_t k = j + 1; k < d; ++k) v[j] -= m[k * d + j] * v[k];
            v[j] /= m[j * d + j];
        }
        return true;
    }

    // Whether the leaves fall in two modes along the unit vector u, each a Gaussian piece of its own spread, read as
    // `reading` says.
    bool modes_along(std::span<const std::size_t> members, std::span<const double> u, Reading reading) {
        using T = typename F::Scalar;
        const std::size_t d = points_.dim;
        at_.clear();
        spread_.clear();
        weight_.clear();
        for (const std::size_t i : members) {
            work_(2 * d);
            const auto m = points_.mean(i);
            double along = 0.0;
            for (std::size_t j = 0; j < d; ++j) along += m[j] * u[j];
            leaves_[i].variances(std::span<T>(within_));
            double s = 0.0;
            for (std::size_t j = 0; j < d; ++j) s += u[j] * u[j] * static_cast<double>(within_[j]);
            at_.push_back(along);
            spread_.push_back(s);
            weight_.push_back(points_.weights[i]);
        }
        switch (reading) {
            case Reading::Mass: return two_modes(at_, spread_, weight_);
            case Reading::Density: return two_dense_modes(at_, spread_, weight_);
            case Reading::Part:
                return two_modes(at_, spread_, weight_) || two_dense_modes(at_, spread_, weight_, TWO_MODES_SHALLOW);
        }
        return false;
    }

    static bool normalise(std::vector<double>& u) {
        double norm = 0.0;
        for (const double v : u) norm += v * v;
        norm = std::sqrt(norm);
        if (!(norm > 0.0) || !std::isfinite(norm)) return false;
        for (double& v : u) v /= norm;
        return true;
    }

    double radius(std::size_t i) const {
        const F& leaf = leaves_[i];
        return leaf.w > 0.0 ? std::sqrt(std::max(0.0, static_cast<double>(leaf.trace()) / leaf.w)) : 0.0;
    }

    // Whether leaf i lies apart from every other leaf; looked up once, when first needed.
    bool apart(std::size_t i) {
        if (apart_[i] < 0) apart_[i] = lies_apart(i, work_);
        return apart_[i] == 1;
    }

    bool lies_apart(std::size_t i, interrupt::Work& work) const {
        double nearest = std::numeric_limits<double>::infinity(), reach = 0.0;
        for (std::size_t j = 0; j < points_.size(); ++j) {
            if (j == i || !(points_.weights[j] > 0.0)) continue;
            work(points_.dim);
            const double e = distance_.squared(i, j);
            if (e < nearest) {
                nearest = e;
                reach = radius(i) + radius(j);
            }
        }
        return std::sqrt(nearest) > APART * reach;
    }

    std::span<const F> leaves_;
    const LeafPoints& points_;
    LeafDistance distance_;
    double rows_;
    std::vector<signed char> apart_;
    std::vector<typename F::Scalar> within_;
    std::vector<std::size_t> order_;
    std::vector<Piece> pieces_;
    std::vector<double> at_, spread_, weight_;
    interrupt::Work work_;
};

}  // namespace

namespace {

std::string counted(std::uint64_t count, std::string_view one, std::string_view more) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : more);
}

std::string setting_name(const HdbscanTrial& t) {
    const std::string size = t.size > 0 ? " with min_cluster_size=" + std::to_string(t.size) : "";
    return std::string(t.setting == HdbscanTrial::Setting::MinSamples ? "min_samples=" : "min_cluster_size=") +
           std::to_string(t.value) + size;
}

// Why a min_cluster_size tried has that value: the guide's share of the rows, or the rows of a leaf.
std::string size_reason(double share, double per_leaf) {
    if (share == 1000.0) return " (n / 1,000)";
    if (share == 100.0) return " (n / 100)";
    return " (the " + figure(per_leaf) + " rows a leaf holds, rounded up)";
}

// A setting tried, and why that value: the guide's share of the rows, or below the rows of a leaf.
std::string tried_setting(const HdbscanTrial& t) {
    if (t.setting == HdbscanTrial::Setting::MinSamples) {
        const std::string samples =
            "min_samples=" + std::to_string(t.value) + " (below the " + figure(t.per_leaf) + " rows a leaf holds)";
        if (t.size == 0) return samples;
        return samples + " with min_cluster_size=" + std::to_string(t.size) + size_reason(t.share, t.per_leaf);
    }
    return setting_name(t) + size_reason(t.share, t.per_leaf);
}

std::string about(double rows) { return "about " + figure(rows) + " rows"; }

// Two labellings of the leaves counted on the rows each leaf passes its label to.
class Counts {
public:
    Counts(std::span<const std::int64_t> answer, std::span<const double> rows) : answer_(answer), rows_(rows) {
        const std::size_t k = pipeline::cluster_count(answer);
        of_answer_.assign(k, 0.0);
        leaves_.assign(k, 0);
        for (std::size_t i = 0; i < answer.size(); ++i) {
            total_ += rows_[i];
            if (answer[i] < 0) continue;
            of_answer_[static_cast<std::size_t>(answer[i])] += rows_[i];
            ++leaves_[static_cast<std::size_t>(answer[i])];
        }
    }

    double total() const noexcept { return total_; }
    // The rows `labels` call noise.
    double noise(std::span<const std::int64_t> labels) const {
        double sum = 0.0;
        for (std::size_t i = 0; i < labels.size() && i < rows_.size(); ++i) sum += labels[i] < 0 ? rows_[i] : 0.0;
        return sum;
    }
    // The answer's clusters that hold rows, and those of them that stand on one leaf.
    std::uint64_t clusters() const { return count_if(of_answer_, [](std::size_t) { return true; }); }
    std::uint64_t single() const {
        return count_if(of_answer_, [&](std::size_t l) { return leaves_[l] == 1; });
    }
    // Of the answer's clusters `named` that hold rows: how many, and their rows.
    std::pair<std::uint64_t, double> answer_clusters(std::span<const std::int64_t> named) const {
        return of(of_answer_, named);
    }
    // The rows of each cluster of `labels`, and per cluster, the label of `other` that holds most of its rows.
    struct Cross {
        std::vector<double> rows;
        std::vector<std::int64_t> mostly;
    };
    Cross cross(std::span<const std::int64_t> labels, std::span<const std::int64_t> other) const {
        const std::size_t k = pipeline::cluster_count(labels);
        Cross out;
        out.rows.assign(k, 0.0);
        out.mostly.assign(k, -1);
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (labels[i] >= 0 && rows_[i] > 0.0) order.push_back(i);
        }
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return labels[a] != labels[b] ? labels[a] < labels[b] : other[a] != other[b] ? other[a] < other[b] : a < b;
        });
        std::vector<double> most(k, -1.0);
        for (std::size_t at = 0; at < order.size();) {
            const std::int64_t c = labels[order[at]], o = other[order[at]];
            double piece = 0.0;
            for (; at < order.size() && labels[order[at]] == c && other[order[at]] == o; ++at) {
                piece += rows_[order[at]];
            }
            const auto cc = static_cast<std::size_t>(c);
            out.rows[cc] += piece;
            if (piece > most[cc]) {
                most[cc] = piece;
                out.mostly[cc] = o;
            }
        }
        return out;
    }
    static std::pair<std::uint64_t, double> of(std::span<const double> rows, std::span<const std::int64_t> named) {
        std::uint64_t count = 0;
        double sum = 0.0;
        for (const std::int64_t l : named) {
            const auto at = static_cast<std::size_t>(l);
            if (at >= rows.size() || !(rows[at] > 0.0)) continue;
            ++count;
            sum += rows[at];
        }
        return {count, sum};
    }

private:
    template <class Pred>
    static std::uint64_t count_if(std::span<const double> rows, Pred&& pred) {
        std::uint64_t count = 0;
        for (std::size_t l = 0; l < rows.size(); ++l) count += rows[l] > 0.0 && pred(l) ? 1 : 0;
        return count;
    }

    std::span<const std::int64_t> answer_;
    std::span<const double> rows_;
    std::vector<double> of_answer_;
    std::vector<std::size_t> leaves_;
    double total_ = 0.0;
};

bool named(std::span<const std::int64_t> list, std::int64_t label) {
    return std::find(list.begin(), list.end(), label) != list.end();
}

// What the best setting tried shows of the answer, counted on the rows, then the advice: the best setting, and a
// setting of the other keyword that mends the answer too, where no setting mends it further. Empty when no count of
// what it shows holds rows.
std::string mended_by(std::span<const HdbscanTrial* const> tried, std::span<const std::int64_t> labels,
                      const Counts& counts) {
    const HdbscanTrial& best = *tried.front();
    std::vector<std::string> clauses;
    if (const auto [k, rows] = counts.answer_clusters(best.parted); k > 0) {
        const Counts::Cross mine = counts.cross(best.labels, labels);
        std::uint64_t into = 0;
        for (std::size_t c = 0; c < mine.rows.size(); ++c) {
            into += mine.rows[c] > 0.0 && named(best.parted, mine.mostly[c]);
        }
        clauses.push_back("parts " + counted(k, "cluster", "clusters") + " of this answer (" + about(rows) +
                          ") into " + counted(into, "cluster", "clusters"));
    }
    const Counts::Cross mine = counts.cross(best.labels, labels);
    if (const auto [g, rows] = Counts::of(mine.rows, best.gathered); g > 0) {
        const Counts::Cross theirs = counts.cross(labels, best.labels);
        std::uint64_t from = 0;
        for (std::size_t l = 0; l < theirs.rows.size(); ++l) {
            from += theirs.rows[l] > 0.0 && named(best.gathered, theirs.mostly[l]);
        }
        if (from > 1) {
            clauses.push_back("gathers " + counted(from, "cluster", "clusters") + " of this answer into " +
                              counted(g, "cluster", "clusters") + " (" + about(rows) + ")");
        }
    }
    if (const auto [q, rows] = Counts::of(mine.rows, best.found); q > 0) {
        clauses.push_back("finds " + counted(q, "cluster", "clusters") + " (" + about(rows) +
                          ") in rows this answer calls noise");
    }
    if (clauses.empty()) return "";
    std::string text = "Tried on these leaves, " + setting_name(best) + " ";
    for (std::size_t c = 0; c < clauses.size(); ++c) {
        text += (c == 0 ? "" : c + 1 == clauses.size() ? " and " : ", ") + clauses[c];
    }
    text += ". Set " + tried_setting(best);
    for (const HdbscanTrial* const next : tried.subspan(1)) {
        const HdbscanTrial& other = *next;
        if (other.setting == best.setting || other.bettered || other.size > 0) continue;
        text += "; " + tried_setting(other) + " also mends it";
        break;
    }
    return text + ".";
}

// What a setting that calls far more rows noise shows of the answer: the clusters it parts, and the rows it drops.
std::string parts_at_a_price(const HdbscanTrial& t, std::span<const std::int64_t> labels, const Counts& counts) {
    const auto [k, rows] = counts.answer_clusters(t.parted);
    const Counts::Cross mine = counts.cross(t.labels, labels);
    std::uint64_t into = 0;
    for (std::size_t c = 0; c < mine.rows.size(); ++c) into += mine.rows[c] > 0.0 && named(t.parted, mine.mostly[c]);
    const double theirs = counts.noise(labels), its = counts.noise(t.labels);
    return "Tried on these leaves, " + setting_name(t) + " parts " + counted(k, "cluster", "clusters") +
           " of this answer (" + about(rows) + ") into " + counted(into, "cluster", "clusters") + ", but calls " +
           about(its) + " noise where this answer calls " + about(theirs) +
           ": no setting tried mends it and keeps its rows.";
}

}  // namespace

std::optional<std::string> hdbscan_warning(const Kind& kind, std::span<const std::int64_t> labels,
                                           const RowsByLeaf& rows, std::span<const HdbscanTrial> tried) {
    const auto* hdbscan = std::get_if<Kind::Hdbscan>(&kind.value);
    if (hdbscan == nullptr || labels.empty()) return std::nullopt;
    require(rows.rows.size() >= labels.size(), "fewer row counts than leaves");
    const Counts counts(labels, rows.rows);
    const std::uint64_t least = hdbscan->min_cluster_size;
    const std::string n = std::to_string(static_cast<std::uint64_t>(std::llround(counts.total())));
    // Counts a caller cannot hold against labels say what they count.
    const std::string counted_on =
        rows.labelled ? "" : " These counts are of the rows the leaves hold: no rows were labelled.";
    const std::uint64_t clusters = counts.clusters();
    // No split leaves two clusters of more than half the rows: every row is noise.
    if (clusters == 0 && 2.0 * static_cast<double>(least) > counts.total()) {
        return "method='hdbscan' called every row noise: min_cluster_size=" + std::to_string(least) +
               " is more than half the " + n +
               " rows, and a cluster is kept only where it splits from another that large. Set min_cluster_size "
               "below half the rows: it counts rows, and n / 1,000 to n / 100 is the guide's range." +
               counted_on;
    }
    // Below half the rows, no split of them left two parts of min_cluster_size rows that hold together: one group
    // at this size, or groups smaller than it.
    if (clusters == 0 && counts.total() > 0.0) {
        return "method='hdbscan' called every row noise: at min_cluster_size=" + std::to_string(least) +
               " no split of the " + n + " rows leaves two clusters of " + std::to_string(least) +
               " rows or more, and a cluster is kept only where it splits from another that large. The rows may "
               "hold one group, or groups smaller than that: min_cluster_size counts rows, and n / 1,000 to n / 100 "
               "is the guide's range." +
               counted_on;
    }
    const std::size_t leaves = labels.size();
    // The settings that mend the answer and keep its rows, counted on `rows`: a setting may call up to FEWER of the
    // rows more noise than the answer, one that only gathers splinters into one cluster GATHERED_FEWER.
    const double answer_noise = counts.noise(labels);
    const auto drops_rows = [&](const HdbscanTrial& t) {
        const bool one_group = t.parted.empty() && t.found.empty() && t.gathered.size() <= 1;
        return counts.noise(t.labels) - answer_noise > (one_group ? GATHERED_FEWER : FEWER) * counts.total();
    };
    std::vector<const HdbscanTrial*> mending;
    for (const HdbscanTrial& t : tried) {
        if (!t.mends) break;
        if (!drops_rows(t)) mending.push_back(&t);
    }
    std::string advice;
    if (!mending.empty()) advice = mended_by(mending, labels, counts);
    if (keywords::one_per_leaf(kind, 0, pipeline::cluster_count(labels), leaves)) {
        char ratio[64];
        std::snprintf(ratio, sizeof ratio, "%.2f",
                      static_cast<double>(leaves) / static_cast<double>(std::max<std::uint64_t>(clusters, 1)));
        const std::string text = "method='hdbscan' chose " + std::to_string(clusters) + " clusters from " +
                                 std::to_string(leaves) + " leaves (" + ratio +
                                 " leaves per cluster). Below 2 the count follows the summary rather than the data. ";
        if (tried.empty()) {
            return text + "Raise min_cluster_size (currently " + std::to_string(least) +
                   ") above the rows a leaf holds: it counts rows, not leaves, so one leaf passes for a cluster." +
                   counted_on;
        }
        if (!advice.empty()) return text + advice + counted_on;
        // Nothing tried mends it: no setting is named (a larger min_cluster_size shatters one group further). The
        // single settings tried are named; the pairs of them add nothing a reader could act on.
        std::vector<const HdbscanTrial*> singles;
        for (const HdbscanTrial& t : tried) {
            if (t.size == 0) singles.push_back(&t);
        }
        std::string names;
        for (std::size_t t = 0; t < singles.size(); ++t) {
            names += (t == 0 ? "" : t + 1 == singles.size() ? " and " : ", ") + tried_setting(*singles[t]);
        }
        return text +
               (singles.size() == 1 ? names + ", tried on these leaves, does not mend it."
                                    : "None of " + names + ", tried on these leaves, mends it.") +
               counted_on;
    }
    // Nothing mends it, but a setting shows clusters of it to hold two or more groups, at the price of rows.
    const HdbscanTrial* noisier = nullptr;
    if (advice.empty()) {
        for (const HdbscanTrial& t : tried) {
            const bool priced = t.noisier || (t.mends && drops_rows(t));
            if (t.size == 0 && priced && counts.answer_clusters(t.parted).first > 0) {
                noisier = &t;
                break;
            }
        }
        if (noisier == nullptr) return std::nullopt;
    }
    const std::uint64_t single = counts.single();
    const double per_leaf = counts.total() / static_cast<double>(leaves);
    const std::string opening =
        single > 0 ? "method='hdbscan' let " + std::to_string(single) + " of its " + std::to_string(clusters) +
                         " clusters stand on a single leaf: min_cluster_size=" + std::to_string(least) +
                         " counts rows, and a leaf holds " + figure(per_leaf) + " of the " + n + " rows on average"
                   : "method='hdbscan' gave " + counted(clusters, "cluster", "clusters") + " of the " + n + " rows";
    if (noisier != nullptr) advice = parts_at_a_price(*noisier, labels, counts);
    return opening + ". " + advice + counted_on;
}

template <class F>
std::vector<HdbscanTrial> HdbscanTrials<F>::run(std::span<const F> leaves, const Kind& kind, const HdbscanRun& run,
                                                std::uint64_t min_samples, std::uint64_t seed) {
    const auto& k = std::get<Kind::Hdbscan>(kind.value);
    const std::size_t n = run.points.size();
    if (n < 2) return {};
    Judge<F> judge(leaves, run.points);
    const double rows = judge.rows();
    const double per_leaf = rows / static_cast<double>(n);
    if (!(static_cast<double>(k.min_cluster_size) < per_leaf) || !(rows > 0.0)) return {};

    struct Tried {
        HdbscanTrial trial;
        Clustering clustering;
        Weighed against;  // what it shows of the answer
        bool joins = false;
        bool doubted = false;  // it shows itself worse than the answer: never advised
        bool keeps = false;    // it calls at most KEEPS of the rows more noise than the answer
        // Whether what it shows counts against others: not where it merges or splinters groups (a setting that
        // drops rows still parts groups where the modes say so).
        bool evidence() const noexcept { return !doubted || trial.noisier; }
    };
    std::vector<Tried> tried;
    const Clustering answer = judge.clustering(run.fit);
    std::deque<Hdbscan> fits;  // where the clusterings' labels stay
    // The rows a clustering holds in clusters, and in clusters that hold together.
    const auto held_in = [](const Clustering& c, bool together) {
        double held = 0.0;
        for (std::size_t l = 0; l < c.mass.size(); ++l) held += !together || c.holds[l] ? c.mass[l] : 0.0;
        return held;
    };
    const double answer_held = held_in(answer, false);
    const auto attempt = [&](HdbscanTrial::Setting setting, std::uint64_t value, double share, Hdbscan fit) {
        fits.push_back(std::move(fit));
        Tried t;
        t.trial.setting = setting;
        t.trial.value = value;
        t.trial.share = share;
        t.trial.per_leaf = per_leaf;
        t.clustering = judge.clustering(fits.back());
        const double held = held_in(t.clustering, false);
        t.trial.noisier = held < answer_held - FEWER * rows;
        // A setting that calls far more rows noise is never advised, but a warning says what it parts, at that
        // price: the islands it leaves of one bent group (a ring cut into arcs) fall in two modes along a line
        // across it, so there only valleys of density count. One that keeps the answer's rows parts at shallower
        // valleys of density too.
        t.keeps = held >= answer_held - KEEPS * rows;
        t.against = judge.weigh(t.clustering, answer, true,
                                t.keeps ? Reading::Part : t.trial.noisier ? Reading::Density : Reading::Mass);
        t.joins = t.against.joins;
        tried.push_back(std::move(t));
    };
    // A larger min_cluster_size on the answer's own spanning tree: the rows a leaf holds, rounded up, so that a leaf of
    // average weight no longer passes for a cluster, and n / 1,000 and n / 100, the guide's range.
    std::vector<std::pair<std::uint64_t, double>> sizes{{static_cast<std::uint64_t>(std::ceil(per_leaf)), 0.0}};
    for (const double share : {1000.0, 100.0}) {
        sizes.emplace_back(static_cast<std::uint64_t>(std::llround(rows / share)), share);
    }
    std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Each size once (at the first share that gives it), and only above the call's own.
    const auto same = [](const auto& a, const auto& b) { return a.first == b.first; };
    sizes.erase(std::unique(sizes.begin(), sizes.end(), same), sizes.end());
    std::erase_if(sizes, [&](const auto& s) { return s.first <= k.min_cluster_size; });
    for (const auto& [size, share] : sizes) {
        attempt(HdbscanTrial::Setting::MinClusterSize, size, share,
                from_mst(n, run.points.weights, std::vector<MstEdge>(run.tree.edges), size));
    }
    // A min_samples below a leaf's rows builds a tree of its own, as the head does: tried where groups the automatic
    // min_samples reaches across may have merged, that is where the answer's clusters that hold together hold at
    // most (1 - SAMPLES_HELD) of the rows or one of its clusters falls in two modes along its leading directions.
    const auto below = std::max<std::uint64_t>(static_cast<std::uint64_t>(per_leaf / 2.0), 1);
    if (below < min_samples) {
        double held = 0.0;
        for (std::size_t l = 0; l < run.fit.n_clusters; ++l) {
            held += run.fit.persistence[l] >= HOLDS ? answer.mass[l] : 0.0;
        }
        bool wanted = held <= (1.0 - SAMPLES_HELD) * rows;
        if (!wanted) {
            std::vector<std::vector<std::size_t>> members(run.fit.n_clusters);
            for (std::size_t i = 0; i < n; ++i) {
                if (run.fit.labels[i] >= 0) members[static_cast<std::size_t>(run.fit.labels[i])].push_back(i);
            }
            for (std::size_t l = 0; l < run.fit.n_clusters && !wanted; ++l) {
                wanted = answer.mass[l] >= PART * rows && judge.two_groups(members[l]);
            }
        }
        if (wanted) {
            ReachabilityMst other = mutual_reachability(run.points, below, k.graph_degree, seed);
            attempt(HdbscanTrial::Setting::MinSamples, below, 0.0,
                    from_mst(n, run.points.weights, std::vector<MstEdge>(other.edges), k.min_cluster_size));
            // The same tree at each larger min_cluster_size: two groups that overlap part where neither setting
            // alone parts them without calling a large share of their rows noise.
            for (const auto& [size, share] : sizes) {
                attempt(HdbscanTrial::Setting::MinSamples, below, share,
                        from_mst(n, run.points.weights, std::vector<MstEdge>(other.edges), size));
                tried.back().trial.size = size;
            }
        }
    }

    // What the trials show against themselves: more rows called noise, splinters, or two large
    // clusters of the answer in one.
    // The answer's clusters of KEPT of the rows or more (at most 1 / KEPT), numbered apart.
    std::vector<std::int64_t> large(answer.mass.size(), -1);
    std::size_t larges = 0;
    for (std::size_t l = 0; l < answer.mass.size(); ++l) {
        if (answer.mass[l] >= KEPT * rows) large[l] = static_cast<std::int64_t>(larges++);
    }
    std::vector<double> home_rows;
    std::vector<std::int64_t> home;
    for (Tried& t : tried) {
        const double held = held_in(t.clustering, false), together = held_in(t.clustering, true);
        std::size_t splinters = 0;
        for (std::size_t c = 0; c < t.clustering.mass.size(); ++c) {
            splinters += !t.clustering.holds[c] && t.clustering.mass[c] < REAL * rows ? 1 : 0;
        }
        const bool gathers_only = t.against.parted.empty() && t.against.found.empty();
        if (t.trial.noisier || (t.clustering.mass.size() > SPLINTERED && together < SHATTERED * held) ||
            (gathers_only && splinters > SPLINTERS_LEFT)) {
            t.doubted = true;
            continue;
        }
        // Per large cluster of the answer, the cluster of the trial that holds most of its rows.
        const std::size_t width = t.clustering.mass.size() + 1;
        home_rows.assign(larges * width, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t l = run.fit.labels[i];
            if (l < 0 || large[static_cast<std::size_t>(l)] < 0) continue;
            home_rows[static_cast<std::size_t>(large[static_cast<std::size_t>(l)]) * width +
                      static_cast<std::size_t>(t.clustering.labels[i] + 1)] += run.points.weights[i];
        }
        home.clear();
        for (std::size_t g = 0; g < larges && !t.doubted; ++g) {
            const auto row = std::span<const double>(home_rows).subspan(g * width, width);
            const auto at = static_cast<std::int64_t>(std::max_element(row.begin(), row.end()) - row.begin()) - 1;
            if (at < 0) continue;
            t.doubted = std::find(home.begin(), home.end(), at) != home.end();
            home.push_back(at);
        }
    }

    // Each that mends the answer against the others: one that merges groups another keeps apart is never advised,
    // nor one that another, or all the leaves in one cluster, shows more wrong than it shows the answer, and one that
    // another mends (by MEND of the rows) comes after it.
    const std::size_t m = tried.size();
    std::vector<double> net(m * m, 0.0);
    std::vector<char> weighed(m * m, 0);
    // A pair of settings is no evidence against a single one: it never shows one to join groups.
    const auto pair = [&](std::size_t a) { return tried[a].trial.size > 0; };
    const auto weigh = [&](std::size_t a, std::size_t b) {
        if (weighed[a * m + b]) return;
        weighed[a * m + b] = 1;
        const Weighed w = judge.weigh(tried[a].clustering, tried[b].clustering, false,
                                      tried[a].keeps ? Reading::Part : Reading::Mass);
        if (pair(a) || !pair(b)) tried[a].joins = tried[a].joins || w.joins;
        net[a * m + b] = w.net();
    };
    // All the leaves in one cluster: what it shows wrong with a setting is that setting's clusters of one group.
    Clustering whole;
    const std::vector<std::int64_t> one(n, 0);
    whole.labels = one;
    whole.mass = {rows};
    whole.holds = {0};
    std::vector<std::size_t> rank, beaten(m, 0);
    for (std::size_t a = 0; a < m; ++a) {
        Tried& t = tried[a];
        const double mended = t.against.net();
        const bool gathers_only = t.against.parted.empty() && t.against.found.empty();
        if (t.joins || t.doubted || !(mended >= (gathers_only ? SCATTERED : MEND) * rows)) continue;
        for (std::size_t b = 0; b < m; ++b) {
            if (a == b || !tried[b].evidence()) continue;
            weigh(a, b);
            weigh(b, a);
        }
        // Doubt by MEND of the rows more than it mends.
        const double doubt = mended + MEND * rows;
        bool mends = !t.joins;
        for (std::size_t b = 0; b < m; ++b) {
            const bool heard = a != b && tried[b].evidence() && (!pair(b) || pair(a));
            mends = mends && (!heard || net[b * m + a] < doubt);
        }
        // Nor is it advised where one cluster shows more than JOINS of the rows it clusters to be pieces of one
        // group: it splits a group still.
        if (mends) {
            double clustered = 0.0;
            for (const double mass : t.clustering.mass) clustered += mass;
            const double split = judge.weigh(whole, t.clustering, true).net();
            mends = split < doubt && split < JOINS * clustered;
        }
        t.trial.mends = mends;
        if (mends) rank.push_back(a);
    }
    for (const std::size_t a : rank) {
        for (const std::size_t b : rank) {
            beaten[a] += a != b && (!pair(b) || pair(a)) && net[b * m + a] >= MEND * rows ? 1 : 0;
        }
    }
    // A pair of settings is advised only where no single setting mends the answer.
    std::stable_sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) {
        if (pair(a) != pair(b)) return pair(b);
        if (beaten[a] != beaten[b]) return beaten[a] < beaten[b];
        return tried[a].against.net() > tried[b].against.net();
    });
    for (std::size_t a = 0; a < m; ++a) {
        if (!tried[a].trial.mends) rank.push_back(a);
    }
    std::vector<HdbscanTrial> out;
    out.reserve(m);
    for (const std::size_t a : rank) {
        Tried& t = tried[a];
        t.trial.labels = std::move(fits[a].labels);
        t.trial.parted = std::move(t.against.parted);
        t.trial.gathered = std::move(t.against.gathered);
        t.trial.found = std::move(t.against.found);
        t.trial.bettered = beaten[a] > 0;
        out.push_back(std::move(t.trial));
    }
    return out;
}

SORVAN_INSTANTIATE_FOR_LEAVES(HdbscanTrials)

}  // namespace sorvan::hdbscan
