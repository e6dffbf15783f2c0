#pragma once
// The windowed stream: time-stamped rows summarised one time frame at a time, so that any past window can later be
// summarised and clustered by adding up the frames that reach into it.
//
// Time is cut into frames of one width, in the units of the caller's times. The open frame is a CF-tree of
// spherical features routed and absorbed by the plain squared distance of the means; when it closes, the tree's
// entries become the frame's micro-clusters and a fresh tree (with the configured threshold) starts the next frame.
// At most `capacity` closed frames are kept: beyond that the two oldest are merged, so the oldest frame becomes a
// coarser summary of all earlier history and no row is ever dropped. A merged frame keeps at most `max_micros`
// micro-clusters, reduced by weighted k-means.
//
// Frame ends form one grid: the first row's time plus one width, then one width at a time, each end the float64
// sum of the previous end and the width. A row at or beyond the end closes the open frame (one frame, however far
// time jumped) and moves the end to the first grid value beyond the row's time.
//
// A state is changed by one thread at a time; the queries only read it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "../base/expected.hpp"
#include "../summary/feature.hpp"
#include "../summary/tree.hpp"

namespace sorvan::window {

using Micro = Spherical<double>;
using Tree = CFTree<double, Spherical>;

// The settings of one stream, as its constructor received them; `WindowStream` derives its effective values.
struct Settings {
    double frame_width = 1.0;      // width of one frame; 0, negative and NaN mean 1.0
    std::uint64_t capacity = 64;   // most closed frames kept (0 means 1)
    std::uint64_t max_micros = 200;  // most micro-clusters of a merged frame, the k of its k-means (0 means 1)
    double threshold = 0.0;        // absorption threshold of every fresh open tree: a squared distance
    std::uint64_t max_leaves = 2000;
    std::uint64_t branching = 32;
    std::uint64_t leaf_cap = 32;
    std::uint64_t seed = 0;        // seed of every k-means run on the stream
};

// One closed frame.
struct Frame {
    std::vector<Micro> micros;  // the micro-clusters; their weights add up to `weight`
    double weight = 0.0;        // rows in the frame, every frame merged into it included
    double t_min = std::numeric_limits<double>::infinity();   // smallest row time (+inf when none was a number)
    double t_max = -std::numeric_limits<double>::infinity();  // largest row time (-inf when none was a number)

    // The frame that replaces two adjacent frames, the older first: the micro-clusters of both, older first, or,
    // when they number more than max_micros, their weighted k-means (k = max_micros, 50 iterations, one restart)
    // with each cluster's members merged in list order, in cluster order.
    static Frame merge(const Frame& older, const Frame& newer, std::uint64_t max_micros, std::uint64_t seed);
};

// The pooled weight, mean and sum of squared deviations of a window's micro-clusters.
struct Moments {
    double weight = 0.0;
    std::vector<double> mean;
    double ssd = 0.0;
};

// A window clustered into k groups.
struct Clustering {
    std::vector<double> centers;  // k rows of dim values, row-major, in cluster index order
    std::vector<double> masses;   // k total weights; a cluster that received nothing weighs 0
    double inertia = 0.0;         // sum over the micro-clusters of ssd + w |mean - centre|^2
    std::size_t dim = 0;
};

// One frame as frame_spans reports it.
struct Span {
    double t_min;
    double t_max;
    double weight;
};

// The first value of end + width, (end + width) + width, ... (each a float64 sum) that is greater than t, found
// in a bounded number of steps however many widths lie between; end itself when t < end or t is NaN. Nothing when
// the additions stop moving the end before it passes t (an end too large for the width to change it, or an
// infinite t).
std::optional<double> advance_end(double end, double width, double t);

class WindowStream {
public:
    // The empty state for rows of `dim` values. Checks nothing: a caller with user values checks the tree sizes
    // (keywords::check_tree_sizes) and the times (check_times) first.
    WindowStream(std::size_t dim, const Settings& settings);

    // The width a setting stands for: frame_width when it is > 0, else 1.0.
    static double effective_width(double frame_width) noexcept;

    // Whether every time is finite and the frame end, starting from `end` (unset before the first row), can pass
    // each time in turn; the message of the first time that fails otherwise. Changes nothing.
    static Status check_times(std::optional<double> end, double width, std::span<const double> times);

    // One row of dim values with its time: closes the open frame when t reaches its end and moves the end past t,
    // then inserts the row into the open tree. A NaN time closes nothing and leaves the time span as it was; a time
    // check_times would refuse throws bounds::RowsChanged.
    void insert(std::span<const double> row, double t);
    // The rows of an n x dim row-major buffer, n = times.size(), each with its time, in row order. A row that is not
    // finite or reaches bounds::row_limit throws bounds::RowsChanged before it goes in; the rows before it stay.
    void insert_rows(std::span<const double> values, std::span<const double> times);

    // Turns the open frame into the newest closed frame (merging the two oldest while more than capacity are
    // held) and starts a fresh open tree; the end keeps its value. Nothing happens while the open tree is empty.
    void close_frame();

    // Copies of the micro-clusters of the frames that reach into [t0, t1] (t_max >= t0 and t_min <= t1), frame by
    // frame from the oldest.
    std::vector<Micro> window_micros(double t0, double t1) const;
    // The window's micro-clusters pooled in window order: (0, dim zeros, 0) for a window that selects no frame.
    Moments window_moments(double t0, double t1) const;
    // Weighted k-means of the window's micro-clusters (n_init 3, the stream's seed); nothing when k is 0 or the
    // window holds fewer than k micro-clusters.
    std::optional<Clustering> cluster_window(double t0, double t1, std::uint64_t k, std::uint64_t max_iter) const;
    // (t_min, t_max, weight) of every closed frame, oldest first.
    std::vector<Span> frame_spans() const;

    std::size_t dim() const noexcept { return dim_; }
    std::size_t n_frames() const noexcept { return frames_.size(); }
    const std::vector<Frame>& frames() const noexcept { return frames_; }
    const Tree& open_tree() const noexcept { return open_; }
    std::optional<double> end() const noexcept { return end_; }
    double width() const noexcept { return width_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t max_micros() const noexcept { return max_micros_; }
    double open_weight() const noexcept { return open_weight_; }
    double open_t_min() const noexcept { return open_t_min_; }
    double open_t_max() const noexcept { return open_t_max_; }

private:
    std::size_t dim_;
    double width_;
    std::uint64_t capacity_;
    std::uint64_t max_micros_;
    std::uint64_t seed_;
    TreeConfig<double> tree_;  // every open tree starts from it
    Tree open_;
    std::optional<double> end_;  // unset until the first row
    std::vector<Frame> frames_;  // oldest first
    double open_weight_ = 0.0;
    double open_t_min_ = std::numeric_limits<double>::infinity();
    double open_t_max_ = -std::numeric_limits<double>::infinity();
};

}  // namespace sorvan::window
