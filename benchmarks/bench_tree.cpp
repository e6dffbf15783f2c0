// CF-tree throughput on rows of 16 doubles from 64 blobs, Diagonal features, bounded at 2000 leaves:
//   BM_InsertDiagonal   1,000,000 rows from threshold 0, so the tree grows its threshold by rebuilds
//   BM_Rebuild          one rebuild of a tree holding 2001 entries (merges down to 1800 and refolds)
//   BM_Insert2000Rows   2000 further rows into the same tree, for comparison with one rebuild
//   BM_RefitLeaves      one leaf refit of the built tree against its 1,000,000 rows
#include <benchmark/benchmark.h>

#include <cstddef>
#include <span>
#include <vector>

#include "sorvan/base/random.hpp"
#include "sorvan/summary/tree.hpp"

namespace {

constexpr std::size_t ROWS = 1'000'000;
constexpr std::size_t DIM = 16;
constexpr std::uint64_t MAX_LEAVES = 2000;

using Tree = sorvan::CFTree<double, sorvan::Diagonal>;

// Rows around 64 centres with spreads from 0.5 to 2.5, so the tree both absorbs and opens entries.
const std::vector<double>& blob_rows() {
    static const std::vector<double> rows = [] {
        sorvan::SplitMix64 rng(7);
        const std::size_t blobs = 64;
        std::vector<double> centers(blobs * DIM), spread(blobs);
        for (auto& c : centers) c = rng.uniform() * 40.0 - 20.0;
        for (auto& s : spread) s = 0.5 + 2.0 * rng.uniform();
        std::vector<double> out(ROWS * DIM);
        for (std::size_t r = 0; r < ROWS; ++r) {
            const std::size_t b = static_cast<std::size_t>(rng.below(blobs));
            for (std::size_t i = 0; i < DIM; ++i)
                out[r * DIM + i] = centers[b * DIM + i] + spread[b] * (2.0 * rng.uniform() - 1.0);
        }
        return out;
    }();
    return rows;
}

std::span<const double> row(std::size_t r) { return std::span<const double>(blob_rows().data() + r * DIM, DIM); }

Tree new_tree() {
    return Tree(DIM, {.branching = 50, .leaf_cap = 50, .max_leaves = MAX_LEAVES});
}

void BM_InsertDiagonal(benchmark::State& state) {
    std::size_t entries = 0, rebuilds = 0;
    double threshold = 0.0;
    for (auto _ : state) {
        Tree tree = new_tree();
        for (std::size_t r = 0; r < ROWS; ++r) tree.insert(row(r));
        entries = tree.entries.size();
        rebuilds = tree.rebuilds;
        threshold = tree.threshold;
        benchmark::DoNotOptimize(tree.nodes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ROWS));
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["rebuilds"] = static_cast<double>(rebuilds);
    state.counters["threshold"] = threshold;
}
BENCHMARK(BM_InsertDiagonal)->Unit(benchmark::kMillisecond)->UseRealTime();

// A tree fed the first 200,000 rows under the bound, then grown past it to 2001 entries without rebuilding:
// the state in which an insertion starts a rebuild. `next` is the first row not yet inserted.
struct Grown {
    Tree tree = new_tree();
    std::size_t next = 0;
};

const Grown& grown() {
    static const Grown g = [] {
        Grown out;
        for (; out.next < 200'000; ++out.next) out.tree.insert(row(out.next));
        out.tree.max_leaves = ROWS;
        while (out.tree.entries.size() <= MAX_LEAVES) out.tree.insert(row(out.next++));
        out.tree.max_leaves = MAX_LEAVES;
        return out;
    }();
    return g;
}

void BM_Rebuild(benchmark::State& state) {
    const Grown& g = grown();
    std::size_t after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Tree tree = g.tree;
        state.ResumeTiming();
        tree.rebuild();
        after = tree.entries.size();
        benchmark::DoNotOptimize(tree.nodes.data());
    }
    state.counters["entries_before"] = static_cast<double>(g.tree.entries.size());
    state.counters["entries_after"] = static_cast<double>(after);
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Insert2000Rows(benchmark::State& state) {
    const Grown& g = grown();
    Tree start = g.tree;
    start.rebuild();
    std::size_t rebuilds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Tree tree = start;
        state.ResumeTiming();
        for (std::size_t r = g.next; r < g.next + 2000; ++r) tree.insert(row(r));
        rebuilds = tree.rebuilds - start.rebuilds;
        benchmark::DoNotOptimize(tree.nodes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2000));
    state.counters["rebuilds"] = static_cast<double>(rebuilds);
}
BENCHMARK(BM_Insert2000Rows)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RefitLeaves(benchmark::State& state) {
    Tree built = new_tree();
    for (std::size_t r = 0; r < ROWS; ++r) built.insert(row(r));
    std::size_t entries = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Tree tree = built;
        state.ResumeTiming();
        tree.refit_leaves(std::span<const double>(blob_rows()), ROWS);
        entries = tree.entries.size();
        benchmark::DoNotOptimize(tree.nodes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ROWS));
    state.counters["entries_before"] = static_cast<double>(built.entries.size());
    state.counters["entries_after"] = static_cast<double>(entries);
}
BENCHMARK(BM_RefitLeaves)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
