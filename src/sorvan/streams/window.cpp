#include "window.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "../clustering/kmeans.hpp"
#include "../summary/distance.hpp"
#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../summary/feature_bounds.hpp"
#include "../io/text.hpp"

namespace sorvan::window {

namespace {

// The doubles from just above some value up to `hi` are evenly spaced `u` apart: on that stretch every sum
// fl(e + width) whose exact value stays within it rounds on one grid.
struct Spacing {
    double u;
    double hi;

    bool operator==(const Spacing&) const = default;
};

// The evenly spaced stretch that the doubles just above e belong to.
Spacing spacing_above(double e) {
    constexpr double tiny = std::numeric_limits<double>::denorm_min();
    const double a = std::fabs(e);
    // Subnormals and the smallest normal binade share the spacing of the smallest subnormal, on both sides of 0.
    if (a <= DBL_MIN) return {tiny, DBL_MIN};
    int x = 0;
    (void)std::frexp(a, &x);  // a in [2^(x-1), 2^x)
    if (e > 0.0) return {std::ldexp(1.0, x - 53), std::ldexp(1.0, x)};
    // Going up from -2^(x-1) enters the finer binade below it in magnitude.
    if (a == std::ldexp(1.0, x - 1)) return {std::ldexp(1.0, x - 54), -std::ldexp(1.0, x - 2)};
    return {std::ldexp(1.0, x - 53), -std::ldexp(1.0, x - 1)};
}

// The window moments' merge of m into the accumulator a (a of positive weight): the parallel-axis rule with the
// scatter term formed first, then the means moved by m's share.
void pool_into(Micro& a, const Micro& m) {
    if (!(a.w > 0.0)) {
        a = m;
        return;
    }
    const double d2 = between(CentroidEuclidean{}, a, m);
    const double n = a.w + m.w;
    a.ssd = d2 * a.w * m.w / n + a.ssd + m.ssd;
    a.w = n;
    const double share = m.w / n;
    for (std::size_t i = 0; i < a.mean.size(); ++i) a.mean[i] = a.mean[i] + (m.mean[i] - a.mean[i]) * share;
}

}  // namespace

std::optional<double> advance_end(double end, double width, double t) {
    // One addition at a time, as the grid is defined; but within one evenly spaced stretch every addition after
    // the second adds the same amount (the first two settle which way a halfway sum rounds), so a run of them is
    // taken at once. Every stretch is crossed in a few steps, and there are about 4,000 of them.
    std::size_t settled = 0;  // additions in a row that started and ended in the current stretch
    while (t >= end) {
        const double next = end + width;
        if (!(next > end)) return std::nullopt;  // the width no longer moves the end
        const double prev = end;
        end = next;
        if (!(t >= end)) break;
        const Spacing here = spacing_above(end);
        settled = spacing_above(prev) == here ? settled + 1 : 0;
        if (settled < 2) continue;
        // Each further step from e adds `step` exactly while its rounding neighbours stay within the stretch.
        const double step = end - prev;
        const double room = std::floor((here.hi - here.u - end) / step);
        const double need = std::floor((t - end) / step) - 2.0;
        double j = std::min(room, need);
        // The quotients may round; never land beyond t.
        while (j >= 1.0 && !(end + j * step <= t)) j = std::floor(j / 2.0);
        if (j >= 1.0) end = end + j * step;
    }
    return end;
}

// ---------------------------------------------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------------------------------------------

Frame Frame::merge(const Frame& older, const Frame& newer, std::uint64_t max_micros, std::uint64_t seed) {
    Frame out;
    out.weight = older.weight + newer.weight;
    out.t_min = std::min(older.t_min, newer.t_min);
    out.t_max = std::max(older.t_max, newer.t_max);

    std::vector<Micro> all;
    all.reserve(older.micros.size() + newer.micros.size());
    all.insert(all.end(), older.micros.begin(), older.micros.end());
    all.insert(all.end(), newer.micros.begin(), newer.micros.end());
    if (all.size() <= max_micros) {
        out.micros = std::move(all);
        return out;
    }

    const std::size_t k = static_cast<std::size_t>(max_micros);
    const auto fit = kmeans::kmeans(all, k, 50, 1, seed);
    std::vector<std::optional<Micro>> groups(k);
    for (std::size_t j = 0; j < all.size(); ++j) {
        std::optional<Micro>& g = groups[fit.labels[j]];
        if (g) {
            g->merge(all[j]);
        } else {
            g = std::move(all[j]);
        }
    }
    out.micros.reserve(k);
    for (auto& g : groups)
        if (g) out.micros.push_back(std::move(*g));
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// The stream
// ---------------------------------------------------------------------------------------------------------------

WindowStream::WindowStream(std::size_t dim, const Settings& settings)
    : dim_(dim),
      width_(effective_width(settings.frame_width)),
      capacity_(std::max<std::uint64_t>(settings.capacity, 1)),
      max_micros_(std::max<std::uint64_t>(settings.max_micros, 1)),
      seed_(settings.seed),
      // Plain centroid distances both to route and to absorb; no clip, no balance.
      tree_{.branching = settings.branching,
            .leaf_cap = settings.leaf_cap,
            .threshold = settings.threshold,
            .max_leaves = settings.max_leaves,
            .route = RouteKind::Euclidean,
            .gate = AbsorbKind<double>::Euclidean{}},
      open_(dim, tree_) {}

double WindowStream::effective_width(double frame_width) noexcept { return frame_width > 0.0 ? frame_width : 1.0; }

Status WindowStream::check_times(std::optional<double> end, double width, std::span<const double> times) {
    for (const double t : times) {
        if (!std::isfinite(t)) return Error{"times contains NaN or infinite values"};
    }
    for (const double t : times) {
        if (!end) {
            end = t + width;
            continue;
        }
        if (!(t >= *end)) continue;
        const std::optional<double> next = advance_end(*end, width, t);
        if (!next)
            return Error{"frame_width " + io::setting_text(width) + " is too small for the time " +
                         io::setting_text(t) + ": float64 additions of the width stop moving the frame end "
                         "before it passes that time; use a wider frame or times counted from a nearer origin"};
        end = next;
    }
    return {};
}

void WindowStream::insert(std::span<const double> row, double t) {
    if (!end_) {
        end_ = t + width_;
    } else if (t >= *end_) {
        const std::optional<double> next = advance_end(*end_, width_, t);
        // The times were checked before the call; one that no longer passes changed since.
        if (!next) throw bounds::RowsChanged{};
        close_frame();
        end_ = next;
    }
    open_.insert(row);
    open_weight_ += 1.0;
    // NaN leaves both as they were.
    if (t < open_t_min_) open_t_min_ = t;
    if (t > open_t_max_) open_t_max_ = t;
}

void WindowStream::insert_rows(std::span<const double> values, std::span<const double> times) {
    require(values.size() == times.size() * dim_, "rows and times differ in number");
    bounds::RowCopy<double> row(dim_);
    const interrupt::RowPolls polls(dim_);
    for (std::size_t i = 0; i < times.size(); ++i) {
        polls(i);
        insert(row.take(values.subspan(i * dim_, dim_)), times[i]);
    }
}

void WindowStream::close_frame() {
    if (open_.entries.empty()) return;
    Frame f;
    f.micros = std::move(open_.entries);  // the tree is replaced below
    f.weight = open_weight_;
    f.t_min = open_t_min_;
    f.t_max = open_t_max_;
    frames_.push_back(std::move(f));
    while (frames_.size() > capacity_) {
        Frame merged = Frame::merge(frames_[0], frames_[1], max_micros_, seed_);
        frames_.erase(frames_.begin());
        frames_[0] = std::move(merged);
    }
    open_ = Tree(dim_, tree_);  // from the configured threshold again
    open_weight_ = 0.0;
    open_t_min_ = std::numeric_limits<double>::infinity();
    open_t_max_ = -std::numeric_limits<double>::infinity();
}

// ---------------------------------------------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------------------------------------------

std::vector<Micro> WindowStream::window_micros(double t0, double t1) const {
    std::vector<Micro> out;
    for (const Frame& f : frames_) {
        // Comparisons with NaN fail: a NaN bound, or a frame of NaN times only, selects nothing.
        if (f.t_max >= t0 && f.t_min <= t1) out.insert(out.end(), f.micros.begin(), f.micros.end());
    }
    return out;
}

Moments WindowStream::window_moments(double t0, double t1) const {
    Micro acc = Micro::empty(dim_);
    for (const Frame& f : frames_) {
        if (!(f.t_max >= t0 && f.t_min <= t1)) continue;
        for (const Micro& m : f.micros) pool_into(acc, m);
    }
    return {acc.w, std::move(acc.mean), acc.ssd};
}

std::optional<Clustering> WindowStream::cluster_window(double t0, double t1, std::uint64_t k,
                                                       std::uint64_t max_iter) const {
    const std::vector<Micro> micros = window_micros(t0, t1);
    if (k == 0 || micros.size() < k) return std::nullopt;
    const auto fit = kmeans::kmeans(micros, static_cast<std::size_t>(k), static_cast<std::size_t>(max_iter), 3,
                                    seed_);
    Clustering out;
    out.dim = dim_;
    out.centers = fit.centers;
    out.inertia = fit.inertia;
    out.masses.assign(static_cast<std::size_t>(k), 0.0);
    for (std::size_t j = 0; j < micros.size(); ++j) out.masses[fit.labels[j]] += micros[j].w;
    return out;
}

std::vector<Span> WindowStream::frame_spans() const {
    std::vector<Span> out;
    out.reserve(frames_.size());
    for (const Frame& f : frames_) out.push_back({f.t_min, f.t_max, f.weight});
    return out;
}

}  // namespace sorvan::window
