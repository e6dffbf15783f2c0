#include "room.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "../base/fault.hpp"
#include "../base/pool.hpp"
#include "../clustering/head_traits.hpp"
#include "../clustering/kmeans.hpp"
#include "../clustering/model.hpp"
#include "../io/text.hpp"
#include "../summary/tree_rebuild.hpp"

namespace sorvan::room {

namespace {

std::string bytes(double b) { return io::bytes_text(b, io::ByteUnits::Decimal); }

// The largest m in [lo, hi] for which fits(m) holds, given that it holds for every m up to some point and for none
// beyond; lo - 1 when it holds for none (lo >= 1).
template <class Fits>
std::uint64_t last_fitting(std::uint64_t lo, std::uint64_t hi, Fits&& fits) {
    if (hi < lo || !fits(lo)) return lo - 1;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid)) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

// m rounded down to two significant digits, as a refusal advises it.
std::uint64_t two_digits(std::uint64_t m) {
    std::uint64_t step = 1;
    while (m / step >= 100) step *= 10;
    return m / step * step;
}

// A quarter of the way from `leaves` to `most`, at least one leaf on.
std::uint64_t quarter_to(std::uint64_t leaves, std::uint64_t most) {
    const std::uint64_t step = most > leaves ? (most - leaves) / 4 : 0;
    return leaves + std::max<std::uint64_t>(step, 1);
}

// What the allocator keeps of the pages a head frees while it runs (its arenas hold them for later allocations): a
// head's resident peak runs up to this much above the bytes it holds at once.
constexpr double ALLOCATOR_SLACK = 1.25;

// The share of a room a refusal's advice fills: what the process takes meanwhile (the call that was refused, the
// interpreter) leaves the next call a little less.
constexpr double ADVISED_SHARE = 0.9;

// What a check keeps spare beside its figure and the page tables, whatever the call: what the interpreter takes
// meanwhile, and a fresh process that follows a remedy a few pages apart from this one.
constexpr double REQUIRED_SPARE = double(std::uint64_t{8} << 20);

// What a fresh process may have less room than this one and the memory a remedy names on top: the pages it maps
// before and after it reads its limit differ by tens to hundreds of kB from run to run.
constexpr double FRESH_APART = double(std::uint64_t{1} << 20);

// What a process with `room` lacks for a call of peak `peak` that the advice names, a share of the room spare as
// for the max_leaves it advises.
double lacks(double peak, double room) { return std::max(required(peak) / ADVISED_SHARE - room, 0.0); }

// Whether a call of peak `peak` is one to advise in `room`: within the advised share, and let through by its check
// in a fresh process with that room.
bool advisable(double peak, double room) { return peak <= ADVISED_SHARE * room && required(peak) <= room; }

// The largest max_leaves below `below`, rounded to two digits, of a new tree whose leaves take `per_leaf` bytes each
// and whose call takes `besides(m)` beside them at max_leaves m, that fits a share of `room`: it grows to m + 1
// entries before its first rebuild. 0 when none fits.
template <class Besides>
std::uint64_t fresh_tree_leaves(Besides&& besides, double per_leaf, std::uint64_t below, double room) {
    return two_digits(last_fitting(1, below, [&](std::uint64_t m) {
        return advisable(static_cast<double>(m + 1) * per_leaf + besides(m), room);
    }));
}

}  // namespace

std::optional<std::uint64_t> probe_memory() {
    // The pool's threads map their stacks and malloc heaps as it starts: counted from then on.
    (void)pool::size();
    return memory::available_given_back();
}

memory::Rooms probe_rooms() {
    (void)pool::size();
    memory::give_back();
    return memory::rooms();
}

double Clustering::at(std::uint64_t leaves) const { return ALLOCATOR_SLACK * bytes(leaves); }

double Clustering::fresh_lanes(std::uint64_t leaves) const {
    const std::size_t more = pool::unstarted_workers();
    if (more == 0) return 0.0;
    Clustering fresh = *this;
    fresh.lanes += more;
    return std::max(fresh.at(leaves) - at(leaves), 0.0);
}

double Clustering::bytes(std::uint64_t leaves) const {
    if (leaves == 0) return 0.0;
    model::LeafShape s = shape;
    s.n = leaves;
    if (!projection.kind) return model::head_need(kind, head, s, lanes);
    // The weighted leaf matrix and its working copies, the components and the randomized range or the factors'
    // updates; the head then clusters spherical codes of projection_dim values in the summary's precision.
    const double n = static_cast<double>(leaves);
    const double row = static_cast<double>(s.d) * static_cast<double>(s.scalar);
    const double rank = std::min(static_cast<double>(projection.dim) + 10.0, n);
    const double copies = projection.kind == keywords::ProjectionKind::Nmf ? (projection.kl ? 6.0 : 4.0) : 3.0;
    const double own = copies * n * row + 4.0 * rank * row + 8.0 * row;
    const model::LeafShape codes{leaves, projection.dim, s.scalar, FeatureKind::Spherical};
    return own + model::head_need(kind, head, codes, lanes);
}

Clustering clustering(const Kind& kind, const model::HeadParams& head, const keywords::ProjectionSpec& projection,
                      FeatureKind feature, std::size_t scalar, std::uint64_t n_features) {
    // A projection fits at most as many components as the leaves have columns, whatever projection_dim asks.
    keywords::ProjectionSpec fitted = projection;
    fitted.dim = std::min(projection.dim, n_features);
    return {kind, head, fitted, model::LeafShape{0, n_features, scalar, feature}, pool::size()};
}

namespace {

// `b` rounded up at the three digits bytes() shows of it, in bytes.
double shown_up(double b) {
    if (!(b > 0.0) || !std::isfinite(b)) return b;
    double step = 1.0;
    while (b / step >= 1000.0) step *= 10.0;
    while (b / step < 100.0 && step > 1e-3) step /= 10.0;
    return std::ceil(b / step) * step;
}

// What a remedy names for a call that lacks `b`: a fresh process given more address space than this one starts the
// workers this one's limit left out, each with its stack and malloc arena, before it measures its room.
double remedy_bytes(double b) { return shown_up(b + pool::unstarted_space()); }

}  // namespace

std::string give_more(double b) { return "give the process " + bytes(remedy_bytes(b)) + " more"; }

double required(double b) {
    // Beside a large table the kernel takes its page tables (8 bytes a page of 4 KiB: 0.2 %, as a read of 540 MB of
    // leaf centres grows by 541 MB inside a memory control group); a sixty-fourth covers them with what else the
    // call maps as it runs, and a fixed part what the interpreter takes meanwhile and the few pages a fresh process
    // starts apart from this one.
    return b + b / 64.0 + REQUIRED_SPARE;
}

double checked(double b) { return required(b) - FRESH_APART; }

std::string advice(const Remedy& r) {
    // Fewer leaves summarise tf-idf rows poorly, and k-means on the codes of TruncatedSVD as they come does no better
    // than on the rows: the road that does is in the README's "Wide sparse rows". A call that projects its leaves
    // already is told what its own projection leaves to change.
    const std::string reduce =
        r.projection_dim > 0
            ? "reduce n_features first (the projection runs on leaves that keep every column)"
            : "reduce n_features first (e.g. TruncatedSVD, then for tf-idf text method='spherical-kmeans' on the codes)";
    const auto give = [&r](double b) {
        if (!r.at_least) return give_more(b);
        return "give the process at least " + bytes(remedy_bytes(b)) + " more";
    };
    const std::string more = give(r.short_by);
    // A max_leaves below the count asked cannot give it: the count that fits is named beside it.
    const bool below_count = r.max_leaves > 0 && r.max_leaves < r.count;
    const std::string fitting = std::to_string(r.max_leaves);
    // "a, b, or c": the first choices in the order given, the last after "or".
    std::vector<std::string> choices;
    std::string text;
    if (r.held > 0) {
        text = "max_leaves cannot shrink the " + std::to_string(r.held) + " leaves this model holds: ";
        choices.push_back(more);
        if (below_count) {
            choices.push_back("fit a new model in its place with max_leaves=" + fitting + " and n_clusters=" +
                              fitting + " or fewer (no max_leaves that fits holds n_clusters=" +
                              std::to_string(r.count) + ")");
        } else if (r.max_leaves > 0) {
            choices.push_back("fit a new model in its place with max_leaves=" + fitting + " or fewer");
        }
    } else if (below_count) {
        // The memory the count asked needs, and the count that fits (where it is more than one cluster).
        text = "no max_leaves that fits holds n_clusters=" + std::to_string(r.count) + " leaves: ";
        if (!r.square.empty()) text += r.square + "; ";
        choices.push_back(r.count_short_by > 0.0
                              ? give(r.count_short_by) + " with max_leaves=" + std::to_string(r.count)
                              : more);
        if (r.max_leaves > 1) {
            choices.push_back("pass max_leaves=" + fitting + " and n_clusters=" + fitting + " or fewer");
        }
    } else if (r.max_leaves > 0) {
        choices.push_back("pass max_leaves=" + fitting + " or fewer");
    } else {
        text = r.square.empty() ? "no max_leaves fits: " : "no max_leaves fits: " + r.square + "; ";
    }
    if (!r.instead.empty()) choices.push_back(r.instead);
    if (r.smaller_projection) choices.push_back("set projection_dim below " + std::to_string(r.projection_dim));
    if (r.reduce) choices.push_back(reduce);
    // Where fewer columns would not help, memory would.
    else if (r.held == 0 && !below_count) choices.push_back(more);
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) text += choices.size() > 1 && i + 1 == choices.size() ? ", or " : ", ";
        text += choices[i];
    }
    return text;
}

void square_remedy(const Clustering& c, Remedy& remedy) {
    const std::string d = std::to_string(c.shape.d);
    const std::string matrix = "a " + d + " x " + d + " matrix";
    if (c.shape.feature == FeatureKind::Full) {
        remedy.square = "feature='full' keeps " + matrix + " per leaf";
        remedy.instead = "choose feature='diagonal'";
        return;
    }
    if (c.projection.kind || c.shape.d < 2) return;
    // Halving the width quarters a square's bytes and halves a row's: beyond a ratio of three the squares lead.
    Clustering narrower = c;
    narrower.shape.d = c.shape.d / 2;
    if (!(c.at(1) > 3.0 * narrower.at(1))) return;
    const std::string method = "method='" + std::string(kind_name(c.kind)) + "'";
    if (head_of(c.kind) == Head::Leiden) {
        remedy.square = method + " with covariance_weight or tangent_weight keeps " + matrix + " per leaf";
        remedy.instead = "set covariance_weight=0 and tangent_weight=0";
        return;
    }
    remedy.square = method + " keeps " + matrix + " per leaf or per component";
    remedy.instead = "choose a diagonal head (method='gmm') or a projection (projection='svd')";
}

// ---------------------------------------------------------------------------------------------------------------
// LeafRoom
// ---------------------------------------------------------------------------------------------------------------

namespace {

// What the process may take now against the first measure `room`: the smaller of what the probe reads and the first
// measure less the heap's growth since. Pages allocated but not yet written count: a control group charges them only
// once written, and the tree will write them.
std::optional<double> left_now(const LeafRoom& r) {
    const std::optional<std::uint64_t> now = r.probe();
    if (!now) return std::nullopt;
    const double grown = std::max(memory::heap_bytes() - r.heap_start, 0.0);
    return std::min(static_cast<double>(*now), std::max(r.room - grown, 0.0));
}

// The bytes per leaf the leaves took since the first measure, allocator slack, node splits and rebuilds included,
// per leaf of the most there were (a rebuild lowers the count, and later leaves take the place of those it merged),
// at least `rate`. What one insertion may take at once is kept back, not spread over the few leaves a first measure
// may see.
double measured_rate(const LeafRoom& r, double left) {
    if (r.high <= r.start) return r.rate;
    return std::max(r.rate, (r.room - left - r.reserve) / static_cast<double>(r.high - r.start));
}

// What is still to come of `reserve` once the rows go in: the held entries' blocks are made by then.
double to_come(const LeafRoom& r) { return r.reserve - r.packed; }

// Whether the rebuild a row at `e` entries may start re-inserts the entries: a row at max_leaves entries or more may
// start one, which merges down to the rebuild's target, and re-inserts where those merges bring the count since the
// last re-insertion to max_leaves.
bool reinserts(const LeafRoom& r, LeafRoom::Shape shape, std::uint64_t e) {
    const std::uint64_t target = tree::REBUILD_TARGET(r.max_leaves);
    const std::uint64_t merges = e + 1 > target ? e + 1 - target : 0;
    return e >= r.max_leaves && shape.merged + merges >= r.max_leaves;
}

// What that rebuild takes beside the tree. A re-insertion holds a copy of every entry left and builds a new structure
// while the old one waits aside: counted at twice the old one's nodes, since the splits of whole entries in another
// order find other groups (rows no two alike split a leaf one against the rest, and hold nearly a node per entry).
double rebuilding(const LeafRoom& r, std::uint64_t e) {
    if (!r.shape) return r.rebuild ? r.rebuild(e) : 0.0;
    if (e < r.max_leaves) return 0.0;
    const LeafRoom::Shape shape = r.shape();
    // The refold's scratch, made by the first rebuild and kept: a feature per level of a balanced fold over the
    // widest node (no wider than the entries or the nodes there are), and the one it folds into.
    const std::uint64_t widest = std::max<std::uint64_t>(e + 1, shape.nodes);
    const double scratch = r.rebuilt ? 0.0 : static_cast<double>(std::bit_width(widest) + 1) * r.feature;
    if (!reinserts(r, shape, e)) return scratch;
    const double target = static_cast<double>(tree::REBUILD_TARGET(r.max_leaves));
    return scratch + target * r.feature + 2.0 * static_cast<double>(shape.nodes) * r.feature;
}

// What `e` entries take beyond the tree's running rate while rows go in: one insertion, the rebuild it may start
// (once the insertion's old block is freed) and what lies beyond the tree.
double inserting(const LeafRoom& r, std::uint64_t e) {
    const double rebuild = r.shape ? std::max(rebuilding(r, e) - r.freed, 0.0) : rebuilding(r, e);
    return to_come(r) + r.ahead(e) + rebuild;
}

// The same, and for a one-shot fit, whose clustering runs once the insertion's blocks and a rebuild's copies are
// freed, the larger of the two.
double beyond(const LeafRoom& r, std::uint64_t e) {
    return r.after ? std::max(inserting(r, e), r.after(e)) : inserting(r, e);
}

// The peak at the leaves the settings allow: what the call took to the first measure, and what the leaves not yet
// taken will take at `rate`, and beyond them.
double peak_at(const LeafRoom& r, double left, double rate) {
    const std::uint64_t from = std::min(r.high, r.top);
    return (r.room - left) + static_cast<double>(r.top - from) * rate + beyond(r, r.top);
}

}  // namespace

namespace {

// What a fresh process takes per leaf of these rows, measured at a refusal (`left`: what the process may take now,
// none where the probe cannot read it). Refused before a rebuild that re-inserts the entries, a tree of fewer leaves
// of these rows re-inserts as well: it holds a copy of each leaf and a new structure of as many nodes per leaf as
// this one.
double advising_rate(const LeafRoom& r, std::optional<double> left) {
    double per_leaf = left ? measured_rate(r, *left) : r.rate;
    if (r.shape && r.high > 0) {
        const LeafRoom::Shape held = r.shape();
        if (reinserts(r, held, r.high)) {
            per_leaf += r.feature * (1.0 + 2.0 * static_cast<double>(held.nodes) / static_cast<double>(r.high));
        }
    }
    return per_leaf;
}

// The max_leaves the refusal of `r` advises on its own measure (LeafRoom::refusal), 0 for none: below the value
// refused, and below what the rows reach (past it a call takes the same leaves). A call refused before it measured a
// leaf of its own, its model holding some, knows neither what a fresh tree of these rows takes per leaf (more than
// the tree's own figures) nor what a fresh process has: it advises none. That of another measure of the same call
// bounds it as well.
std::uint64_t advised_leaves(const LeafRoom& r, double per_leaf) {
    const bool measured = r.high > r.start || r.start == 0;
    return measured ? fresh_tree_leaves(r.fresh, per_leaf, std::min(r.max_leaves, r.reach) - 1, r.room + r.kept) : 0;
}

std::uint64_t advised_leaves(const LeafRoom& r) { return advised_leaves(r, advising_rate(r, left_now(r))); }

}  // namespace

std::string LeafRoom::refusal(std::uint64_t held, const LeafRoom* beside) const {
    double at_peak = peak;
    Remedy advised = remedy;
    if (probe) {
        // Measured at the refusal, an allocation that failed included: what a fresh process under the same limit
        // takes per leaf of these rows, so that the max_leaves advised is one whose call its own measures let through
        // there: at m leaves, m + 1 entries before the first rebuild at this rate and what the call takes besides,
        // in a share of the room that process has (this one's, and the tree this one holds).
        const std::optional<double> left = left_now(*this);
        if (left) at_peak = std::max(peak, peak_at(*this, *left, measured_rate(*this, *left)));
        const double per_leaf = advising_rate(*this, left);
        advised.max_leaves = advised_leaves(*this, per_leaf);
        // Under both kinds of limit, one that the other measure lets through as well.
        for (const LeafRoom& r : resident) advised.max_leaves = std::min(advised.max_leaves, advised_leaves(r));
        if (beside && beside->probe) advised.max_leaves = std::min(advised.max_leaves, advised_leaves(*beside));
        // A fresh process given the memory named may start workers this one's limit left out: its head's parts per
        // thread for each of them are named as well.
        const auto lanes_at = [&](std::uint64_t m) { return lanes ? lanes(m) : 0.0; };
        advised.short_by = std::max(required(at_peak + lanes_at(top)) - room, 0.0);
        // Rows that never absorb take more per leaf the more leaves the tree holds, as its nodes' blocks of means
        // fill, faster than the first leaves measured show: the memory named is what the leaves measured ask, and
        // may not be enough.
        advised.at_least = true;
        if (advised.max_leaves < advised.count) {
            const std::uint64_t m = advised.count;
            advised.count_short_by =
                lacks(static_cast<double>(m + 1) * per_leaf + fresh(m) + lanes_at(m), room + kept);
        }
    }
    if (stream) advised.held = held;
    return "the leaves do not fit in memory: with n_features=" + std::to_string(n_features) +
           " and max_leaves=" + std::to_string(max_leaves) + " they and their clustering take about " +
           bytes(at_peak) + " at their peak, and this process may take " + bytes(room) + " more; " + advice(advised);
}

void LeafRoom::check(std::uint64_t leaves, std::uint64_t held) const {
    if (leaves > most) throw AllocationRefused(refusal(held));
    for (const LeafRoom& r : resident) {
        if (leaves > r.most) throw AllocationRefused(r.refusal(held, this));
    }
}

void LeafRoom::read_shape(const std::function<Shape()>& read) {
    shape = read;
    for (LeafRoom& r : resident) r.shape = read;
}

void LeafRoom::follow(std::uint64_t leaves) {
    check(leaves);
    if (leaves < high) rebuilt = true;
    for (LeafRoom& r : resident) r.follow(leaves);
    high = std::max(high, leaves);
    // A rebuild brings the entries below max_leaves: the next row at max_leaves, which may start another, is
    // measured again, since what that rebuild takes depends on the merges made since the last re-insertion.
    if (shape && leaves < max_leaves && high >= max_leaves && next > max_leaves) next = max_leaves;
    if (leaves < next) return;
    next = UINT64_MAX;
    if (!probe) return;
    if (rebuilt && leaves >= max_leaves && shape) {
        // Past the first rebuild, the measure made before it holds for the next ones that only merge; one that
        // re-inserts is measured at the tree as it is now, and refused here when it does not fit.
        next = top;
        if (!reinserts(*this, shape(), leaves)) return;
        const std::optional<double> left = left_now(*this);
        if (!left) return;
        const double need = room - *left + inserting(*this, leaves);
        if (checked(need) <= room) return;
        most = leaves - 1;
        peak = std::max(peak, need);
        check(leaves);
    }
    const std::optional<double> left = left_now(*this);
    if (!left) return;
    rate = measured_rate(*this, *left);
    const std::uint64_t from = high;
    // The check asks the spare its remedy names beside the peak: what the call took to the first measure and what
    // it takes from here.
    const std::uint64_t fitting = last_fitting(std::max<std::uint64_t>(from, 1), top, [&](std::uint64_t e) {
        return checked(room - *left + static_cast<double>(e - from) * rate + beyond(*this, e)) <= room;
    });
    most = fitting >= top ? UINT64_MAX - 1 : fitting;
    peak = peak_at(*this, *left, rate);
    next = quarter_to(high, std::min(most, top));
    // The row about to go in may start a rebuild the measure just made does not let through.
    check(leaves);
}

// ---------------------------------------------------------------------------------------------------------------
// The rooms
// ---------------------------------------------------------------------------------------------------------------

namespace {

// The leader pass with micro-clusters bounded by `bound`, at j of them: the centroid sums at their stride, which
// doubles from 16 up to the bound (both blocks while it does), and at the end the j means beside the sums.
double leader_pass_bytes(double mean, std::uint64_t bound, std::uint64_t j) {
    std::uint64_t stride = std::min<std::uint64_t>(bound, 16);
    double most = static_cast<double>(stride);
    while (stride < j) {
        const std::uint64_t wider = std::min(bound, 2 * stride);
        most = std::max(most, static_cast<double>(stride + wider));
        stride = wider;
    }
    most = std::max(most, static_cast<double>(stride + j));
    return mean * most;
}

// The leader road at j micro-clusters bounded by `bound`: the larger of the pass and the clustering of its means.
double leader_need(const Clustering& c, std::uint64_t bound, std::uint64_t j) {
    if (j == 0) return 0.0;
    const double mean = 8.0 * static_cast<double>(c.shape.d);
    const double pass = leader_pass_bytes(mean, bound, j);
    const double cluster = static_cast<double>(j) * (mean + 64.0) + c.at(j);
    return std::max(pass, cluster);
}

// Where not even one leaf fits because the k-means restarts run side by side and each keeps its centres, the head's
// own refusal, which names n_init: the setting to lower.
void refuse_restarts(const Clustering& c, std::uint64_t leaves, double room) {
    const Method* method = c.kind.method();
    if (method == nullptr || !method->is<Method::KMeans>()) return;
    Clustering single = c;
    single.head.n_init = 1;
    if (c.at(1) <= room || single.at(1) > room) return;
    const model::HeadSettings s = model::head_settings(*method, leaves, c.head);
    const std::size_t k = static_cast<std::size_t>(s.automatic() ? s.search_top(leaves) : s.k);
    const std::size_t n = static_cast<std::size_t>(leaves), d = static_cast<std::size_t>(c.shape.d);
    throw c.shape.scalar == sizeof(float) ? kmeans::restarts_refusal<float>(s.n_init, n, k, d)
                                          : kmeans::restarts_refusal<double>(s.n_init, n, k, d);
}

// Where the neighbour lists of a density head's graph_degree lead the peak at `leaves` leaves: the setting and its
// value, and what does without the lists.
void degree_remedy(const Clustering& c, std::uint64_t leaves, Remedy& remedy) {
    const auto degree_of = [](const auto& k) -> std::uint64_t {
        if constexpr (requires { k.graph_degree; }) {
            return k.graph_degree;
        } else {
            return 0;
        }
    };
    const std::uint64_t degree = std::visit(degree_of, c.kind.value);
    if (degree == 0 || !remedy.instead.empty()) return;
    Clustering exact = c;
    std::visit(
        [](auto& k) {
            if constexpr (requires { k.graph_degree; }) k.graph_degree = 0;
        },
        exact.kind.value);
    if (!(c.at(leaves) > 2.0 * exact.at(leaves))) return;
    remedy.instead = "set graph_degree below " + std::to_string(degree) + " (0: the exact tree over every pair)";
}

// Whether fewer columns would help the leaves' features and their clustering at `leaves` leaves: halving the width
// halves what grows with it and leaves the rest (a head's tables of leaf pairs), so below three quarters the width
// leads.
bool width_leads(const Clustering& c, std::uint64_t leaves) {
    if (c.shape.d < 2) return false;
    const auto figure = [leaves](const Clustering& x) {
        return static_cast<double>(leaves) * model::feature_bytes(x.shape) + x.at(leaves);
    };
    Clustering narrower = c;
    narrower.shape.d = c.shape.d / 2;
    return figure(narrower) <= 0.75 * figure(c);
}

// What a remedy needs to know of the call besides its room: the n_clusters it asks (0 where the head finds its own
// count), and its projection's rank, which a smaller one helps where halving it takes a quarter off the peak at
// `leaves` leaves.
void call_remedy(const Clustering& c, std::uint64_t leaves, Remedy& remedy) {
    remedy.count = chose_own_count(c.kind, c.head.n_clusters) ? 0 : c.head.n_clusters;
    if (!c.projection.kind) return;
    remedy.projection_dim = c.projection.dim;
    if (c.projection.dim < 2) return;
    const auto figure = [leaves](const Clustering& x) {
        return static_cast<double>(leaves) * model::feature_bytes(x.shape) + x.at(leaves);
    };
    Clustering smaller = c;
    smaller.projection.dim = c.projection.dim / 2;
    remedy.smaller_projection = figure(smaller) <= 0.75 * figure(c);
}

// The room of a call whose peak at the `leaves` leaves `max_leaves` allows, `peak`, does not fit `room`: what its
// refusal names, the remedy's words for d x d matrices and for narrow rows among them; the leaves that fit and the
// max_leaves advised are the caller's.
LeafRoom short_room(const Clustering& c, std::uint64_t leaves, std::uint64_t max_leaves, double peak, double room) {
    LeafRoom out;
    out.n_features = c.shape.d;
    out.max_leaves = max_leaves;
    out.peak = peak;
    out.room = room;
    out.remedy.short_by = std::max(required(peak + c.fresh_lanes(leaves)) - room, 0.0);
    out.remedy.reduce = width_leads(c, leaves);
    square_remedy(c, out.remedy);
    degree_remedy(c, leaves, out.remedy);
    call_remedy(c, leaves, out.remedy);
    return out;
}

}  // namespace

namespace {

// What the leader road holds of every row besides: the micro-cluster each row joins, from the pass on, and at the end
// its label.
double leader_rows(std::size_t rows) { return 16.0 * static_cast<double>(rows); }

}  // namespace

double leader_peak(const Clustering& c, std::size_t rows, std::uint64_t max_leaves) {
    if (rows == 0 || c.shape.d == 0) return 0.0;
    const std::uint64_t bound = std::min<std::uint64_t>(rows, std::max<std::uint64_t>(max_leaves, 1));
    return leader_need(c, bound, bound) + leader_rows(rows);
}

LeafRoom leader_room(const Clustering& c, std::size_t rows, std::uint64_t max_leaves, const Probe& available,
                     double left) {
    if (rows == 0 || c.shape.d == 0) return {};
    const std::uint64_t bound = std::min<std::uint64_t>(rows, std::max<std::uint64_t>(max_leaves, 1));
    const double top = leader_peak(c, rows, max_leaves);
    if (top <= PROBE_FLOOR) return {};
    const std::optional<std::uint64_t> probed = available();
    if (!probed || checked(top) <= static_cast<double>(*probed)) return {};
    const double room = static_cast<double>(*probed);
    LeafRoom out = short_room(c, bound, max_leaves, top, room);
    const double each_row = leader_rows(rows);
    out.most = last_fitting(1, bound,
                            [&](std::uint64_t j) { return checked(leader_need(c, bound, j) + each_row) <= room; });
    if (out.most == 0) refuse_restarts(c, bound, room);
    // A call bounded by m micro-clusters: its strides end at m.
    // The copies' own checks read the room before them, where a copy's untouched pages were still free: advised
    // within what they leave as well.
    const double advising = std::min(room, left);
    const std::uint64_t fitting = last_fitting(
        1, bound, [&](std::uint64_t m) { return advisable(leader_need(c, m, m) + each_row, advising); });
    out.remedy.max_leaves = two_digits(fitting);
    // No more clusters than rows.
    const std::uint64_t count = out.remedy.count = std::min<std::uint64_t>(out.remedy.count, rows);
    if (out.remedy.max_leaves < count) {
        out.remedy.count_short_by = lacks(leader_need(c, count, count) + each_row + c.fresh_lanes(count), advising);
    }
    return out;
}

namespace {

// A rebuild's copy of every entry of a tree of these leaves once its E entries pass max_leaves.
double rebuild_copies(const Clustering& c, std::uint64_t max_leaves, std::uint64_t e) {
    return e > max_leaves ? static_cast<double>(e) * model::feature_bytes(c.shape) : 0.0;
}

// What E entries of a tree of these leaves take beyond the tree itself: a rebuild's copies, and their clustering.
double beyond_tree(const Clustering& c, std::uint64_t max_leaves, std::uint64_t e) {
    return rebuild_copies(c, max_leaves, e) + c.at(std::min(e, max_leaves));
}

// The same beyond `insertion` (what one insertion may take at once), for a stream's chunk, whose leaves are kept
// with room for their clustering, or for a one-shot fit, which clusters them once the rows are in: the insertion's
// blocks of means and a rebuild's copies are freed by then, so the larger of the two parts is what it takes.
double beyond_insertion(const Clustering& c, std::uint64_t max_leaves, std::uint64_t e, double insertion,
                        bool stream) {
    if (stream) return insertion + beyond_tree(c, max_leaves, e);
    return std::max(insertion + rebuild_copies(c, max_leaves, e), c.at(std::min(e, max_leaves)));
}

// A node's share per entry: a leaf node holds at most leaf_cap entries and, once split, half as many; the inner
// nodes above them hold far fewer of theirs, counted at half as much again.
double node_share(std::uint64_t leaf_cap) { return 3.0 / static_cast<double>(std::max<std::uint64_t>(leaf_cap, 1)); }

// Bytes a tree of these leaves keeps per entry from call to call: its feature and its share of the node features.
double kept_per_entry(const Clustering& c, std::uint64_t leaf_cap) {
    return model::feature_bytes(c.shape) * (1.0 + node_share(leaf_cap));
}

// Bytes per entry while rows go in: besides what it keeps, each node's block of its children's means, which grows by
// doubling (so up to twice its size).
double inserting_per_entry(const Clustering& c, std::uint64_t leaf_cap) {
    const double means = 2.0 * static_cast<double>(c.shape.d) * static_cast<double>(c.shape.scalar);
    return kept_per_entry(c, leaf_cap) + means * (1.0 + node_share(leaf_cap));
}

// A slot of the tree's arenas: a feature object or a node, with the headers of its vectors.
constexpr double ARENA_SLOT = 128.0;

// What one insertion into a tree of at most `bound` entries may take at once: the entry it may add, a full leaf's
// block of means moving to one twice its size while the old one lives, and a split's new blocks. A leaf's block holds
// the means of its entries, at most leaf_cap + 1 of them and at most every entry there is. And the arenas of entries
// and nodes moving to twice their size while the old ones live, which narrow rows notice.
double insertion_bytes(const Clustering& c, std::uint64_t leaf_cap, std::uint64_t bound) {
    const double row = static_cast<double>(c.shape.d) * static_cast<double>(c.shape.scalar);
    const std::uint64_t block = std::min(std::max<std::uint64_t>(leaf_cap, 1), std::max<std::uint64_t>(bound, 1) - 1);
    const double arenas = 2.0 * static_cast<double>(bound) * ARENA_SLOT * (1.0 + node_share(leaf_cap));
    return inserting_per_entry(c, leaf_cap) + 2.0 * static_cast<double>(block + 1) * row + arenas;
}

// Of insertion_bytes, the full leaf's block its means move from, freed once they have moved.
double moved_block(const Clustering& c, std::uint64_t leaf_cap, std::uint64_t bound) {
    const double row = static_cast<double>(c.shape.d) * static_cast<double>(c.shape.scalar);
    const std::uint64_t block = std::min(std::max<std::uint64_t>(leaf_cap, 1), std::max<std::uint64_t>(bound, 1) - 1);
    return static_cast<double>(block + 1) * row;
}

// What the clustering of a one-shot fit's `e` entries takes of resident memory beyond the tree (fit_tree_room): its
// figure less one mean per entry of the fewest it can be of (all e up to max_leaves; past it, the rebuild's target),
// where its check gives the blocks' pages back first. Below PROBE_FLOOR nothing is given back; above it the figure
// keeps the floor, so that it does not fall as the entries grow past the point where the check starts.
double clustered_resident(const Clustering& c, std::uint64_t max_leaves, std::uint64_t e) {
    const double need = c.at(std::min(e, max_leaves));
    const std::uint64_t fewest = e > max_leaves ? tree::REBUILD_TARGET(max_leaves) : e;
    if (c.at(fewest) <= PROBE_FLOOR) return need;
    const double row = static_cast<double>(c.shape.d) * static_cast<double>(c.shape.scalar);
    return std::max(need - static_cast<double>(fewest) * row, PROBE_FLOOR);
}

// What a call of a new tree of max_leaves m takes besides its leaves: what it takes whatever its leaves and one
// insertion, each up to m + 1 entries, and their clustering and a rebuild's copies (the larger of them and the
// clustering, where it is not a stream's).
double fresh_besides(const Clustering& c, std::uint64_t leaf_cap, std::uint64_t m, bool stream) {
    const double insertion = insertion_bytes(c, leaf_cap, m + 1);
    return insertion + beyond_insertion(c, m, m + 1, insertion, stream);
}

}  // namespace

namespace {

// tree_room, or with `resident` (a one-shot fit's measure of resident memory) the clustering as clustered_resident
// counts it.
LeafRoom tree_measure(const Clustering& c, std::uint64_t leaf_cap, std::uint64_t entries, std::size_t rows,
                      std::uint64_t max_leaves, bool stream, const Probe& available, bool resident) {
    if (rows == 0 || c.shape.d == 0) return {};
    const double each = inserting_per_entry(c, leaf_cap);
    // An insertion leaves at most max_leaves + 1 entries, and each row adds at most one.
    const std::uint64_t reach = entries > UINT64_MAX - rows ? UINT64_MAX : entries + rows;
    const std::uint64_t top = std::min(max_leaves == UINT64_MAX ? max_leaves : max_leaves + 1, reach);
    const double row = static_cast<double>(c.shape.d) * static_cast<double>(c.shape.scalar);
    // The leaves a room allows are those before a row goes in, that row's own entry and what its insertion takes at
    // once fitting as well.
    const double insertion = insertion_bytes(c, leaf_cap, top);
    // The entries held already are in the process's usage, but not their nodes' blocks of means, made as the rows
    // start to go in.
    const double packing = static_cast<double>(entries) * row * (1.0 + node_share(leaf_cap));
    const auto grown = [&](std::uint64_t e) {
        const double added = static_cast<double>(e - std::min(e, entries)) * each;
        if (!resident) return added + packing + beyond_insertion(c, max_leaves, e, insertion, stream);
        return added + packing + std::max(insertion + rebuild_copies(c, max_leaves, e),
                                          clustered_resident(c, max_leaves, e));
    };
    const double peak = grown(top);
    if (peak <= PROBE_FLOOR) {
        LeafRoom unbounded;
        unbounded.peak = peak;
        return unbounded;
    }
    const std::optional<std::uint64_t> probed = available();
    if (!probed) return {};
    const double room = static_cast<double>(*probed);
    LeafRoom out = short_room(c, top, max_leaves, peak, room);
    // Beyond the certain bound the tree takes more: the growth of the mean copies, splits, rebuilds and the
    // allocator's slack. So the room is measured again as the entries grow.
    out.probe = available;
    if (stream) {
        out.ahead = [c, max_leaves](std::uint64_t e) { return c.at(std::min(e, max_leaves)); };
    } else {
        out.ahead = [](std::uint64_t) { return 0.0; };
        out.after = [c, max_leaves](std::uint64_t e) { return c.at(std::min(e, max_leaves)); };
    }
    out.rebuild = [c, max_leaves](std::uint64_t e) { return rebuild_copies(c, max_leaves, e); };
    out.feature = model::feature_bytes(c.shape);
    out.freed = moved_block(c, leaf_cap, top);
    if (resident) out.after = [c, max_leaves](std::uint64_t e) { return clustered_resident(c, max_leaves, e); };
    out.fresh = [c, leaf_cap, stream](std::uint64_t m) { return fresh_besides(c, leaf_cap, m, stream); };
    out.lanes = [c, max_leaves](std::uint64_t m) { return c.fresh_lanes(std::min(m, max_leaves)); };
    out.each = each;
    out.rate = each;
    out.reserve = insertion + packing;
    out.packed = packing;
    out.heap_start = memory::heap_bytes();
    out.top = top;
    out.start = entries;
    out.high = entries;
    out.kept = static_cast<double>(entries) * kept_per_entry(c, leaf_cap);
    // A new model of a stream takes every chunk.
    out.reach = stream ? UINT64_MAX : reach;
    out.stream = stream;
    // Below the entries held already when not even they fit with their clustering: the call is refused before its
    // first row.
    const std::uint64_t fitting = last_fitting(std::max<std::uint64_t>(entries, 1), top,
                                               [&](std::uint64_t e) { return checked(grown(e)) <= room; });
    out.most = fitting >= top ? UINT64_MAX - 1 : fitting;
    if (fitting < std::max<std::uint64_t>(entries, 1)) refuse_restarts(c, top, room);
    out.next = quarter_to(entries, std::min(out.most, top));
    return out;
}

}  // namespace

LeafRoom tree_room(const Clustering& c, std::uint64_t leaf_cap, std::uint64_t entries, std::size_t rows,
                   std::uint64_t max_leaves, bool stream, const Probe& available) {
    return tree_measure(c, leaf_cap, entries, rows, max_leaves, stream, available, false);
}

LeafRoom fit_tree_room(const Clustering& c, std::uint64_t leaf_cap, std::uint64_t entries, std::size_t rows,
                       std::uint64_t max_leaves, const RoomsProbe& rooms) {
    const Probe address = [rooms] { return rooms().address; };
    const Probe resident = [rooms] { return rooms().resident; };
    LeafRoom out = tree_measure(c, leaf_cap, entries, rows, max_leaves, false, address, false);
    LeafRoom own = tree_measure(c, leaf_cap, entries, rows, max_leaves, false, resident, true);
    // No address-space limit, or a peak below the floor (the resident one is no higher): the resident measure alone.
    if (out.most == UINT64_MAX) return own;
    if (own.most != UINT64_MAX) out.resident.push_back(std::move(own));
    return out;
}

void require_clustering(const Clustering& c, std::uint64_t leaves, std::uint64_t leaf_cap, std::uint64_t max_leaves,
                        const Probe& available) {
    const double need = c.at(leaves);
    if (need <= PROBE_FLOOR) return;
    const std::optional<std::uint64_t> probed = available();
    if (!probed || checked(need) <= static_cast<double>(*probed)) return;
    const double room = static_cast<double>(*probed);
    refuse_restarts(c, leaves, room);
    Remedy remedy;
    remedy.held = leaves;
    remedy.short_by = required(need + c.fresh_lanes(leaves)) - room;
    // A new model in this one's place has the room this one's tree holds besides; it may be streamed, so its
    // leaves keep room for their clustering.
    const double held = static_cast<double>(leaves) * kept_per_entry(c, leaf_cap);
    remedy.max_leaves =
        fresh_tree_leaves([&](std::uint64_t m) { return fresh_besides(c, leaf_cap, m, true); },
                          inserting_per_entry(c, leaf_cap), std::max<std::uint64_t>(max_leaves, 1) - 1, room + held);
    remedy.reduce = width_leads(c, leaves);
    square_remedy(c, remedy);
    degree_remedy(c, leaves, remedy);
    call_remedy(c, leaves, remedy);
    if (remedy.max_leaves < remedy.count) {
        const std::uint64_t m = remedy.count;
        remedy.count_short_by = lacks(static_cast<double>(m + 1) * inserting_per_entry(c, leaf_cap) +
                                          fresh_besides(c, leaf_cap, m, true) + c.fresh_lanes(m),
                                      room + held);
    }
    throw AllocationRefused("the clustering of the " + std::to_string(leaves) +
                            " leaves this model holds does not fit in memory: with n_features=" +
                            std::to_string(c.shape.d) + ", method='" + std::string(kind_name(c.kind)) +
                            "' takes about " + bytes(need) + " at its peak, and this process may take " + bytes(room) +
                            " more; " + advice(remedy));
}

double tree_peak(const Clustering& c, std::uint64_t leaf_cap, std::uint64_t entries, std::size_t rows,
                 std::uint64_t max_leaves, bool stream) {
    return tree_room(c, leaf_cap, entries, rows, max_leaves, stream,
                     [] { return std::optional<std::uint64_t>(UINT64_MAX); })
        .peak;
}

double one_shot_peak(const Clustering& c, std::uint64_t leaf_cap, std::uint64_t rows, std::uint64_t max_leaves,
                     std::uint64_t trees) {
    if (rows == 0 || c.shape.d == 0) return 0.0;
    // The trees, each up to max_leaves + 1 entries; the clustering of max_leaves leaves; the label of every row.
    const std::uint64_t e = std::min<std::uint64_t>(rows, max_leaves + 1);
    return static_cast<double>(trees * e) * inserting_per_entry(c, leaf_cap) + beyond_tree(c, max_leaves, e) +
           8.0 * static_cast<double>(rows);
}

void require_one_shot(const Clustering& c, std::uint64_t leaf_cap, std::uint64_t rows, std::uint64_t max_leaves,
                      std::uint64_t trees, const Probe& available) {
    if (rows == 0 || c.shape.d == 0) return;
    const auto need = [&](std::uint64_t m) { return one_shot_peak(c, leaf_cap, rows, m, trees); };
    const double peak = need(max_leaves);
    if (peak <= PROBE_FLOOR) return;
    const std::optional<std::uint64_t> probed = available();
    if (!probed || checked(peak) <= static_cast<double>(*probed)) return;
    refuse_restarts(c, std::min<std::uint64_t>(rows, max_leaves), static_cast<double>(*probed));
    LeafRoom out = short_room(c, std::min(rows, max_leaves), max_leaves, peak, static_cast<double>(*probed));
    const std::uint64_t fitting = last_fitting(1, std::max<std::uint64_t>(max_leaves, 1),
                                               [&](std::uint64_t m) { return advisable(need(m), out.room); });
    out.remedy.max_leaves = two_digits(fitting);
    const std::uint64_t count = out.remedy.count = std::min(out.remedy.count, rows);
    if (out.remedy.max_leaves < count) {
        out.remedy.count_short_by = lacks(need(count) + c.fresh_lanes(count), out.room);
    }
    throw AllocationRefused(out.refusal());
}

namespace {

std::string copy_refusal(double size, std::string_view call, std::string_view what, double room, double more) {
    return std::string(call) + " does not fit in memory: " + std::string(what) + " about " + bytes(size) +
           ", and this process may take " + bytes(room) + " more; " + give_more(more);
}

}  // namespace

std::optional<double> require_copy(double size, std::string_view call, std::string_view what,
                                   std::optional<double> after, const Probe& available,
                                   const std::function<double()>& later) {
    if (size <= COPY_FLOOR) return std::nullopt;
    const std::optional<std::uint64_t> probed = available();
    if (!probed) return std::nullopt;
    const double room = static_cast<double>(*probed);
    const double rest = after.value_or(PROBE_FLOOR);
    // A small copy asks no spare: refused only where it cannot be made at all.
    const bool small = size <= PROBE_FLOOR;
    const bool fits = small ? size <= room
                            : checked(size + rest) <= room || (checked(size) <= room && rest > PROBE_FLOOR);
    if (fits) return small ? std::nullopt : std::optional<double>(room);
    // With the spare every check keeps: the more memory named is what this check asks next time, and in the room
    // the copy then leaves, what the call's own checks ask.
    const double need = required(size + rest + (later ? later() : 0.0));
    throw AllocationRefused(copy_refusal(size, call, what, room, need - room));
}

double left_by_copy(double bytes, std::optional<double> room) {
    // Its check lets `after` through where required(bytes + after) less a fresh process's few pages fits the room:
    // the copy and its page tables come off the room, and advisable keeps the spare.
    return room ? *room - (required(bytes) - REQUIRED_SPARE) : std::numeric_limits<double>::infinity();
}

std::optional<std::string> failed_copy(double size, std::string_view call, std::string_view what,
                                       std::optional<double> after, const Probe& available) {
    if (!available) return std::nullopt;
    const std::optional<std::uint64_t> probed = available();
    if (!probed) return std::nullopt;
    const double room = static_cast<double>(*probed);
    const double need = required(size + after.value_or(PROBE_FLOOR));
    // A room the probe reads as enough failed all the same: the whole of it is named.
    return copy_refusal(size, call, what, room, need > room ? need - room : need);
}

std::string canonical_order_text(std::size_t rows) {
    return "the canonical order of its " + std::to_string(rows) + " rows takes";
}

}  // namespace sorvan::room
