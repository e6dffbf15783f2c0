#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "estimator_fixture.hpp"
#include "heap_peak.hpp"
#include "leaf_fixtures.hpp"
#include "sorvan/clustering/keywords.hpp"
#include "sorvan/estimator/sparse.hpp"
#include "sorvan/io/text.hpp"
#include "sorvan/labelling/pipeline.hpp"
#include "sorvan/labelling/room.hpp"
#include "sorvan/summary/tree.hpp"

namespace sorvan {
namespace {

// n leaves of `d` values (in three groups, each leaf summarising three rows): wide enough that the bytes that grow
// with the width lead every head's allocations, or narrow and many, where the bytes per leaf lead.
template <class F>
std::vector<F> test_leaves(std::size_t n, std::size_t d, bool lifted) {
    fixtures::RowList centres;
    SplitMix64 g(11);
    for (int c = 0; c < 3; ++c) {
        std::vector<double> centre(d);
        for (double& v : centre) v = 4.0 * fixtures::normal(g);
        centres.push_back(centre);
    }
    fixtures::RowList rows = fixtures::blobs(centres, n, 1.0, 5);
    if (lifted) rows = fixtures::lifted(rows);
    std::vector<std::size_t> leaf_of(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) leaf_of[i] = i % n;
    return fixtures::leaves_of<F>(rows, leaf_of, n);
}

struct Case {
    const char* method;
    std::size_t d;
    std::uint64_t n_clusters = 3;
    keywords::HeadKeywords words = {};
    keywords::ProjectionSpec projection = {};
    bool single = false;  // float leaves
    std::size_t leaves = 10;
};

// The bytes the clustering of `c` allocates at its peak, and the bytes its room counts.
template <class F>
std::pair<double, double> allocated_and_counted(const Case& c) {
    const Expected<Kind> kind = keywords::parse_method(c.method, c.words);
    require(static_cast<bool>(kind), "a method of the test");
    const std::size_t n = c.leaves;
    const auto leaves = test_leaves<F>(n, c.d, std::string(c.method) == "hyperbolic");
    model::HeadParams params;
    params.n_clusters = c.n_clusters;
    params.max_iter = 3;
    params.auto_k_max = c.n_clusters == 0 ? 4 : 0;
    const room::Clustering clustering = room::clustering(*kind, params, c.projection, FeatureKind::Diagonal,
                                                         sizeof(typename F::Scalar), leaves[0].dimension());
    heap_peak::reset();
    const std::size_t before = heap_peak::live();
    const auto fit = pipeline::label_features_proba<F>(leaves, *kind, params, c.projection);
    require(static_cast<bool>(fit), "a fit of the test");
    return {static_cast<double>(heap_peak::peak() - before), clustering.bytes(n)};
}

// What a head allocates at its peak, in the fit and in the results it hands on, stays within what the rooms count
// for it: the bytes of its leaf copies, its tables and every restart it runs side by side. On wide leaves each head
// at a given count, the searches of a few, the Leiden graph with its per-leaf matrices, and the projections; the
// heads that keep a d x d matrix per leaf or component on narrower leaves; on many leaves of two values the heads
// whose arrays per leaf (labels, bounds, neighbour lists, spanning trees) lead, none of them holding a table of
// every pair of leaves.
TEST(Room, NoHeadAllocatesMoreThanItsClusteringCounts) {
    keywords::HeadKeywords covariance;
    covariance.covariance_weight = 0.5;
    keywords::HeadKeywords tangent;
    tangent.tangent_weight = 0.5;
    keywords::ProjectionSpec svd{keywords::ProjectionKind::Svd, false, 100, 8};
    keywords::ProjectionSpec nmf{keywords::ProjectionKind::Nmf, true, 20, 8};
    constexpr std::size_t WIDE = 3000, SQUARE = 120;
    std::vector<Case> cases = {
        {"kmeans", WIDE}, {"kmeans", WIDE, 0}, {"xmeans", WIDE}, {"gmm", WIDE}, {"gmm", WIDE, 0},
        {"gmm", WIDE, 8, {}, {}, false, 4},
        {"ward", WIDE}, {"average", WIDE}, {"centroid", WIDE, 0}, {"spectral", WIDE}, {"leiden", WIDE},
        {"kmedoids", WIDE}, {"fuzzy-cmeans", WIDE}, {"spherical-kmeans", WIDE}, {"vmf", WIDE}, {"vmf", WIDE, 0},
        {"vmf", WIDE, 8, {}, {}, true, 4},
        {"gmm-toeplitz", WIDE}, {"gmm-toeplitz-gs", WIDE}, {"gmm-toeplitz", WIDE, 0}, {"hyperbolic", WIDE},
        {"hdbscan", WIDE}, {"dc-center", WIDE}, {"scale-space", WIDE}, {"kmeans", WIDE, 3, {}, svd},
        {"gmm", WIDE, 3, {}, nmf},
        {"gmm-full", SQUARE}, {"gmm-full", SQUARE, 0}, {"mppca", SQUARE}, {"mfa", SQUARE}, {"watson", SQUARE},
        {"watson", SQUARE, 0}, {"gmm-toeplitz-full", SQUARE}, {"leiden", SQUARE, 3, covariance},
        {"leiden", SQUARE, 3, tangent}, {"leiden", SQUARE, 3, covariance, {}, true, 60},
    };
    for (const char* method : {"kmeans", "gmm", "kmedoids", "fuzzy-cmeans", "gmm-toeplitz"}) {
        Case single{method, WIDE};
        single.single = true;
        cases.push_back(single);
    }
    for (const char* method : {"kmeans", "gmm", "mppca", "spectral", "leiden", "kmedoids", "hdbscan", "dc-median",
                               "scale-space"}) {
        Case narrow{method, 2};
        // Scale-space counts the half megabyte of its first call in a process besides: on more leaves.
        narrow.leaves = std::string(method) == "scale-space" ? 3000 : 600;
        cases.push_back(narrow);
    }
    // HDBSCAN below the rows a leaf holds tries other settings on the same leaves, min_samples among them on a
    // spanning tree of its own.
    keywords::HeadKeywords trials;
    trials.min_cluster_size = 2;
    cases.push_back({"hdbscan", 2, 3, trials, {}, false, 600});
    cases.push_back({"hdbscan", 2, 3, trials, {}, false, 3000});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " d=" + std::to_string(c.d) + " n=" + std::to_string(c.leaves) +
                     " n_clusters=" + std::to_string(c.n_clusters) + (c.single ? " float" : ""));
        const auto [allocated, counted] =
            c.single ? allocated_and_counted<Diagonal<float>>(c) : allocated_and_counted<Diagonal<double>>(c);
        EXPECT_LE(allocated, counted);
        // An upper bound, not one an order above what the head takes (restarts that run one after another on few
        // threads hold less than the count of them side by side).
        EXPECT_GE(allocated, counted / 8.0);
    }
}

// A copy made before a call's own check: measured against the room with what the call takes after it, refused
// naming its bytes where it would leave the call no room it measures, its remedy enough for both.
TEST(Room, ACopyBeforeTheCallsCheckIsMeasuredFirst) {
    constexpr double MB = 1e6, FLOOR = room::PROBE_FLOOR;
    struct CopyCase {
        double bytes;
        std::optional<double> after;  // none: not known
        std::optional<std::uint64_t> room;
        double short_by;  // what the remedy gives; < 0: let through
    };
    const auto room_of = [](double b) {
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(b)));
    };
    // What a check asks beside its bytes (room::required), and the remedy names.
    const auto req = [](double b) { return room::required(b); };
    const std::vector<CopyCase> cases = {
        {room::COPY_FLOOR, std::nullopt, room_of(0), -1.0},               // below the copies' floor: not measured
        {FLOOR, std::nullopt, room_of(FLOOR), -1.0},                      // below the floor: the copy alone, no spare
        {FLOOR, std::nullopt, room_of(FLOOR / 2), req(FLOOR + FLOOR) - FLOOR / 2},
        {100 * MB, std::nullopt, std::nullopt, -1.0},                     // no answer
        {100 * MB, std::nullopt, room_of(req(100 * MB + FLOOR)), -1.0},   // the copy and the floor fit
        {100 * MB, std::nullopt, room_of(100 * MB + FLOOR), req(100 * MB + FLOOR) - (100 * MB + FLOOR)},
        {100 * MB, 10 * MB, room_of(req(110 * MB)), -1.0},                // what follows is known to fit
        {100 * MB, 10 * MB, room_of(110 * MB), req(110 * MB) - 110 * MB},
        {100 * MB, 200 * MB, room_of(req(100 * MB)), -1.0},               // the call measures the rest itself
        {100 * MB, 200 * MB, room_of(100 * MB), req(300 * MB) - 100 * MB},
        {100 * MB, 200 * MB, room_of(90 * MB), req(300 * MB) - 90 * MB},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " after " + std::to_string(c.after.value_or(-1.0)));
        const room::Probe probe = [&] { return c.room; };
        const auto call = [&] { room::require_copy(c.bytes, "fit", "a copy of its rows takes", c.after, probe); };
        if (c.short_by < 0) {
            EXPECT_NO_THROW(call());
            continue;
        }
        try {
            call();
            ADD_FAILURE() << "not refused";
        } catch (const AllocationRefused& e) {
            const std::string room_text = io::bytes_text(static_cast<double>(*c.room), io::ByteUnits::Decimal);
            const std::string copy_text = io::bytes_text(c.bytes, io::ByteUnits::Decimal);
            EXPECT_EQ(std::string(e.what()), "fit does not fit in memory: a copy of its rows takes about " + copy_text +
                                                 ", and this process may take " + room_text + " more; " +
                                                 room::give_more(c.short_by));
        }
    }
}

// A copy whose own allocation fails (below the size a check measures, under a limit tighter still) is refused in the
// words of a measured copy, naming its bytes; without an answer of the room, or where the copy was refused already,
// what was thrown goes on.
TEST(Room, ACopyWhoseAllocationFailsIsRefusedNamingItsBytes) {
    constexpr double MB = 1e6;
    const room::Probe room_of_20 = [] { return std::optional<std::uint64_t>(20'000'000); };
    const room::Probe no_answer = [] { return std::optional<std::uint64_t>(); };
    const auto fail = []() -> int { throw std::bad_alloc(); };
    try {
        room::copying(50 * MB, "data", "a copy of its rows takes", 10 * MB, fail, room_of_20);
        ADD_FAILURE() << "not refused";
    } catch (const AllocationRefused& e) {
        EXPECT_EQ(std::string(e.what()), "data does not fit in memory: a copy of its rows takes about 50 MB, and this "
                                         "process may take 20 MB more; " +
                                             room::give_more(room::required(60 * MB) - 20 * MB));
    }
    try {
        room::copying(50 * MB, "data", "a copy of its rows takes", 10 * MB, fail, no_answer);
        ADD_FAILURE() << "not thrown";
    } catch (const AllocationRefused& e) {
        ADD_FAILURE() << e.what();
    } catch (const std::bad_alloc&) {
    }
    try {
        room::copying(
            50 * MB, "data", "a copy of its rows takes", 10 * MB, []() -> int { throw AllocationRefused("first"); },
            room_of_20);
        ADD_FAILURE() << "not refused";
    } catch (const AllocationRefused& e) {
        EXPECT_EQ(std::string(e.what()), "first");
    }
    EXPECT_EQ(room::copying(50 * MB, "data", "a copy of its rows takes", 10 * MB, [] { return 7; }, room_of_20), 7);
}

// A tree of wide rows no two alike (a few values each, in columns drawn at random) never absorbs one row into
// another: it keeps an entry per row and splits its leaves unevenly until it rebuilds. What such a run of insertions
// allocates at its peak (the entries, the nodes and the blocks of means a run keeps) stays within the tree's room.
TEST(Room, ATreeOfRowsThatNeverAbsorbAllocatesNoMoreThanItsRoomCounts) {
    constexpr std::size_t d = 4000, rows = 240, per_row = 12;
    constexpr std::uint64_t max_leaves = 100;
    const Expected<Kind> kind = keywords::parse_method("kmeans", {});
    require(static_cast<bool>(kind), "a method of the test");
    model::HeadParams params;
    params.n_clusters = 3;
    const room::Clustering clustering = room::clustering(*kind, params, {}, FeatureKind::Diagonal, sizeof(double), d);
    const TreeConfig<double> config{.max_leaves = max_leaves};
    SplitMix64 g(3);
    std::vector<double> row(d);
    heap_peak::reset();
    const std::size_t before = heap_peak::live();
    {
        CFTree<double, Diagonal> tree(d, config);
        const tree::InsertRun run(tree);
        for (std::size_t r = 0; r < rows; ++r) {
            std::fill(row.begin(), row.end(), 0.0);
            for (std::size_t k = 0; k < per_row; ++k) {
                row[g.next_u64() % d] = 1.0 + static_cast<double>(g.next_u64() % 7);
            }
            tree.insert(row);
        }
        EXPECT_GT(tree.rebuilds, 0u);
    }
    const double allocated = static_cast<double>(heap_peak::peak() - before);
    // The tree's own part of the room: a stream's peak (the clustering of its leaves counted beside the insertion)
    // less that clustering.
    const double counted =
        room::tree_peak(clustering, config.leaf_cap, 0, rows, max_leaves, true) - clustering.at(max_leaves);
    EXPECT_LE(allocated, counted);
}

// A fit clusters its leaves once the rows are in, when the tree's blocks of means and a rebuild's copies are freed:
// its figure counts the larger of those and the clustering, not both. On wide rows that never absorb, where the
// clustering leads, what the whole fit allocates at its peak (the tree's run, then the clustering beside the tree,
// the routing of the rows and the labels it keeps) stays within that figure.
TEST(Room, AFitClustersItsLeavesAfterTheRowsWithinTheTreesFigure) {
    constexpr std::size_t d = 4000, rows = 200, per_row = 12;
    estimator::Settings s;
    s.method = "gmm";
    s.n_clusters = 3;
    s.tree.max_leaves = 40;
    estimator::Estimator e = estimator::testing::made(s);
    std::vector<double> data;
    std::vector<std::int64_t> indices, indptr{0};
    SplitMix64 g(5);
    for (std::size_t r = 0; r < rows; ++r) {
        std::vector<std::int64_t> columns;
        while (columns.size() < per_row) {
            const auto c = static_cast<std::int64_t>(g.next_u64() % d);
            if (std::find(columns.begin(), columns.end(), c) == columns.end()) columns.push_back(c);
        }
        std::sort(columns.begin(), columns.end());
        for (const std::int64_t c : columns) {
            indices.push_back(c);
            data.push_back(1.0 + static_cast<double>(g.next_u64() % 7));
        }
        indptr.push_back(static_cast<std::int64_t>(indices.size()));
    }
    const sparse::Csr csr{data, indices, indptr, d};
    const room::Clustering clustering = estimator::leaf_clustering(e, d, sizeof(double));
    const double counted = room::tree_peak(clustering, e.settings.tree.leaf_cap, 0, rows, s.tree.max_leaves);
    heap_peak::reset();
    const std::size_t before = heap_peak::live();
    {
        // fit_csr's steps without its wrapper, which under the suite's SORVAN_CHECK_WRITES encodes the fitted state
        // and reads it back: no part of what the call takes.
        estimator::LocalHost host;
        Status st = estimator::stream_csr(e, csr, false);
        ASSERT_TRUE(st.ok()) << st.error();
        st = estimator::finalize(e, host, estimator::leaf_of_csr_rows(e, csr));
        ASSERT_TRUE(st.ok()) << st.error();
    }
    EXPECT_LE(static_cast<double>(heap_peak::peak() - before), counted);
}

// A rebuild that re-inserts the entries holds copies of them and a new structure beside the old one; one that only
// merges does not. The running measure, told the tree's merges since its last re-insertion, lets the first rebuild
// of a tree through and measures again each time the entries come back to max_leaves: the rebuild whose merges
// reach max_leaves is refused at the row that would start it, in a room that holds the tree but not the copies.
TEST(Room, TheRowThatWouldStartAReinsertionIsMeasuredFirst) {
    constexpr double MB = 1e6;
    constexpr std::uint64_t max_leaves = 20;
    std::uint64_t leaves = 0, merged = 0;
    room::LeafRoom r;
    r.most = UINT64_MAX - 1;
    r.n_features = 1000;
    r.max_leaves = max_leaves;
    r.room = 700 * MB;
    // The tree takes 20 MB a leaf: what the process may take falls with it.
    r.probe = [&] { return std::optional<std::uint64_t>(static_cast<std::uint64_t>(r.room - 20 * MB * leaves)); };
    r.ahead = [](std::uint64_t) { return 0.0; };
    r.fresh = [](std::uint64_t) { return 0.0; };
    r.shape = [&] { return room::LeafRoom::Shape{merged, 10}; };
    r.feature = 10 * MB;
    r.each = r.rate = 20 * MB;
    r.heap_start = memory::heap_bytes();
    r.top = max_leaves + 1;
    r.next = 1;
    const auto grow_to = [&](std::uint64_t to) {
        for (leaves = 1; leaves <= to; ++leaves) r.follow(leaves);
    };
    // The first rebuild merges 3 of the 20 a re-insertion waits for: the tree, 400 MB, and the refold's scratch fit.
    EXPECT_NO_THROW(grow_to(max_leaves));
    // It merged down to 18; the next one brings the merges to 21 and re-inserts: 180 MB of copies and a new structure
    // beside the tree, which the room does not hold.
    leaves = 18;
    r.follow(leaves);
    merged = 18;
    r.follow(19);
    leaves = max_leaves;
    EXPECT_THROW(r.follow(leaves), AllocationRefused);
}

// A one-shot fit's tree against each kind of limit apart: its clustering runs after the tree has freed its blocks of
// means, whose pages it takes again in resident memory but which may stay mapped in address space. A resident room
// between the two figures lets it through where the one figure of both is refused; the address space alone, or a
// resident room below its own figure, refuses it, naming the figure and the room that did not fit.
TEST(Room, AFitsTreeMeasuresResidentMemoryAndAddressSpaceApart) {
    constexpr std::uint64_t d = 30000, rows = 20000, max_leaves = 400, leaf_cap = 32;
    const Expected<Kind> kind = keywords::parse_method("kmeans", {});
    require(static_cast<bool>(kind), "a method of the test");
    model::HeadParams params;
    params.n_clusters = 5;
    const room::Clustering c = room::clustering(*kind, params, {}, FeatureKind::Spherical, sizeof(double), d);
    using Room = std::optional<std::uint64_t>;
    const auto rooms_of = [](Room address, Room resident) {
        return [=] { return memory::Rooms{address, resident}; };
    };
    const auto whole = [&](double b) { return Room(static_cast<std::uint64_t>(std::ceil(b))); };
    const double address = room::tree_peak(c, leaf_cap, 0, rows, max_leaves);
    const double resident =
        room::fit_tree_room(c, leaf_cap, 0, rows, max_leaves, rooms_of(std::nullopt, UINT64_MAX)).peak;
    // What a room must hold for a figure's check, and a room half way below it.
    const double fits = room::checked(resident) + 1e6;
    ASSERT_LT(fits, room::checked(address));
    const Room between = whole(fits), short_of = whole(resident / 2);
    // The one figure of both is refused in the room between.
    EXPECT_THROW(room::tree_room(c, leaf_cap, 0, rows, max_leaves, false, [&] { return between; })
                     .check(max_leaves + 1),
                 AllocationRefused);
    const auto text = [](double b) { return io::bytes_text(b, io::ByteUnits::Decimal); };
    struct Apart {
        Room address, resident;
        std::optional<double> refused;  // the figure named, with the room; none: let through
    };
    const std::vector<Apart> cases = {
        {std::nullopt, between, std::nullopt},
        {UINT64_MAX / 2, between, std::nullopt},
        {between, UINT64_MAX / 2, address},
        {UINT64_MAX / 2, short_of, resident},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Apart& a : cases) {
        SCOPED_TRACE(std::to_string(a.address.value_or(0)) + " / " + std::to_string(a.resident.value_or(0)));
        const room::LeafRoom r = room::fit_tree_room(c, leaf_cap, 0, rows, max_leaves, rooms_of(a.address, a.resident));
        if (!a.refused) {
            EXPECT_NO_THROW(r.check(max_leaves + 1));
            continue;
        }
        const Room room = a.address == UINT64_MAX / 2 ? a.resident : a.address;
        try {
            r.check(max_leaves + 1);
            ADD_FAILURE() << "not refused";
        } catch (const AllocationRefused& e) {
            const std::string named = "take about " + text(*a.refused) + " at their peak, and this process may take " +
                                      text(static_cast<double>(*room)) + " more";
            EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace sorvan
