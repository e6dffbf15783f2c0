/*
 * Keeps a window over a stream of numbers as merged buckets and shortens it from the old end when
 * its older and newer parts differ in mean. add updates the totals n_, sum_ and m2_, inserts a
 * one-value bucket and periodically lets cut_once test the splits. The totals must match the
 * buckets in rows_, where row r holds buckets of 2^r values and higher rows are older.
 */
#include "adwin.hpp"

#include <algorithm>
#include <cmath>

namespace sorvan::adwin {

Bucket Window::Row::pop_oldest() {
    const Bucket oldest = b[0];
    std::copy(b.begin() + 1, b.begin() + static_cast<std::ptrdiff_t>(size), b.begin());
    --size;
    return oldest;
}

std::vector<std::size_t> Window::row_sizes() const {
    std::vector<std::size_t> out;
    out.reserve(rows_.size());
    for (const Row& r : rows_) out.push_back(r.size);
    return out;
}

std::vector<Bucket> Window::row(std::size_t r) const {
    const Row& row = rows_.at(r);
    // Slots are filled oldest first, so the reverse walk skips the unused tail and yields the
    // newest first.
    return {row.b.rbegin() + static_cast<std::ptrdiff_t>(row.b.size() - row.size), row.b.rend()};
}

void Window::insert(const Bucket& x) {
    if (rows_.empty()) rows_.emplace_back();
    rows_[0].push_newest(x);
    // A full row passes its two oldest buckets, merged, to the next row as that row's newest.
    for (std::size_t r = 0; rows_[r].size > ROW_CAP; ++r) {
        const Bucket a = rows_[r].pop_oldest();
        const Bucket b = rows_[r].pop_oldest();
        const double dm = a.sum / a.count - b.sum / b.count;
        // Merging the single values 2 and 4 gives count 2, sum 6 and m2 1 * 1 / 2 * 4 = 2.
        const Bucket merged{a.count + b.count, a.sum + b.sum,
                            a.m2 + b.m2 + a.count * b.count / (a.count + b.count) * (dm * dm)};
        if (r + 1 == rows_.size()) rows_.emplace_back();
        rows_[r + 1].push_newest(merged);
    }
}

// Undoes the merge formula for the oldest bucket; n_ and sum_ are reduced first because dm needs
// the mean of what remains.
void Window::drop_oldest() {
    Row& last = rows_.back();
    const Bucket d = last.pop_oldest();
    while (!rows_.empty() && rows_.back().size == 0) rows_.pop_back();
    n_ -= d.count;
    sum_ -= d.sum;
    if (n_ > 0.0) {
        const double dm = d.sum / d.count - sum_ / n_;
        const double m2 = m2_ - (d.m2 + d.count * n_ / (d.count + n_) * (dm * dm));
        // Rounding may leave a tiny negative or a NaN where the window's scatter is gone.
        m2_ = (m2 < 0.0 || std::isnan(m2)) ? 0.0 : m2;
    } else {
        m2_ = 0.0;
    }
}

bool Window::cut_once() {
    const double v = std::log(2.0 * std::max(std::log(n_), 1.0) / delta_);
    const double var = m2_ / n_;
    double n_old = 0.0, s_old = 0.0;
    for (std::size_t r = rows_.size(); r-- > 0;) {
        const Row& row = rows_[r];
        for (std::size_t i = 0; i < row.size; ++i) {
            n_old += row.b[i].count;
            s_old += row.b[i].sum;
            const double n_new = n_ - n_old;
            const double s_new = sum_ - s_old;
            // Tested first because the bound divides by each side's size less 4.
            if (!(n_old >= MIN_SIDE && n_new >= MIN_SIDE)) continue;
            const double m = 1.0 / (n_new - 4.0) + 1.0 / (n_old - 4.0);
            // With 12 values on each side m is 0.25; v 6 and var 3 then give 1 + 3 = 4, which the
            // means must differ by more than.
            const double bound = m * 0.6666666666666666 * v + std::sqrt(2.0 * m * var * v);
            if (std::abs(s_old / n_old - s_new / n_new) > bound) {
                // The running sums are stale after a drop, so add calls again for a fresh walk.
                drop_oldest();
                return true;
            }
        }
    }
    return false;
}

bool Window::add(double x) {
    if (n_ > 0.0) {
        // Uses the mean before x joins: adding 6 to {2, 4} raises m2_ by 2 * 9 / 3 = 6, to 8.
        const double dx = x - sum_ / n_;
        m2_ += n_ * (dx * dx) / (n_ + 1.0);
    }
    n_ += 1.0;
    sum_ += x;
    insert(Bucket{1.0, x, 0.0});

    if (++since_test_ < TEST_PERIOD) return false;
    since_test_ = 0;
    bool dropped = false;
    while (n_ >= MIN_WINDOW && cut_once()) dropped = true;
    return dropped;
}

}  // namespace sorvan::adwin
