/*
 * Factors a non-negative matrix X into codes W, one row per row of X, and components H, by
 * weighted least squares or weighted Kullback-Leibler divergence. Both fits clip and rescale the
 * data, start from `nndsvdar`, which builds on `randomized_svd`, and then alternate updates of W
 * and H. They end with `canonicalize`, which fixes the scale and order of the components, and put
 * the data's unit back into W. Pool tasks write separate outputs, and sums across tasks are added
 * in index order, so rounding does not depend on scheduling.
 */
#include "nmf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../base/pool.hpp"
#include "../base/random.hpp"

namespace sorvan::nmf {

namespace {

// Machine epsilon of the working precision: the relative rank cut-off of the SVD.
template <std::floating_point T>
constexpr T EPS = std::numeric_limits<T>::epsilon();

// Floor of every divisor in the factorisations.
template <std::floating_point T>
constexpr T DIV_FLOOR = T(1e-10);

// max(v, 0) with NaN giving 0.
template <std::floating_point T>
T clamp0(T v) {
    // Any comparison with NaN is false and so takes the zero branch; std::max(v, T(0)) would hand
    // the NaN back.
    return v > T(0) ? v : T(0);
}

// One normal deviate, the cosine half of a Box-Muller pair, always in double.
double normal(SplitMix64& rng) {
    // The two draws are separate statements because the order of two calls inside one expression
    // is unspecified, and swapping them would change the deviate.
    const double u1 = rng.uniform();
    const double u2 = rng.uniform();
    // The floor keeps the logarithm finite when u1 is 0; it bounds the deviate at sqrt(-2 ln
    // 1e-300), about 37.2.
    return std::sqrt(-2.0 * std::log(std::max(u1, 1e-300))) * std::cos(6.283185307179586 * u2);
}

// A product of x (n x d) with another matrix, one output row per task in index order.
//   rows:  out[i][j] = sum_c x[i][c] b[c][j]     (b: d x l, out: n x l)
//   cols:  out[c][j] = sum_i x[i][c] b[i][j]     (b: n x l, out: d x l)
template <std::floating_point T>
Matrix<T> x_times(const Matrix<T>& x, const Matrix<T>& b) {
    // The sums accumulate straight into `out`, so they rely on a new matrix starting at zero.
    const std::size_t n = x.rows(), d = x.cols(), l = b.cols();
    Matrix<T> out(n, l);
    pool::for_each(n, [&](std::size_t i) {
        const std::span<T> o = out[i];
        const std::span<const T> xi = x[i];
        for (std::size_t c = 0; c < d; ++c) {
            const T a = xi[c];
            const std::span<const T> bc = b[c];
            for (std::size_t j = 0; j < l; ++j) o[j] = o[j] + a * bc[j];
        }
    });
    return out;
}

template <std::floating_point T>
Matrix<T> xt_times(const Matrix<T>& x, const Matrix<T>& b) {
    // One task per column of x, although this strides through its rows: tasks split by rows would
    // all add into the same output rows.
    const std::size_t n = x.rows(), d = x.cols(), l = b.cols();
    Matrix<T> out(d, l);
    pool::for_each(d, [&](std::size_t c) {
        const std::span<T> o = out[c];
        for (std::size_t i = 0; i < n; ++i) {
            const T a = x(i, c);
            const std::span<const T> bi = b[i];
            for (std::size_t j = 0; j < l; ++j) o[j] = o[j] + a * bi[j];
        }
    });
    return out;
}

// out[j][c] = sum_i q[i][j] x[i][c] (q: n x l, out: l x d), one task per column j of q.
template <std::floating_point T>
Matrix<T> qt_times(const Matrix<T>& q, const Matrix<T>& x) {
    const std::size_t n = x.rows(), d = x.cols(), l = q.cols();
    Matrix<T> out(l, d);
    pool::for_each(l, [&](std::size_t j) {
        const std::span<T> o = out[j];
        for (std::size_t i = 0; i < n; ++i) {
            const T a = q(i, j);
            const std::span<const T> xi = x[i];
            for (std::size_t c = 0; c < d; ++c) o[c] = o[c] + a * xi[c];
        }
    });
    return out;
}

// out[i][j] = sum_k w[i][k] h[k][j] over the first d columns, one task per row of w.
template <std::floating_point T>
Matrix<T> w_times_h(const Matrix<T>& w, const Matrix<T>& h, std::size_t n, std::size_t d) {
    Matrix<T> out(n, d);
    const std::size_t r = h.rows();
    pool::for_each(n, [&](std::size_t i) {
        const std::span<T> o = out[i];
        for (std::size_t j = 0; j < d; ++j) {
            T p = T(0);
            for (std::size_t k = 0; k < r; ++k) p = p + w(i, k) * h(k, j);
            o[j] = p;
        }
    });
    return out;
}

// Squares are summed without rescaling, so entries beyond the square root of the largest T
// overflow to infinity. The factorisations bring their data to unit scale first.
template <std::floating_point T>
T row_norm(std::span<const T> v) {
    T s = T(0);
    for (const T a : v) s = s + a * a;
    return std::sqrt(s);
}

// Every entry of x that is not > 0 (negative, zero or NaN) becomes 0, the others are multiplied by scale[i].
template <std::floating_point T>
Matrix<T> clipped(const Matrix<T>& x, std::span<const T> scale) {
    const std::size_t n = x.rows(), d = x.cols();
    Matrix<T> out(n, d);
    for (std::size_t i = 0; i < n; ++i) {
        // An empty `scale` stands for a factor of 1 on every row.
        const T s = scale.empty() ? T(1) : scale[i];
        for (std::size_t c = 0; c < d; ++c) out(i, c) = scale.empty() ? clamp0(x(i, c)) : clamp0(x(i, c)) * s;
    }
    return out;
}

// The rank a factorisation fits: the request bounded by the matrix, at least 1.
std::size_t fitted_rank(std::size_t rank, std::size_t n, std::size_t d) {
    // A request of 10 on a 6 x 4 matrix gives 4, and a request of 0 gives 1.
    return std::max<std::size_t>(1, std::min({d, rank, n}));
}

}  // namespace

// Changing only the exponent leaves the digits alone, so scaling there and back is exact unless a
// value leaves the normal range.
template <std::floating_point T>
void scale_by_power_of_two(std::span<T> values, int e) {
    if (e == 0) return;
    for (T& v : values) v = std::ldexp(v, e);
}

// Brings the largest magnitude into [1, 2) and returns the e for which the old values are the new
// ones times 2^e. A maximum of 12 gives e = 3 and becomes 1.5. Empty or all-zero input stays as it
// is with e = 0, and fmax passes over NaN.
template <std::floating_point T>
int to_unit_scale(std::span<T> values) {
    T most = T(0);
    for (const T v : values) most = std::fmax(most, std::abs(v));
    const int e = most > T(0) ? std::ilogb(most) : 0;
    scale_by_power_of_two(values, -e);
    return e;
}

namespace detail {

// Modified Gram-Schmidt in place: each projection is taken from the column as already reduced by
// the earlier ones, which loses less orthogonality to rounding than projecting the original
// column.
template <std::floating_point T>
void orthonormalize_columns(Matrix<T>& y) {
    const std::size_t n = y.rows(), l = y.cols();
    for (std::size_t j = 0; j < l; ++j) {
        for (std::size_t p = 0; p < j; ++p) {
            T t = T(0);
            for (std::size_t i = 0; i < n; ++i) t = t + y(i, j) * y(i, p);
            for (std::size_t i = 0; i < n; ++i) y(i, j) = y(i, j) - y(i, p) * t;
        }
        T sq = T(0);
        for (std::size_t i = 0; i < n; ++i) sq = sq + y(i, j) * y(i, j);
        const T norm = std::sqrt(sq);
        // Absolute tolerance: a column of a rank-deficient sketch stays in place as zeros.
        if (norm > T(1e-12)) {
            for (std::size_t i = 0; i < n; ++i) y(i, j) = y(i, j) / norm;
        } else {
            // A NaN norm also fails the test and ends here. Dividing a tiny remainder by its norm
            // would blow rounding noise up into a unit vector.
            for (std::size_t i = 0; i < n; ++i) y(i, j) = T(0);
        }
    }
}

// Computes W^T Y. Rows are split into chunks whose bounds depend only on n and WT_X_CHUNK, each
// chunk fills its own partial, and the partials are added in chunk order. The rounding is
// therefore the same for any number of threads.
template <std::floating_point T>
Matrix<T> wt_x(const Matrix<T>& w, const Matrix<T>& y) {
    const std::size_t n = y.rows(), d = y.cols(), r = w.cols();
    // Division rounding up, so a last, shorter chunk takes the remaining rows; `end` below cuts it
    // at n.
    const std::size_t chunks = (n + WT_X_CHUNK - 1) / WT_X_CHUNK;
    std::vector<Matrix<T>> partials(chunks);
    pool::for_each(chunks, [&](std::size_t q) {
        Matrix<T> part(r, d);
        const std::size_t end = std::min(n, (q + 1) * WT_X_CHUNK);
        for (std::size_t i = q * WT_X_CHUNK; i < end; ++i) {
            const std::span<const T> yi = y[i];
            for (std::size_t j = 0; j < r; ++j) {
                const T a = w(i, j);
                if (a == T(0)) continue;  // sparse codes skip whole rows of the partial
                const std::span<T> pj = part[j];
                for (std::size_t c = 0; c < d; ++c) pj[c] = pj[c] + a * yi[c];
            }
        }
        partials[q] = std::move(part);
    });
    Matrix<T> out(r, d);
    for (const Matrix<T>& part : partials) {
        for (std::size_t v = 0; v < r * d; ++v) out.values()[v] = out.values()[v] + part.values()[v];
    }
    return out;
}

}  // namespace detail

// Finds an orthonormal basis Q of the main column space of X from a random sketch, then decomposes
// the small matrix B = Q^T X through the eigenvectors of B B^T. The results come in falling order
// of singular value, one vector per row of `left` and `right`.
template <std::floating_point T>
Svd<T> Nmf<T>::randomized_svd(const Matrix<T>& x, std::size_t r, std::uint64_t seed) {
    const std::size_t n = x.rows(), d = x.cols();
    // Ten columns beyond the wanted rank help the sketch catch the leading directions. For r = 20,
    // a 1000 x 50 matrix gives l = 30 and k = 20; a 1000 x 12 one gives 12 for both.
    const std::size_t l = std::min({d, n, r + 10});
    const std::size_t k = std::min(l, r);

    Matrix<T> omega(d, l);
    SplitMix64 rng(seed ^ SVD_SEED_TAG);
    // The draws run serially in storage order, so the seed alone fixes the sketch.
    for (T& v : omega.values()) v = static_cast<T>(normal(rng));

    Matrix<T> y = x_times(x, omega);
    // Each round multiplies the sketch by X X^T, so after two rounds a direction counts by the
    // fifth power of its singular value: a ratio of 2 to 1 becomes 32 to 1. Without
    // orthonormalising in between, all columns would lean towards the leading direction and lose
    // the weaker ones.
    for (int power = 0; power < 2; ++power) {
        detail::orthonormalize_columns(y);
        const Matrix<T> z = xt_times(x, y);
        y = x_times(x, z);
    }
    detail::orthonormalize_columns(y);
    const Matrix<T>& q = y;
    const Matrix<T> b = qt_times(q, x);

    // B B^T has the squared singular values of B as eigenvalues. Each pair is computed once and
    // mirrored, so the matrix is exactly symmetric.
    Matrix<T> g(l, l);
    for (std::size_t i = 0; i < l; ++i) {
        for (std::size_t j = i; j < l; ++j) {
            T s = T(0);
            for (std::size_t c = 0; c < d; ++c) s = s + b(i, c) * b(j, c);
            g(i, j) = s;
            g(j, i) = s;
        }
    }
    const linalg::Eigen<T> eig = linalg::jacobi_eigen<T>(g);
    // Must precede the sort: NaN would break the strict weak ordering that the comparison has to
    // supply. With fewer than two values nothing is compared.
    if (l >= 2) {
        for (const T lambda : eig.values) require(!std::isnan(lambda), "randomized SVD: NaN eigenvalue");
    }
    std::vector<std::size_t> order(l);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t c) { return eig.values[a] > eig.values[c]; });

    // Rounding can push an eigenvalue that should be 0 slightly below it, and its square root
    // would be NaN.
    const auto sigma_of = [](T lambda) { return std::sqrt(lambda > T(0) ? lambda : T(0)); };
    const T sigma_max = l == 0 ? T(0) : sigma_of(eig.values[order[0]]);
    // The cut-off is relative to the largest singular value: for a 1000 x 50 matrix in double it
    // is about 2.2e-13 times that value.
    const T tol = sigma_max * static_cast<T>(std::max(n, d)) * EPS<T>;

    Svd<T> out;
    out.values.assign(k, T(0));
    out.left = Matrix<T>(k, n);
    out.right = Matrix<T>(k, d);
    for (std::size_t t = 0; t < k; ++t) {
        const std::size_t e = order[t];
        const T sigma = sigma_of(eig.values[e]);
        // For a zero matrix both sides are 0 and the test still skips, so the division by sigma
        // below never meets a zero.
        if (!(sigma > tol)) continue;  // a zero component: value and vectors stay 0
        out.values[t] = sigma;
        for (std::size_t i = 0; i < n; ++i) {
            T s = T(0);
            for (std::size_t j = 0; j < l; ++j) s = s + q(i, j) * eig.vectors(j, e);
            out.left(t, i) = s;
        }
        for (std::size_t c = 0; c < d; ++c) {
            T s = T(0);
            for (std::size_t j = 0; j < l; ++j) s = s + b(j, c) * eig.vectors(j, e);
            out.right(t, c) = s / sigma;
        }
    }
    return out;
}

// Builds a non-negative start from the singular vectors and fills its zeros with small random
// values. When k exceeds what the matrix supports, the components past m start as zeros and come
// wholly from that fill.
template <std::floating_point T>
Factors<T> Nmf<T>::nndsvdar(const Matrix<T>& x, std::size_t k, std::uint64_t seed) {
    const std::size_t n = x.rows(), d = x.cols();
    const Svd<T> svd = randomized_svd(x, k, seed);
    const std::size_t m = svd.values.size();
    Factors<T> f{Matrix<T>(n, k), Matrix<T>(k, d)};

    // The leading singular vectors of a non-negative matrix can be chosen non-negative, but the
    // eigensolver may return them negated; the absolute value undoes that. Each side takes the
    // root of the singular value, so their product carries it once.
    if (m >= 1) {
        const T lambda = std::sqrt(svd.values[0]);
        for (std::size_t i = 0; i < n; ++i) f.w(i, 0) = std::abs(svd.left(0, i)) * lambda;
        for (std::size_t c = 0; c < d; ++c) f.h(0, c) = std::abs(svd.right(0, c)) * lambda;
    }
    std::vector<T> up(n), un(n), vp(d), vn(d);
    // Later vectors have mixed signs. The positive part of u v^T is up vp^T + un vn^T, and the
    // term with the larger product of norms is kept: with norms 0.6 and 0.8 on both sides, 0.36
    // against 0.64 picks the negative parts.
    for (std::size_t j = 1; j < m; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            up[i] = std::fmax(svd.left(j, i), T(0));
            un[i] = std::fmax(-svd.left(j, i), T(0));
        }
        for (std::size_t c = 0; c < d; ++c) {
            vp[c] = std::fmax(svd.right(j, c), T(0));
            vn[c] = std::fmax(-svd.right(j, c), T(0));
        }
        const T ap = row_norm<T>(up), an = row_norm<T>(un), bp = row_norm<T>(vp), bn = row_norm<T>(vn);
        const T mp = ap * bp, mn = an * bn;
        // Ties take the positive parts; an unordered comparison takes the negative ones.
        const bool positive = mp >= mn;
        const std::vector<T>& u = positive ? up : un;
        const std::vector<T>& v = positive ? vp : vn;
        // A component that the SVD left at zero has zero norms; the floor turns 0 / 0 into 0.
        const T a = std::fmax(positive ? ap : an, T(1e-12));
        const T b = std::fmax(positive ? bp : bn, T(1e-12));
        // Dividing by both norms cancels the norm product under the root, so w h equals the
        // singular value times u v^T.
        const T lambda = std::sqrt(svd.values[j] * (positive ? mp : mn));
        for (std::size_t i = 0; i < n; ++i) f.w(i, j) = (u[i] * lambda) / a;
        for (std::size_t c = 0; c < d; ++c) f.h(j, c) = (v[c] * lambda) / b;
    }

    T total = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        T row = T(0);
        for (std::size_t c = 0; c < d; ++c) row = row + x(i, c);
        total = total + row;
    }
    // An empty matrix divides by 1 instead of 0.
    const T count = n * d == 0 ? T(1) : static_cast<T>(n * d);
    const T mean = total / count;
    // The fill is at most on the order of a hundredth of the mean entry: a mean of 0.5 gives a
    // scale of 0.005. The lower bound keeps the scale positive for a zero matrix.
    const T scale = (mean > T(1e-8) ? mean : T(1e-8)) * T(0.01);

    // Only entries that are still <= 0 draw, so a fully positive start consumes nothing.
    SplitMix64 rng(seed ^ FILL_SEED_TAG);
    // Zeros have to go because the multiplicative updates of `weighted_nmf_kl` can never move an
    // entry off 0. W is filled before H from one generator, so swapping the calls would change the
    // start.
    const auto fill = [&](Matrix<T>& m_) {
        for (T& v : m_.values()) {
            if (v <= T(0)) v = static_cast<T>(rng.uniform()) * scale;
        }
    };
    fill(f.w);
    fill(f.h);
    return f;
}

// W H stays the same when a component is scaled up and its codes down, or when components are
// reordered. This settles both: rows of H get unit norm, their codes take up the norm, and
// components are sorted by falling energy of their codes.
template <std::floating_point T>
void Nmf<T>::canonicalize(Matrix<T>& w, Matrix<T>& h) {
    const std::size_t n = w.rows(), k = h.rows();
    require(n == 0 || w.cols() >= k, "canonical order: code rows shorter than the component count");
    for (std::size_t j = 0; j < k; ++j) {
        const T norm = row_norm<T>(h[j]);
        // A vanishing or NaN component is left alone together with its codes, so the product is
        // kept here too.
        if (!(norm > T(1e-12))) continue;
        for (T& v : h[j]) v = v / norm;
        for (std::size_t i = 0; i < n; ++i) w(i, j) = w(i, j) * norm;
    }
    // Has to follow the rescaling: only with unit rows in H do the code columns measure the size
    // of the components.
    std::vector<T> energy(k, T(0));
    for (std::size_t j = 0; j < k; ++j) {
        T e = T(0);
        for (std::size_t i = 0; i < n; ++i) e = e + w(i, j) * w(i, j);
        energy[j] = e;
    }
    // NaN energies go last, so the order stays a strict weak one.
    const auto key = [&](std::size_t j) {
        return std::isnan(energy[j]) ? -std::numeric_limits<T>::infinity() : energy[j];
    };
    // order[c] is the old index of the component that moves to place c; equal energies keep their
    // old order.
    std::vector<std::size_t> order(k);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
    bool identity = true;
    for (std::size_t c = 0; c < k; ++c) identity = identity && order[c] == c;
    if (identity) return;

    // The row is gathered in a buffer first, since permuting in place would overwrite entries
    // still to be read. W and H use the same order, so codes stay with their components.
    std::vector<T> row(k);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < k; ++c) row[c] = w(i, order[c]);
        for (std::size_t c = 0; c < k; ++c) w(i, c) = row[c];
    }
    Matrix<T> permuted(k, h.cols());
    for (std::size_t c = 0; c < k; ++c) std::copy(h[order[c]].begin(), h[order[c]].end(), permuted[c].begin());
    h = std::move(permuted);
}

// Minimises the sum over rows of weight_i |x_i - w_i H|^2. Scaling row i by the root of its weight
// turns this into a plain least-squares fit, solved by coordinate descent with each entry clamped
// at 0.
template <std::floating_point T>
Factors<T> Nmf<T>::weighted_nmf(const Matrix<T>& x, std::span<const T> weights, std::size_t rank, std::size_t max_iter,
                                std::uint64_t seed) {
    const std::size_t n = x.rows(), d = x.cols();
    require(weights.size() >= n, "weighted NMF: fewer weights than rows");
    std::vector<T> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = std::sqrt(clamp0(weights[i]));
    Matrix<T> y = clipped<T>(x, s);
    // One exponent serves the whole matrix, so it can be undone on W alone at the end. It also
    // keeps absolute floors such as DIV_FLOOR in proportion to the data.
    const int e = to_unit_scale<T>(y.values());
    const std::size_t r = fitted_rank(rank, n, d);
    Factors<T> f = nndsvdar(y, r, seed);
    Matrix<T>& w = f.w;
    Matrix<T>& h = f.h;

    Matrix<T> g(r, r), a(r, r), p(n, r);
    T c0 = T(0);
    // The limit is tested after a full pass, so at least one pass runs even when max_iter is 0.
    for (std::size_t it = 0;;) {
        interrupt::poll();
        T change = T(0);
        // G = H H^T and P = Y H^T do not depend on W, so they stay valid for the whole sweep over
        // the codes.
        for (std::size_t u = 0; u < r; ++u) {
            for (std::size_t v = u; v < r; ++v) {
                T sum = T(0);
                for (std::size_t c = 0; c < d; ++c) sum = sum + h(u, c) * h(v, c);
                g(u, v) = sum;
                g(v, u) = sum;
            }
        }
        pool::for_each(n, [&](std::size_t i) {
            const std::span<const T> yi = y[i];
            for (std::size_t t = 0; t < r; ++t) {
                T sum = T(0);
                for (std::size_t c = 0; c < d; ++c) sum = sum + yi[c] * h(t, c);
                p(i, t) = sum;
            }
        });
        // The loop subtracts every component's share, and the next line adds back the entry's own,
        // leaving the best value with the others fixed. For p = 3, another code of 1 with g = 1,
        // and g(t, t) = 2, that is (3 - 1) / 2 = 1. Later entries of the row already see the
        // earlier new ones.
        for (std::size_t i = 0; i < n; ++i) {
            const std::span<T> wi = w[i];
            for (std::size_t t = 0; t < r; ++t) {
                T num = p(i, t);
                for (std::size_t l = 0; l < r; ++l) num = num - wi[l] * g(l, t);
                num = num + wi[t] * g(t, t);
                const T next = clamp0(num / std::fmax(g(t, t), DIV_FLOOR<T>));
                change = change + std::abs(next - wi[t]);
                wi[t] = next;
            }
        }
        // A = W^T W accumulates, so the last pass must be cleared first. It and B below have to be
        // formed after the code sweep, as the update of H relies on the new W.
        std::fill(a.values().begin(), a.values().end(), T(0));
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t u = 0; u < r; ++u) {
                for (std::size_t v = u; v < r; ++v) a(u, v) = a(u, v) + w(i, u) * w(i, v);
            }
        }
        for (std::size_t u = 0; u < r; ++u) {
            for (std::size_t v = u + 1; v < r; ++v) a(v, u) = a(u, v);
        }
        const Matrix<T> b = detail::wt_x(w, y);
        // The same coordinate step for H: component l sees the rows before it already updated.
        for (std::size_t l = 0; l < r; ++l) {
            for (std::size_t c = 0; c < d; ++c) {
                T num = b(l, c);
                for (std::size_t m = 0; m < r; ++m) num = num - a(l, m) * h(m, c);
                num = num + a(l, l) * h(l, c);
                const T next = clamp0(num / std::fmax(a(l, l), DIV_FLOOR<T>));
                change = change + std::abs(next - h(l, c));
                h(l, c) = next;
            }
        }
        // The reference is the first iteration's change, not the previous one's.
        if (it == 0) {
            // If the first pass changed the entries by 50 in total, the loop stops once a pass
            // changes them by 0.005 or less. A NaN change never passes the test, so such a run
            // goes on to max_iter.
            c0 = change;
        } else if (change <= T(1e-4) * c0) {
            break;
        }
        ++it;
        if (it >= max_iter) break;
    }

    // Runs while the codes still carry the root weights, so heavy rows count for more in the order
    // of the components.
    canonicalize(w, h);
    // Back to the unweighted scale and the data's unit; a row whose weight vanished gets a zero code.
    for (std::size_t i = 0; i < n; ++i) {
        // s is the root of the weight, so the cut lies at a weight of about 1e-20.
        if (s[i] > DIV_FLOOR<T>) {
            const T inv = T(1) / s[i];
            for (T& v : w[i]) v = v * inv;
        } else {
            std::fill(w[i].begin(), w[i].end(), T(0));
        }
    }
    // The unit goes into W only, which leaves the rows of H at the norm `canonicalize` gave them.
    scale_by_power_of_two<T>(w.values(), e);
    return f;
}

// Generalised Kullback-Leibler divergence over the first d columns: the sum of v ln(v / p) - v +
// p, which is 0 where the model p meets the value v. Rows are summed in parallel and then added in
// index order.
template <std::floating_point T>
T Nmf<T>::kl_divergence(const Matrix<T>& x, const Matrix<T>& w, const Matrix<T>& h, std::size_t d) {
    const std::size_t n = x.rows(), r = h.rows();
    const std::vector<T> rows = pool::map<T>(n, [&](std::size_t i) {
        T a = T(0);
        for (std::size_t j = 0; j < d; ++j) {
            T p = T(0);
            for (std::size_t k = 0; k < r; ++k) p = p + w(i, k) * h(k, j);
            const T v = x(i, j);
            if (v > DIV_FLOOR<T>) {  // 0 ln 0 = 0
                a = a + v * std::log(v / std::fmax(p, DIV_FLOOR<T>));
                a = a - v;
            }
            // Added for zero values too: a cell with nothing in it still costs whatever the model
            // predicts there.
            a = a + p;
        }
        return a;
    });
    T total = T(0);
    for (const T a : rows) total = total + a;
    return total;
}

// Multiplicative updates for the divergence weighted by row. A row's weight scales all terms of
// its own code update alike and cancels, so it enters only the update of H. The rows themselves
// are not scaled, so the codes need no unweighting afterwards.
template <std::floating_point T>
Factors<T> Nmf<T>::weighted_nmf_kl(const Matrix<T>& x, std::span<const T> weights, std::size_t rank,
                                   std::size_t max_iter, std::uint64_t seed) {
    const std::size_t n = x.rows(), d = x.cols();
    require(weights.size() >= n, "weighted NMF: fewer weights than rows");
    Matrix<T> xp = clipped<T>(x, {});
    const int e = to_unit_scale<T>(xp.values());
    const std::size_t r = fitted_rank(rank, n, d);
    Factors<T> f = nndsvdar(xp, r, seed);
    Matrix<T>& w = f.w;
    Matrix<T>& h = f.h;
    std::vector<T> wt(n);
    for (std::size_t i = 0; i < n; ++i) wt[i] = clamp0(weights[i]);

    T d_prev = kl_divergence(xp, w, h, d);
    std::vector<T> sums(r);
    for (std::size_t t = 0;;) {
        interrupt::poll();
        const Matrix<T> p = w_times_h(w, h, n, d);
        // The row sums of H are the denominators of the code update; the floor covers a component
        // that has died out.
        for (std::size_t k = 0; k < r; ++k) {
            T s = T(0);
            for (std::size_t j = 0; j < d; ++j) s = s + h(k, j);
            sums[k] = std::fmax(s, DIV_FLOOR<T>);
        }
        // The code update reads only the old W and P: each row is its own task.
        Matrix<T> w_next(n, r);
        // Each code is multiplied by the average of x / p, weighted by the component. With a
        // single cell x = 4, h = 1 and w = 2, the ratio is 2 and w becomes 4, which fits exactly.
        // Factors are never negative, so no clamp is needed.
        pool::for_each(n, [&](std::size_t i) {
            std::vector<T> ratio(d);
            for (std::size_t j = 0; j < d; ++j) ratio[j] = xp(i, j) / std::fmax(p(i, j), DIV_FLOOR<T>);
            for (std::size_t k = 0; k < r; ++k) {
                T num = T(0);
                for (std::size_t j = 0; j < d; ++j) num = num + ratio[j] * h(k, j);
                w_next(i, k) = num * w(i, k) / sums[k];
            }
        });
        w = std::move(w_next);

        // The model must be recomputed here because W has just changed and the update of H needs
        // ratios against the new codes.
        const Matrix<T> p2 = w_times_h(w, h, n, d);
        for (std::size_t k = 0; k < r; ++k) {
            T c = T(0);
            for (std::size_t i = 0; i < n; ++i) c = c + wt[i] * w(i, k);
            sums[k] = std::fmax(c, DIV_FLOOR<T>);
        }
        // (x / P') times the clamped weight, formed once per entry and shared by every component.
        Matrix<T> ratio(n, d);
        pool::for_each(n, [&](std::size_t i) {
            for (std::size_t j = 0; j < d; ++j) ratio(i, j) = (xp(i, j) / std::fmax(p2(i, j), DIV_FLOOR<T>)) * wt[i];
        });
        Matrix<T> h_next(r, d);
        // One task per component, writing its own row of `h_next` while all read the old H; the
        // swap comes only after every task is done.
        pool::for_each(r, [&](std::size_t k) {
            const std::span<T> m = h_next[k];
            for (std::size_t i = 0; i < n; ++i) {
                const T wik = w(i, k);
                const std::span<const T> ri = ratio[i];
                for (std::size_t j = 0; j < d; ++j) m[j] = m[j] + ri[j] * wik;
            }
            for (std::size_t j = 0; j < d; ++j) m[j] = m[j] * h(k, j) / sums[k];
        });
        h = std::move(h_next);

        if ((t + 1) % 5 == 0) {
            // Tested every fifth pass, as it costs another full product. The tolerance is relative
            // for large divergences and absolute below 1: a previous value of 200 allows a
            // difference of 0.02, one of 0.3 allows 1e-4.
            const T dv = kl_divergence(xp, w, h, d);
            // A NaN difference never counts as converged.
            const bool converged = std::abs(d_prev - dv) <= T(1e-4) * std::fmax(d_prev, T(1));
            d_prev = dv;
            if (converged) break;
        }
        ++t;
        if (t >= max_iter) break;
    }
    // The codes carry no weights here, so every row counts alike in the order of the components.
    canonicalize(w, h);
    scale_by_power_of_two<T>(w.values(), e);
    return f;
}

// Sum of squared errors over the first d columns, with neither weights nor clipping: a negative
// entry of x counts as it stands, and a NaN reaches the result.
template <std::floating_point T>
T Nmf<T>::residual(const Matrix<T>& x, const Matrix<T>& w, const Matrix<T>& h, std::size_t d) {
    const std::size_t n = x.rows(), k = h.rows();
    // Larger matrices are accepted and only their leading part is read; smaller ones would be
    // indexed past their end.
    require(n == 0 || (w.rows() >= n && w.cols() >= k), "residual: codes smaller than the rows and components");
    require(k == 0 || h.cols() >= d, "residual: components narrower than d");
    require(n == 0 || x.cols() >= d, "residual: rows narrower than d");
    const std::vector<T> rows = pool::map<T>(n, [&](std::size_t i) {
        T partial = T(0);
        for (std::size_t j = 0; j < d; ++j) {
            T p = T(0);
            for (std::size_t c = 0; c < k; ++c) p = p + w(i, c) * h(c, j);
            const T e = x(i, j) - p;
            partial = partial + e * e;
        }
        return partial;
    });
    T total = T(0);
    for (const T v : rows) total = total + v;
    return total;
}

// The template bodies stand in this source file, so callers elsewhere can link only against the
// precisions named here.
template struct Nmf<float>;
template struct Nmf<double>;
template int to_unit_scale(std::span<float>);
template int to_unit_scale(std::span<double>);
template void scale_by_power_of_two(std::span<float>, int);
template void scale_by_power_of_two(std::span<double>, int);
template Matrix<float> detail::wt_x(const Matrix<float>&, const Matrix<float>&);
template void detail::orthonormalize_columns(Matrix<float>&);
template Matrix<double> detail::wt_x(const Matrix<double>&, const Matrix<double>&);
template void detail::orthonormalize_columns(Matrix<double>&);

}  // namespace sorvan::nmf
