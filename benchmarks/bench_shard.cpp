// Sharded against sequential one-shot tree builds: 1,000,000 rows of 16 doubles, Diagonal features.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "sorvan/base/pool.hpp"
#include "sorvan/base/random.hpp"
#include "sorvan/summary/shard.hpp"

namespace {

// Times a whole tree build over the same rows, once sequentially and once in 8 shards. The rows
// are generated on first use, before the timed loop, and shared by both runs. The entry count is
// reported beside the time, since a faster build may also end with a different number of entries.
constexpr std::size_t ROWS = 1'000'000;
constexpr std::size_t DIM = 16;
using Tree = sorvan::CFTree<double, sorvan::Diagonal>;

const std::vector<double>& blob_rows() {
    static const std::vector<double> rows = [] {
        sorvan::SplitMix64 rng(11);
        const std::size_t blobs = 10;
        std::vector<double> centers(blobs * DIM);
        for (auto& c : centers) c = rng.uniform() * 40.0 - 20.0;
        std::vector<double> out(ROWS * DIM);
        for (std::size_t r = 0; r < ROWS; ++r) {
            const std::size_t b = static_cast<std::size_t>(rng.below(blobs));
            // Rows lie one after another, so value i of row r is at r * DIM + i; each stays within
            // 1 of its centre.
            for (std::size_t i = 0; i < DIM; ++i) out[r * DIM + i] = centers[b * DIM + i] + 2.0 * rng.uniform() - 1.0;
        }
        return out;
    }();
    return rows;
}

// Arg: shard count (1 = the sequential build).
void BM_BuildOnce(benchmark::State& state) {
    const std::vector<double>& rows = blob_rows();
    const auto shards = static_cast<std::uint64_t>(state.range(0));
    // Outlives the loop, because the tree is destroyed at the end of each iteration.
    std::size_t entries = 0;
    for (auto _ : state) {
        const sorvan::TreeConfig<double> config{.branching = 50, .leaf_cap = 50, .max_leaves = 2000};
        Tree t = sorvan::pipeline::build_once<Tree>(rows, ROWS, DIM, config, shards, std::nullopt);
        entries = t.entries.size();
        benchmark::DoNotOptimize(t.nodes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ROWS));
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["threads"] = static_cast<double>(sorvan::pool::size());
}
// Wall time is measured because work done on pool threads would not show in the main thread's CPU
// time.
BENCHMARK(BM_BuildOnce)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
