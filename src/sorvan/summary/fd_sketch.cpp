/*
 * Holds the scatter of weighted points as at most ell buffered rows B plus a scalar lost, with B^T
 * B standing in for the d x d scatter matrix. Points and merged features append rows through
 * next_free_row, which has reduce compress the buffers once they are full and book the removed
 * energy in lost. Rows and lost are sums over the weight, not averages, so the variance and
 * covariance readers divide by w after spread has put the lost energy back.
 */
#include "fd_sketch.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../base/linalg.hpp"
#include "feature.hpp"

namespace sorvan {

namespace {

// max(x, 0) where NaN gives +0.0, as the sketch shrink needs.
template <std::floating_point T>
T positive_part(T x) noexcept {
    return x > T(0) ? x : T(0);
}

}  // namespace

// The buffers are allocated in full here; later calls only fill them or swap in a block of the
// same size.
template <std::floating_point T>
FdSketch<T> FdSketch<T>::empty(std::size_t dim) {
    FdSketch f;
    f.mean.assign(dim, T(0));
    f.ell = ell_for(dim);
    f.sketch.assign(static_cast<std::size_t>(f.ell) * dim, T(0));
    f.dim = dim;
    return f;
}

// The bound is ell, not rows, so a buffer not yet in use can be read too. The span dies at the
// next reduce, which replaces the storage.
template <std::floating_point T>
std::span<const T> FdSketch<T>::row(std::size_t r) const {
    const std::size_t d = dimension();
    require((r + 1) * d <= sketch.size() && r < ell, "sketch row outside the buffers");
    return {sketch.data() + r * d, d};
}

// Rotates the rows onto the eigenvectors of B B^T, lowers each squared length by the median one
// and keeps what stays positive. Working on the j x j Gram matrix avoids a d x d decomposition.
template <std::floating_point T>
void FdSketch<T>::reduce() {
    const std::size_t d = dimension();
    const std::size_t j = static_cast<std::size_t>(rows);
    require(j >= 1 && rows <= ell && sketch.size() >= static_cast<std::size_t>(ell) * d,
            "sketch rows outside its buffers");
    // Gram matrix of the rows in use. Every entry is its own running sum over k in index order from +0.0; the
    // entries advance together over a transposed copy of the rows, so the inner loop runs over contiguous values.
    std::vector<T> columns(d * j);
    for (std::size_t o = 0; o < j; ++o)
        for (std::size_t k = 0; k < d; ++k) columns[k * j + o] = sketch[o * d + k];
    std::vector<T> gram(j * j, T(0));
    for (std::size_t k = 0; k < d; ++k) {
        const T* col = columns.data() + k * j;
        for (std::size_t m = 0; m < j; ++m) {
            const T bm = col[m];
            T* g = gram.data() + m * j;
            for (std::size_t o = 0; o <= m; ++o) g[o] = g[o] + bm * col[o];
        }
    }
    // Only the lower triangle was summed; the mirror hands the eigen solver a full symmetric
    // matrix.
    for (std::size_t m = 0; m < j; ++m)
        for (std::size_t o = 0; o < m; ++o) gram[o * j + m] = gram[m * j + o];
    const linalg::Eigen<T> eig = linalg::jacobi_eigen(linalg::MatrixRef<T>(gram.data(), j, j, j));
    const std::vector<T>& lambda = eig.values;
    const linalg::Matrix<T>& vectors = eig.vectors;  // eigenvector u in column u

    // The median-position eigenvalue. NaN orders as the smallest value, so a NaN direction is always among the
    // dropped ones and at least floor((j - 1) / 2) + 1 buffers are freed whatever the Gram matrix holds.
    std::vector<T> sorted = lambda;
    // With NaN present a plain a < b is no strict weak ordering, which the sort requires.
    std::stable_sort(sorted.begin(), sorted.end(), [](T a, T b) {
        if (std::isnan(a)) return !std::isnan(b);
        return a < b;
    });
    // Eigenvalues 9, 4, 1, 0 give j = 4, index 1 and delta 1: they shrink to 8, 3, 0, 0, so two
    // rows stay and lost grows by 3.
    const T delta = positive_part(sorted[(j - 1) / 2]);

    std::vector<T> fresh(static_cast<std::size_t>(ell) * d, T(0));
    const T keep_floor = static_cast<T>(FD_KEEP_FLOOR);
    std::size_t kept = 0;
    for (std::size_t u = 0; u < j; ++u) {
        const T energy = positive_part(lambda[u]);
        const T shrunk = positive_part(energy - delta);
        const T sigma = std::sqrt(shrunk);
        // Subtracting sigma * sigma, the squared length of the row written below, keeps row energy
        // plus lost, and so trace(), unchanged up to rounding for a kept direction.
        lost = (lost + static_cast<double>(energy)) - static_cast<double>(sigma * sigma);
        const T root = std::sqrt(energy);
        // The test on root also keeps the division below away from zero.
        if (!(root > keep_floor && sigma > keep_floor)) continue;
        // The combination of old rows weighted by eigenvector u has length root, so this ratio
        // rescales it to length sigma.
        const T ratio = sigma / root;
        T* dst = fresh.data() + kept * d;
        for (std::size_t l = 0; l < j; ++l) {
            const T coef = vectors(l, u) * ratio;
            if (coef == T(0)) continue;
            const T* src = sketch.data() + l * d;
            for (std::size_t a = 0; a < d; ++a) dst[a] = src[a] * coef + dst[a];
        }
        ++kept;
    }
    // next_free_row relies on this: after a shrink it hands out a buffer without checking again.
    require(kept < j, "sketch shrink freed no row");
    sketch.swap(fresh);
    rows = kept;
}

// Adds only to the scatter rows; w, mean and lost are left to the caller, apart from what a shrink
// adds to lost.
template <std::floating_point T>
void FdSketch<T>::insert_row(std::span<const T> x) {
    const std::size_t d = dimension();
    require(x.size() >= d, "sketch row shorter than the dimension");
    // A row read from our own buffers would be overwritten by a shrink: take a copy first.
    if (d > 0 && x.data() < sketch.data() + sketch.size() && sketch.data() < x.data() + d) {
        const std::vector<T> copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(d));
        insert_row(copy);
        return;
    }
    T* dst = next_free_row();
    std::copy_n(x.data(), d, dst);
}

// The buffer counts as used at once, so the caller must write all d values. The pointer holds
// until the next call that may shrink.
template <std::floating_point T>
T* FdSketch<T>::next_free_row() {
    const std::size_t d = dimension();
    require(ell >= 1 && rows <= ell && sketch.size() >= static_cast<std::size_t>(ell) * d,
            "sketch rows outside its buffers");
    if (rows == ell) reduce();
    T* dst = sketch.data() + static_cast<std::size_t>(rows) * d;
    ++rows;
    return dst;
}

// Welford's update: the scatter grows by w / (w + 1) times the outer product of x - mean, stored
// as one row scaled by the square root. With w = 3 and a difference of 2, that coordinate gains 3
// and the mean moves by 0.5. The first point on an empty feature has s = 0, so it takes up a
// buffer of zeros for finite input.
template <std::floating_point T>
void FdSketch<T>::add_point(std::span<const T> x) {
    const std::size_t d = dimension();
    require(x.size() >= d && mean.size() >= d, "sketch feature: row or mean shorter than its dimension");
    const double wn = w + 1.0;
    const double inv = 1.0 / wn;
    const T inv_t = static_cast<T>(inv);
    const T s = std::sqrt(static_cast<T>(1.0 - inv));
    // The scaled difference goes straight into the next free buffer; the mean has not moved yet, so x - mean
    // formed again below is the same difference.
    T* dst = next_free_row();
    for (std::size_t i = 0; i < d; ++i) dst[i] = s * (x[i] - mean[i]);
    for (std::size_t i = 0; i < d; ++i) mean[i] = (x[i] - mean[i]) * inv_t + mean[i];
    w = wn;
}

template <std::floating_point T>
void FdSketch<T>::merge(const FdSketch& other) {
    const double a = other.w;
    const double b = w;
    if (a <= 0.0) return;
    if (b <= 0.0) {
        *this = other;
        return;
    }
    // The loop below changes the rows and count it would be reading, so a self-merge works from a
    // copy.
    if (&other == this) {
        const FdSketch copy = other;
        merge(copy);
        return;
    }
    const std::size_t d = dimension();
    require(mean.size() >= d && other.mean.size() >= d && other.rows <= other.ell &&
                other.sketch.size() >= static_cast<std::size_t>(other.rows) * other.dimension(),
            "sketch feature: mean or rows shorter than its dimension");
    lost = other.lost + lost;
    for (std::size_t r = 0; r < other.rows; ++r) {
        insert_row(std::span<const T>(other.sketch.data() + r * other.dimension(), other.dimension()));
    }
    const double total = a + b;
    const T s = std::sqrt(static_cast<T>((b * a) / total));
    const T rho = static_cast<T>(a / total);
    T* dst = next_free_row();
    for (std::size_t i = 0; i < d; ++i) dst[i] = s * (other.mean[i] - mean[i]);
    for (std::size_t i = 0; i < d; ++i) mean[i] = (other.mean[i] - mean[i]) * rho + mean[i];
    w = total;
}

// Scatter is quadratic in the rows, so they take the square root: f = 0.25 halves them while w and
// lost drop to a quarter. The mean stays.
template <std::floating_point T>
void FdSketch<T>::scale(T f) {
    const double fd = static_cast<double>(f);
    w = w * fd;
    lost = lost * fd;
    const T root = std::sqrt(f);
    const std::size_t used = std::min<std::size_t>(rows, ell) * dimension();
    const std::size_t n = std::min(used, sketch.size());
    for (std::size_t i = 0; i < n; ++i) sketch[i] = sketch[i] * root;
}

template <std::floating_point T>
T FdSketch<T>::row_energy() const {
    const std::size_t n = std::min(std::min<std::size_t>(rows, ell) * dimension(), sketch.size());
    T e = T(0);
    for (std::size_t i = 0; i < n; ++i) e = e + sketch[i] * sketch[i];
    return e;
}

// Energy 6 with lost 3 gives factor 1.5, which restores the total of 9 along the kept directions.
// Without row energy, lost is spread evenly instead: lost 8, dim 4 and w 2 give 1 per coordinate.
template <std::floating_point T>
typename FdSketch<T>::Spread FdSketch<T>::spread(T energy) const {
    if (dim == 0 || lost <= 0.0 || w <= 0.0) return {T(1), T(0)};
    if (energy > T(0)) return {(static_cast<T>(lost) + energy) / energy, T(0)};
    return {T(1), static_cast<T>(lost / (static_cast<double>(dim) * w))};
}

template <std::floating_point T>
linalg::Matrix<T> FdSketch<T>::cov_dense() const {
    const std::size_t d = dimension();
    require(rows <= ell && sketch.size() >= static_cast<std::size_t>(rows) * d, "sketch rows outside its buffers");
    linalg::Matrix<T> out(d, d);
    // For w <= 0 the code goes on and returns the plain sum of outer products, undivided.
    if (w > 0.0 && weightless<T>(w)) return out;
    // Each buffer adds a d x d outer product: it polls by them.
    interrupt::Work work;
    for (std::size_t r = 0; r < rows; ++r) {
        work(d * d);
        const T* b = sketch.data() + r * d;
        for (std::size_t j = 0; j < d; ++j) {
            const T l = b[j];
            if (l == T(0)) continue;  // a NaN l is not skipped
            T* dst = out.data() + j * d;
            for (std::size_t g = 0; g < d; ++g) dst[g] = b[g] * l + dst[g];
        }
    }
    const Spread sp = spread(row_energy());
    if (w > 0.0) {
        const T factor = sp.factor / static_cast<T>(w);
        T* v = out.data();
        for (std::size_t i = 0; i < d * d; ++i) v[i] = v[i] * factor;
    }
    if (sp.iso != T(0) && d > 0) {
        for (std::size_t k = 0; k < d; ++k) out(k, k) = out(k, k) + sp.iso;
    }
    return out;
}

// This is total scatter, not variance; the distance criteria divide it by the weight themselves.
template <std::floating_point T>
T FdSketch<T>::trace() const {
    return row_energy() + static_cast<T>(lost);
}

// Every call sums the energy of all rows again, so variances is the cheaper way to read many
// coordinates.
template <std::floating_point T>
T FdSketch<T>::var_at(std::size_t i) const {
    if (w <= 0.0) return T(0);
    const std::size_t d = dimension();
    require(i < d && rows <= ell && sketch.size() >= static_cast<std::size_t>(rows) * d,
            "var_at: coordinate outside the feature");
    T c = T(0);
    for (std::size_t r = 0; r < rows; ++r) {
        const T v = sketch[r * d + i];
        c = c + v * v;
    }
    const Spread sp = spread(row_energy());
    return sp.iso + (sp.factor * c) / static_cast<T>(w);
}

template <std::floating_point T>
void FdSketch<T>::variances(std::span<T> out) const {
    variances(0, out, w <= 0.0 ? T(0) : row_energy());
}

// Energy must be the current row_energy(). Taking it as an argument lets chi2_score read 32
// coordinates at a time without summing all rows for each piece.
template <std::floating_point T>
void FdSketch<T>::variances(std::size_t first, std::span<T> out, T energy) const {
    if (w <= 0.0) {
        std::fill(out.begin(), out.end(), T(0));
        return;
    }
    const std::size_t d = dimension();
    // Testing first <= d beforehand keeps the unsigned d - first from wrapping.
    require(first <= d && out.size() <= d - first && rows <= ell && sketch.size() >= static_cast<std::size_t>(rows) * d,
            "variances: coordinate outside the feature");
    const std::size_t n = out.size();
    std::fill(out.begin(), out.end(), T(0));
    // Column sums in buffer order, the same order var_at uses for each coordinate.
    for (std::size_t r = 0; r < rows; ++r) {
        const T* b = sketch.data() + r * d + first;
        for (std::size_t i = 0; i < n; ++i) out[i] = out[i] + b[i] * b[i];
    }
    const Spread sp = spread(energy);
    const T wt = static_cast<T>(w);
    for (std::size_t i = 0; i < n; ++i) out[i] = sp.iso + (sp.factor * out[i]) / wt;
}

template <std::floating_point T>
typename FdSketch<T>::View FdSketch<T>::view() const {
    if (weightless<T>(w)) return {0, T(0), T(0)};
    const std::size_t used = std::min<std::size_t>(rows, ell);
    require(sketch.size() >= used * dimension(), "sketch rows outside its buffers");
    const Spread sp = spread(row_energy());
    return {used, std::sqrt(sp.factor / static_cast<T>(w)), sp.iso};
}

// Unlike view(), this copies the rows with root already applied, so the result does not depend on
// later changes to the sketch.
template <std::floating_point T>
SecondMoment<T> FdSketch<T>::second_moment() const {
    const View v = view();
    typename SecondMoment<T>::LowRank out;
    const std::size_t d = dimension();
    out.dim = dim;
    out.iso = v.iso;
    out.rows = linalg::Matrix<T>(v.rows, d);
    T* dst = out.rows.data();
    for (std::size_t i = 0; i < v.rows * d; ++i) dst[i] = sketch[i] * v.root;
    return {std::move(out)};
}

template struct FdSketch<float>;
template struct FdSketch<double>;

}  // namespace sorvan
