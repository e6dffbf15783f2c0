#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "heap_peak.hpp"
#include "sorvan/base/memory.hpp"
#include "sorvan/base/random.hpp"
#include "sorvan/io/text.hpp"
#include "sorvan/labelling/mixture.hpp"
#include "sorvan/labelling/pipeline.hpp"
#include "sorvan/labelling/room.hpp"
#include "sorvan/labelling/rule.hpp"
#include "sorvan/labelling/sparse.hpp"
#include "sorvan/summary/feature_bounds.hpp"
#include "sorvan/summary/tree_state.hpp"

namespace sorvan::sparse {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// How every refusal of wide leaves ends.
constexpr const char* REDUCE =
    "reduce n_features first (e.g. TruncatedSVD, then for tf-idf text method='spherical-kmeans' on the codes)";

// A CSR matrix that owns its arrays.
struct Matrix {
    std::vector<double> data;
    std::vector<std::int64_t> indices;
    std::vector<std::int64_t> indptr{0};
    std::uint64_t n_features = 0;

    Csr view() const { return {data, indices, indptr, n_features}; }
    std::size_t rows() const { return indptr.size() - 1; }

    void add_row(const std::vector<std::pair<std::int64_t, double>>& entries) {
        for (const auto& [c, v] : entries) {
            indices.push_back(c);
            data.push_back(v);
        }
        indptr.push_back(static_cast<std::int64_t>(data.size()));
    }

    // Row-major, a repeated column holding the sum of its values.
    std::vector<double> dense() const {
        std::vector<double> out(rows() * n_features, 0.0);
        for (std::size_t r = 0; r < rows(); ++r) {
            for (auto p = indptr[r]; p < indptr[r + 1]; ++p) {
                out[r * n_features + static_cast<std::size_t>(indices[p])] += data[p];
            }
        }
        return out;
    }
};

// Rows whose columns are each stored with probability `density`, values in [-2, 2); every seventh row repeats the
// row before it and every eleventh stores nothing.
Matrix random_matrix(std::size_t n, std::uint64_t d, double density, std::uint64_t seed, bool unit = false) {
    SplitMix64 g(seed);
    Matrix m;
    m.n_features = d;
    std::vector<std::pair<std::int64_t, double>> row;
    for (std::size_t r = 0; r < n; ++r) {
        if (r % 7 != 6) {
            row.clear();
            if (r % 11 != 10) {
                for (std::uint64_t c = 0; c < d; ++c) {
                    if (g.uniform() < density) row.emplace_back(static_cast<std::int64_t>(c), 4.0 * g.uniform() - 2.0);
                }
            }
            if (unit && !row.empty()) {
                double s = 0.0;
                for (const auto& e : row) s += e.second * e.second;
                for (auto& e : row) e.second /= std::sqrt(s);
            }
        }
        m.add_row(row);
    }
    return m;
}

TEST(SparseCsr, ChecksInOrderWithTheirMessages) {
    struct Case {
        const char* name;
        std::vector<double> data;
        std::vector<std::int64_t> indices;
        std::vector<std::int64_t> indptr;
        std::uint64_t n_features;
        std::string message;  // empty: accepted
    };
    const std::string cap = "n_features 1073741825 exceeds the sparse-native cap 1073741824: this path materialises "
                            "a dense centroid per micro-cluster, so reduce dimensionality first (e.g. TruncatedSVD)";
    const std::vector<Case> cases{
        {"valid, unsorted columns", {1.0, 2.0}, {2, 0}, {0, 2}, 3, ""},
        {"widest accepted", {1.0}, {1073741823}, {0, 1}, MAX_FEATURES, ""},
        {"no columns before anything else", {NaN}, {5}, {}, 0, "n_features must be > 0"},
        {"beyond the cap", {1.0}, {0}, {0, 1}, MAX_FEATURES + 1, cap},
        {"lengths differ", {1.0, 2.0}, {0}, {0, 1}, 3, "CSR data and indices must have equal length"},
        {"empty indptr", {}, {}, {}, 3, "CSR indptr must start at 0 and end at nnz"},
        {"indptr starts late", {1.0}, {0}, {1, 1}, 3, "CSR indptr must start at 0 and end at nnz"},
        {"indptr ends short", {1.0, 2.0}, {0, 1}, {0, 1}, 3, "CSR indptr must start at 0 and end at nnz"},
        {"indptr goes back", {1.0, 2.0}, {0, 1}, {0, 3, 2}, 3, "CSR indptr must be non-decreasing"},
        {"negative column", {1.0}, {-1}, {0, 1}, 3, "CSR column index out of range"},
        {"column at n_features", {1.0, NaN}, {0, 3}, {0, 2}, 3, "CSR column index out of range"},
        {"infinite value", {1.0, INFINITY}, {0, 1}, {0, 2}, 3, "data contains NaN or infinite values"},
    };
    for (const Case& c : cases) {
        const Status s = validate({c.data, c.indices, c.indptr, c.n_features});
        if (c.message.empty()) {
            EXPECT_TRUE(s) << c.name << ": " << s.error();
        } else {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error(), c.message) << c.name;
        }
    }
}

TEST(SparseOwnedCsr, RepeatedColumnsBecomeOneEntryAtTheirFirstPosition) {
    Matrix m;
    m.n_features = 5;
    m.add_row({{3, 1.0}, {1, 2.0}, {3, 2.0}, {3, -0.5}});
    m.add_row({{4, 1.0}, {0, 2.0}});  // unsorted, no repeat: kept as stored
    m.add_row({});
    OwnedCsr owned(m.view());
    owned.sum_repeated_columns();
    const Csr v = owned.view();
    EXPECT_EQ(std::vector<double>(v.data.begin(), v.data.end()), (std::vector<double>{2.5, 2.0, 1.0, 2.0}));
    EXPECT_EQ(std::vector<std::int64_t>(v.indices.begin(), v.indices.end()), (std::vector<std::int64_t>{3, 1, 4, 0}));
    EXPECT_EQ(std::vector<std::int64_t>(v.indptr.begin(), v.indptr.end()), (std::vector<std::int64_t>{0, 2, 4, 4}));
    EXPECT_EQ(m.data[0], 1.0);  // the caller's arrays are left alone

    Matrix unique = random_matrix(50, 8, 0.4, 3);
    OwnedCsr kept(unique.view());
    kept.sum_repeated_columns();
    EXPECT_EQ(kept.view().data.data(), unique.data.data());  // nothing to sum: no copy
}

TEST(SparseOwnedCsr, UnitLengthRows) {
    Matrix m;
    m.n_features = 3;
    m.add_row({{0, 3.0}, {2, 4.0}});
    m.add_row({{1, 0.0}});
    OwnedCsr owned(m.view());
    owned.scale_rows_to_unit_length();
    const Csr v = owned.view();
    EXPECT_EQ(std::vector<double>(v.data.begin(), v.data.end()), (std::vector<double>{0.6, 0.8, 0.0}));
    EXPECT_EQ(m.data[0], 3.0);
}

// Whatever the bound and threshold, each micro-cluster is the exact summary of the rows assigned to it: their count,
// their mean and their scatter about it.
TEST(SparseLeaderPass, EveryMicroClusterSummarisesItsRows) {
    const Matrix m = random_matrix(300, 40, 0.1, 7);
    const std::vector<double> x = m.dense();
    const std::size_t d = 40;
    struct Setting {
        std::uint64_t max_leaves;
        double threshold;
    };
    for (const Setting s : {Setting{1000, 0.0}, Setting{40, 0.0}, Setting{40, 3.0}, Setting{0, 0.0}, Setting{7, NaN},
                            Setting{100, -1.0}}) {
        const LeaderSummary summary = leader_pass(m.view(), s.max_leaves, s.threshold);
        const std::size_t k = summary.features.size();
        SCOPED_TRACE("max_leaves " + std::to_string(s.max_leaves) + ", threshold " + std::to_string(s.threshold));
        ASSERT_GE(k, 1u);
        ASSERT_LE(k, std::max<std::uint64_t>(s.max_leaves, 1));
        std::vector<double> count(k, 0.0), sum(k * d, 0.0);
        for (std::size_t r = 0; r < m.rows(); ++r) {
            const std::size_t j = summary.assign[r];
            ASSERT_LT(j, k);
            count[j] += 1.0;
            for (std::size_t c = 0; c < d; ++c) sum[j * d + c] += x[r * d + c];
        }
        std::vector<double> scatter(k, 0.0);
        for (std::size_t r = 0; r < m.rows(); ++r) {
            const std::size_t j = summary.assign[r];
            for (std::size_t c = 0; c < d; ++c) {
                const double diff = x[r * d + c] - sum[j * d + c] / count[j];
                scatter[j] += diff * diff;
            }
        }
        for (std::size_t j = 0; j < k; ++j) {
            const Spherical<double>& f = summary.features[j];
            ASSERT_EQ(f.w, count[j]) << "micro-cluster " << j;
            ASSERT_EQ(f.mean.size(), d);
            for (std::size_t c = 0; c < d; ++c) ASSERT_NEAR(f.mean[c], sum[j * d + c] / count[j], 1e-12);
            ASSERT_NEAR(f.ssd, scatter[j], 1e-9 * (1.0 + scatter[j])) << "micro-cluster " << j;
        }
    }
    // Without a bound that binds, exact copies share a micro-cluster (rows 5 and 6; the empty rows 10 and 21) and
    // every other row opens its own.
    const LeaderSummary free = leader_pass(m.view(), 1000, 0.0);
    EXPECT_EQ(free.assign[6], free.assign[5]);
    EXPECT_EQ(free.assign[21], free.assign[10]);
    std::set<std::vector<double>> distinct;
    for (std::size_t r = 0; r < m.rows(); ++r) distinct.emplace(x.begin() + r * d, x.begin() + (r + 1) * d);
    EXPECT_EQ(free.features.size(), distinct.size());
}

// Once the bound is reached, a row beyond the threshold joins only a micro-cluster below 32 n / bound rows; a join
// within the threshold ignores that ceiling.
TEST(SparseLeaderPass, FullSummaryKeepsTheWeightCeiling) {
    Matrix m;
    m.n_features = 41;
    for (std::int64_t c = 1; c <= 39; ++c) m.add_row({{c, 100.0}});  // 39 far rows open 39 micro-clusters
    for (int r = 0; r < 361; ++r) m.add_row({{0, 1.0}});             // then one more, joined by 360 copies
    // n = 400 and a bound of 40: the ceiling is 320 rows.
    const LeaderSummary strict = leader_pass(m.view(), 40, -1.0);
    ASSERT_EQ(strict.features.size(), 40u);
    EXPECT_EQ(strict.features[39].w, 320.0);
    double total = 0.0;
    for (const auto& f : strict.features) total += f.w;
    EXPECT_EQ(total, 400.0);
    const LeaderSummary joined = leader_pass(m.view(), 40, 0.0);
    EXPECT_EQ(joined.features[39].w, 361.0);
}

// The pass reads the caller's values after their check; one that another thread changed meanwhile is refused as
// the pass reads it, against the limit of dense rows of n_features columns, not of the row's stored values.
TEST(SparseLeaderPass, ValuesChangedAfterTheirCheckStopThePass) {
    const double limit = bounds::row_limit<double>(40);
    struct Change {
        double value;
        bool refused;
    };
    for (const Change c : {Change{NaN, true}, Change{-std::numeric_limits<double>::infinity(), true},
                           Change{limit, true}, Change{-limit, true}, Change{std::nextafter(limit, 0.0), false}}) {
        Matrix m = random_matrix(300, 40, 0.1, 7);
        m.data[m.data.size() / 2] = c.value;
        if (c.refused) {
            EXPECT_THROW((void)leader_pass(m.view(), 40, 0.0), bounds::RowsChanged) << c.value;
        } else {
            EXPECT_NO_THROW((void)leader_pass(m.view(), 40, 0.0)) << c.value;
        }
    }
}

// The clustering of wide leaves by `method` at its defaults, as the sparse road and the estimator's tree count it.
room::Clustering clustering_of(const char* method, std::uint64_t d, FeatureKind feature = FeatureKind::Spherical) {
    const Expected<Kind> kind = keywords::parse_method(method, {});
    require(static_cast<bool>(kind), "a method of the test");
    return room::clustering(*kind, model::HeadParams{}, keywords::ProjectionSpec{}, feature, sizeof(double), d);
}

// The room of the leader road: the peak of the pass and of the clustering of its micro-clusters, against what the
// process may take, measured once and only where the road can outgrow a few tens of MB. A refusal states a peak above
// that room, and the max_leaves it advises, asked for, fits the same room.
TEST(SparseLeafRoom, LeaderRoomRefusesWithThePeakItExpectsAndAdvisesWhatFits) {
    struct Case {
        const char* method;
        std::uint64_t n_features;
        std::optional<std::uint64_t> room;
        const char* advice;  // nullptr: not refused
    };
    const std::vector<Case> cases = {
        {"kmeans", 1000000, 2000000000, "pass max_leaves="},
        {"gmm", 1000000, 2000000000, "pass max_leaves="},
        // Not even one micro-cluster's sums and its clustering.
        {"kmeans", 1000000, 20000000, "no max_leaves fits: reduce n_features first"},
        // A d x d matrix per leaf and per component: no count of leaves helps.
        {"gmm-full", 20000, 10000000000,
         "no max_leaves fits: method='gmm-full' keeps a 20000 x 20000 matrix per leaf or per component; choose a "
         "diagonal head (method='gmm') or a projection (projection='svd'), or reduce n_features first"},
        {"kmeans", 1000000, 100000000000, nullptr},
        {"kmeans", 1000000, std::nullopt, nullptr},
        {"kmeans", 1000, 0, nullptr},  // a few MB at most: not measured
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.n_features) + " " +
                     std::to_string(c.room.value_or(0)));
        int probes = 0;
        const room::Probe probe = [&] {
            ++probes;
            return c.room;
        };
        const room::Clustering clustering = clustering_of(c.method, c.n_features);
        const room::LeafRoom room = room::leader_room(clustering, 1000, 2048, probe);
        EXPECT_EQ(probes, c.n_features > 1000 ? 1 : 0);
        if (c.advice == nullptr) {
            EXPECT_EQ(room.most, UINT64_MAX);
            continue;
        }
        ASSERT_LT(room.most, 1000u);
        const std::string refusal = room.refusal();
        EXPECT_GT(room.peak, static_cast<double>(*c.room));
        EXPECT_EQ(refusal, "the leaves do not fit in memory: with n_features=" + std::to_string(c.n_features) +
                               " and max_leaves=2048 they and their clustering take about " +
                               io::bytes_text(room.peak, io::ByteUnits::Decimal) +
                               " at their peak, and this process may take " +
                               io::bytes_text(static_cast<double>(*c.room), io::ByteUnits::Decimal) + " more; " +
                               room::advice(room.remedy));
        EXPECT_NE(refusal.find(c.advice), std::string::npos);
        EXPECT_TRUE(refusal.ends_with(REDUCE)) << refusal;
        if (room.remedy.max_leaves > 0) {
            EXPECT_GE(room.remedy.max_leaves, room.most / 2);
            EXPECT_EQ(room::leader_room(clustering, 1000, room.remedy.max_leaves, probe).most, UINT64_MAX);
        }
    }
}

// Advice never names a max_leaves below the n_clusters asked: where none that fits holds that many leaves, the
// refusal says so, with the memory to give and the count that fits. A head that finds its own count is advised
// fewer leaves as before, and a call that projects its leaves is not told to reduce its columns by a projection.
TEST(SparseLeafRoom, AdviceHoldsTheCountAsked) {
    struct Case {
        const char* method;
        std::uint64_t n_clusters;
        std::uint64_t svd;  // projection_dim of projection="svd"; 0: none
        double room;
        const char* advice;  // what the refusal advises after "more; "
    };
    const std::string below_count = "no max_leaves that fits holds n_clusters=8 leaves: give the process ";
    const std::vector<Case> cases = {
        {"kmeans", 8, 0, 250e6, below_count.c_str()},
        {"kmeans", 2, 0, 400e6, "pass max_leaves="},
        {"hdbscan", 8, 0, 150e6, "pass max_leaves="},
        {"kmeans", 8, 0, 2e9, "pass max_leaves="},
        {"kmeans", 8, 64, 2e9, "pass max_leaves="},
        // Its head keeps a 2000 x 2000 matrix per leaf of the codes: a smaller projection_dim helps.
        {"gmm-full", 8, 2000, 2e9, below_count.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.n_clusters) + " " + std::to_string(c.svd) + " " +
                     std::to_string(c.room));
        const Expected<Kind> kind = keywords::parse_method(c.method, {});
        ASSERT_TRUE(static_cast<bool>(kind));
        model::HeadParams head;

        head.n_clusters = c.n_clusters;
        keywords::ProjectionSpec projection;
        if (c.svd > 0) {
            projection.kind = keywords::ProjectionKind::Svd;
            projection.dim = c.svd;
        }
        const room::Clustering clustering =
            room::clustering(*kind, head, projection, FeatureKind::Spherical, sizeof(double), 1000000);
        const room::LeafRoom room = room::leader_room(clustering, 1000, 2048, [&] {
            return std::optional<std::uint64_t>(static_cast<std::uint64_t>(c.room));
        });
        ASSERT_LT(room.most, 1000u);
        const std::string refusal = room.refusal();
        const std::string advice = refusal.substr(refusal.find("more; ") + 6);
        EXPECT_TRUE(advice.starts_with(c.advice)) << refusal;
        const std::uint64_t m = room.remedy.max_leaves;
        ASSERT_GT(m, 0u);
        if (advice.starts_with("no max_leaves that fits")) {
            // The memory it names lets max_leaves=n_clusters through in the same process.
            EXPECT_LT(m, c.n_clusters);
            const std::string with = " more with max_leaves=" + std::to_string(c.n_clusters);
            ASSERT_NE(advice.find(with), std::string::npos) << refusal;
            const std::string given = advice.substr(below_count.size(), advice.find(with) - below_count.size());
            const double scale = given.ends_with(" GB") ? 1e9 : given.ends_with(" MB") ? 1e6 : 1.0;
            const double more = std::stod(given) * scale;
            const room::LeafRoom asked = room::leader_room(clustering, 1000, c.n_clusters, [&] {
                return std::optional<std::uint64_t>(static_cast<std::uint64_t>(c.room + more));
            });
            EXPECT_EQ(asked.most, UINT64_MAX) << given;
        } else if (std::string(c.method) != "hdbscan") {
            EXPECT_GE(m, c.n_clusters);
        }
        EXPECT_EQ(advice.find("TruncatedSVD") == std::string::npos, c.svd > 0) << refusal;
        EXPECT_EQ(advice.find("set projection_dim below") != std::string::npos, c.svd > 64) << refusal;
    }
}

// A call that copies its rows checks the copy with the pass's figure after it (require_copy), then the pass in the
// room the copy leaves: the advice of a refusal, and the memory it names for the count asked, pass both checks in a
// fresh process. The copy here leaves a few MB of its pages untouched (a row's repeated column summed), so the pass's
// room is more than the copy's check left it. Rows as 50,000 x 5,000 with 200 non-zeros make them.
TEST(SparseLeafRoom, AdviceGivenAfterACopyPassesTheCopysCheck) {
    const std::size_t rows = 50000;
    const double nnz = 200.0 * rows;
    struct Case {
        const char* method;
        double copy;       // the copy's bytes as checked
        double untouched;  // of them, what the copy never writes
        double room;       // what the process may take before the copy
    };
    const std::vector<Case> cases = {
        {"vmf", 16.0 * nnz, 3.2e6, 228e6},          {"vmf", 16.0 * nnz, 3.2e6, 300e6},
        {"spherical-kmeans", 8.0 * nnz, 0.0, 150e6}, {"kmeans", 16.0 * nnz, 3.2e6, 230e6},
        {"ward", 8.0 * nnz, 0.0, 150e6},            {"gmm", 16.0 * nnz, 3.2e6, 232e6},
    };
    const auto probe = [](double room) {
        return [room] { return std::optional<std::uint64_t>(static_cast<std::uint64_t>(room)); };
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.room));
        const room::Clustering clustering = clustering_of(c.method, 5000);
        // The call: the copy checked with the pass at max_leaves=2048 after it, then the pass in what is left.
        const auto call = [&](std::uint64_t max_leaves, double room) {
            const std::optional<double> read = room::require_copy(
                c.copy, "fit_predict_sparse", "a copy takes", room::leader_peak(clustering, rows, max_leaves),
                probe(room));
            return room::leader_room(clustering, rows, max_leaves, probe(room - c.copy + c.untouched),
                                     room::left_by_copy(c.copy, read));
        };
        const room::LeafRoom refused = call(2048, c.room);
        ASSERT_LT(refused.most, 2048u);
        std::vector<std::pair<std::uint64_t, double>> remedies;  // (max_leaves, memory given)
        if (refused.remedy.max_leaves > 0) remedies.emplace_back(refused.remedy.max_leaves, 0.0);
        if (refused.remedy.count_short_by > 0.0) {
            remedies.emplace_back(refused.remedy.count, refused.remedy.count_short_by);
        }
        ASSERT_FALSE(remedies.empty()) << refused.refusal();
        for (const auto& [max_leaves, more] : remedies) {
            SCOPED_TRACE(std::to_string(max_leaves) + " " + std::to_string(more));
            room::LeafRoom followed;
            EXPECT_NO_THROW(followed = call(max_leaves, c.room + more));
            EXPECT_EQ(followed.most, UINT64_MAX);
        }
    }
}

// The pass refuses before it opens a micro-cluster past the room, and within the room it is the pass without one.
TEST(SparseLeafRoom, LeaderPassRefusesBeforeItOpensOneTooMany) {
    const Matrix m = random_matrix(300, 40, 0.1, 7);
    const LeaderSummary free = leader_pass(m.view(), 40, 0.0);
    ASSERT_EQ(free.features.size(), 40u);
    for (const std::uint64_t most : {0u, 3u, 39u}) {
        room::LeafRoom room;
        room.most = most;
        room.n_features = 40;
        room.max_leaves = 40;
        try {
            (void)leader_pass(m.view(), 40, 0.0, room);
            ADD_FAILURE() << "not refused past " << most;
        } catch (const AllocationRefused& e) {
            EXPECT_EQ(std::string(e.what()), room.refusal());
        }
    }
    room::LeafRoom exact;
    exact.most = 40;
    const LeaderSummary within = leader_pass(m.view(), 40, 0.0, exact);
    EXPECT_EQ(within.assign, free.assign);
    ASSERT_EQ(within.features.size(), free.features.size());
    for (std::size_t j = 0; j < free.features.size(); ++j) EXPECT_EQ(within.features[j].mean, free.features[j].mean);
}

// A tree measured against a room of 20 MB that the test's own heap stands for (allocated bytes, written or not):
// what the tree takes beyond its certain bound (the blocks' growth, nodes, the allocator) is measured as it grows, so
// the default max_leaves is refused before the heap passes the room, the rows before the refusal staying. The
// max_leaves the refusal advises then takes every row and clusters its leaves within the room.
TEST(SparseLeafRoom, TreeIsRefusedWithinTheRoomItMeasuresAndTheAdviceClusters) {
    const Matrix m = random_matrix(3000, 2000, 0.05, 3);
    constexpr double LIMIT = 20e6;
    const room::Clustering clustering = clustering_of("kmeans", 2000, FeatureKind::Diagonal);
    std::uint64_t max_leaves = 2000;
    for (const bool refused : {true, false}) {
        TreeConfig<double> config;
        config.max_leaves = max_leaves;
        TreeState<double> state = TreeState<double>::make(FeatureKind::Diagonal, 2000, config);
        const double base = memory::heap_bytes();
        double largest = 0.0;
        const room::Probe probe = [&]() -> std::optional<std::uint64_t> {
            const double used = memory::heap_bytes() - base;
            largest = std::max(largest, used);
            return static_cast<std::uint64_t>(std::max(LIMIT - used, 0.0));
        };
        const room::LeafRoom room = room::tree_room(clustering, 32, 0, m.rows(), max_leaves, false, probe);
        if (refused) {
            try {
                insert_rows(state, m.view(), {}, room);
                ADD_FAILURE() << "not refused";
            } catch (const AllocationRefused& e) {
                const std::string refusal = e.what();
                SCOPED_TRACE(refusal);
                EXPECT_GT(state.n_leaves(), 0u);
                const std::size_t at = refusal.find("pass max_leaves=");
                ASSERT_NE(at, std::string::npos);
                max_leaves = std::stoull(refusal.substr(at + 16));
                ASSERT_LT(max_leaves, 2000u);
            }
            EXPECT_LE(largest, LIMIT);
            continue;
        }
        EXPECT_NO_THROW(insert_rows(state, m.view(), {}, room));
        heap_peak::reset();
        const double before = static_cast<double>(heap_peak::live());
        const auto& tree = std::get<CFTree<double, Diagonal>>(state.tree());
        const auto fit = pipeline::label_features_proba<Diagonal<double>>(
            std::span<const Diagonal<double>>(tree.entries), clustering.kind, clustering.head, clustering.projection);
        ASSERT_TRUE(static_cast<bool>(fit));
        EXPECT_LE(memory::heap_bytes() - base + static_cast<double>(heap_peak::peak()) - before, LIMIT);
        EXPECT_LE(largest, LIMIT);
    }
}

// The leaves a model holds cannot shrink: a clustering of them that does not fit says so, how much more it needs
// and what a new model in its place may hold; one that fits goes ahead.
TEST(SparseLeafRoom, HeldLeavesWhoseClusteringDoesNotFitAreRefusedSayingWhatFits) {
    const room::Clustering clustering = clustering_of("kmeans", 100000, FeatureKind::Diagonal);
    const double need = clustering.at(700);
    const auto with = [](double room) { return [room] { return std::optional<std::uint64_t>(room); }; };
    EXPECT_NO_THROW(room::require_clustering(clustering, 700, 32, 2000, with(room::required(need))));
    try {
        room::require_clustering(clustering, 700, 32, 2000, with(need / 2));
        ADD_FAILURE() << "not refused";
    } catch (const AllocationRefused& e) {
        const std::string text = e.what();
        const std::string head = "the clustering of the 700 leaves this model holds does not fit in memory: with "
                                 "n_features=100000, method='kmeans' takes about " +
                                 io::bytes_text(need, io::ByteUnits::Decimal) +
                                 " at its peak, and this process may take " +
                                 io::bytes_text(need / 2, io::ByteUnits::Decimal) +
                                 " more; max_leaves cannot shrink the 700 leaves this model holds: " +
                                 room::give_more(room::required(need) - need / 2) +
                                 ", fit a new model in its place with max_leaves=";
        EXPECT_EQ(text.substr(0, head.size()), head);
        EXPECT_TRUE(text.ends_with(std::string(" or fewer, or ") + REDUCE)) << text;
    }
}

// The max_leaves a refusal advises, read from its message; 0 when it advises none.
std::uint64_t advised_in(const std::string& refusal) {
    const std::size_t at = refusal.find("max_leaves=", refusal.find(';'));
    return at == std::string::npos ? 0 : std::stoull(refusal.substr(at + 11));
}

// A tree of 100,000 columns whose leaves take what the room's own figures do not foresee (node features, splits, the
// allocator), at a cost per leaf that is flat or grows with the leaves, against a room of 2 GB that a stand-in probe
// reports: the room measures the cost as the leaves grow and refuses, advising a max_leaves below the one refused,
// and a fresh call of the value advised, taking leaves at the same cost from the same room, goes through.
TEST(SparseLeafRoom, AdviceIsBelowTheValueRefusedAndAFreshCallOfItGoesThrough) {
    const room::Clustering clustering = clustering_of("kmeans", 100000, FeatureKind::Diagonal);
    constexpr double ROOM = 2e9;
    struct Case {
        double flat;    // bytes per leaf
        double growth;  // and per leaf and per leaf held besides
        std::uint64_t max_leaves;
    };
    for (const Case c : {Case{4e6, 0.0, 2000}, Case{15e6, 0.0, 2000}, Case{15e6, 0.0, 150},
                         Case{5e6, 1e5, 2000}, Case{5e6, 1e5, 150}}) {
        SCOPED_TRACE(std::to_string(c.flat) + " " + std::to_string(c.growth) + " " + std::to_string(c.max_leaves));
        std::uint64_t leaves = 0;
        const room::Probe probe = [&] {
            const double e = static_cast<double>(leaves);
            return std::optional<std::uint64_t>(std::max(ROOM - e * c.flat - e * e * c.growth, 0.0));
        };
        room::LeafRoom room = room::tree_room(clustering, 32, 0, 2000, c.max_leaves, false, probe);
        std::string refusal;
        try {
            for (leaves = 1; leaves <= c.max_leaves; ++leaves) room.follow(leaves);
        } catch (const AllocationRefused& e) {
            refusal = e.what();
        }
        ASSERT_NE(refusal.find("pass max_leaves="), std::string::npos) << refusal;
        const std::uint64_t advised = advised_in(refusal);
        EXPECT_LT(advised, c.max_leaves) << refusal;
        leaves = 0;
        room::LeafRoom fresh = room::tree_room(clustering, 32, 0, 2000, advised, false, probe);
        for (leaves = 1; leaves <= advised; ++leaves) ASSERT_NO_THROW(fresh.follow(leaves)) << leaves;
    }
}

// A stream keeps the leaves it took before a refusal, so its refusal speaks of the leaves its model then holds and,
// where it measured what its leaves take, of a new model in its place; a stream that holds none, and a fit, which
// keeps the model it had, advise max_leaves.
TEST(SparseLeafRoom, AStreamsRefusalSpeaksOfTheLeavesItsModelHolds) {
    const room::Clustering clustering = clustering_of("kmeans", 100000, FeatureKind::Diagonal);
    struct Case {
        std::uint64_t entries;  // held before the call
        bool stream;
        double room;
        const char* says;  // nullptr: the refusal speaks of no leaves held
    };
    const std::vector<Case> cases = {
        // Refused before its first row: the held leaves and their clustering do not fit.
        {300, true, 2e8, " more, or reduce n_features first"},
        {0, true, 1e6, nullptr},
        // Refused as its leaves grow: it holds those of the rows before.
        {40, true, 1e9, " more, fit a new model in its place with max_leaves="},
        {0, true, 1e9, " more, fit a new model in its place with max_leaves="},
        {0, false, 1e9, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.entries) + (c.stream ? " stream " : " fit ") + std::to_string(c.room));
        std::uint64_t leaves = c.entries;
        const room::Probe probe = [&] {
            return std::optional<std::uint64_t>(std::max(c.room - 4e6 * static_cast<double>(leaves - c.entries), 0.0));
        };
        room::LeafRoom room = room::tree_room(clustering, 32, c.entries, 2000, 2000, c.stream, probe);
        std::string refusal;
        try {
            room.check(std::max<std::uint64_t>(c.entries, 1), c.entries);
            for (leaves = c.entries + 1; leaves <= 2000; ++leaves) room.follow(leaves);
        } catch (const AllocationRefused& e) {
            refusal = e.what();
        }
        ASSERT_FALSE(refusal.empty());
        if (c.says == nullptr) {
            EXPECT_EQ(refusal.find("cannot shrink"), std::string::npos) << refusal;
            EXPECT_NE(refusal.find(c.room > 1e8 ? "; pass max_leaves=" : "; no max_leaves fits"), std::string::npos)
                << refusal;
            continue;
        }
        const std::string held =
            "max_leaves cannot shrink the " + std::to_string(leaves) + " leaves this model holds: give the process ";
        EXPECT_NE(refusal.find(held), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
    }
}

// A chunk into a model that holds many leaves makes their blocks of means as its rows start to go in: where the
// process takes just what the figures say (the blocks at once, then each leaf's figure), the measures that follow
// count the blocks once, among what the chunk took, and every row goes in.
TEST(SparseLeafRoom, AChunkCountsTheBlocksOfTheLeavesHeldOnce) {
    const room::Clustering clustering = clustering_of("kmeans", 5000, FeatureKind::Diagonal);
    constexpr std::uint64_t HELD = 1440, ROWS = 360, MAX_LEAVES = 2000;
    const double space = room::checked(room::tree_peak(clustering, 32, HELD, ROWS, MAX_LEAVES, true)) + 1e6;
    bool running = false;
    std::uint64_t leaves = HELD;
    double blocks = 0.0, each = 0.0;
    const room::Probe probe = [&] {
        const double taken = running ? blocks + static_cast<double>(leaves - HELD) * each : 0.0;
        return std::optional<std::uint64_t>(space - taken);
    };
    room::LeafRoom room = room::tree_room(clustering, 32, HELD, ROWS, MAX_LEAVES, true, probe);
    ASSERT_GT(room.packed, 0.0);
    blocks = room.packed;
    each = room.each;
    room.check(HELD, HELD);
    running = true;
    for (leaves = HELD; leaves <= HELD + ROWS; ++leaves) ASSERT_NO_THROW(room.follow(leaves)) << leaves;
}

// Settings beyond what the leaves can use take no room they cannot use, as the tree and the projections treat them:
// a leaf's block of means holds at most the entries there are, and a projection at most as many components as the
// leaves have columns.
TEST(SparseLeafRoom, SettingsBeyondWhatTheLeavesUseTakeNoRoomForIt) {
    const Expected<Kind> kmeans = keywords::parse_method("kmeans", {});
    ASSERT_TRUE(static_cast<bool>(kmeans));
    const auto with_projection = [&](std::optional<keywords::ProjectionKind> kind, std::uint64_t dim) {
        return room::clustering(*kmeans, model::HeadParams{}, keywords::ProjectionSpec{kind, false, 100, dim},
                                FeatureKind::Diagonal, sizeof(double), 4);
    };
    constexpr std::uint64_t HUGE = std::uint64_t{1} << 31;
    const auto gigabyte = [] { return std::optional<std::uint64_t>(1000000000); };
    struct Case {
        room::Clustering clustering;
        std::uint64_t leaf_cap;
    };
    for (const Case& c : {Case{with_projection(std::nullopt, 64), HUGE},
                          Case{with_projection(keywords::ProjectionKind::Svd, HUGE), 32},
                          Case{with_projection(keywords::ProjectionKind::Nmf, HUGE), 32}}) {
        SCOPED_TRACE(std::to_string(c.leaf_cap) + " " + std::to_string(c.clustering.projection.dim));
        EXPECT_EQ(room::tree_room(c.clustering, c.leaf_cap, 0, 300, 2000, false, gigabyte).most, UINT64_MAX);
        EXPECT_NO_THROW(room::require_one_shot(c.clustering, c.leaf_cap, 300, 2000, 1, gigabyte));
        EXPECT_NO_THROW(room::require_clustering(c.clustering, 300, c.leaf_cap, 2000, gigabyte));
    }
}

// Rows of a few columns: fewer columns would not make their leaves fit, so the refusal advises fewer leaves or more
// memory, and never a reduction of n_features.
TEST(SparseLeafRoom, NarrowRowsAreAdvisedFewerLeavesOrMoreMemory) {
    const room::Clustering clustering = clustering_of("kmeans", 2, FeatureKind::Diagonal);
    for (const double room : {2e8, 100.0}) {
        try {
            const auto probe = [room] { return std::optional<std::uint64_t>(room); };
            room::require_one_shot(clustering, 32, 10000000, 5000000, 1, probe);
            ADD_FAILURE() << "not refused";
        } catch (const AllocationRefused& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.find("n_features first"), std::string::npos) << text;
            EXPECT_TRUE(text.ends_with(" more")) << text;
            EXPECT_NE(text.find(room > 1e6 ? "; pass max_leaves=" : "; no max_leaves fits: give the process "),
                      std::string::npos)
                << text;
        }
    }
}

// The dense one-shot road refuses leaves of a d x d matrix each before its builds take them, naming the kind that
// does without.
TEST(SparseLeafRoom, OneShotLeavesOfAMatrixEachAreRefusedBeforeTheBuilds) {
    const room::Clustering clustering = clustering_of("kmeans", 600, FeatureKind::Full);
    const auto room = [] { return std::optional<std::uint64_t>(200000000); };
    try {
        room::require_one_shot(clustering, 32, 5000, 2000, 2, room);
        ADD_FAILURE() << "not refused";
    } catch (const AllocationRefused& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("with n_features=600 and max_leaves=2000 they and their clustering take about "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string(" or fewer, choose feature='diagonal', or ") + REDUCE),
                  std::string::npos)
            << text;
    }
    EXPECT_NO_THROW(
        room::require_one_shot(clustering, 32, 5000, 2000, 2, [] { return std::optional<std::uint64_t>(); }));
}

TEST(SparseRule, CentresAreTheWeightedMeansOfPresentLabels) {
    std::vector<Spherical<double>> features(4);
    const std::vector<std::vector<double>> means{{1.0, 0.0}, {9.0, 9.0}, {3.0, 4.0}, {0.0, -2.0}};
    const std::vector<double> weights{1.0, 5.0, 3.0, 2.0};
    for (std::size_t i = 0; i < 4; ++i) {
        features[i].w = weights[i];
        features[i].mean = means[i];
    }
    const std::vector<std::int64_t> labels{1, -1, 1, 3};  // 0 and 2 hold nothing, the noise leaf is left out
    const auto rule = SparseRule::centers(features, labels, 2, false);
    ASSERT_TRUE(rule);
    const auto& c = std::get<SparseRule::Centers>(rule->value);
    EXPECT_EQ(c.labels, (std::vector<std::int64_t>{1, 3}));
    // Column-major: (2.5, 3) for label 1, (0, -2) for label 3.
    EXPECT_EQ(c.centres, (std::vector<double>{2.5, 0.0, 3.0, -2.0}));
    EXPECT_EQ(c.sqnorms, (std::vector<double>{15.25, 4.0}));

    const auto unit = SparseRule::centers(features, labels, 2, true);
    const auto& u = std::get<SparseRule::Centers>(unit->value);
    EXPECT_NEAR(u.centres[0], 2.5 / std::sqrt(15.25), 1e-15);
    EXPECT_EQ(u.centres[3], -1.0);
    EXPECT_NEAR(u.sqnorms[0], 1.0, 1e-15);

    EXPECT_FALSE(SparseRule::centers(features, std::vector<std::int64_t>{-1, -1, -1, -1}, 2, false));
}

// The sparse scores of each kernel pick the component the dense log-joint picks, sequentially below 4096 rows and in
// parallel from there on.
TEST(SparseRule, PosteriorLabelsAsTheDenseMixture) {
    const std::uint64_t d = 12;
    const Matrix m = random_matrix(4096, d, 0.3, 21, true);
    SplitMix64 g(5);
    auto rows_of = [&](std::size_t k, double scale) {
        Mixture::Rows<double> out(k, std::vector<double>(d));
        for (auto& row : out) {
            for (double& v : row) v = scale * (2.0 * g.uniform() - 1.0);
        }
        return out;
    };
    Mixture::Rows<double> inv_var = rows_of(3, 1.0);
    for (auto& row : inv_var) {
        for (double& v : row) v = std::abs(v) + 0.5;
    }
    Mixture::Rows<double> axes = rows_of(3, 1.0);
    for (auto& row : axes) {
        double s = 0.0;
        for (double v : row) s += v * v;
        for (double& v : row) v /= std::sqrt(s);
    }
    const std::vector<double> logw{-1.0, -0.7, -1.5};
    const Mixture diagonal{logw, Kernel{Kernel::Diagonal{rows_of(3, 0.5), inv_var}}};
    const Mixture vmf{logw, Kernel{Kernel::Vmf{axes, {4.0, 9.0, 2.0}}}};
    const Mixture watson{logw, Kernel{Kernel::Watson{axes, {4.0, 9.0, 2.0}}}};

    const std::vector<double> dense = m.dense();
    Matrix head = m;
    head.indptr.pop_back();
    head.data.resize(static_cast<std::size_t>(head.indptr.back()));
    head.indices.resize(head.data.size());
    for (const Mixture* mixture : {&diagonal, &vmf, &watson}) {
        const auto rule = SparseRule::posterior(*mixture);
        ASSERT_TRUE(rule);
        const std::vector<std::int64_t> all = rule->label_rows(m.view());
        EXPECT_EQ(all, PointRule(PointRule::Posterior{*mixture}).label_rows<double>(dense, 4096, d))
            << "kernel " << mixture->kernel.tag();
        const std::vector<std::int64_t> first = rule->label_rows(head.view());
        EXPECT_EQ(first, std::vector<std::int64_t>(all.begin(), all.end() - 1)) << "kernel " << mixture->kernel.tag();
    }
    const Mixture full = Mixture::full<double>(std::vector<double>{1.0}, Mixture::Rows<double>{{0.0}},
                                               std::vector<Mixture::Rows<double>>{{{1.0}}}, std::vector<double>{0.0});
    EXPECT_FALSE(SparseRule::posterior(full));
}

}  // namespace
}  // namespace sorvan::sparse
