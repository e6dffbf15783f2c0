#pragma once
// ADWIN: an adaptive window over a stream of numbers, kept as an exponential histogram of buckets.
//
// Row 0 holds the newest buckets, one observation each; every later row holds buckets that summarise twice as many
// observations as the row before. Every 32nd accepted value runs the cut test: when the mean of an older part of
// the window differs from the mean of the newer part by more than the Hoeffding-style bound, the oldest bucket is
// dropped, and the test repeats on the shorter window.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvan::adwin {

// count observations with this sum and this sum of squared deviations from their own mean.
struct Bucket {
    double count = 0.0;
    double sum = 0.0;
    double m2 = 0.0;
};

class Window {
public:
    // A row holds at most this many buckets at rest; one more triggers a merge into the next row.
    static constexpr std::size_t ROW_CAP = 6;
    // Accepted values between two cut tests.
    static constexpr std::uint64_t TEST_PERIOD = 32;
    // The cut test needs this many values in the window, and a side of a boundary needs MIN_SIDE.
    static constexpr double MIN_WINDOW = 10.0;
    static constexpr double MIN_SIDE = 5.0;

    explicit Window(double delta = 0.002) : delta_(delta) {}

    // Adds one value; true when this call's cut test dropped at least one bucket.
    bool add(double x);

    double n() const noexcept { return n_; }
    double sum() const noexcept { return sum_; }
    double m2() const noexcept { return m2_; }
    double delta() const noexcept { return delta_; }
    // Buckets per row, row 0 first.
    std::vector<std::size_t> row_sizes() const;
    // Row r, its newest bucket first.
    std::vector<Bucket> row(std::size_t r) const;

private:
    // Buckets of one row, the oldest first, so that the newest is appended and the oldest leaves from the front.
    struct Row {
        std::array<Bucket, ROW_CAP + 1> b{};
        std::size_t size = 0;

        void push_newest(const Bucket& x) { b[size++] = x; }
        Bucket pop_oldest();
    };

    void insert(const Bucket& x);
    // One walk from the oldest bucket to the newest; drops the oldest bucket and returns true at the first cut.
    bool cut_once();
    void drop_oldest();

    std::vector<Row> rows_;
    double delta_;
    double n_ = 0.0;
    double sum_ = 0.0;
    double m2_ = 0.0;
    std::uint64_t since_test_ = 0;
};

}  // namespace sorvan::adwin
