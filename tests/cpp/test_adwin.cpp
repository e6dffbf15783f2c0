#include "sorvan/streams/adwin.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "sorvan/base/random.hpp"
#include "sorvan/streams/micro_cluster.hpp"

namespace sorvan {
namespace {

using adwin::Window;
using Sizes = std::vector<std::size_t>;

TEST(Adwin, BucketRowsCascadeByPairs) {
    struct Case {
        int adds;
        Sizes rows;
    };
    for (const Case& c : {Case{6, {6}}, Case{7, {5, 1}}, Case{13, {5, 4}}, Case{19, {5, 5, 1}}, Case{32, {6, 5, 4}}}) {
        Window w;
        for (int i = 0; i < c.adds; ++i) w.add(static_cast<double>(i));
        EXPECT_EQ(w.row_sizes(), c.rows) << c.adds;
    }
    // The oldest values are merged by pairs: after seven values 0..6, row 1 holds 0 and 1 as one bucket; after 19,
    // row 2 holds the first four. Row 0 runs newest first.
    const auto only_bucket = [](const Window& w, std::size_t r) {
        const std::vector<adwin::Bucket> row = w.row(r);
        EXPECT_EQ(row.size(), 1u);
        return row.empty() ? adwin::Bucket{} : row[0];
    };
    Window w;
    for (int i = 0; i < 7; ++i) w.add(static_cast<double>(i));
    const adwin::Bucket pair = only_bucket(w, 1);
    EXPECT_EQ((std::array{pair.count, pair.sum, pair.m2}), (std::array{2.0, 1.0, 0.5}));
    EXPECT_EQ(w.row(0).front().sum, 6.0);
    EXPECT_EQ(w.row(0).back().sum, 2.0);
    for (int i = 7; i < 19; ++i) w.add(static_cast<double>(i));
    const adwin::Bucket four = only_bucket(w, 2);
    EXPECT_EQ((std::array{four.count, four.sum, four.m2}), (std::array{4.0, 6.0, 5.0}));
}

// Sixteen zeros then sixteen tens: the 32nd value runs the first test, which cuts where the zeros end, drops the
// oldest bucket (four zeros) and finds nothing more in the remaining 28. Observations the monitor ignores (absent,
// infinite) in between change nothing, not even when the test falls due.
TEST(Adwin, MonitorRaisesOneAlarmAtTheFirstTestAfterAJump) {
    stream::DriftMonitor m(1.0);
    double t = 0.0;
    for (int i = 0; i < 32; ++i) {
        m.observe(i < 16 ? 0.0 : 100.0, t);
        if (i % 5 == 0) {
            m.observe(std::nullopt, t);
            m.observe(std::numeric_limits<double>::infinity(), t);
        }
        if (i < 31) {
            EXPECT_EQ(m.summary().alarms, 0u) << i;
        }
        t += 1.0;
    }
    const stream::DriftSummary s = m.summary();
    EXPECT_EQ(s.alarms, 1u);
    EXPECT_EQ(s.last_alarm, std::optional<double>(31.0));
    EXPECT_EQ(s.window, 28u);
    EXPECT_EQ(s.distance, 5.714285714285714);
    EXPECT_EQ(m.window().row_sizes(), (Sizes{6, 5, 3}));
}

TEST(Adwin, ScaleDividesEveryDistance) {
    stream::DriftMonitor m(2.0);
    m.observe(16.0, 0.0);
    m.observe(36.0, 1.0);
    EXPECT_EQ(m.summary().distance, 2.5);
    EXPECT_EQ(m.summary().window, 2u);
    EXPECT_EQ(m.summary().last_alarm, std::nullopt);
}

TEST(Adwin, EqualValuesNeverCut) {
    Window w;
    for (int i = 0; i < 5000; ++i) ASSERT_FALSE(w.add(3.25)) << i;
    EXPECT_EQ(w.n(), 5000.0);
    EXPECT_EQ(w.m2(), 0.0);
}

// A stream whose mean jumps now and then: every alarm falls on a multiple of 32 accepted values, the window is
// always the newest n values, and its moments match a direct computation over them.
TEST(Adwin, WindowIsTheNewestValuesWithTheirMoments) {
    Window w;
    SplitMix64 g(7);
    std::deque<double> kept;
    int cuts = 0;
    for (int i = 1; i <= 6000; ++i) {
        const double level = (i / 1500) % 2 == 0 ? 0.0 : 4.0;
        const double x = level + g.uniform();
        kept.push_back(x);
        const bool cut = w.add(x);
        if (cut) {
            ++cuts;
            EXPECT_EQ(i % 32, 0) << i;
        }
        while (static_cast<double>(kept.size()) > w.n()) kept.pop_front();
        ASSERT_EQ(static_cast<double>(kept.size()), w.n()) << i;
        if (i % 97 != 0) continue;
        double sum = 0.0;
        for (const double v : kept) sum += v;
        const double mean = sum / w.n();
        double m2 = 0.0;
        for (const double v : kept) m2 += (v - mean) * (v - mean);
        EXPECT_NEAR(w.sum(), sum, 1e-9 * std::abs(sum) + 1e-9) << i;
        EXPECT_NEAR(w.m2(), m2, 1e-7 * m2 + 1e-9) << i;
        EXPECT_GE(w.m2(), 0.0);
    }
    // Each of the three jumps is found, and the window shrank to the values after it.
    EXPECT_GE(cuts, 3);
    EXPECT_LT(w.n(), 1500.0);
}

}  // namespace
}  // namespace sorvan
