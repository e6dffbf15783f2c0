#include "graph.hpp"

#include <algorithm>
#include <cmath>

#include "../../base/fault.hpp"
#include "../../base/kernels.hpp"
#include "../../base/pool.hpp"
#include "../../summary/feature_kinds.hpp"
#include "knn.hpp"

namespace sorvan::graph {
namespace {

// From this many points the pairwise distances of the exact graph are computed on the worker pool.
constexpr std::size_t PARALLEL_MIN_POINTS = 256;

template <class F>
void for_points(std::size_t n, F&& f) {
    if (n < PARALLEL_MIN_POINTS) {
        for (std::size_t i = 0; i < n; ++i) f(i);
    } else {
        pool::for_each(n, std::forward<F>(f));
    }
}

// The squared Euclidean distance of two means, its kernel chosen once per call: the vector body when the rows are
// long enough and the processor has it, else the scalar loop from -0.0.
template <class T>
class SquaredDistance {
public:
    explicit SquaredDistance(std::size_t dim) : vector_(kernels::vector_path(dim)) {}
    T operator()(std::span<const T> a, std::span<const T> b) const {
        if (vector_) return kernels::simd_sq_euclidean<T>(a, b);
        return kernels::scalar_sq_euclidean<T>(a, b);
    }

private:
    bool vector_;
};

// The squared Frobenius distance over the common rows and columns, one running sum from +0.0 row by row.
template <class T>
T frobenius_sq(const linalg::Matrix<T>& a, const linalg::Matrix<T>& b) {
    const std::size_t rows = std::min(a.rows(), b.rows());
    const std::size_t cols = std::min(a.cols(), b.cols());
    T s = T(0);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const T e = a(r, c) - b(r, c);
            s = s + e * e;
        }
    }
    return s;
}

// r - |B_a^T B_b|_F^2 for a's r columns, clamped at 0 (a NaN difference too): the summed squared sines of the
// principal angles between two orthonormal bases. A basis without rows or columns gives 0.
template <class T>
T subspace_gap(const linalg::Matrix<T>& a, const linalg::Matrix<T>& b) {
    if (a.rows() == 0 || a.cols() == 0) return T(0);
    const std::size_t r = a.cols();
    require(b.rows() >= a.rows() && b.cols() >= r, "tangent bases must share their shape");
    T s = T(0);
    for (std::size_t p = 0; p < r; ++p) {
        for (std::size_t q = 0; q < r; ++q) {
            T m = T(0);
            for (std::size_t y = 0; y < a.rows(); ++y) m = m + a(y, p) * b(y, q);
            s = s + m * m;
        }
    }
    const T gap = static_cast<T>(r) - s;
    return gap > T(0) ? gap : T(0);
}

// The eigenvalue floor of a leaf's matrix logarithm: the mean of the diagonal times 1e-8, at least 1e-12.
template <class T>
T log_floor(const linalg::Matrix<T>& c) {
    const std::size_t d = c.rows();
    const T least = static_cast<T>(1e-12);
    if (d == 0) return least;
    T trace = T(0);
    for (std::size_t i = 0; i < d; ++i) trace = trace + c(i, i);
    const T floor = (trace / static_cast<T>(d)) * static_cast<T>(1e-8);
    return floor > least ? floor : least;  // NaN takes the least floor
}

}  // namespace

template <std::floating_point T>
Adjacency<T> KnnGraph<T>::knn_affinity_impl(std::span<const T> means, std::size_t n, std::size_t dim,
                                            const std::optional<MatrixTerm<T>>& cov,
                                            const std::optional<MatrixTerm<T>>& tangent) {
    require(n != 1, "the kNN affinity needs zero or at least two points");
    Adjacency<T> out;
    if (n == 0) return out;
    require(means.size() / (dim == 0 ? 1 : dim) >= n, "means shorter than n points");
    require(!cov || cov->matrices.size() >= n, "one covariance term per point");
    require(!tangent || tangent->matrices.size() >= n, "one tangent basis per point");
    const auto point = [&](std::size_t i) { return means.subspan(i * dim, dim); };
    const SquaredDistance<T> sq_distance(dim);

    // Each pair once, mirrored: task a fills (a, b) and (b, a) for b > a, so no cell is written twice.
    std::vector<T> dist(n * n, T(0));
    for_points(n, [&](std::size_t a) {
        for (std::size_t b = a + 1; b < n; ++b) {
            T v = sq_distance(point(a), point(b));
            if (cov) v = v + frobenius_sq(cov->matrices[a], cov->matrices[b]) * cov->weight;
            if (tangent) v = v + subspace_gap(tangent->matrices[a], tangent->matrices[b]) * tangent->weight;
            dist[a * n + b] = v;
            dist[b * n + a] = v;
        }
    });

    const std::size_t s = std::min<std::size_t>(n - 1, SCALE_RANK);
    const std::size_t k = std::min({MAX_NEIGHBOURS, std::max<std::size_t>(4, n / 10), n - 1});
    const std::size_t top = std::max(k, s);
    // Per point its first `top` others in (distance, index) order, which is the stable order by distance.
    std::vector<std::size_t> nearest(n * top);
    std::vector<T> scale(n);
    const T least = static_cast<T>(1e-12);
    for_points(n, [&](std::size_t i) {
        const T* row = dist.data() + i * n;
        std::size_t* best = nearest.data() + i * top;
        std::size_t held = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const T v = row[j];
            require(v == v, "the kNN affinity cannot rank a NaN distance");
            if (held == top && !(v < row[best[top - 1]])) continue;
            std::size_t at = held == top ? top - 1 : held++;
            for (; at > 0 && v < row[best[at - 1]]; --at) best[at] = best[at - 1];
            best[at] = j;
        }
        const T r = std::sqrt(row[best[s - 1]]);
        scale[i] = r > least ? r : least;
    });

    // i lists j when either took the other among its k nearest: both directions of every choice, then sorted by
    // index without repeats.
    std::vector<std::size_t> start(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < k; ++t) {
            ++start[i + 1];
            ++start[nearest[i * top + t] + 1];
        }
    }
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<std::size_t> linked(start[n]);
    std::vector<std::size_t> at(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < k; ++t) {
            const std::size_t j = nearest[i * top + t];
            linked[at[i]++] = j;
            linked[at[j]++] = i;
        }
    }
    out.offsets.reserve(n + 1);
    out.links.reserve(linked.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto first = linked.begin() + static_cast<std::ptrdiff_t>(start[i]);
        const auto last = linked.begin() + static_cast<std::ptrdiff_t>(start[i + 1]);
        std::sort(first, last);
        const auto end = std::unique(first, last);
        for (auto it = first; it != end; ++it) {
            const std::size_t j = *it;
            out.links.push_back({j, std::exp(-dist[i * n + j] / (scale[i] * scale[j]))});
        }
        out.close_list();
    }
    return out;
}

template <std::floating_point T>
Adjacency<T> KnnGraph<T>::knn_affinity_approx(std::span<const T> means, std::size_t n, std::size_t dim,
                                              std::uint64_t seed) {
    require(means.size() / (dim == 0 ? 1 : dim) >= n, "means shorter than n points");
    const auto point = [&](std::size_t i) { return means.subspan(i * dim, dim); };
    const SquaredDistance<T> sq_distance(dim);
    // The squared distance in the points' precision, its root in double.
    const auto distance = [&](std::size_t a, std::size_t b) {
        return std::sqrt(static_cast<double>(sq_distance(point(a), point(b))));
    };
    const knn::NeighbourLists lists = knn::symmetrise(knn::build(n, MAX_NEIGHBOURS, seed, distance));

    const T least = static_cast<T>(1e-12);
    std::vector<T> scale(n, least);
    for (std::size_t i = 0; i < n; ++i) {
        const auto list = lists.list(i);
        if (list.empty()) continue;
        const T r = static_cast<T>(list[std::min(list.size(), SCALE_RANK) - 1].distance);
        scale[i] = r > least ? r : least;
    }
    Adjacency<T> out;
    out.offsets.reserve(n + 1);
    out.links.reserve(lists.pairs.size());
    for (std::size_t i = 0; i < n; ++i) {
        for (const knn::Neighbour& p : lists.list(i)) {
            // The square in double, narrowed once; quotient and exponential in T.
            const T sq = static_cast<T>(p.distance * p.distance);
            out.links.push_back({p.index, std::exp(-sq / (scale[i] * scale[p.index]))});
        }
        out.close_list();
    }
    return out;
}

template <class F>
std::vector<linalg::Matrix<typename F::Scalar>> LeafGeometry<F>::log_covariances(std::span<const F> leaves) {
    using T = typename F::Scalar;
    return pool::map<linalg::Matrix<T>>(leaves.size(), [&](std::size_t i) {
        const linalg::Matrix<T> c = leaves[i].cov_dense();
        return linalg::matrix_log<T>(c, log_floor(c));
    });
}

template <class F>
std::vector<linalg::Matrix<typename F::Scalar>> LeafGeometry<F>::tangent_bases(std::span<const F> leaves,
                                                                               std::uint64_t rank) {
    using T = typename F::Scalar;
    return pool::map<linalg::Matrix<T>>(leaves.size(), [&](std::size_t i) {
        const linalg::Matrix<T> c = leaves[i].cov_dense();
        const std::size_t d = c.rows();
        const std::uint64_t wanted = rank == 0 ? 1 : rank;
        const std::size_t r = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, std::max<std::size_t>(d, 1)));
        const linalg::Eigen<T> eig = linalg::jacobi_eigen<T>(c);
        // Largest first by insertion: an index passes another only with a strictly larger eigenvalue, so equal
        // values keep ascending index and a NaN stays where it is.
        std::vector<std::size_t> order(d);
        for (std::size_t t = 0; t < d; ++t) {
            std::size_t at = t;
            for (; at > 0 && eig.values[t] > eig.values[order[at - 1]]; --at) order[at] = order[at - 1];
            order[at] = t;
        }
        const std::size_t m = std::min(r, d);
        linalg::Matrix<T> basis(d, m);
        for (std::size_t row = 0; row < d; ++row) {
            for (std::size_t col = 0; col < m; ++col) basis(row, col) = eig.vectors(row, order[col]);
        }
        return basis;
    });
}

template struct KnnGraph<float>;
template struct KnnGraph<double>;
SORVAN_INSTANTIATE_FOR_LEAVES(LeafGeometry)

}  // namespace sorvan::graph
