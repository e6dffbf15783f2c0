#include "kll.hpp"

#include <algorithm>
#include <cmath>

#include "../base/fault.hpp"
#include "arith.hpp"

namespace sorvan::sketch {
namespace {

// The weight of an item on level h, in 64-bit arithmetic (a sketch never grows 64 levels in practice).
std::uint64_t level_weight(std::size_t h) noexcept { return h < 64 ? std::uint64_t{1} << h : 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool by_value(const CdfPoint& a, const CdfPoint& b) noexcept { return a.value < b.value; }

// A stable ascending sort. Most compactions sort a handful of items, where insertion (stable by nature) is
// quickest. NaN is never stored, so the only items that compare equal without being the same are -0.0 and +0.0:
// without both among the items every sort gives the stable result, and the faster one serves.
void sort_stably(std::vector<double>& items) {
    if (items.size() <= 32) {
        for (std::size_t i = 1; i < items.size(); ++i) {
            const double v = items[i];
            std::size_t j = i;
            for (; j > 0 && v < items[j - 1]; --j) items[j] = items[j - 1];
            items[j] = v;
        }
        return;
    }
    bool negative_zero = false, positive_zero = false;
    for (const double v : items) {
        if (v == 0.0) (std::signbit(v) ? negative_zero : positive_zero) = true;
    }
    if (negative_zero && positive_zero) {
        std::stable_sort(items.begin(), items.end());
    } else {
        std::sort(items.begin(), items.end());
    }
}

// Steps 2 to 6 of a quantile query on a non-empty sketch.
double answer(std::span<const CdfPoint> points, double q, std::uint64_t count, double lo, double hi) {
    if (q < 0.0) q = 0.0;
    if (q > 1.0) q = 1.0;
    if (q <= 0.0) return lo;
    if (q >= 1.0) return hi;
    // A NaN q gives target 0: the smallest retained item.
    const std::uint64_t target = detail::saturating_u64(std::ceil(q * static_cast<double>(count)));
    const auto it = std::lower_bound(points.begin(), points.end(), target,
                                     [](const CdfPoint& p, std::uint64_t t) { return p.weight < t; });
    return it == points.end() ? hi : it->value;
}

}  // namespace

std::uint64_t level_capacity(std::uint64_t k, std::uint64_t depth) noexcept {
    // 2.0 / 3.0 is the double nearest 2/3, 0.6666666666666666.
    const double shrink = detail::pow_by_squaring(2.0 / 3.0, depth);
    const std::uint64_t c = detail::saturating_u64(std::ceil(shrink * static_cast<double>(k)));
    return saturating_add(c, 1);
}

KllSketch::KllSketch(std::uint64_t k, std::uint64_t seed) : k_(std::max<std::uint64_t>(k, 2)), rng_(seed | 1) {
    add_level();
}

void KllSketch::add_level() {
    levels_.emplace_back();
    const std::size_t height = levels_.size();
    caps_.resize(height);
    capacity_ = 0;
    for (std::size_t h = 0; h < height; ++h) {
        caps_[h] = level_capacity(k_, height - 1 - h);
        capacity_ = saturating_add(capacity_, caps_[h]);
    }
}

std::uint64_t KllSketch::next_random() noexcept {
    std::uint64_t x = rng_;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    rng_ = x;
    return x;
}

void KllSketch::update(double x) {
    if (std::isnan(x)) return;
    require(count_ < UINT64_MAX, "update of a sketch whose count is full");
    levels_[0].push_back(x);
    ++stored_;
    ++count_;
    min_ = std::min(min_, x);
    max_ = std::max(max_, x);
    if (stored_ >= capacity_) compress();
}

void KllSketch::compress() {
    std::size_t h = 0;
    while (h < levels_.size() && levels_[h].size() < caps_[h]) ++h;
    if (h == levels_.size()) return;
    if (h + 1 == levels_.size()) add_level();
    std::vector<double>& level = levels_[h];
    std::vector<double>& above = levels_[h + 1];
    // Stable, so that -0.0 and +0.0 keep their order and the promoted item is fixed.
    sort_stably(level);
    const std::size_t offset = next_random() & 1;
    const std::size_t before = above.size();
    for (std::size_t i = offset; i < level.size(); i += 2) above.push_back(level[i]);
    stored_ = stored_ - level.size() + (above.size() - before);
    // Odd levels keep nothing back: the dropped half goes whatever the offset.
    level.clear();
}

Status KllSketch::merge(const KllSketch& other) {
    if (other.count_ == 0) return {};
    if (other.count_ > room()) return Error{MSG_COUNT_OVERFLOW};
    if (&other == this) {
        const KllSketch copy = other;
        return merge(copy);
    }
    while (levels_.size() < other.levels_.size()) add_level();
    for (std::size_t h = 0; h < other.levels_.size(); ++h) {
        levels_[h].insert(levels_[h].end(), other.levels_[h].begin(), other.levels_[h].end());
    }
    count_ += other.count_;
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
    stored_ += other.stored_;
    // Several levels may be over capacity now; a pass that frees nothing ends the loop.
    while (stored_ >= capacity_) {
        const std::uint64_t before = stored_;
        compress();
        if (stored_ == before) break;
    }
    return {};
}

std::vector<CdfPoint> KllSketch::cdf() const {
    std::vector<CdfPoint> points;
    points.reserve(stored_);
    for (std::size_t h = 0; h < levels_.size(); ++h) {
        for (const double v : levels_[h]) points.push_back({v, level_weight(h)});
    }
    std::stable_sort(points.begin(), points.end(), by_value);
    // Compactions of odd levels can leave the retained weight a little above the count, so near a full count the
    // sums saturate instead of wrapping; every query target is at most the count, so no answer changes.
    std::uint64_t running = 0;
    for (CdfPoint& p : points) {
        running = saturating_add(running, p.weight);
        p.weight = running;
    }
    return points;
}

double KllSketch::quantile(double q) const {
    if (count_ == 0) return std::numeric_limits<double>::quiet_NaN();
    return answer(cdf(), q, count_, min_, max_);
}

std::vector<double> KllSketch::quantiles(std::span<const double> qs) const {
    std::vector<double> out(qs.size(), std::numeric_limits<double>::quiet_NaN());
    if (count_ == 0 || qs.empty()) return out;
    const std::vector<CdfPoint> points = cdf();
    for (std::size_t i = 0; i < qs.size(); ++i) out[i] = answer(points, qs[i], count_, min_, max_);
    return out;
}

std::uint64_t KllSketch::rank(double value) const noexcept {
    std::uint64_t total = 0;
    for (std::size_t h = 0; h < levels_.size(); ++h) {
        const auto below = std::count_if(levels_[h].begin(), levels_[h].end(), [&](double v) { return v <= value; });
        total = saturating_add(total, static_cast<std::uint64_t>(below) * level_weight(h));
    }
    return total;
}

}  // namespace sorvan::sketch
