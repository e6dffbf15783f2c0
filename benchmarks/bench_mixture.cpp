// The diagonal mixture head on 5,000 leaves in 16 dimensions, k = 10: one EM run and the four parallel restarts;
// and scoring one row against a fitted model, per kernel family.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sorvan/clustering/gmm.hpp"
#include "sorvan/base/random.hpp"

namespace {

using namespace sorvan;

// Times the mixture fit and the scoring of rows on one synthetic set of weighted leaves. The
// leaves are built once per scalar type on first use and then shared, and each benchmark fetches
// them before its timed loop, so generating them is not measured. The fit benchmarks repeat the
// same call with a fixed seed, while the scoring benchmark fits once, builds a model of each
// kernel family around that fit and times the one its argument selects.
constexpr std::size_t N = 5000, DIM = 16, K = 10;

template <class T>
const std::vector<Diagonal<T>>& leaves() {
    static const std::vector<Diagonal<T>> s = [] {
        SplitMix64 g(2024);
        std::vector<double> centers(K * DIM);
        for (auto& c : centers) c = g.uniform() * 20.0 - 10.0;
        std::vector<Diagonal<T>> out;
        for (std::size_t i = 0; i < N; ++i) {
            const std::size_t b = g.below(K);
            // A leaf holds a weight from 1 to 10, a mean within 2 of its centre in each dimension,
            // and a sum of squared deviations.
            Diagonal<T> f = Diagonal<T>::empty(DIM);
            f.w = 1.0 + 9.0 * g.uniform();
            for (std::size_t t = 0; t < DIM; ++t) {
                f.mean[t] = static_cast<T>(centers[b * DIM + t] + 4.0 * (g.uniform() - 0.5));
                // Scaled by the weight, so that ssd / w, the variance per dimension, stays between
                // 0 and 1 whatever the leaf weighs.
                f.ssd[t] = static_cast<T>(f.w * g.uniform());
            }
            out.push_back(std::move(f));
        }
        return out;
    }();
    return s;
}

template <class T>
void BM_GmmOnce(benchmark::State& state) {
    const std::span<const Diagonal<T>> s(leaves<T>());
    for (auto _ : state) benchmark::DoNotOptimize(gmm::gmm_diagonal_once(s, K, 100, 7));
}

template <class T>
void BM_GmmRestarts(benchmark::State& state) {
    const std::span<const Diagonal<T>> s(leaves<T>());
    for (auto _ : state) benchmark::DoNotOptimize(gmm::gmm_diagonal(s, K, 100, 7));
}

// Scores every leaf mean against a model of the family; items are rows.
void BM_LogJoint(benchmark::State& state) {
    const auto& ls = leaves<double>();
    const auto fit = gmm::gmm_diagonal_once(std::span<const Diagonal<double>>(ls), K, 20, 7);
    // One lower triangular factor per component, and below it four loading vectors of DIM values
    // each.
    std::vector<std::vector<std::vector<double>>> chol(K, std::vector<std::vector<double>>(DIM));
    std::vector<std::vector<std::vector<double>>> loads(K, std::vector<std::vector<double>>(4));
    std::vector<double> logdet(K, 0.0);
    std::vector<double> noise(K, 1.0);
    SplitMix64 g(5);
    for (std::size_t c = 0; c < K; ++c) {
        for (std::size_t i = 0; i < DIM; ++i) {
            chol[c][i].assign(DIM, 0.0);
            for (std::size_t j = 0; j < i; ++j) chol[c][i][j] = 0.1 * (g.uniform() - 0.5);
            // The diagonal lies between 1 and 2 and the entries below it within 0.05 of zero, so
            // each factor is invertible.
            chol[c][i][i] = 1.0 + g.uniform();
        }
        for (auto& w : loads[c]) {
            w.resize(DIM);
            for (auto& v : w) v = g.uniform() - 0.5;
        }
    }
    // The order must match the argument values 0 to 3 given to DenseRange. The models share the
    // fitted weights and means, so they differ only in how they describe the covariance.
    const std::vector<Mixture> models{
        fit.mixture,
        Mixture::full<double>(fit.weights, fit.means, chol, logdet),
        Mixture::low_rank<double>(fit.weights, fit.means, loads, noise),
        Mixture::factor_analysis<double>(fit.weights, fit.means, loads, fit.variances),
    };
    const Mixture& m = models[static_cast<std::size_t>(state.range(0))];
    // Declared outside the loop so that one buffer serves all the calls.
    std::vector<double> scores;
    for (auto _ : state) {
        for (const auto& leaf : ls) {
            m.log_joint<double>(leaf.mean, scores);
            benchmark::DoNotOptimize(scores.data());
        }
    }
    // One iteration scores all 5,000 leaves.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ls.size()));
}

BENCHMARK(BM_GmmOnce<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GmmOnce<float>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GmmRestarts<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GmmRestarts<float>)->Unit(benchmark::kMillisecond);
// 0 diagonal, 1 full, 2 low rank, 3 factor analysis.
BENCHMARK(BM_LogJoint)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
