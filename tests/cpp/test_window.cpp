#include "sorvan/streams/window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "sorvan/base/random.hpp"
#include "sorvan/summary/feature_bounds.hpp"

namespace sorvan::window {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

WindowStream make(std::size_t dim, Settings s = {}) { return WindowStream(dim, s); }

void put(WindowStream& s, double t, std::vector<double> row = {0.0}) { s.insert(row, t); }

// The grid as defined: one float64 addition at a time. Nothing when it has not passed t after `cap` additions.
std::optional<double> naive_end(double end, double width, double t, std::uint64_t cap) {
    for (std::uint64_t i = 0; t >= end; ++i) {
        if (i == cap) return std::nullopt;
        end = end + width;
    }
    return end;
}

// A frame of one micro-cluster per value, weight 1 each, at time t.
Frame frame_of(const std::vector<double>& values, double t) {
    Frame f;
    for (const double v : values) {
        Micro m = Micro::empty(1);
        m.add_point(std::vector<double>{v});
        f.micros.push_back(m);
        f.weight += 1.0;
    }
    f.t_min = f.t_max = t;
    return f;
}

double weight_of(const std::vector<Micro>& micros) {
    double w = 0.0;
    for (const Micro& m : micros) w += m.w;
    return w;
}

// ---------------------------------------------------------------------------------------------------------------
// The frame end
// ---------------------------------------------------------------------------------------------------------------

TEST(WindowEnd, AdvanceMatchesOneAdditionAtATime) {
    // Ends of either sign and of every scale, widths that round on the way (halfway cases included: 1.5 and 2.5
    // units of the end's spacing), and times from just past the end to 20,000 widths, across binades and zero.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::size_t compared = 0;
    for (int i = 0; i < 4000; ++i) {
        const double magnitude = std::ldexp(1.0, static_cast<int>(unit(gen) * 120.0) - 60);
        const double end = (unit(gen) < 0.3 ? -1.0 : 1.0) * magnitude * (1.0 + unit(gen));
        const double spacing = std::nextafter(std::fabs(end), inf) - std::fabs(end);
        double width = 0.0;
        switch (i % 4) {
            case 0: width = spacing * (i % 8 == 0 ? 1.5 : 2.5); break;
            case 1: width = magnitude * std::ldexp(1.0, -static_cast<int>(unit(gen) * 40.0)); break;
            case 2: width = magnitude * unit(gen) * 3.0 + spacing; break;
            default: width = spacing * std::floor(1.0 + unit(gen) * 9.0) + spacing * 0.5; break;
        }
        const double t = end + width * std::floor(unit(gen) * 2e4) + width * unit(gen);
        const std::optional<double> want = naive_end(end, width, t, 1'000'000);
        if (!want) continue;
        ++compared;
        const std::optional<double> got = advance_end(end, width, t);
        ASSERT_TRUE(got.has_value()) << "end " << end << " width " << width << " t " << t;
        ASSERT_EQ(*got, *want) << "end " << end << " width " << width << " t " << t;
    }
    EXPECT_EQ(compared, 4000u);
}

TEST(WindowEnd, EndsThatCannotPassTheTimeAreReportedAtOnce) {
    const double ns = 1.7e18;  // nanoseconds since an epoch: the spacing there is 256
    struct Case {
        double end, width, t;
        std::optional<double> want;
    };
    for (const Case& c : {
             Case{ns, 1.0, ns + 1e6, std::nullopt},           // the width is lost in every addition
             Case{ns, 1e9, ns + 3.6e12, ns + 3.601e12},      // one-second frames, an hour later: 3601 additions
             Case{0.0, 1.0, inf, std::nullopt},
             Case{0.0, 1e300, inf, std::nullopt},            // the end reaches +inf and stays there
             Case{-inf, 1.0, 0.0, std::nullopt},
             Case{5.0, 1.0, 4.0, 5.0},                       // before the end: unchanged
             Case{5.0, 1.0, nan, 5.0},
             Case{0.0, 1.0, 1e15, 1e15 + 1.0},               // 10^15 widths
         }) {
        const std::optional<double> got = advance_end(c.end, c.width, c.t);
        EXPECT_EQ(got, c.want) << c.end << " " << c.width << " " << c.t;
    }
}

TEST(WindowEnd, TimesAreCheckedBeforeAnyChange) {
    struct Case {
        std::optional<double> end;
        std::vector<double> times;
        const char* message;  // nullptr: accepted
    };
    const char* stuck =
        "frame_width 1.0 is too small for the time 1.7e+18: float64 additions of the width stop moving "
        "the frame end before it passes that time; use a wider frame or times counted from a nearer origin";
    for (const Case& c : {
             Case{std::nullopt, {1.0, 2.0, 1e9}, nullptr},
             Case{std::nullopt, {1.0, nan}, "times contains NaN or infinite values"},
             Case{3.0, {1.0, 2.0, -inf}, "times contains NaN or infinite values"},
             Case{std::nullopt, {1.7e18, 1.7e18 + 256.0}, stuck},  // the first row sets the end to its own time
             Case{1.7e18, {1.0, 1.7e18 + 256.0}, stuck},
         }) {
        const Status s = WindowStream::check_times(c.end, 1.0, c.times);
        if (c.message == nullptr) {
            EXPECT_TRUE(s.ok()) << s.error();
        } else {
            EXPECT_EQ(s.error(), c.message);
        }
    }
}

// The rows and times were checked before the call and read in place; another thread may have changed them since.
// A row or time no check would pass stops the insertion before it, the rows before it staying in.
TEST(WindowTimes, RowsAndTimesChangedAfterTheirCheckStopTheInsertion) {
    struct Case {
        std::vector<double> values;
        std::vector<double> times;
    };
    for (const Case& c : {
             Case{{0.0, 1.0, nan, 3.0}, {1.0, 2.0, 3.0, 4.0}},
             Case{{0.0, 1.0, -1e300, 3.0}, {1.0, 2.0, 3.0, 4.0}},
             Case{{0.0, 1.0, 2.0, 3.0}, {1.0, 2.0, 1.7e18, 4.0}},  // the frame end cannot pass this time
         }) {
        WindowStream s = make(1);
        EXPECT_THROW(s.insert_rows(c.values, c.times), bounds::RowsChanged);
        double weight = 0.0;
        for (const Span& f : s.frame_spans()) weight += f.weight;
        for (const Micro& m : s.open_tree().entries) weight += m.w;
        EXPECT_EQ(weight, 2.0);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------------------------------------------

TEST(WindowFrames, RowsFillFramesOnTheGridOfEnds) {
    WindowStream s = make(1);
    put(s, 10.0);
    EXPECT_EQ(s.end(), 11.0);
    put(s, 10.2);
    put(s, 10.9);
    EXPECT_EQ(s.n_frames(), 0u);
    put(s, 11.0);  // exactly at the end: the next frame
    ASSERT_EQ(s.n_frames(), 1u);
    EXPECT_EQ(s.frames()[0].weight, 3.0);
    EXPECT_EQ(s.frames()[0].t_min, 10.0);
    EXPECT_EQ(s.frames()[0].t_max, 10.9);
    EXPECT_EQ(s.end(), 12.0);

    put(s, 9.0);  // late: joins the open frame
    EXPECT_EQ(s.open_t_min(), 9.0);
    EXPECT_EQ(s.open_weight(), 2.0);

    put(s, 15.5);  // a jump of several widths closes one frame only
    EXPECT_EQ(s.n_frames(), 2u);
    EXPECT_EQ(s.end(), 16.0);
    EXPECT_EQ(s.frames()[1].t_min, 9.0);

    // An explicit close keeps the end; an empty open frame closes nothing.
    s.close_frame();
    EXPECT_EQ(s.n_frames(), 3u);
    EXPECT_EQ(s.end(), 16.0);
    s.close_frame();
    EXPECT_EQ(s.n_frames(), 3u);
    EXPECT_EQ(s.open_weight(), 0.0);
}

TEST(WindowFrames, NanTimesCountButNeitherCloseNorSpan) {
    WindowStream s = make(1);
    put(s, nan);
    put(s, 100.0);  // the end is NaN: nothing closes by itself
    EXPECT_EQ(s.open_weight(), 2.0);
    EXPECT_EQ(s.open_t_min(), 100.0);
    EXPECT_EQ(s.n_frames(), 0u);

    WindowStream only_nan = make(1);
    put(only_nan, nan);
    only_nan.close_frame();
    ASSERT_EQ(only_nan.n_frames(), 1u);
    EXPECT_EQ(only_nan.frames()[0].t_min, inf);
    EXPECT_EQ(only_nan.frames()[0].t_max, -inf);
    EXPECT_EQ(only_nan.window_moments(-1e300, 1e300).weight, 0.0);  // such a frame is never selected
}

TEST(WindowFrames, BeyondCapacityTheTwoOldestMerge) {
    for (const std::uint64_t capacity : {std::uint64_t{2}, std::uint64_t{0}}) {
        Settings set;
        set.capacity = capacity;
        WindowStream s = make(1, set);
        // Frame i holds i + 1 rows at times i, i + 0.1, ...
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j <= i; ++j) put(s, i + 0.1 * j, {static_cast<double>(10 * i + j)});
            s.close_frame();
            const std::vector<Span> spans = s.frame_spans();
            const std::size_t kept = std::min<std::size_t>(i + 1, std::max<std::uint64_t>(capacity, 1));
            ASSERT_EQ(spans.size(), kept);
            double total = 0.0;
            for (const Span& sp : spans) total += sp.weight;
            EXPECT_EQ(total, (i + 1) * (i + 2) / 2.0);
            EXPECT_EQ(spans.front().t_min, 0.0);  // the oldest frame spans all merged history
            EXPECT_EQ(spans.back().t_max, i + 0.1 * i);
            if (kept == 2) {
                EXPECT_EQ(spans.back().weight, i + 1.0);  // the newest is one open tree's frame
            }
        }
    }
}

TEST(WindowFrames, WidthsThatAreNotPositiveMeanOne) {
    for (const double w : {0.0, -1.0, nan}) {
        Settings set;
        set.frame_width = w;
        WindowStream s = make(1, set);
        EXPECT_EQ(s.width(), 1.0);
        put(s, 3.0);
        EXPECT_EQ(s.end(), 4.0);
    }
}

TEST(WindowFrames, MergeKeepsOrReducesTheMicroClusters) {
    std::vector<double> a(150), b(40);
    std::iota(a.begin(), a.end(), 0.0);
    std::iota(b.begin(), b.end(), 1000.0);
    const Frame older = frame_of(a, 1.0);
    const Frame newer = frame_of(b, 2.0);

    const Frame kept = Frame::merge(older, newer, 200, 0);
    ASSERT_EQ(kept.micros.size(), 190u);
    EXPECT_EQ(kept.micros[0].mean[0], 0.0);
    EXPECT_EQ(kept.micros[150].mean[0], 1000.0);
    EXPECT_EQ(kept.weight, 190.0);
    EXPECT_EQ(kept.t_min, 1.0);
    EXPECT_EQ(kept.t_max, 2.0);

    const Frame reduced = Frame::merge(older, newer, 100, 0);
    EXPECT_LE(reduced.micros.size(), 100u);
    EXPECT_EQ(weight_of(reduced.micros), 190.0);
    EXPECT_EQ(reduced.weight, 190.0);
    // Pooled moments survive the reduction: mean and scatter of the 190 values.
    Micro all = Micro::empty(1), pooled = Micro::empty(1);
    for (const Micro& m : kept.micros) all.merge(m);
    for (const Micro& m : reduced.micros) pooled.merge(m);
    EXPECT_NEAR(pooled.mean[0], all.mean[0], 1e-9);
    EXPECT_NEAR(pooled.ssd, all.ssd, 1e-9 * all.ssd);
}

TEST(WindowFrames, FreshTreesAbsorbWithTheConstructedThreshold) {
    // Threshold 0 keeps rows 0.5 apart as two micro-clusters and joins equal rows; 0.25 (a squared distance) joins.
    for (const double threshold : {0.0, 0.25}) {
        Settings set;
        set.threshold = threshold;
        set.max_leaves = 4;
        WindowStream s = make(2, set);
        put(s, 0.0, {0.0, 0.0});
        put(s, 0.1, {0.0, 0.0});
        put(s, 0.2, {0.5, 0.0});
        EXPECT_EQ(s.open_tree().entries.size(), threshold == 0.0 ? 2u : 1u);
        // Enough distinct rows to make the tree rebuild and raise its threshold, then a close.
        for (int i = 0; i < 20; ++i) put(s, 0.3, {10.0 * i, 0.0});
        EXPECT_GT(s.open_tree().threshold, threshold);
        s.close_frame();
        EXPECT_EQ(s.open_tree().threshold, threshold);
        EXPECT_EQ(weight_of(s.frames()[0].micros), 23.0);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------------------------------------------

TEST(WindowQueries, FramesReachIntoAWindowByTheirSpans) {
    WindowStream s = make(1);
    for (const double t : {0.0, 0.9}) put(s, t, {1.0});
    put(s, 1.0, {2.0});
    put(s, 1.8, {3.0});
    s.close_frame();
    ASSERT_EQ(s.n_frames(), 2u);  // [0, 0.9] and [1.0, 1.8]
    struct Case {
        double t0, t1, weight;
    };
    for (const Case& c : {
             Case{0.95, 0.99, 0.0}, Case{0.9, 1.0, 4.0}, Case{0.5, 0.5, 2.0}, Case{1.5, 0.5, 0.0},
             Case{0.8, 0.2, 2.0}, Case{nan, 1.0, 0.0}, Case{0.0, nan, 0.0},
         }) {
        const Moments m = s.window_moments(c.t0, c.t1);
        EXPECT_EQ(m.weight, c.weight) << c.t0 << " " << c.t1;
        EXPECT_EQ(weight_of(s.window_micros(c.t0, c.t1)), c.weight);
        if (c.weight == 0.0) {
            EXPECT_EQ(m.mean, std::vector<double>{0.0});
            EXPECT_EQ(m.ssd, 0.0);
        }
    }
    const Moments first = s.window_moments(0.5, 0.5);
    EXPECT_EQ(first.mean, std::vector<double>{1.0});
    const Moments both = s.window_moments(-inf, inf);
    EXPECT_DOUBLE_EQ(both.mean[0], 1.75);  // rows 1, 1, 2, 3
    EXPECT_DOUBLE_EQ(both.ssd, 2.75);
}

TEST(WindowQueries, ClusteringNeedsKMicroClustersAndKeepsTheWeight) {
    WindowStream s = make(2);
    for (int i = 0; i < 12; ++i) put(s, 0.01 * i, {static_cast<double>(i % 4), 100.0 * (i % 2)});
    s.close_frame();
    const std::size_t micros = s.window_micros(0.0, 1.0).size();
    ASSERT_EQ(micros, 4u);  // repeated rows are absorbed at threshold 0
    EXPECT_FALSE(s.cluster_window(0.0, 1.0, 0, 10));
    EXPECT_FALSE(s.cluster_window(0.0, 1.0, micros + 1, 10));
    EXPECT_FALSE(s.cluster_window(5.0, 6.0, 1, 10));
    const std::optional<Clustering> all = s.cluster_window(0.0, 1.0, micros, 10);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->inertia, 0.0);  // every micro-cluster is its own cluster, and each holds equal rows

    const std::optional<Clustering> two = s.cluster_window(0.0, 1.0, 2, 10);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->masses.size(), 2u);
    EXPECT_EQ(two->masses[0] + two->masses[1], 12.0);
    EXPECT_EQ(two->centers.size(), 4u);
    // The two groups split on the second coordinate: rows 0..3 and 100 apart only there.
    EXPECT_NEAR(std::fabs(two->centers[1] - two->centers[3]), 100.0, 1e-12);
    const std::optional<Clustering> again = s.cluster_window(0.0, 1.0, 2, 10);
    EXPECT_EQ(again->centers, two->centers);
    EXPECT_EQ(again->inertia, two->inertia);
}

}  // namespace
}  // namespace sorvan::window
