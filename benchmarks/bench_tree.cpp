// Insertion throughput of the CF-tree: 1,000,000 rows of 16 doubles into a Diagonal tree bounded at 2000 leaves.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <span>
#include <vector>

#include "sorvan/random.hpp"
#include "sorvan/tree.hpp"

namespace {

constexpr std::size_t ROWS = 1'000'000;
constexpr std::size_t DIM = 16;

// Rows around 64 centres with spreads from 0.5 to 2.5, so the tree both absorbs and opens entries.
const std::vector<double>& blob_rows() {
    static const std::vector<double> rows = [] {
        sorvan::SplitMix64 rng(7);
        const std::size_t blobs = 64;
        std::vector<double> centres(blobs * DIM), spread(blobs);
        for (auto& c : centres) c = rng.uniform() * 40.0 - 20.0;
        for (auto& s : spread) s = 0.5 + 2.0 * rng.uniform();
        std::vector<double> out(ROWS * DIM);
        for (std::size_t r = 0; r < ROWS; ++r) {
            const std::size_t b = static_cast<std::size_t>(rng.below(blobs));
            for (std::size_t i = 0; i < DIM; ++i)
                out[r * DIM + i] = centres[b * DIM + i] + spread[b] * (2.0 * rng.uniform() - 1.0);
        }
        return out;
    }();
    return rows;
}

// threshold: squared Euclidean gate per coordinate, so that the entries settle near the leaf bound.
void BM_InsertDiagonal(benchmark::State& state) {
    const std::vector<double>& rows = blob_rows();
    const double threshold = static_cast<double>(state.range(0)) / 10.0 * DIM;
    std::size_t entries = 0, rebuilds = 0;
    for (auto _ : state) {
        sorvan::CFTree<double, sorvan::Diagonal> tree(DIM, 50, 50, threshold, 2000, sorvan::RouteKind::Euclidean,
                                                      sorvan::AbsorbKind<double>::Euclidean{});
        for (std::size_t r = 0; r < ROWS; ++r) tree.insert(std::span<const double>(rows.data() + r * DIM, DIM));
        entries = tree.entries.size();
        rebuilds = tree.rebuilds;
        benchmark::DoNotOptimize(tree.nodes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ROWS));
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["rebuilds"] = static_cast<double>(rebuilds);
}
BENCHMARK(BM_InsertDiagonal)->Arg(22)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
