// Weighted k-means on a leaf summary of 20,000 leaves in 16 dimensions, k = 50: the time of seeding, of the Lloyd
// iterations and of a whole fit, and how many distances Hamerly's bounds leave to evaluate per iteration.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "sorvan/clustering/kmeans.hpp"
#include "sorvan/base/random.hpp"

namespace {

using namespace sorvan;

constexpr std::size_t N = 20000, DIM = 16, K = 50;

// Leaves scattered around 50 centres, with weights and scatter traces.
template <class T>
const model::LeafTable<T>& leaves() {
    static const model::LeafTable<T> s = [] {
        SplitMix64 g(2024);
        std::vector<double> centers(K * DIM);
        for (auto& c : centers) c = g.uniform() * 20.0 - 10.0;
        model::LeafTable<T> out;
        out.dim = DIM;
        for (std::size_t i = 0; i < N; ++i) {
            const std::size_t b = g.below(K);
            for (std::size_t t = 0; t < DIM; ++t) {
                out.means.push_back(static_cast<T>(centers[b * DIM + t] + 12.0 * (g.uniform() - 0.5)));
            }
            out.weights.push_back(static_cast<T>(1.0 + 9.0 * g.uniform()));
            out.costs.push_back(static_cast<T>(g.uniform()));
        }
        return out;
    }();
    return s;
}

template <class T>
void BM_Seeding(benchmark::State& state) {
    const auto view = leaves<T>().view();
    for (auto _ : state) {
        SplitMix64 g(7);
        benchmark::DoNotOptimize(kmeans::kmeans_plus_plus(view, K, g));
    }
}

// Lloyd iterations from k-means++ seeds. Counters: the iterations run, the evaluations of the first scan
// (n * k), the mean and the largest number per iteration after it, and that mean as a fraction of n * k.
template <class T>
void BM_Lloyd(benchmark::State& state) {
    const auto view = leaves<T>().view();
    SplitMix64 g(7);
    const auto seeds = kmeans::kmeans_plus_plus(view, K, g);
    kmeans::LloydStats stats;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kmeans::lloyd_hamerly(view, seeds, K, 300, &stats));
    }
    const auto& e = stats.distance_evaluations;
    const double later = e.size() > 1 ? static_cast<double>(std::accumulate(e.begin() + 1, e.end(), std::uint64_t{0})) /
                                            static_cast<double>(e.size() - 1)
                                      : 0.0;
    state.counters["iterations"] = static_cast<double>(stats.iterations);
    state.counters["evals_first"] = static_cast<double>(e.front());
    state.counters["evals_per_iter"] = later;
    state.counters["evals_max_later"] =
        e.size() > 1 ? static_cast<double>(*std::max_element(e.begin() + 1, e.end())) : 0.0;
    state.counters["fraction_of_nk"] = later / static_cast<double>(N * K);
}

// A whole fit as the heads call it: 3 restarts of at most 300 iterations.
template <class T>
void BM_Fit(benchmark::State& state) {
    const auto view = leaves<T>().view();
    for (auto _ : state) benchmark::DoNotOptimize(kmeans::kmeans(view, K, 300, 3, 7));
}

BENCHMARK(BM_Seeding<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seeding<float>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lloyd<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lloyd<float>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fit<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fit<float>)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
