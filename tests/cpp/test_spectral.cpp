/*
 * Checks spectral clustering from the solvers outwards: the two eigenvector solvers against each
 * other, then the path embed picks by point count, then the final labels from points and from leaf
 * summaries. The solver tests normalise one neighbour graph and hand it to both solvers, so a
 * difference can only come from the solving. Columns from different solvers or seeds are compared
 * up to sign, while the same path with the same seed must agree in sign too. Fixed seeds make the
 * inputs repeatable.
 */
#include "sorvan/clustering/spectral.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "sorvan/base/fault.hpp"
#include "graph_points.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan::spectral {
namespace {

using sorvan::testing::uniform_points;

// n points in `blobs` tight groups 10 apart along the axes, group after group.
template <class T>
std::vector<T> blob_points(std::size_t n, std::size_t blobs, std::uint64_t seed) {
    SplitMix64 g(seed);
    std::vector<T> p;
    for (std::size_t i = 0; i < n; ++i) {
        // Integer division keeps the rows of a blob together. Blob b lies on axis b % 3 at 10 * (1
        // + b / 3), so with four blobs the first three sit at 10 on axes 0, 1 and 2, and blob 3
        // sits at 20 on axis 0.
        const std::size_t b = i * blobs / n;
        for (std::size_t t = 0; t < 3; ++t) p.push_back(static_cast<T>((t == b % 3 ? 10.0 * (1 + b / 3) : 0.0) +
                                                                       g.uniform()));
    }
    return p;
}

template <class T>
graph::Adjacency<T> normalised(const std::vector<T>& p, std::size_t n, std::size_t dim) {
    graph::Adjacency<T> s = graph::knn_affinity_impl<T>(p, n, dim);
    // normalise changes the graph in place, so the solvers must get the graph after this call.
    normalise(s);
    return s;
}

// |cos| of the angle between column t of two embeddings: 1 when they span the same line.
template <class T>
double alignment(const Embedding<T>& a, const Embedding<T>& b, std::size_t t) {
    // The row count comes from a alone, so b needs at least as many rows; the widths may differ
    // because each index uses its own.
    const std::size_t n = a.values.size() / a.width;
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a.values[i * a.width + t], y = b.values[i * b.width + t];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    // The sign of an eigenvector is arbitrary, hence the absolute value. A zero column gives 0 /
    // 0, a NaN, which EXPECT_NEAR rejects.
    return std::abs(ab) / std::sqrt(aa * bb);
}

TEST(SpectralCore, TrivialCasesNeedNoGraph) {
    struct Case {
        std::size_t n, k;
        std::vector<std::size_t> labels;
    };
    // A k of 0 or 1 puts every point in cluster 0, a k of at least n gives each point its own
    // label in row order, and no points give no labels.
    const std::vector<Case> cases = {
        {1, 5, {0}}, {4, 1, {0, 0, 0, 0}}, {4, 0, {0, 0, 0, 0}}, {3, 5, {0, 1, 2}}, {3, 3, {0, 1, 2}}, {0, 1, {}},
    };
    for (const Case& c : cases) {
        const auto p = uniform_points<double>(c.n, 2, 1);
        EXPECT_EQ(spectral_core_alpha<double>(p, c.n, 2, c.k, 10, 1, 0), c.labels) << c.n << " " << c.k;
    }
}

TEST(SpectralCore, TheChebyshevPathFindsTheDenseEigenvectors) {
    // 300 uniform points: a connected graph whose top eigenvalues are distinct.
    const std::size_t n = 300;
    const auto s = normalised(uniform_points<double>(n, 4, 3), n, 4);
    const auto dense = dense_top_eigenvectors<double>(s, 3);
    const auto cheb = chebyshev_top_eigenvectors<double>(s, 3, 11);
    EXPECT_EQ(dense.iterations, 0u);
    EXPECT_GE(cheb.iterations, 1u);
    EXPECT_LE(cheb.residual, 1e-8);
    // Comparing column by column needs distinct eigenvalues, since a repeated one allows any basis
    // of its space. The cosine falls off as 1 - angle^2 / 2, so 1e-12 allows an angle of about
    // 1.4e-6.
    for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR(alignment(dense, cheb, t), 1.0, 1e-12);
    // The start block follows the seed alone; another seed converges to the same lines.
    EXPECT_EQ(chebyshev_top_eigenvectors<double>(s, 3, 11).values, cheb.values);
    const auto other = chebyshev_top_eigenvectors<double>(s, 3, 12);
    for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR(alignment(cheb, other, t), 1.0, 1e-12);
}

TEST(SpectralCore, ABlockAsWideAsTheGraph) {
    // k + 4 >= n: the block holds every direction, and the Ritz vectors are exact after one iteration.
    const std::size_t n = 6;
    const auto s = normalised(uniform_points<double>(n, 2, 5), n, 2);
    const auto cheb = chebyshev_top_eigenvectors<double>(s, 3, 1);
    EXPECT_EQ(cheb.iterations, 1u);
    const auto dense = dense_top_eigenvectors<double>(s, 3);
    for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR(alignment(dense, cheb, t), 1.0, 1e-12);
}

TEST(SpectralCore, PathsSwitchAt257And2049Points) {
    const std::uint64_t seed = 4;
    // Builds by hand the embedding that embed should arrive at: exact chooses the graph, dense the
    // solver. The seed must equal the one given to embed, as it drives both the approximate graph
    // and the start block.
    const auto through = [&](const std::vector<double>& p, std::size_t n, bool exact, bool dense) {
        graph::Adjacency<double> s = exact ? graph::knn_affinity_impl<double>(p, n, 3)
                                           : graph::knn_affinity_approx<double>(p, n, 3, seed);
        normalise(s);
        return dense ? dense_top_eigenvectors<double>(s, 3) : chebyshev_top_eigenvectors<double>(s, 3, seed);
    };
    struct Case {
        std::size_t n;
        bool exact, dense;
    };
    // Each pair straddles one switch: the solver changes between 256 and 257 points, the graph
    // between 2048 and 2049.
    for (const Case c : {Case{256, true, true}, Case{257, true, false}, Case{2048, true, false},
                         Case{2049, false, false}}) {
        const auto p = blob_points<double>(c.n, 4, c.n);
        const Embedding<double> e = embed<double>(p, c.n, 3, 3, seed);
        Embedding<double> want = through(p, c.n, c.exact, c.dense);
        // The dense solver reports 0 iterations and the Chebyshev one at least 1, so this also
        // shows which solver embed used.
        EXPECT_EQ(e.iterations, want.iterations) << c.n;
        // embed scales rows to unit length; compare directions row by row.
        for (std::size_t i = 0; i < c.n; i += 97) {
            double norm = 0;
            for (std::size_t t = 0; t < 3; ++t) norm += want.values[i * 3 + t] * want.values[i * 3 + t];
            const double scale = std::max(std::sqrt(norm), 1e-12);  // a zero row stays zero
            // No absolute value here: the same path with the same seed must reproduce the signs as
            // well.
            for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR(e.values[i * 3 + t], want.values[i * 3 + t] / scale, 1e-12);
        }
        if (c.n > 2048) {
            // The other graph gives another embedding here, so the comparison above tells the paths apart.
            const Embedding<double> exact = through(p, c.n, true, false);
            EXPECT_NE(exact.values, want.values);
        }
    }
}

TEST(SpectralCore, BlobsGetOneLabelEachInBothPrecisions) {
    // The sizes lie on either side of the solver switch at 257 points.
    for (const std::size_t n : {120u, 600u}) {
        const auto d = spectral_core_alpha<double>(blob_points<double>(n, 4, 9), n, 3, 4, 100, 4, 2);
        const auto f = spectral_core_alpha<float>(blob_points<float>(n, 4, 9), n, 3, 4, 100, 4, 2);
        for (const auto& labels : {d, f}) {
            for (std::size_t b = 0; b < 4; ++b) {
                std::set<std::size_t> in_blob;
                // These bounds match blob_points because n is a multiple of 4: with 120 points,
                // blob 1 is rows 30 to 59 in both.
                for (std::size_t i = b * n / 4; i < (b + 1) * n / 4; ++i) in_blob.insert(labels[i]);
                EXPECT_EQ(in_blob.size(), 1u) << n;
            }
            // One label per blob would also hold if blobs were merged; four labels in total rule
            // that out.
            EXPECT_EQ(std::set<std::size_t>(labels.begin(), labels.end()).size(), 4u);
        }
    }
}

TEST(SpectralHead, ReadsMeansOnlyAndAsksForTwoClustersByDefault) {
    const auto p = blob_points<double>(60, 3, 1);
    std::vector<Diagonal<double>> light, heavy;
    for (std::size_t i = 0; i < 60; ++i) {
        const std::vector<double> row(p.begin() + static_cast<std::ptrdiff_t>(i * 3),
                                      p.begin() + static_cast<std::ptrdiff_t>(i * 3 + 3));
        Diagonal<double> a = Diagonal<double>::empty(3);
        a.add_point(row);
        light.push_back(a);
        // The light copy is already stored, so from here on only the weight and ssd differ between
        // the two lists, and the means stay equal.
        a.w = 5.0 + static_cast<double>(i);
        a.ssd = {1.0, 2.0, static_cast<double>(i)};
        heavy.push_back(a);
    }
    const auto labels = fit_leaves<Diagonal<double>>(light, 3, 100, 4, 0);
    EXPECT_EQ(fit_leaves<Diagonal<double>>(heavy, 3, 100, 4, 0), labels);
    // A k of 0 means two clusters here, whereas spectral_core_alpha above puts all points in one.
    const auto two = fit_leaves<Diagonal<double>>(light, 0, 100, 4, 0);
    EXPECT_EQ(std::set<std::size_t>(two.begin(), two.end()).size(), 2u);
    try {
        (void)fit_leaves<Diagonal<double>>({}, 3, 100, 4, 0);
        FAIL() << "no fault";
    } catch (const ProgramFault& e) {
        EXPECT_EQ(std::string(e.what()), "spectral needs at least one feature");
    }
}

}  // namespace
}  // namespace sorvan::spectral
