/*
 * Checks how rows are cut into shards, built into one tree per shard and merged into a single
 * tree. The plan tests pin the arithmetic of counts, chunks and leaf bounds with literal numbers.
 * The build tests make a reference tree by hand, inserting rows or shard entries one at a time,
 * and compare it with the built one through expect_same_tree, so the order of insertion has to
 * match exactly. The last test inserts ready-made features and pins which entry takes them. Rows
 * come from a seeded generator, so a rerun sees the same data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "sorvan/summary/distance.hpp"
#include "sorvan/base/fault.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/base/random.hpp"
#include "sorvan/summary/shard.hpp"
#include "sorvan/summary/tree.hpp"

namespace sorvan {
namespace {

using Tree = CFTree<double, Spherical>;
using Gate = AbsorbKind<double>;
using Order = std::optional<std::span<const std::uint32_t>>;

// Row-major values in [0, 10): row r is the d values from r * d on, which is how the tests cut
// their subspans.
std::vector<double> random_rows(std::size_t n, std::size_t d, std::uint64_t seed) {
    SplitMix64 g(seed);
    std::vector<double> v(n * d);
    for (double& x : v) x = 10.0 * g.uniform();
    return v;
}

// Stricter than ==: 0.0 and -0.0 differ here, and a NaN equals itself when its bits match.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Equal arenas, links and counters, features bit for bit.
template <class T>
void expect_same_tree(const CFTree<T, Spherical>& a, const CFTree<T, Spherical>& b) {
    // The sizes are asserted first because the loops below index both trees by a's sizes. A failed
    // ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(a.entries.size(), b.entries.size());
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    EXPECT_EQ(a.root, b.root);
    EXPECT_EQ(a.threshold, b.threshold);
    EXPECT_EQ(a.rebuilds, b.rebuilds);
    for (std::size_t e = 0; e < a.entries.size(); ++e) {
        EXPECT_TRUE(same_bits(a.entries[e].w, b.entries[e].w)) << "entry " << e;
        EXPECT_TRUE(same_bits(a.entries[e].ssd, b.entries[e].ssd)) << "entry " << e;
        EXPECT_EQ(a.entries[e].mean, b.entries[e].mean) << "entry " << e;
    }
    for (std::size_t n = 0; n < a.nodes.size(); ++n) {
        // Children and parents are compared as stored, so two trees that hold the same features in
        // differently numbered nodes count as different.
        EXPECT_EQ(a.nodes[n].children, b.nodes[n].children) << "node " << n;
        EXPECT_EQ(a.nodes[n].leaf, b.nodes[n].leaf) << "node " << n;
        EXPECT_EQ(a.nodes[n].parent, b.nodes[n].parent) << "node " << n;
        EXPECT_TRUE(same_bits(a.nodes[n].cf.w, b.nodes[n].cf.w)) << "node " << n;
        EXPECT_EQ(a.nodes[n].cf.mean, b.nodes[n].cf.mean) << "node " << n;
    }
}

// The first three fields are the input of shard::plan, the next three its expected result.
struct PlanCase {
    std::size_t n;
    std::size_t requested;
    std::uint64_t max_leaves;
    std::size_t shards;
    std::size_t chunk;
    std::uint64_t shard_max_leaves;
    // Half-open [begin, end) positions, one pair per shard.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // checked when given
};

TEST(ShardPlan, CutsTheInsertionSequence) {
    // branching 32 and leaf_cap 8 floor every shard bound at 32.
    const std::vector<PlanCase> cases{
        {10, 2, 100, 2, 5, 50, {{0, 5}, {5, 10}}},
        {10, 4, 100, 4, 3, 32, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {10, 6, 100, 6, 2, 32, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}, {10, 10}}},
        {10, 7, 100, 7, 2, 32, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}, {10, 10}, {10, 10}}},
        {10, 20, 100, 10, 1, 32, {}},
        {5, 8, 100, 5, 1, 32, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
        {0, 3, 100, 1, 0, 100, {{0, 0}}},
        {1, 4, 100, 1, 1, 100, {{0, 1}}},
        {2000000, 64, 2000, 64, 31250, 32, {}},  // 2000 / 64 = 31 is raised to 32
        {2000000, 8, 2000, 8, 250000, 250, {}},
        {2000000, 8, 100, 8, 250000, 32, {}},
    };
    // The shard count is the requested one, at most n and at least 1, and the chunk is n / shards
    // rounded up. Ten rows in 4 shards give chunks of 3 and a last shard of 1. In 6 shards the
    // chunk is 2, so five shards use up the rows and the sixth gets {10, 10}: begin and end must
    // both stop at n, or its range would run past the rows.
    for (const auto& c : cases) {
        const shard::Plan p = shard::plan(c.n, c.requested, 32, 8, c.max_leaves);
        EXPECT_EQ(p.shards, c.shards) << c.n << " / " << c.requested;
        EXPECT_EQ(p.chunk, c.chunk) << c.n << " / " << c.requested;
        EXPECT_EQ(p.shard_max_leaves, c.shard_max_leaves) << c.n << " / " << c.requested;
        for (std::size_t s = 0; s < c.ranges.size(); ++s) {
            EXPECT_EQ(p.begin(s, c.n), c.ranges[s].first) << c.n << " / " << c.requested << " shard " << s;
            EXPECT_EQ(p.end(s, c.n), c.ranges[s].second) << c.n << " / " << c.requested << " shard " << s;
        }
    }
    // 100 / 6 rounds down to 16, above the floor; 12 / 6 = 2 is raised to 4.
    EXPECT_EQ(shard::plan(10, 6, 4, 3, 100).shard_max_leaves, 16u);
    EXPECT_EQ(shard::plan(10, 6, 4, 3, 12).shard_max_leaves, 4u);
    // Zero shards is a caller's error and not a request for a default.
    EXPECT_THROW(shard::plan(10, 0, 4, 3, 12), ProgramFault);
}

// The count is n / 25000 rounded down and at most 64: 74,999 rows give 2 shards, 75,000 give 3,
// and 5,000,000 would give 200 but stay at 64. From there on the chunks grow instead, to 5,000,000
// / 64 = 78,125 rows.
TEST(ShardPlan, CanonicalOrderDerivesTheCountFromTheRows) {
    struct Case {
        std::size_t n;
        std::size_t requested;
        std::size_t chunk;  // of the plan, when sharded
    };
    const std::vector<Case> cases{
        {24999, 0, 0},      {49999, 1, 0},      {50000, 2, 25000},  {74999, 2, 37500},
        {75000, 3, 25000},  {1600000, 64, 25000}, {5000000, 64, 78125},
    };
    for (const auto& c : cases) {
        // n_shards is not read under the canonical order.
        EXPECT_EQ(shard::requested(c.n, 7, true), c.requested) << c.n;
        // Below two there is nothing to cut, and plan throws on the count of 0 that 24,999 rows
        // give.
        if (c.requested >= 2) {
            EXPECT_EQ(shard::plan(c.n, c.requested, 32, 32, 2000).chunk, c.chunk) << c.n;
        }
    }
    // Without the canonical order the caller's number comes back unchanged; limiting it to the
    // rows is left to plan.
    EXPECT_EQ(shard::requested(10, 1, false), 1u);
    EXPECT_EQ(shard::requested(10, 4, false), 4u);
}

TEST(BuildOnce, OneShardIsSequentialInsertion) {
    const std::size_t n = 600, d = 3;
    const auto rows = random_rows(n, d, 1);
    std::vector<std::uint32_t> order(n);
    // 7 and 600 share no factor, so this visits each row exactly once.
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>((i * 7) % n);
    for (const bool with_order : {false, true}) {
        const Order o = with_order ? Order(order) : std::nullopt;
        const TreeConfig<double> config{.branching = 4, .leaf_cap = 5, .threshold = 1.5, .max_leaves = 40};
        const Tree built = pipeline::build_once<Tree>(rows, n, d, config, 1, o);
        Tree expected(d, config);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t r = with_order ? order[i] : i;
            expected.insert(std::span<const double>(rows).subspan(r * d, d));
        }
        expect_same_tree(built, expected);
        // The config names none of these options, and the build must not switch them on by itself.
        EXPECT_FALSE(built.balance || built.auto_balance || built.huber_k);
    }
}

// A shard owns positions of the insertion order, not row numbers: shard 0 covers positions 0 to 2
// and so takes rows 9, 3 and 1, in that order.
TEST(BuildOnce, ShardTreesAreSequentialBuildsOfTheirPositions) {
    const std::size_t n = 10, d = 2;
    const auto rows = random_rows(n, d, 2);
    const std::vector<std::uint32_t> order{9, 3, 1, 0, 8, 2, 7, 5, 6, 4};
    TreeConfig<double> config{.branching = 3,
                              .leaf_cap = 3,
                              .threshold = 0.5,
                              .max_leaves = 12,
                              .route = RouteKind::Ward,
                              .gate = Gate::Ward{},
                              .balance = 4.0};
    const auto shards = tree::build_sharded<Tree>(rows, n, d, config, Order(order), 4);
    ASSERT_EQ(shards.size(), 4u);
    // Ten rows in 4 shards make chunks of 3; shard s runs from bounds[s] to bounds[s + 1].
    const std::size_t bounds[5] = {0, 3, 6, 9, 10};
    TreeConfig<double> shard_config = config;
    shard_config.max_leaves = 3;  // 12 / 4
    for (std::size_t s = 0; s < 4; ++s) {
        Tree expected(d, shard_config);
        for (std::size_t i = bounds[s]; i < bounds[s + 1]; ++i)
            expected.insert(std::span<const double>(rows).subspan(order[i] * d, d));
        expect_same_tree(shards[s], expected);
        EXPECT_EQ(shards[s].max_leaves, 3u);
        // The balance factor reaches each shard as given, while max_leaves is divided among them.
        EXPECT_EQ(shards[s].balance, std::optional<double>(4.0));
    }
    // Six shards of ten rows: the last one stays empty.
    config.balance = 0.0;
    const auto six = tree::build_sharded<Tree>(rows, n, d, config, std::nullopt, 6);
    ASSERT_EQ(six.size(), 6u);
    EXPECT_TRUE(six[5].entries.empty());
    // A tree without rows still has one node, so the merge can walk its empty entries like those
    // of the others.
    EXPECT_EQ(six[5].nodes.size(), 1u);
    EXPECT_FALSE(six[0].balance);  // a factor of 0 means no balance
}

// The reference merge feeds whole entries, not rows, through insert_cf, shard by shard and in the
// order each shard stores them. Another order could absorb or split differently and fail the
// comparison.
TEST(BuildOnce, MergedTreeAddsShardEntriesInShardOrder) {
    const std::size_t n = 400, d = 2;
    const auto rows = random_rows(n, d, 3);
    const TreeConfig<double> config{.branching = 4, .leaf_cap = 4, .threshold = 0.3, .max_leaves = 30};
    const Tree merged = pipeline::build_once<Tree>(rows, n, d, config, 3, std::nullopt);
    const auto shards = tree::build_sharded<Tree>(rows, n, d, config, std::nullopt, 3);
    Tree expected(d, config);
    std::size_t total = 0;
    for (const Tree& s : shards) {
        total += s.entries.size();
        for (const auto& e : s.entries) tree::insert_cf(expected, e);
    }
    expect_same_tree(merged, expected);
    // The merged tree starts from the configured threshold and keeps it; no rebuild raises it on
    // the way.
    EXPECT_EQ(merged.threshold, 0.3);
    EXPECT_EQ(merged.rebuilds, 0u);
    EXPECT_EQ(merged.max_leaves, 30u);
    // An entry of one shard may be absorbed into an entry of another, so merging can lower the
    // number of entries but not raise it.
    EXPECT_LE(merged.entries.size(), total);
    // Each row weighs 1, so the root must hold 400: no row is lost or counted twice between the
    // shards.
    EXPECT_DOUBLE_EQ(merged.nodes[merged.root].cf.w, double(n));
    EXPECT_TRUE(merged.check_invariants(1e-9).ok());
}

// Under the canonical order the row count alone decides: 49,999 rows build sequentially, 50,000 in two shards,
// whatever n_shards says.
TEST(BuildOnce, CanonicalOrderShardsFromFiftyThousandRows) {
    const std::size_t d = 2;
    const auto rows = random_rows(50000, d, 4);
    std::vector<std::uint32_t> order(50000);
    // 7919 shares no factor with 50,000, so the order is a permutation of the rows.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>((i * 7919) % order.size());
    const TreeConfig<double> config{.branching = 8, .leaf_cap = 8, .threshold = 0.05, .max_leaves = 5000};
    // n counts positions of the order here, while the rows and the order are passed whole. With
    // 49,999 the position left out is the last one, which names row 42,081, not row 49,999. The 9
    // is the shard count that must have no effect.
    const auto build = [&](std::size_t n) { return pipeline::build_once<Tree>(rows, n, d, config, 9, Order(order)); };
    Tree sequential(d, config);
    for (std::size_t i = 0; i < 49999; ++i)
        sequential.insert(std::span<const double>(rows).subspan(order[i] * d, d));
    expect_same_tree(build(49999), sequential);

    const auto shards = tree::build_sharded<Tree>(rows, 50000, d, config, Order(order), 2);
    ASSERT_EQ(shards.size(), 2u);
    // 5000 / 2, far above the floor of 8.
    EXPECT_EQ(shards[0].max_leaves, 2500u);
    Tree merged(d, config);
    for (const Tree& s : shards)
        for (const auto& e : s.entries) tree::insert_cf(merged, e);
    expect_same_tree(build(50000), merged);
}

TEST(BuildOnce, EmptyAndSingleRowInputs) {
    const std::vector<double> one{1.0, 2.0};
    const TreeConfig<double> config{.branching = 4, .leaf_cap = 4, .threshold = 0.3, .max_leaves = 30};
    // Asking for 4 shards changes nothing here, as plan cuts none or one row into a single shard.
    for (const std::uint64_t shards : {1u, 4u}) {
        const Tree empty = pipeline::build_once<Tree>({}, 0, 2, config, shards, std::nullopt);
        EXPECT_TRUE(empty.entries.empty());
        EXPECT_EQ(empty.nodes.size(), 1u);
        const Tree single = pipeline::build_once<Tree>(one, 1, 2, config, shards, std::nullopt);
        ASSERT_EQ(single.entries.size(), 1u);
        EXPECT_EQ(single.entries[0].w, 1.0);
        EXPECT_EQ(single.entries[0].mean, one);
    }
    // An order with one entry cannot cover two positions, and index 5 lies beyond the only row;
    // both must throw before anything is read out of range.
    const std::vector<std::uint32_t> short_order{0};
    EXPECT_THROW((void)pipeline::build_once<Tree>(one, 2, 2, config, 1, Order(short_order)), ProgramFault);
    const std::vector<std::uint32_t> far{5};
    EXPECT_THROW((void)pipeline::build_once<Tree>(one, 1, 2, config, 1, Order(far)), ProgramFault);
}

// A one-dimensional feature of weight w lying entirely at x, hence without scatter.
Spherical<double> point(double w, double x) {
    Spherical<double> f;
    f.w = w;
    f.mean = {x};
    f.ssd = 0.0;
    return f;
}

TEST(InsertCf, AbsorbsIntoTheRouteNearestEntryWithinTheCap) {
    // One leaf: entries at 0 (weight 10) and 1 (weight 1); the feature at 0.2 is nearest the first.
    Tree t(1, {.branching = 4, .leaf_cap = 8, .threshold = 1.0, .max_leaves = 4});
    tree::insert_cf(t, point(10.0, 0.0));
    // This entry lies at 5, beyond the threshold of 1 from the first, so the two stay separate.
    tree::insert_cf(t, point(1.0, 5.0));
    ASSERT_EQ(t.entries.size(), 2u);
    // Copied before the next insertion, so that the runs with and without balance start from the
    // same two entries.
    Tree capped = t;
    tree::insert_cf(t, point(1.0, 0.2));
    ASSERT_EQ(t.entries.size(), 2u);
    EXPECT_EQ(t.entries[0].w, 11.0);

    // Balance 1: cap = max(12 / 4 * 1, 2) - 1 = 2, so the heavy entry is skipped and the light one is too far.
    capped.balance = 1.0;
    // The total of 12 already includes the new weight. The entry at 5 is light enough but 4.8 away
    // against a threshold of 1, so the feature opens a third entry.
    tree::insert_cf(capped, point(1.0, 0.2));
    ASSERT_EQ(capped.entries.size(), 3u);
    EXPECT_EQ(capped.entries[0].w, 10.0);
    EXPECT_EQ(capped.nodes[capped.root].cf.w, 12.0);  // the path counts it whatever the decision

    // Equal route distances: the earlier entry absorbs.
    Tree tie(1, {.branching = 4, .leaf_cap = 8, .threshold = 1.5, .max_leaves = 4});
    // The entries are 2 apart, more than the threshold of 1.5, and the third feature lies 1 from
    // each, so either could take it.
    tree::insert_cf(tie, point(1.0, -1.0));
    tree::insert_cf(tie, point(1.0, 1.0));
    tree::insert_cf(tie, point(1.0, 0.0));
    EXPECT_EQ(tie.entries[0].w, 2.0);
    EXPECT_EQ(tie.entries[1].w, 1.0);
}

}  // namespace
}  // namespace sorvan
