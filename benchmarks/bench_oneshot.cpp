// The whole one-shot driver (tree build, head, row labelling) on 1,000,000 x 16 float64 blobs around 10 centres,
// with the "kmeans" and "gmm" heads, on one thread and on every thread of the pool. Reported as rows per second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <tbb/global_control.h>

#include "sorvan/summary/feature.hpp"
#include "sorvan/clustering/method.hpp"
#include "sorvan/labelling/oneshot.hpp"
#include "sorvan/base/pool.hpp"
#include "sorvan/base/random.hpp"

namespace {

using namespace sorvan;

constexpr std::size_t N = 1'000'000, DIM = 16, K = 10;

// Unit-variance blobs around 10 centres drawn uniformly in [-10, 10]^16, rows in random blob order.
const std::vector<double>& blobs() {
    static const std::vector<double> rows = [] {
        SplitMix64 g(0);
        std::vector<double> centers(K * DIM);
        for (double& c : centers) c = 20.0 * g.uniform() - 10.0;
        std::vector<double> out(N * DIM);
        for (std::size_t i = 0; i < N; ++i) {
            const std::size_t b = g.below(K);
            for (std::size_t j = 0; j < DIM; j += 2) {
                // Box-Muller: two deviates per draw.
                const double u = 1.0 - g.uniform(), v = g.uniform();
                const double r = std::sqrt(-2.0 * std::log(u));
                out[i * DIM + j] = centers[b * DIM + j] + r * std::cos(6.283185307179586 * v);
                out[i * DIM + j + 1] = centers[b * DIM + j + 1] + r * std::sin(6.283185307179586 * v);
            }
        }
        return out;
    }();
    return rows;
}

// Arguments: the head (0 "kmeans", 1 "gmm") and the thread count (0 for the whole pool).
void BM_Driver(benchmark::State& state) {
    const std::vector<double>& rows = blobs();
    oneshot::Params<double> p;
    p.head.n_clusters = K;
    p.kind = state.range(0) == 0 ? Kind{Kind::Parametric{Method::KMeans{}}} : Kind{Kind::Parametric{Method::Gmm{}}};
    std::unique_ptr<tbb::global_control> limit;
    if (state.range(1) > 0) {
        limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                      static_cast<std::size_t>(state.range(1)));
    }
    std::uint64_t leaves = 0;
    for (auto _ : state) {
        auto r = oneshot::cluster<Diagonal<double>>(rows, N, DIM, p, std::nullopt);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            break;
        }
        leaves = r->leaves;
        benchmark::DoNotOptimize(r->labels.data());
    }
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(N), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["leaves"] = static_cast<double>(leaves);
    state.counters["threads"] = static_cast<double>(state.range(1) > 0 ? state.range(1) : pool::size());
}

BENCHMARK(BM_Driver)
    ->ArgNames({"gmm", "threads"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
