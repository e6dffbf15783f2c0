#include "sorvan/clustering/shared/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "sorvan/base/fault.hpp"
#include "sorvan/base/kernels.hpp"
#include "graph_points.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan::graph {
namespace {

using sorvan::testing::uniform_points;

template <class T>
std::vector<std::size_t> neighbours(const Adjacency<T>& a, std::size_t i) {
    std::vector<std::size_t> out;
    for (const Link<T>& l : a.list(i)) out.push_back(l.node);
    return out;
}

TEST(KnnAffinity, NoPointsAndTwoPoints) {
    EXPECT_EQ(knn_affinity_impl<double>({}, 0, 3).size(), 0u);
    const std::vector<double> two = {0.0, 0.0, 3.0, 4.0};
    const auto a = knn_affinity_impl<double>(two, 2, 2);
    ASSERT_EQ(a.list(0).size(), 1u);
    EXPECT_EQ(a.list(0)[0].node, 1u);
    EXPECT_EQ(a.list(0)[0].weight, std::exp(-25.0 / (5.0 * 5.0)));
    EXPECT_EQ(a.list(1)[0].weight, a.list(0)[0].weight);
    // Equal means: both scales fall to 1e-12 and the exponent is -0.
    const std::vector<float> same = {1.5f, 1.5f};
    EXPECT_EQ(knn_affinity_impl<float>(same, 2, 1).list(0)[0].weight, 1.0f);
}

TEST(KnnAffinity, ListsAreSymmetricSortedAndHoldAtLeastK) {
    struct Case {
        std::size_t n, k;
    };
    for (const Case c : {Case{3, 2}, Case{5, 4}, Case{6, 4}, Case{50, 5}, Case{99, 9}, Case{100, 10}, Case{130, 10}}) {
        const auto p = uniform_points<double>(c.n, 3, c.n);
        const auto a = knn_affinity_impl<double>(p, c.n, 3);
        for (std::size_t i = 0; i < c.n; ++i) {
            const auto list = a.list(i);
            EXPECT_GE(list.size(), c.k) << "n " << c.n;
            EXPECT_LE(list.size(), c.n - 1);
            for (std::size_t t = 0; t < list.size(); ++t) {
                const Link<double>& l = list[t];
                EXPECT_NE(l.node, i);
                if (t > 0) {
                    EXPECT_LT(list[t - 1].node, l.node);
                }
                EXPECT_GE(l.weight, 0.0);
                EXPECT_LE(l.weight, 1.0);
                bool back = false;
                for (const Link<double>& m : a.list(l.node)) back = back || (m.node == i && m.weight == l.weight);
                EXPECT_TRUE(back);
            }
        }
    }
}

TEST(KnnAffinity, SixPointsTakeFourNeighboursAndLinkBothWays) {
    // k = 4 at n = 6: the far point takes 1 to 4 but not 0, and nobody takes it back but those four.
    const std::vector<double> line = {0.0, 1.0, 2.0, 3.0, 4.0, 100.0};
    const auto a = knn_affinity_impl<double>(line, 6, 1);
    EXPECT_EQ(neighbours(a, 5), (std::vector<std::size_t>{1, 2, 3, 4}));
    EXPECT_EQ(neighbours(a, 0), (std::vector<std::size_t>{1, 2, 3, 4}));
    EXPECT_EQ(neighbours(a, 1), (std::vector<std::size_t>{0, 2, 3, 4, 5}));
}

TEST(KnnAffinity, ANaNDistanceIsAFault) {
    std::vector<double> p = uniform_points<double>(10, 2, 1);
    p[7] = std::numeric_limits<double>::quiet_NaN();
    try {
        (void)knn_affinity_impl<double>(p, 10, 2);
        FAIL() << "no fault";
    } catch (const ProgramFault& e) {
        EXPECT_EQ(std::string(e.what()), "the kNN affinity cannot rank a NaN distance");
    }
}

TEST(KnnAffinity, TermsThatAgreeAddNothing) {
    const std::size_t n = 40, d = 3;
    const auto p = uniform_points<double>(n, d, 8);
    // One shared matrix per leaf for both terms: the covariance term adds 0; an orthonormal basis shared by all adds
    // r - |B^T B|^2 = 0 up to rounding, which is clamped at 0.
    linalg::Matrix<double> shared(d, 2);
    shared(0, 0) = 0.6;
    shared(1, 0) = 0.8;
    shared(2, 1) = 1.0;
    const std::vector<linalg::Matrix<double>> same(n, shared);
    const auto plain = knn_affinity_impl<double>(p, n, d);
    const auto with = knn_affinity_impl<double>(p, n, d, MatrixTerm<double>{same, 3.0}, MatrixTerm<double>{same, 2.0});
    EXPECT_EQ(plain.offsets, with.offsets);
    EXPECT_EQ(plain.links, with.links);
}

TEST(KnnAffinity, OrthogonalSubspacesAddTheirRankTimesTheWeight) {
    // Three points at the same place: only the tangent term separates them. Bases e0 and e1 are orthogonal to each
    // other, so the pair (0, 1) is at r * weight = 2 while point 2 shares point 0's basis.
    const std::vector<double> p(9, 0.5);
    linalg::Matrix<double> e0(3, 1), e1(3, 1);
    e0(0, 0) = 1.0;
    e1(1, 0) = 1.0;
    const std::vector<linalg::Matrix<double>> bases = {e0, e1, e0};
    const auto a = knn_affinity_impl<double>(p, 3, 3, std::nullopt, MatrixTerm<double>{bases, 2.0});
    // Scales: point 0 and 2 are at 0 from each other, so their scale is the 2nd-nearest distance sqrt(2).
    EXPECT_EQ(a.list(0)[0].node, 1u);
    EXPECT_EQ(a.list(0)[0].weight, std::exp(-2.0 / (std::sqrt(2.0) * std::sqrt(2.0))));
    EXPECT_EQ(a.list(0)[1].node, 2u);
    EXPECT_EQ(a.list(0)[1].weight, 1.0);
}

// The exact graph the plain way: the n x n matrix of distances, every point's others sorted stably by distance,
// and an n x n table of links; the kernel of the means' distances is the library's, the terms are plain loops.
template <class T>
Adjacency<T> plain_affinity(const std::vector<T>& p, std::size_t n, std::size_t d,
                            const std::optional<MatrixTerm<T>>& cov, const std::optional<MatrixTerm<T>>& tangent) {
    std::vector<T> dist(n * n, T(0));
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = a + 1; b < n; ++b) {
            T v = kernels::sq_euclidean<T>(std::span<const T>(p).subspan(a * d, d),
                                           std::span<const T>(p).subspan(b * d, d));
            if (cov) {
                const auto &x = cov->matrices[a], &y = cov->matrices[b];
                T f = 0;
                for (std::size_t r = 0; r < x.rows(); ++r) {
                    for (std::size_t c = 0; c < x.cols(); ++c) f = f + (x(r, c) - y(r, c)) * (x(r, c) - y(r, c));
                }
                v = v + f * cov->weight;
            }
            if (tangent) {
                const auto &x = tangent->matrices[a], &y = tangent->matrices[b];
                T overlap = 0;
                for (std::size_t u = 0; u < x.cols(); ++u) {
                    for (std::size_t w = 0; w < x.cols(); ++w) {
                        T m = 0;
                        for (std::size_t r = 0; r < x.rows(); ++r) m = m + x(r, u) * y(r, w);
                        overlap = overlap + m * m;
                    }
                }
                v = v + std::max(static_cast<T>(x.cols()) - overlap, T(0)) * tangent->weight;
            }
            dist[a * n + b] = dist[b * n + a] = v;
        }
    }
    const std::size_t s = std::min<std::size_t>(n - 1, 7);
    const std::size_t k = std::min<std::size_t>({10, std::max<std::size_t>(4, n / 10), n - 1});
    std::vector<char> linked(n * n, 0);
    std::vector<T> sigma(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::size_t> order;
        for (std::size_t j = 0; j < n; ++j) {
            if (j != i) order.push_back(j);
        }
        const T* row = dist.data() + i * n;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return row[x] < row[y]; });
        sigma[i] = std::max(std::sqrt(row[order[s - 1]]), static_cast<T>(1e-12));
        for (std::size_t t = 0; t < k; ++t) linked[i * n + order[t]] = linked[order[t] * n + i] = 1;
    }
    Adjacency<T> out;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            if (linked[i * n + j]) out.links.push_back({j, std::exp(-dist[i * n + j] / (sigma[i] * sigma[j]))});
        }
        out.close_list();
    }
    return out;
}

TEST(KnnAffinity, EqualsThePlainMatrixConstructionBitForBit) {
    // Sizes on both sides of the pool's threshold and of whole blocks of rows; grid points for ties and repeated
    // points; 20 columns take the vector kernel where the processor has it. The terms of grid points tie too.
    enum class Points { Grid, Repeats, Uniform };
    struct Case {
        std::size_t n, d;
        Points points;
        bool cov, tangent;
    };
    const Case cases[] = {
        {2, 3, Points::Grid, false, false},     {6, 2, Points::Grid, true, true},
        {65, 3, Points::Repeats, false, false}, {130, 20, Points::Uniform, false, true},
        {300, 2, Points::Grid, false, false},   {300, 3, Points::Repeats, true, false},
        {700, 20, Points::Repeats, false, false}, {530, 3, Points::Grid, true, true},
    };
    const auto check = [&]<class T>(const Case& c, T) {
        SplitMix64 g(c.n * 31 + c.d);
        std::vector<T> p = sorvan::testing::uniform_points<T>(c.n, c.d, c.n + c.d);
        for (std::size_t i = 0; i < c.n; ++i) {
            for (std::size_t t = 0; t < c.d; ++t) {
                T& v = p[i * c.d + t];
                if (c.points == Points::Grid) v = static_cast<T>(g.next_u64() % 4);
                if (c.points == Points::Repeats && i % 4 == 3) v = p[(i / 8) * c.d + t];
            }
        }
        // Bases of entries below 1/d keep |B_a^T B_b|^2 below the rank, where the term does not clamp to 0.
        const auto matrices = [&](std::size_t rows, std::size_t cols, double scale) {
            std::vector<linalg::Matrix<T>> m(c.n, linalg::Matrix<T>(rows, cols));
            for (auto& x : m) {
                for (std::size_t r = 0; r < rows; ++r) {
                    for (std::size_t q = 0; q < cols; ++q) {
                        const double v = c.points == Points::Grid ? static_cast<double>(g.next_u64() % 3) : g.uniform();
                        x(r, q) = static_cast<T>(v * scale);
                    }
                }
            }
            return m;
        };
        const auto covs = matrices(c.d, c.d, 0.5);
        const auto bases = matrices(c.d, std::min<std::size_t>(c.d, 3), 0.5 / static_cast<double>(c.d));
        std::optional<MatrixTerm<T>> cov, tangent;
        if (c.cov) cov = MatrixTerm<T>{covs, T(0.3)};
        if (c.tangent) tangent = MatrixTerm<T>{bases, T(2)};
        const Adjacency<T> got = knn_affinity_impl<T>(p, c.n, c.d, cov, tangent);
        const Adjacency<T> want = plain_affinity<T>(p, c.n, c.d, cov, tangent);
        EXPECT_EQ(got.offsets, want.offsets) << "n " << c.n << " d " << c.d;
        EXPECT_EQ(got.links, want.links) << "n " << c.n << " d " << c.d;
    };
    for (const Case& c : cases) {
        check(c, 0.0);
        check(c, 0.0f);
    }
}

TEST(LeafTerms, DiagonalLeavesGiveTheirLargestAxesAndFlooredLogs) {
    // Per-axis variances 1, 4, 4, 0 from two rows.
    Diagonal<double> leaf = Diagonal<double>::empty(4);
    leaf.add_point(std::vector<double>{0.0, 0.0, 5.0, 7.0});
    leaf.add_point(std::vector<double>{2.0, 4.0, 1.0, 7.0});
    const Diagonal<double> empty = Diagonal<double>::empty(4);
    const std::vector<Diagonal<double>> leaves = {leaf, empty};

    const auto bases = tangent_bases<Diagonal<double>>(leaves, 2);
    ASSERT_EQ(bases[0].cols(), 2u);
    EXPECT_EQ(bases[0](1, 0), 1.0);  // the tie between axes 1 and 2 goes to the lower axis
    EXPECT_EQ(bases[0](2, 1), 1.0);
    EXPECT_EQ(tangent_bases<Diagonal<double>>(leaves, 0)[0].cols(), 1u);
    EXPECT_EQ(tangent_bases<Diagonal<double>>(leaves, 9)[0].cols(), 4u);

    const auto logs = log_covariances<Diagonal<double>>(leaves);
    EXPECT_DOUBLE_EQ(logs[0](0, 0), 0.0);
    EXPECT_DOUBLE_EQ(logs[0](1, 1), std::log(4.0));
    EXPECT_DOUBLE_EQ(logs[0](3, 3), std::log(9.0 / 4.0 * 1e-8));  // the floor: mean variance times 1e-8
    EXPECT_DOUBLE_EQ(logs[1](2, 2), std::log(1e-12));             // no weight: a zero covariance
    EXPECT_EQ(logs[1](0, 1), 0.0);
}

TEST(LeafTerms, SphericalLeavesShareTheFirstAxes) {
    Spherical<float> a = Spherical<float>::empty(3), b = Spherical<float>::empty(3);
    a.add_point(std::vector<float>{0.0f, 1.0f, 2.0f});
    a.add_point(std::vector<float>{1.0f, 1.0f, 0.0f});
    b.add_point(std::vector<float>{3.0f, 3.0f, 3.0f});
    const std::vector<Spherical<float>> leaves = {a, b};
    const auto bases = tangent_bases<Spherical<float>>(leaves, 2);
    for (const auto& basis : bases) {
        ASSERT_EQ(basis.cols(), 2u);
        EXPECT_EQ(basis(0, 0), 1.0f);
        EXPECT_EQ(basis(1, 1), 1.0f);
    }
    EXPECT_EQ(log_covariances<Spherical<float>>(leaves)[1](0, 0), std::log(1e-12f));
}

TEST(KnnAffinityApprox, ScalesComeFromTheSeventhListedNeighbour) {
    const std::size_t n = 400, d = 4;
    const auto p = uniform_points<double>(n, d, 2);
    const auto a = knn_affinity_approx<double>(p, n, d, 17);
    const auto dist = [&](std::size_t i, std::size_t j) {
        double s = -0.0;
        for (std::size_t t = 0; t < d; ++t) s += (p[i * d + t] - p[j * d + t]) * (p[i * d + t] - p[j * d + t]);
        return std::sqrt(s);
    };
    const auto scale = [&](std::size_t i) {
        const auto list = a.list(i);
        return std::max(dist(i, list[std::min<std::size_t>(list.size(), 7) - 1].node), 1e-12);
    };
    for (std::size_t i = 0; i < n; i += 37) {
        double last = 0.0;
        for (const Link<double>& l : a.list(i)) {
            const double r = dist(i, l.node);
            EXPECT_GE(r, last);  // ascending distance
            last = r;
            EXPECT_DOUBLE_EQ(l.weight, std::exp(-(r * r) / (scale(i) * scale(l.node))));
        }
    }
}

}  // namespace
}  // namespace sorvan::graph
