#pragma once
// Scale-space clustering of a leaf summary: no cluster count is asked for.
//
// Every leaf is read as a Gaussian blob (mean, mass, spread). `sweep` clusters the blobs at a geometric series of
// kernel bandwidths: at bandwidth h the leaves form a mixture whose component i has variance s_i + h^2; every leaf
// mean climbs that density by mean shift, the converged points are grouped into modes, and modes that no density
// valley separates are joined. The series ends at the first bandwidth that yields one cluster. `scale_space`
// derives the bandwidth range from the spacing of the leaf means, sweeps it, narrows it once when the sweep shows
// enough structure, and keeps the bandwidth whose cluster count holds over the longest stretch of neighbours.
//
// Both precisions run in double precision: single-precision leaves are widened first (their weight rounded to
// float, their scatter trace formed in float). The mean shift of many leaves runs on the pool; no result depends on
// the number of threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../summary/feature.hpp"

namespace sorvan::scalespace {

// Bandwidths per sweep.
inline constexpr std::size_t SWEEP_STEPS = 15;

// One bandwidth of a sweep: its clusters, numbered from 0 by first appearance over the leaves.
struct Step {
    double h = 0.0;
    std::vector<std::uint64_t> labels;
    std::uint64_t count = 0;  // the largest label plus one
};

// The leaf summary as blobs: means (n rows of dim values), masses and variances, all double.
struct Blobs {
    std::vector<double> means;
    std::size_t dim = 0;
    std::vector<double> weights;
    std::vector<double> variances;  // trace / (w max(d, 1)) when w > 0 and that is > 0, else 0

    std::size_t size() const noexcept { return weights.size(); }
};

// lo = max(M, 1e-12) / 2 and hi = max(Dmax / 2, max(M, 1e-12)), with M the median nearest-neighbour distance
// between leaf means (the upper middle for even n) and Dmax the largest distance. n >= 2.
struct Range {
    double lo = 0.0;
    double hi = 0.0;
};

struct ScaleSpace {
    std::vector<std::uint64_t> labels;  // one per leaf, numbered by first appearance
    double bandwidth = 0.0;             // the chosen step's h; 0 for fewer than two leaves
    std::uint64_t count = 0;
};

template <class F>
struct ScaleSpaceLeaves;

// The blobs of the leaves. Every mean must have the first one's length.
template <class F>
inline Blobs blobs_of(std::span<const F> leaves) {
    return ScaleSpaceLeaves<F>::blobs_of(leaves);
}

Range bandwidth_range(std::span<const double> means, std::size_t n, std::size_t dim);

// The steps at h_i = exp(i (ln hi - ln lo) / 14 + ln lo), i = 0 .. 14, up to and including the first with fewer
// than two clusters; at most max(max_iter, 1) mean-shift passes per bandwidth. n >= 1 blobs and 0 < lo <= hi;
// blobs of inconsistent sizes are a fault.
std::vector<Step> sweep(const Blobs& blobs, double lo, double hi, std::uint64_t max_iter);

// Labels, bandwidth and count of the leaves: (no labels, 0, 0) without leaves, ([0], 0, 1) for one.
template <class F>
inline ScaleSpace scale_space(std::span<const F> leaves, std::uint64_t max_iter) {
    return ScaleSpaceLeaves<F>::scale_space(leaves, max_iter);
}

// The functions above, compiled in scalespace.cpp.
template <class F>
struct ScaleSpaceLeaves {
    static Blobs blobs_of(std::span<const F> leaves);
    static ScaleSpace scale_space(std::span<const F> leaves, std::uint64_t max_iter);
};

namespace detail {

// exp of every x by the four-lane exp of the vector sums; false, out untouched, where the processor has no vector
// path.
bool vector_exp(std::span<const double> x, std::span<double> out);

// Whether that exp gives std::exp's bits in this process, over a fixed spread of arguments through all its branches
// (true with the C library's table-driven exp of glibc 2.28 on). The vector sums run only then.
bool vector_exp_agrees();

// The leaf positions after the mean shift at bandwidth h, and the mixture density at the points (rows of dim
// values) at bandwidth h: what a sweep step computes before it groups the modes.
std::vector<double> shifted(const Blobs& blobs, double h, std::uint64_t max_iter);
std::vector<double> densities_at(const Blobs& blobs, double h, std::span<const double> points);

// The upper end of the second sweep: the last step's h when at least two steps split the leaves, the last step
// holds one cluster and its h exceeds lo; otherwise none.
std::optional<double> narrowed_hi(std::span<const Step> steps, double lo);

// The step to keep: the middle (start + length / 2) of the first longest run of equal counts of at least 2 when
// that run has two steps or more, else the middle of the first longest one-cluster run, else the last step.
std::size_t chosen_step(std::span<const Step> steps);

}  // namespace detail

}  // namespace sorvan::scalespace
