#include "graph.hpp"

#include <algorithm>
#include <cmath>

#include "../../base/fault.hpp"
#include "../../base/interrupt.hpp"
#include "../../base/kernels.hpp"
#include "../../base/pool.hpp"
#include "../../summary/feature_kinds.hpp"
#include "knn.hpp"

namespace sorvan::graph {
namespace {

// From this many points the exact graph's distances are computed on the worker pool.
constexpr std::size_t PARALLEL_MIN_POINTS = 256;
// The exact graph holds the distances of this many points to all later points at a time, never the n x n matrix.
constexpr std::size_t ROW_BLOCK = 64;

// f(i) for i in [0, n): on the worker pool when `parallel`, else in order on the calling thread.
template <class F>
void for_indices(bool parallel, std::size_t n, F&& f) {
    if (parallel) {
        pool::for_each(n, std::forward<F>(f));
    } else {
        for (std::size_t i = 0; i < n; ++i) f(i);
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

// Another point and its squared distance.
template <class T>
struct Candidate {
    T distance;
    std::size_t index;
};

// The first `top` others of every point in (distance, index) order, which is the order of a stable sort by
// distance. The order is strict, so the lists do not depend on the order of the offers.
template <class T>
class NearestLists {
public:
    NearestLists(std::size_t n, std::size_t top) : top_(top), entries_(n * top), held_(n, 0) {}

    // Offers j at squared distance v to point i. The caller keeps each point's offers on one thread at a time.
    void offer(std::size_t i, T v, std::size_t j) {
        require(v == v, "the kNN affinity cannot rank a NaN distance");
        Candidate<T>* list = entries_.data() + i * top_;
        std::size_t& held = held_[i];
        if (held == top_ && !before(v, j, list[top_ - 1])) return;
        std::size_t at = held == top_ ? top_ - 1 : held++;
        for (; at > 0 && before(v, j, list[at - 1]); --at) list[at] = list[at - 1];
        list[at] = {v, j};
    }

    // The t-th nearest other of point i, from 0.
    const Candidate<T>& at(std::size_t i, std::size_t t) const { return entries_[i * top_ + t]; }

private:
    static bool before(T v, std::size_t j, const Candidate<T>& e) {
        return v < e.distance || (v == e.distance && j < e.index);
    }

    std::size_t top_;
    std::vector<Candidate<T>> entries_;
    std::vector<std::size_t> held_;
};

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
    // The distance of a pair a < b, always taken in that order so that both ends see the same bits.
    const auto distance = [&](std::size_t a, std::size_t b) {
        T v = sq_distance(point(a), point(b));
        if (cov) v = v + frobenius_sq(cov->matrices[a], cov->matrices[b]) * cov->weight;
        if (tangent) v = v + subspace_gap(tangent->matrices[a], tangent->matrices[b]) * tangent->weight;
        return v;
    };

    // The values a pair's distance reads, from each point: a block of wide points polls within.
    const std::size_t pair_values = dim + (cov ? cov->matrices[0].values().size() : 0) +
                                    (tangent ? tangent->matrices[0].values().size() : 0);

    const std::size_t s = std::min<std::size_t>(n - 1, SCALE_RANK);
    const std::size_t k = std::min({MAX_NEIGHBOURS, std::max<std::size_t>(4, n / 10), n - 1});
    NearestLists<T> nearest(n, std::max(k, s));

    // Each pair once, a block of rows at a time. Task t puts the distances of the block's rows to the rows of the
    // t-th block from it in the strip (t = 0: the block's own pairs, both ways) and offers the block's rows to the
    // lists of the other block; then the block's lists scan their strip rows. The lists of earlier rows took this
    // block's rows in their own turn. A task writes only its own strip cells and lists.
    const bool parallel = n >= PARALLEL_MIN_POINTS;
    const std::size_t blocks = (n + ROW_BLOCK - 1) / ROW_BLOCK;
    std::vector<T> strip(std::min(n, ROW_BLOCK) * n);
    for (std::size_t block = 0; block < blocks; ++block) {
        interrupt::poll();
        const std::size_t first = block * ROW_BLOCK;
        const std::size_t last = std::min(n, first + ROW_BLOCK);
        const std::size_t width = n - first;
        // Cell (a, b) of the strip, for a in the block and b at or past its first row.
        const auto cell = [&](std::size_t a, std::size_t b) -> T& { return strip[(a - first) * width + (b - first)]; };
        for_indices(parallel, blocks - block, [&](std::size_t t) {
            const std::size_t from = first + t * ROW_BLOCK;
            const std::size_t to = std::min(n, from + ROW_BLOCK);
            interrupt::Work work;
            for (std::size_t a = first; a < last; ++a) {
                work((to - std::min(to, std::max(from, a + 1))) * pair_values);
                for (std::size_t b = std::max(from, a + 1); b < to; ++b) {
                    const T v = distance(a, b);
                    cell(a, b) = v;
                    if (t == 0) {
                        cell(b, a) = v;
                    } else {
                        nearest.offer(b, v, a);
                    }
                }
            }
        });
        for_indices(parallel, last - first, [&](std::size_t t) {
            const std::size_t a = first + t;
            for (std::size_t b = first; b < n; ++b) {
                if (b != a) nearest.offer(a, cell(a, b), b);
            }
        });
    }
    strip = {};

    std::vector<T> scale(n);
    const T least = static_cast<T>(1e-12);
    for (std::size_t i = 0; i < n; ++i) {
        const T r = std::sqrt(nearest.at(i, s - 1).distance);
        scale[i] = r > least ? r : least;
    }

    // i lists j when either took the other among its k nearest: both directions of every choice with the pair's
    // distance, then sorted by index without repeats (a pair chosen from both ends carries the same distance).
    std::vector<std::size_t> start(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < k; ++t) {
            ++start[i + 1];
            ++start[nearest.at(i, t).index + 1];
        }
    }
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<Candidate<T>> linked(start[n]);
    std::vector<std::size_t> at(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < k; ++t) {
            const auto [v, j] = nearest.at(i, t);
            linked[at[i]++] = {v, j};
            linked[at[j]++] = {v, i};
        }
    }
    out.offsets.reserve(n + 1);
    out.links.reserve(linked.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto first = linked.begin() + static_cast<std::ptrdiff_t>(start[i]);
        const auto last = linked.begin() + static_cast<std::ptrdiff_t>(start[i + 1]);
        using C = Candidate<T>;
        std::sort(first, last, [](const C& x, const C& y) { return x.index < y.index; });
        const auto end = std::unique(first, last, [](const C& x, const C& y) { return x.index == y.index; });
        for (auto it = first; it != end; ++it) {
            const std::size_t j = it->index;
            out.links.push_back({j, std::exp(-it->distance / (scale[i] * scale[j]))});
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
    const knn::NeighbourLists lists = knn::symmetrise(knn::build(n, MAX_NEIGHBOURS, seed, distance, dim));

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
