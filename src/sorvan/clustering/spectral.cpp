/*
 * Clusters leaf means by the directions of their rows in an eigenvector embedding of a neighbour
 * graph. Control runs from the head through fit_leaves and spectral_core_alpha, which settles the
 * trivial cases itself, to embed, and the embedded rows then go to k-means. Inside embed the graph
 * is built, rescaled in place by normalise, and only then handed to one of two eigen-solvers,
 * since the Chebyshev solver counts on a spectrum inside [-1, 1]. Nothing is kept between calls:
 * graph, blocks and seed travel as arguments. Pool tasks share read-only input and each writes its
 * own column.
 */
#include "spectral.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "../base/interrupt.hpp"
#include "../base/linalg.hpp"
#include "../base/pool.hpp"
#include "../base/random.hpp"
#include "kmeans.hpp"
#include "../summary/feature_kinds.hpp"

namespace sorvan::spectral {
namespace {

// The start block's stream is the seed with this tag.
constexpr std::uint64_t START_TAG = 0x9E3779B97F4A7C15ULL;

// 0 .. m - 1 ordered by value, largest first; equal values keep the lower index first. A NaN cannot be ordered.
template <class T>
std::vector<std::size_t> largest_first(std::span<const T> values) {
    for (const T v : values) require(v == v, "the spectral embedding met a NaN eigenvalue");
    std::vector<std::size_t> perm(values.size());
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    // The strict > together with the stable sort keeps ties in index order: values {0.2, 0.9, 0.9}
    // give {1, 2, 0}. A NaN would break the ordering that std::stable_sort requires, hence the
    // check first.
    std::stable_sort(perm.begin(), perm.end(), [&](std::size_t a, std::size_t b) { return values[a] > values[b]; });
    return perm;
}

// y = S x: entry i sums list i in list order from +0.0.
template <class T>
void apply(const graph::Adjacency<T>& s, const T* x, T* y) {
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        // x and y must be different buffers, because entries of x are still read after y[i] is
        // written. Node indices are not checked here, so the caller has to do that beforehand.
        T acc = T(0);
        for (const graph::Link<T>& l : s.list(i)) acc = acc + l.weight * x[l.node];
        y[i] = acc;
    }
}

// Replaces q by T_12 of S mapped so that [-1, a] goes onto [-1, 1]: components above the cutoff a grow against the
// rest. Pairs of iterates are rescaled when they pass 1e150 (never in single precision, where that is infinite).
template <class T>
void chebyshev_filter(const graph::Adjacency<T>& s, T* q, T a) {
    const std::size_t n = s.size();
    // e is the half-width and c0 the centre of [-1, a], so (x - c0) / e maps that interval onto
    // [-1, 1]. With a = 0 an eigenvalue of 1 maps to 3, and T_12(3) is about 7.7e8, while anything
    // inside the interval stays within magnitude 1. The floor keeps e from being zero at a = -1.
    const T e = std::max((a + T(1)) / T(2), static_cast<T>(1e-6));
    const T c0 = (a - T(1)) / T(2);
    const T big = static_cast<T>(1e150);
    std::vector<T> older(q, q + n), old(n), next(n), sy(n);
    apply(s, q, sy.data());
    // older holds T_0 q = q and old becomes T_1 q, the two starting terms of the recurrence T_j =
    // 2 y T_{j-1} - T_{j-2}.
    for (std::size_t i = 0; i < n; ++i) old[i] = (sy[i] - c0 * q[i]) / e;
    for (std::size_t j = 2; j <= CHEBYSHEV_DEGREE; ++j) {
        apply(s, old.data(), sy.data());
        T mu = T(0);
        for (std::size_t i = 0; i < n; ++i) {
            next[i] = ((sy[i] - c0 * old[i]) * T(2)) / e - older[i];
            const T mag = std::abs(next[i]);
            if (mag > mu) mu = mag;  // NaN entries are skipped
        }
        // Both iterates are divided by the same mu. The recurrence is linear, so this changes only
        // the length of the final column and not its direction, and the caller orthonormalises
        // afterwards.
        if (mu > big) {
            for (std::size_t i = 0; i < n; ++i) {
                next[i] = next[i] / mu;
                old[i] = old[i] / mu;
            }
        }
        // The two swaps rotate the buffers without copying: older takes T_{j-1}, old takes T_j,
        // and next is left with the spent T_{j-2} to be overwritten. The result therefore ends in
        // old.
        std::swap(older, old);
        std::swap(old, next);
    }
    std::copy(old.begin(), old.end(), q);
}

// m Gaussian columns of length n by Box-Muller (cosine branch), column after column, drawn in double.
template <class T>
std::vector<T> start_block(std::size_t n, std::size_t m, std::uint64_t seed) {
    SplitMix64 rng(seed ^ START_TAG);
    std::vector<T> block(m * n);
    for (T& v : block) {
        double u1 = rng.uniform();
        const double u2 = rng.uniform();
        // Keeps the logarithm finite when the draw is 0; it also limits an entry's magnitude to
        // about 37.2.
        if (u1 < 1e-300) u1 = 1e-300;
        v = static_cast<T>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
    }
    return block;
}

}  // namespace

template <std::floating_point T>
Embedding<T> Spectral<T>::dense_top_eigenvectors(const graph::Adjacency<T>& s, std::size_t k) {
    const std::size_t n = s.size();
    // perm has n entries and is read at 0 .. k - 1 below, so a larger k would run past its end.
    require(k <= n, "the embedding cannot be wider than the graph");
    linalg::Matrix<T> m(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        for (const graph::Link<T>& l : s.list(i)) {
            require(l.node < n, "affinity neighbour out of range");
            m(i, l.node) = l.weight;
        }
    }
    const linalg::Eigen<T> eig = linalg::jacobi_eigen<T>(m);
    const std::vector<std::size_t> perm = largest_first<T>(eig.values);
    Embedding<T> out;
    out.width = k;
    out.values.resize(n * k);
    for (std::size_t i = 0; i < n; ++i) {
        // Eigenvectors are the columns of eig.vectors. With perm = {2, 0, 1} and k = 2, row i
        // becomes vectors(i, 2), vectors(i, 0).
        for (std::size_t t = 0; t < k; ++t) out.values[i * k + t] = eig.vectors(i, perm[t]);
    }
    return out;
}

template <std::floating_point T>
Embedding<T> Spectral<T>::chebyshev_top_eigenvectors(const graph::Adjacency<T>& s, std::size_t k, std::uint64_t seed) {
    const std::size_t n = s.size();
    // k < n makes the block at least k + 1 wide, so theta_sorted[k], the source of the next
    // cutoff, exists.
    require(k < n, "the Chebyshev embedding needs fewer vectors than points");
    // Checked once up front because apply indexes x with these nodes unchecked, many times and
    // from pool tasks.
    for (const graph::Link<T>& l : s.links) require(l.node < n, "affinity neighbour out of range");
    // Up to four extra columns travel with the wanted ones: k = 3 gives m = 7 for n = 100 but m =
    // 5 for n = 5. They give the cutoff its value and help the wanted vectors separate; they are
    // not returned.
    const std::size_t m = std::min(k + 4, n);
    const auto column = [n](std::vector<T>& block, std::size_t c) { return block.data() + c * n; };
    const T tolerance = static_cast<T>(1e-8);

    std::vector<T> q = start_block<T>(n, m, seed);
    linalg::orthonormalize(std::span<T>(q), m, n);
    std::vector<T> z(m * n), x(m * n), sx(m * n);
    std::vector<T> theta_sorted(m);
    T cutoff = T(0);
    Embedding<T> out;
    for (std::size_t iteration = 1; iteration <= CHEBYSHEV_MAX_ITERATIONS; ++iteration) {
        interrupt::poll();
        pool::for_each(m, [&](std::size_t c) { chebyshev_filter(s, column(q, c), cutoff); });
        // Filtering pulls all columns towards the same leading eigenvectors, so they become nearly
        // parallel. The projection below is an ordinary eigenproblem only if Q is orthonormal, so
        // this has to come between the filter and the products.
        linalg::orthonormalize(std::span<T>(q), m, n);
        pool::for_each(m, [&](std::size_t c) { apply(s, column(q, c), column(z, c)); });

        // H = Q^T S Q from its lower triangle.
        linalg::Matrix<T> h(m, m);
        for (std::size_t a = 0; a < m; ++a) {
            for (std::size_t b = 0; b <= a; ++b) {
                const T* qa = column(q, a);
                const T* zb = column(z, b);
                T acc = T(0);
                for (std::size_t i = 0; i < n; ++i) acc = acc + qa[i] * zb[i];
                // Writing one dot product to both places makes H exactly symmetric, which
                // separately rounded products would not ensure. For m = 7 that takes 28 products
                // instead of 49.
                h(a, b) = acc;
                h(b, a) = acc;
            }
        }
        const linalg::Eigen<T> eig = linalg::jacobi_eigen<T>(h);
        const std::vector<std::size_t> perm = largest_first<T>(eig.values);

        // Ritz vectors and their products, combined from Q and Z (S X is never multiplied out again).
        pool::for_each(m, [&](std::size_t t) {
            const std::size_t j = perm[t];
            T* xt = column(x, t);
            T* st = column(sx, t);
            std::fill(xt, xt + n, T(0));
            std::fill(st, st + n, T(0));
            for (std::size_t c = 0; c < m; ++c) {
                // Column j of the small eigenvector matrix holds the mixing coefficients of Ritz
                // vector t. Applying them to Z = S Q as well gives S x_t by linearity. Q and Z are
                // only read here, and each task fills its own columns of x and sx.
                const T coef = eig.vectors(c, j);
                if (coef == T(0)) continue;
                const T* qc = column(q, c);
                const T* zc = column(z, c);
                for (std::size_t i = 0; i < n; ++i) {
                    xt[i] = xt[i] + coef * qc[i];
                    st[i] = st[i] + coef * zc[i];
                }
            }
        });
        for (std::size_t t = 0; t < m; ++t) theta_sorted[t] = eig.values[perm[t]];

        T residual = T(0);
        // Only the k wanted pairs decide convergence; the extra columns may still be inaccurate
        // when the loop stops.
        for (std::size_t t = 0; t < k; ++t) {
            const T* xt = column(x, t);
            const T* st = column(sx, t);
            T acc = T(0);
            for (std::size_t i = 0; i < n; ++i) {
                const T r = st[i] - theta_sorted[t] * xt[i];
                acc = acc + r * r;
            }
            const T norm = std::sqrt(acc);
            if (norm > residual) residual = norm;  // a NaN residual is skipped
        }
        out.iterations = iteration;
        out.residual = residual;
        // Leaves before the swap below, so the finished Ritz vectors are still in x, where the
        // copy after the loop reads them.
        if (residual <= tolerance || iteration == CHEBYSHEV_MAX_ITERATIONS) break;
        // The next cutoff is the first unwanted Ritz value, kept inside [-0.9, 0.95].
        cutoff = theta_sorted[k];
        // The negated comparison would also turn a NaN into -0.9. The lower bound keeps the
        // filter's half-width at 0.05 or more; the upper one leaves room for wanted values near 1,
        // so 0.98 becomes 0.95.
        if (!(cutoff >= static_cast<T>(-0.9))) cutoff = static_cast<T>(-0.9);
        if (cutoff > static_cast<T>(0.95)) cutoff = static_cast<T>(0.95);
        // The Ritz vectors become the next start block, already sorted by eigenvalue; the old
        // block's storage is refilled as x.
        std::swap(q, x);
    }
    out.width = k;
    out.values.resize(n * k);
    for (std::size_t i = 0; i < n; ++i) {
        // Turns the column-major block into row-major rows and drops the extra columns.
        for (std::size_t t = 0; t < k; ++t) out.values[i * k + t] = x[t * n + i];
    }
    return out;
}

template <std::floating_point T>
void Spectral<T>::normalise(graph::Adjacency<T>& s) {
    const std::size_t n = s.size();
    const T least = static_cast<T>(1e-12);
    std::vector<T> r(n);
    // All degrees are taken before any weight changes, since a link needs the factor of both its
    // ends and rescaled weights would spoil later sums. A weight of 2 between nodes of degree 4
    // and 16 becomes 2 * 0.5 * 0.25 = 0.25.
    for (std::size_t i = 0; i < n; ++i) {
        T degree = T(0);
        for (const graph::Link<T>& l : s.list(i)) degree = degree + l.weight;
        r[i] = T(1) / std::sqrt(degree > least ? degree : least);
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t e = s.offsets[i]; e < s.offsets[i + 1]; ++e) {
            graph::Link<T>& l = s.links[e];
            require(l.node < n, "affinity neighbour out of range");
            l.weight = (l.weight * r[i]) * r[l.node];
        }
    }
}

template <std::floating_point T>
Embedding<T> Spectral<T>::embed(std::span<const T> points, std::size_t n, std::size_t dim, std::size_t k,
                                std::uint64_t seed) {
    require(k >= 2 && k < n, "the spectral embedding needs 2 <= k < n");
    // The two limits give three regimes: 200 points use the exact graph and the dense solver, 1000
    // the exact graph and the Chebyshev solver, 5000 the approximate graph and the Chebyshev
    // solver.
    graph::Adjacency<T> s = n > EXACT_MAX_POINTS ? graph::knn_affinity_approx<T>(points, n, dim, seed)
                                                 : graph::knn_affinity_impl<T>(points, n, dim);
    normalise(s);
    Embedding<T> out =
        n <= DENSE_MAX_POINTS ? dense_top_eigenvectors(s, k) : chebyshev_top_eigenvectors(s, k, seed);
    // Unit rows (norms below 1e-12 count as 1e-12, so a zero row stays zero).
    const T least = static_cast<T>(1e-12);
    for (std::size_t i = 0; i < n; ++i) {
        T* row = out.values.data() + i * k;
        T sq = T(0);
        for (std::size_t t = 0; t < k; ++t) sq = sq + row[t] * row[t];
        T norm = std::sqrt(sq);
        // Written as a negation so that a NaN norm is replaced too. A row (3, 4) becomes (0.6,
        // 0.8), which leaves k-means to compare directions only.
        if (!(norm >= least)) norm = least;
        for (std::size_t t = 0; t < k; ++t) row[t] = row[t] / norm;
    }
    return out;
}

template <std::floating_point T>
std::vector<std::size_t> Spectral<T>::spectral_core_alpha(std::span<const T> points, std::size_t n, std::size_t dim,
                                                          std::size_t k, std::size_t max_iter, std::size_t n_init,
                                                          std::uint64_t seed) {
    // These early returns leave embed only 2 <= k < n, the range it requires. Zero points yield an
    // empty result through either of the next two branches.
    if (n == 1) return {0};
    if (k < 2) return std::vector<std::size_t>(n, 0);
    if (k >= n) {
        std::vector<std::size_t> own(n);
        std::iota(own.begin(), own.end(), std::size_t{0});
        return own;
    }
    const Embedding<T> embedding = embed(points, n, dim, k, seed);
    // Each row is a point of weight 1 and no spread.
    const std::vector<T> ones(n, T(1));
    const std::vector<T> spreads(n, T(0));
    const model::LeafView<T> view{embedding.values, ones, spreads, k};
    return kmeans::kmeans<T>(view, k, max_iter, n_init, seed).labels;
}

template <class F>
std::vector<std::size_t> SpectralLeaves<F>::fit_leaves(std::span<const F> leaves, std::uint64_t n_clusters,
                                                       std::uint64_t max_iter, std::uint64_t n_init,
                                                       std::uint64_t seed) {
    using T = typename F::Scalar;
    // Has to precede front(), which is undefined on an empty span.
    require(!leaves.empty(), "spectral needs at least one feature");
    const std::size_t dim = leaves.front().dimension();
    std::vector<T> means;
    means.reserve(leaves.size() * dim);
    for (const F& leaf : leaves) {
        // The means are packed end to end and later addressed as rows of dim values, so one odd
        // length would shift every row after it. Leaf weights are not read: a heavy leaf counts as
        // much as a light one.
        require(leaf.mean.size() == dim, "leaf means must share one dimension");
        means.insert(means.end(), leaf.mean.begin(), leaf.mean.end());
    }
    const std::uint64_t k = n_clusters == 0 ? 2 : n_clusters;
    return spectral_core_alpha<T>(means, leaves.size(), dim, k, max_iter, n_init, seed);
}

// The member definitions live in this source file, so the header's forwarding functions link only
// for the scalar types instantiated here.
template struct Spectral<float>;
template struct Spectral<double>;
SORVAN_INSTANTIATE_FOR_LEAVES(SpectralLeaves)

template <class F>
model::HeadFit<typename F::Scalar> SpectralHead::fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                     const Method::Spectral&) {
    using T = typename F::Scalar;
    return model::HeadFit<T>::hard(fit_leaves(leaves, s.n_clusters, s.max_iter, s.n_init, s.seed));
}

}  // namespace sorvan::spectral

// Stands at global scope because a class template can be explicitly instantiated only from a
// namespace that encloses it.
template struct sorvan::model::FitEntry<sorvan::spectral::SpectralHead, sorvan::Method::Spectral>;
