#include "scalespace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../fault.hpp"
#include "../interrupt.hpp"
#include "../kernels.hpp"
#include "../pool.hpp"
#include "../union_find.hpp"

namespace sorvan::scalespace {

namespace {

// exp(-x) is exactly 0 in double from here on, so a kernel term whose exponent is past it adds nothing (its
// constants finite) and its exp need not run.
constexpr double EXP_UNDERFLOW = 750.0;

constexpr std::uint64_t NO_ID = std::numeric_limits<std::uint64_t>::max();

// Mean shift goes to the pool from this many kernel terms (leaves^2 x dimension) per pass, in blocks of leaves.
constexpr std::size_t SHIFT_PARALLEL_MIN = std::size_t{1} << 16;
constexpr std::size_t SHIFT_BLOCK = 16;

std::span<const double> row(std::span<const double> flat, std::size_t i, std::size_t dim) {
    return flat.subspan(i * dim, dim);
}

// Squared Euclidean distance with the kernel path chosen once per call: the vector body from SIMD_MIN_LEN values on
// where the processor has it, the scalar loop otherwise; the same value the dispatcher gives.
struct SqDistance {
    bool vector = false;

    explicit SqDistance(std::size_t dim) : vector(kernels::vector_path(dim)) {}

    double operator()(std::span<const double> a, std::span<const double> b) const {
        if (vector) return kernels::simd_sq_euclidean<double>(a, b);
        return kernels::scalar_sq_euclidean<double>(a, b);
    }
};

// The mixture at one bandwidth: per blob a = 0.5 / (s + h^2) and c = w (s + h^2)^(-d/2), with no normalising
// constant. 2c is kept too (exact), and whether a, 2c and the mean are finite: then a term whose exp is 0 is a
// signed zero that changes no sum, and it is skipped.
class Kernel {
public:
    Kernel(const Blobs& b, double h)
        : blobs_(b), distance_(b.dim), a_(b.size()), c_(b.size()), twice_c_(b.size()), finite_(b.size()) {
        const double h2 = h * h;
        const double exponent = static_cast<double>(b.dim) * -0.5;
        for (std::size_t i = 0; i < b.size(); ++i) {
            const double v = b.variances[i] + h2;
            a_[i] = 0.5 / v;
            c_[i] = std::pow(v, exponent) * b.weights[i];
            twice_c_[i] = 2.0 * c_[i];
            const std::span<const double> m = row(b.means, i, b.dim);
            finite_[i] = std::isfinite(a_[i]) && std::isfinite(twice_c_[i]) &&
                         std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); });
        }
    }

    const SqDistance& distance() const noexcept { return distance_; }

    // One mean-shift target: num = sum of k_i m_i and den = sum of k_i over the blobs in order, with
    // k_i = 2 c_i exp(-D_i a_i) a_i and D_i = |x - m_i|^2.
    double shift_sums(std::span<const double> x, std::span<double> num) const {
        std::fill(num.begin(), num.end(), 0.0);
        double den = 0.0;
        const std::size_t d = blobs_.dim;
        for (std::size_t i = 0; i < blobs_.size(); ++i) {
            const std::span<const double> m = row(blobs_.means, i, d);
            const double e = decay(distance_(x, m), i);
            if (e == 0.0 && finite_[i]) continue;
            const double k = twice_c_[i] * e * a_[i];
            for (std::size_t t = 0; t < d; ++t) num[t] = num[t] + k * m[t];
            den = den + k;
        }
        return den;
    }

    // f(x) = sum of c_i exp(-a_i |x - m_i|^2) over the blobs in order.
    double density(std::span<const double> x) const {
        double f = 0.0;
        for (std::size_t i = 0; i < blobs_.size(); ++i) {
            const double e = decay(distance_(x, row(blobs_.means, i, blobs_.dim)), i);
            if (e == 0.0 && finite_[i]) continue;
            f = f + c_[i] * e;
        }
        return f;
    }

    // The widest kernel's standard deviation, never below h; NaN values are skipped.
    double widest(double h) const {
        double sigma = h;
        for (const double a : a_) {
            const double s = std::sqrt(0.5 / a);
            if (s > sigma) sigma = s;
        }
        return sigma;
    }

private:
    double decay(double sq, std::size_t i) const {
        const double x = sq * a_[i];
        if (x > EXP_UNDERFLOW) return 0.0;
        return std::exp(-x);
    }

    const Blobs& blobs_;
    SqDistance distance_;
    std::vector<double> a_;
    std::vector<double> c_;
    std::vector<double> twice_c_;
    std::vector<char> finite_;
};

// Moves every position uphill until a pass moves no coordinate by more than tol, or max_iter passes (at least one)
// have run. A position only ever moves relative to the fixed blob means, so the order of the leaves does not matter
// and a pass runs as blocks of leaves on the pool once it holds SHIFT_PARALLEL_MIN kernel terms, each block with
// its own scratch; the positions do not depend on the split.
void mean_shift(const Kernel& kernel, std::size_t n, std::size_t dim, std::vector<double>& positions, double tol,
                std::uint64_t max_iter) {
    const std::size_t blocks = (n + SHIFT_BLOCK - 1) / SHIFT_BLOCK;
    std::vector<char> block_moved(blocks);
    const auto shift_block = [&](std::size_t block) {
        std::vector<double> num(dim);
        bool moved = false;
        const std::size_t end = std::min(n, (block + 1) * SHIFT_BLOCK);
        for (std::size_t j = block * SHIFT_BLOCK; j < end; ++j) {
            double* x = positions.data() + j * dim;
            const double den = kernel.shift_sums(std::span<const double>(x, dim), num);
            if (dim == 0 || !(den > 0.0)) continue;  // a den that is not positive, or NaN, leaves x where it is
            for (std::size_t t = 0; t < dim; ++t) {
                const double next = num[t] / den;
                if (std::abs(next - x[t]) > tol) moved = true;
                x[t] = next;
            }
        }
        block_moved[block] = moved ? 1 : 0;
    };
    const bool parallel = n * n * std::max<std::size_t>(dim, 1) >= SHIFT_PARALLEL_MIN;
    for (std::uint64_t pass = 0;;) {
        interrupt::poll();
        if (parallel) {
            pool::for_each(blocks, shift_block);
        } else {
            for (std::size_t block = 0; block < blocks; ++block) shift_block(block);
        }
        ++pass;
        const bool moved = std::any_of(block_moved.begin(), block_moved.end(), [](char m) { return m != 0; });
        if (!moved || pass >= max_iter) break;
    }
}

// One bandwidth of the sweep.
Step step_at(const Blobs& b, double h, std::uint64_t max_iter) {
    const std::size_t n = b.size();
    const std::size_t dim = b.dim;
    const Kernel kernel(b, h);
    std::vector<double> positions = b.means;
    mean_shift(kernel, n, dim, positions, 1e-4 * h, max_iter);

    // Leader grouping: a leaf joins the first mode within 0.1 h, else its position opens a mode.
    const double radius = 0.1 * h;
    const double radius2 = radius * radius;
    std::vector<double> modes;
    std::size_t k_modes = 0;
    std::vector<std::size_t> mode_of(n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::span<const double> x = row(positions, j, dim);
        std::size_t at = k_modes;
        for (std::size_t c = 0; c < k_modes; ++c) {
            if (kernel.distance()(x, row(modes, c, dim)) <= radius2) {
                at = c;
                break;
            }
        }
        if (at == k_modes) {
            modes.insert(modes.end(), x.begin(), x.end());
            ++k_modes;
        }
        mode_of[j] = at;
    }

    // Valley test: modes within four widest standard deviations whose segment never dips below 0.8 of the lower
    // mode density at its 11 interior sample points are joined.
    std::vector<double> dens(k_modes);
    for (std::size_t c = 0; c < k_modes; ++c) dens[c] = kernel.density(row(modes, c, dim));
    const double link = 4.0 * kernel.widest(h);
    const double link2 = link * link;
    std::vector<std::size_t> parent(k_modes);
    for (std::size_t c = 0; c < k_modes; ++c) parent[c] = c;
    std::vector<double> point(dim);
    for (std::size_t c1 = 0; c1 < k_modes; ++c1) {
        const std::span<const double> p1 = row(modes, c1, dim);
        for (std::size_t c2 = c1 + 1; c2 < k_modes; ++c2) {
            const std::span<const double> p2 = row(modes, c2, dim);
            if (kernel.distance()(p1, p2) > link2) continue;
            double fmin = std::numeric_limits<double>::infinity();
            for (int k = 1; k <= 11; ++k) {
                const double t = static_cast<double>(k) / 12.0;
                for (std::size_t q = 0; q < dim; ++q) point[q] = (1.0 - t) * p1[q] + t * p2[q];
                const double f = kernel.density(point);
                if (f < fmin) fmin = f;
            }
            double lower = std::min(dens[c1], dens[c2]);
            if (std::isnan(dens[c1])) lower = dens[c2];
            if (std::isnan(dens[c2])) lower = dens[c1];
            if (!(fmin >= 0.8 * lower)) continue;
            const std::size_t root1 = find_compressing(parent, c1);
            const std::size_t root2 = find_compressing(parent, c2);
            if (root1 != root2) parent[root1] = root2;
        }
    }

    // Ids by first appearance over the modes, which open in leaf order.
    std::vector<std::uint64_t> id(k_modes, NO_ID);
    std::uint64_t next = 0;
    for (std::size_t c = 0; c < k_modes; ++c) {
        const std::size_t root = find_compressing(parent, c);
        if (id[root] == NO_ID) id[root] = next++;
    }
    Step out;
    out.h = h;
    out.count = next;
    out.labels.resize(n);
    for (std::size_t j = 0; j < n; ++j) out.labels[j] = id[find_compressing(parent, mode_of[j])];
    return out;
}

}  // namespace

template <class F>
Blobs blobs_of(std::span<const F> leaves) {
    using T = typename F::Scalar;
    Blobs b;
    b.dim = leaves.empty() ? 0 : leaves.front().mean.size();
    b.means.reserve(leaves.size() * b.dim);
    b.weights.reserve(leaves.size());
    b.variances.reserve(leaves.size());
    for (const F& leaf : leaves) {
        require(leaf.mean.size() == b.dim, "leaf means must share one dimension");
        b.means.insert(b.means.end(), leaf.mean.begin(), leaf.mean.end());
        const double w = static_cast<double>(static_cast<T>(leaf.w));
        const double trace = static_cast<double>(leaf.trace());
        double s = 0.0;
        if (w > 0.0) {
            const double q = trace / (w * static_cast<double>(std::max<std::size_t>(b.dim, 1)));
            if (q > 0.0) s = q;
        }
        b.weights.push_back(w);
        b.variances.push_back(s);
    }
    return b;
}

Range bandwidth_range(std::span<const double> means, std::size_t n, std::size_t dim) {
    require(n >= 2 && means.size() >= n * dim, "index out of range");
    const SqDistance distance(dim);
    std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const double> mi = row(means, i, dim);
        for (std::size_t j = i + 1; j < n; ++j) {
            const double d = distance(mi, row(means, j, dim));
            if (d < nearest[i]) nearest[i] = d;
            if (d < nearest[j]) nearest[j] = d;
            if (d > largest) largest = d;  // NaN is ignored
        }
    }
    for (double& v : nearest) {
        v = std::sqrt(v);
        require(!std::isnan(v), "a nearest-neighbour distance is not a number");
    }
    std::stable_sort(nearest.begin(), nearest.end());
    const double median = nearest[n / 2];
    const double m = median > 1e-12 ? median : 1e-12;
    const double d_max = std::sqrt(largest);
    return {0.5 * m, std::max(d_max, 2.0 * m) * 0.5};
}

std::vector<Step> sweep(const Blobs& blobs, double lo, double hi, std::uint64_t max_iter) {
    const std::size_t n = blobs.size();
    require(n >= 1, "the sweep needs at least one leaf");
    require(blobs.variances.size() == n && blobs.means.size() == n * blobs.dim, "index out of range");
    const double l0 = std::log(lo);
    const double step = (std::log(hi) - l0) / static_cast<double>(SWEEP_STEPS - 1);
    std::vector<Step> steps;
    steps.reserve(SWEEP_STEPS);
    for (std::size_t i = 0; i < SWEEP_STEPS; ++i) {
        const double h = std::exp(static_cast<double>(i) * step + l0);
        steps.push_back(step_at(blobs, h, max_iter));
        if (steps.back().count < 2) break;
    }
    return steps;
}

namespace detail {

std::optional<double> narrowed_hi(std::span<const Step> steps, double lo) {
    if (steps.empty()) return std::nullopt;
    std::size_t splits = 0;
    for (const Step& s : steps) splits += s.count >= 2 ? 1 : 0;
    const Step& last = steps.back();
    if (splits >= 2 && last.count == 1 && last.h > lo) return last.h;
    return std::nullopt;
}

std::size_t chosen_step(std::span<const Step> steps) {
    require(!steps.empty(), "a sweep has at least one step");
    struct Run {
        std::size_t start = 0;
        std::size_t length = 0;
    };
    Run multi;  // length 0: none yet
    Run single;
    for (std::size_t start = 0; start < steps.size();) {
        std::size_t end = start + 1;
        while (end < steps.size() && steps[end].count == steps[start].count) ++end;
        const Run run{start, end - start};
        const std::uint64_t count = steps[start].count;
        if (count >= 2 && run.length > multi.length) multi = run;
        if (count == 1 && run.length > single.length) single = run;
        start = end;
    }
    if (multi.length >= 2) return multi.start + multi.length / 2;
    if (single.length > 0) return single.start + single.length / 2;
    return steps.size() - 1;
}

}  // namespace detail

template <class F>
ScaleSpace scale_space(std::span<const F> leaves, std::uint64_t max_iter) {
    ScaleSpace out;
    const Blobs blobs = blobs_of(leaves);
    const std::size_t n = blobs.size();
    if (n == 0) return out;
    if (n == 1) {
        out.labels.assign(1, 0);
        out.count = 1;
        return out;
    }
    const Range range = bandwidth_range(blobs.means, n, blobs.dim);
    std::vector<Step> steps = sweep(blobs, range.lo, range.hi, max_iter);
    if (const auto hi = detail::narrowed_hi(steps, range.lo)) steps = sweep(blobs, range.lo, *hi, max_iter);
    Step& chosen = steps[detail::chosen_step(steps)];
    out.labels = std::move(chosen.labels);
    out.bandwidth = chosen.h;
    out.count = chosen.count;
    return out;
}

// ----- instantiations -----

template Blobs blobs_of<Spherical<float>>(std::span<const Spherical<float>>);
template Blobs blobs_of<Spherical<double>>(std::span<const Spherical<double>>);
template Blobs blobs_of<Diagonal<float>>(std::span<const Diagonal<float>>);
template Blobs blobs_of<Diagonal<double>>(std::span<const Diagonal<double>>);
template Blobs blobs_of<Full<float>>(std::span<const Full<float>>);
template Blobs blobs_of<Full<double>>(std::span<const Full<double>>);
template Blobs blobs_of<FdSketch<float>>(std::span<const FdSketch<float>>);
template Blobs blobs_of<FdSketch<double>>(std::span<const FdSketch<double>>);
template ScaleSpace scale_space<Spherical<float>>(std::span<const Spherical<float>>, std::uint64_t);
template ScaleSpace scale_space<Spherical<double>>(std::span<const Spherical<double>>, std::uint64_t);
template ScaleSpace scale_space<Diagonal<float>>(std::span<const Diagonal<float>>, std::uint64_t);
template ScaleSpace scale_space<Diagonal<double>>(std::span<const Diagonal<double>>, std::uint64_t);
template ScaleSpace scale_space<Full<float>>(std::span<const Full<float>>, std::uint64_t);
template ScaleSpace scale_space<Full<double>>(std::span<const Full<double>>, std::uint64_t);
template ScaleSpace scale_space<FdSketch<float>>(std::span<const FdSketch<float>>, std::uint64_t);
template ScaleSpace scale_space<FdSketch<double>>(std::span<const FdSketch<double>>, std::uint64_t);

}  // namespace sorvan::scalespace
