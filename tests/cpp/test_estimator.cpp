// The estimator's life cycle without an interpreter: streaming, finalisation, prediction, the whole-batch fit and
// what an interrupted or refused call leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "estimator_fixture.hpp"
#include "sorvan/base/interrupt.hpp"
#include "sorvan/base/setting.hpp"
#include "sorvan/clustering/head_traits.hpp"
#include "sorvan/estimator/attributes.hpp"
#include "sorvan/estimator/constrained.hpp"
#include "sorvan/estimator/life_cycle.hpp"
#include "sorvan/estimator/reads.hpp"
#include "sorvan/estimator/sparse.hpp"
#include "sorvan/io/estimator_record.hpp"

namespace sorvan::estimator {
namespace {

using testing::fitted;
using testing::kmeans;
using testing::made;
using testing::two_blobs;
using testing::VectorRows;

std::vector<std::uint8_t> bytes_of(const Estimator& e) { return io::encode_estimator(e).value(); }

// Row i is in blob i % 2: the labels must follow the blobs, whatever the names.
void expect_blobs(const std::vector<std::int64_t>& labels) {
    ASSERT_GE(labels.size(), 2u);
    EXPECT_NE(labels[0], labels[1]);
    for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(labels[i], labels[i % 2]) << "row " << i;
}

TEST(EstimatorLifeCycle, StreamedChunksFinaliseAndPredictTheBlobs) {
    for (const bool wide : {true, false}) {
        Estimator e = made(kmeans());
        LocalHost host;
        const std::vector<double> all = two_blobs(200, 3);
        VectorRows first(std::vector<double>(all.begin(), all.begin() + 300), 3, wide);
        VectorRows second(std::vector<double>(all.begin() + 300, all.end()), 3, wide);
        ASSERT_TRUE(partial_fit(e, first).ok());
        ASSERT_TRUE(partial_fit(e, second).ok());
        // The first chunk fixed the precision; a chunk streams into the tree that exists.
        EXPECT_EQ(std::holds_alternative<TreeState<double>>(e.fitted.tree), wide);
        EXPECT_EQ(std::holds_alternative<TreeState<float>>(e.fitted.tree), !wide);
        EXPECT_EQ(e.fitted.dim, 3u);

        VectorRows rows(all, 3, wide);
        EXPECT_EQ(predict(e, rows, host).error(), MSG_PREDICT_UNFINALISED);
        ASSERT_TRUE(partial_fit(e, host).ok());
        EXPECT_TRUE(host.warnings.empty());
        const Expected<std::vector<std::int64_t>> labels = predict(e, rows, host);
        ASSERT_TRUE(labels.ok()) << labels.error();
        expect_blobs(*labels);
        EXPECT_EQ(clusters_found(e.fitted), 2u);
    }
}

TEST(EstimatorLifeCycle, RefusalsComeBeforeAnyChange) {
    LocalHost host;
    Estimator fresh = made(kmeans());
    EXPECT_EQ(partial_fit(fresh, host).error(), MSG_NO_ROWS_YET);
    VectorRows rows(two_blobs(10, 3), 3);
    EXPECT_EQ(predict(fresh, rows, host).error(), MSG_PREDICT_UNFINALISED);
    EXPECT_EQ(assign_microclusters(fresh, rows, host).error(), MSG_ASSIGN_NO_TREE);

    Estimator e = fitted(kmeans());
    const std::vector<std::uint8_t> before = bytes_of(e);
    VectorRows wider(two_blobs(10, 4), 4);
    EXPECT_EQ(partial_fit(e, wider).error(), MSG_DIM_MISMATCH);
    EXPECT_EQ(predict(e, wider, host).error(), MSG_DIM_MISMATCH);
    EXPECT_EQ(bytes_of(e), before);
}

TEST(EstimatorLifeCycle, FitResetsAndFitPredictLabelsByThePredictionRoute) {
    Estimator e = fitted(kmeans(), true, 200, 3);
    // A whole-batch fit starts over: another width and another precision are taken.
    VectorRows narrow(two_blobs(120, 2, 7), 2, false);
    LocalHost host;
    const Expected<std::vector<std::int64_t>> labels = fit_predict(e, narrow, host);
    ASSERT_TRUE(labels.ok()) << labels.error();
    EXPECT_TRUE(std::holds_alternative<TreeState<float>>(e.fitted.tree));
    EXPECT_EQ(e.fitted.dim, 2u);
    expect_blobs(*labels);
    EXPECT_EQ(*labels, predict(e, narrow, host).value());
}

TEST(EstimatorLifeCycle, FinalisationReportsItsWarningsToTheHost) {
    // Two leaves for eight clusters: the leaf budget cannot separate them.
    Settings s = kmeans(8);
    s.tree.threshold = 1e6;
    Estimator e = made(s);
    VectorRows rows(two_blobs(50, 2), 2);
    LocalHost host;
    ASSERT_TRUE(stream(e, rows, false).ok());
    ASSERT_TRUE(finalize(e, host).ok());
    ASSERT_EQ(host.warnings.size(), 1u);
    EXPECT_EQ(host.warnings[0], keywords::leaf_budget_warning(n_leaves(e.fitted), 8, 40).value());
}

// A host whose lock-free work is stopped, as Ctrl-C stops a leaf refit.
struct StoppingHost : LocalHost {
    template <class F>
    decltype(auto) unlocked(F&&) {
        throw interrupt::Interrupted{};
        return 0;
    }
};

TEST(EstimatorLifeCycle, AnInterruptedFitLeavesTheEstimatorAsItWas) {
    Settings s = kmeans();
    s.leaf_refit = 1;
    Estimator e = fitted(s);
    const std::vector<std::uint8_t> before = bytes_of(e);

    // Stopped after its reset and its streaming, in the refit.
    VectorRows other(two_blobs(80, 3, 9), 3, false);
    StoppingHost stopping;
    EXPECT_THROW((void)fit(e, other, stopping), interrupt::Interrupted);
    EXPECT_EQ(bytes_of(e), before);

    // Stopped by the caller's check at the first poll of the streaming.
    const interrupt::Scope scope([] { return true; });
    std::this_thread::sleep_for(interrupt::CHECK_INTERVAL + std::chrono::milliseconds(5));
    LocalHost host;
    EXPECT_THROW((void)fit_predict(e, other, host), interrupt::Interrupted);
    EXPECT_EQ(bytes_of(e), before);
}

// A host whose lock-free work cannot get its memory, as a leaf refit whose allocation fails.
struct StarvedHost : LocalHost {
    template <class F>
    decltype(auto) unlocked(F&&) {
        throw std::bad_alloc{};
        return 0;
    }
};

TEST(EstimatorLifeCycle, AFitRefusedAfterItsResetLeavesTheEstimatorAsItWas) {
    Settings s = kmeans();
    s.leaf_refit = 1;
    Spelling nmf;
    nmf.projection = "weighted-nmf";
    nmf.projection_dim = 2;
    Estimator e = made(s, nmf);
    const auto shifted = [](std::vector<double> v) {
        for (double& x : v) x += 1.0;
        return v;
    };
    VectorRows rows(shifted(two_blobs(200, 3)), 3);
    LocalHost host;
    ASSERT_TRUE(fit(e, rows, host).ok());
    const std::vector<std::uint8_t> before = bytes_of(e);

    // Rows the projection cannot take, refused by the streaming.
    std::vector<double> negative = shifted(two_blobs(80, 3, 9));
    negative[4] = -1.0;
    const std::string refusal = keywords::require_nonnegative(std::span<const double>(negative)).error();
    VectorRows refused(negative, 3);
    EXPECT_EQ(fit(e, refused, host).error(), refusal);
    EXPECT_EQ(bytes_of(e), before);
    EXPECT_EQ(fit_predict(e, refused, host).error(), refusal);
    EXPECT_EQ(bytes_of(e), before);

    // Memory that the leaf refit cannot get.
    VectorRows other(shifted(two_blobs(80, 3, 9)), 3, false);
    StarvedHost starved;
    EXPECT_THROW((void)fit(e, other, starved), std::bad_alloc);
    EXPECT_EQ(bytes_of(e), before);
}

TEST(EstimatorLifeCycle, AnInterruptedChunkKeepsWhatItInserted) {
    Estimator e = fitted(kmeans());
    ASSERT_TRUE(e.fitted.labels.has_value());
    const std::size_t leaves = n_leaves(e.fitted);
    const interrupt::Scope scope([] { return true; });
    std::this_thread::sleep_for(interrupt::CHECK_INTERVAL + std::chrono::milliseconds(5));
    VectorRows chunk(two_blobs(600, 3, 5), 3);
    EXPECT_THROW((void)partial_fit(e, chunk), interrupt::Interrupted);
    // The tree stays a streamed tree; the labels described the tree before the chunk.
    EXPECT_GE(n_leaves(e.fitted), leaves);
    EXPECT_FALSE(e.fitted.labels.has_value());
    EXPECT_EQ(e.fitted.dim, 3u);
}

// The rows of a call that another thread changed after the binding checked them: row `at` holds `value` from the
// `from`-th request on (for a fit 0: the intake before its reset, 1: the streaming, 2: the leaf refit, 3: the
// refinement sweeps; for a chunk 0: the streaming).
struct ChangedRows {
    VectorRows clean;
    VectorRows changed;
    int from;
    int asked = 0;

    ChangedRows(std::size_t at, double value, int from_request)
        : clean(two_blobs(120, 3, 4), 3), changed(two_blobs(120, 3, 4), 3), from(from_request) {
        changed.values[at * 3 + 1] = value;
    }
    bool is_double() const { return true; }
    template <class T>
    rows::View<T> rows(rows::Mode mode) {
        return asked++ < from ? clean.rows<T>(mode) : changed.rows<T>(mode);
    }
};

TEST(EstimatorLifeCycle, RowsChangedAfterTheirCheckNeverReachTheTree) {
    Settings s = kmeans();
    s.method = "ward";  // its NaN costs would be a broken invariant
    s.leaf_refit = 1;
    Settings refined = kmeans();
    refined.leaf_refit = 1;
    refined.refine = 2;
    for (const double value : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(),
                               1e300}) {
        // A fit, changed under its streaming, refit or refinement, leaves the previous fit in place.
        for (const auto& [settings, from] : {std::pair{s, 1}, std::pair{s, 2}, std::pair{refined, 3}}) {
            Estimator e = fitted(settings);
            const std::vector<std::uint8_t> before = bytes_of(e);
            ChangedRows rows(57, value, from);
            LocalHost host;
            EXPECT_THROW((void)fit(e, rows, host), bounds::RowsChanged) << value << " from request " << from;
            EXPECT_EQ(bytes_of(e), before);
        }
        Estimator e = fitted(s);
        // A chunk stops before the changed row, as a stop between two rows does: the rows before it went in.
        ChangedRows chunk(57, value, 0);
        try {
            (void)partial_fit(e, chunk);
            ADD_FAILURE() << value << ": the chunk went in";
        } catch (const bounds::RowsChanged& changed) {
            EXPECT_STREQ(changed.what(), bounds::MSG_ROWS_CHANGED_STREAM);
        }
        Estimator expected = fitted(s);
        VectorRows before_change({chunk.clean.values.begin(), chunk.clean.values.begin() + 57 * 3}, 3);
        ASSERT_TRUE(partial_fit(expected, before_change).ok());
        EXPECT_EQ(bytes_of(e), bytes_of(expected)) << value;
    }
}

// The suite runs with SORVAN_CHECK_WRITES=1 (checked_writes.cpp): a state the loader would refuse, drop the
// clustering of, or read back to other bytes ends the call that wrote it with a program fault naming the field.
TEST(EstimatorLifeCycle, AWrittenStateTheLoaderWouldNotTakeIsAProgramFault) {
    if (!setting::check_writes()) GTEST_SKIP() << "SORVAN_CHECK_WRITES is off";
    Settings g = kmeans();
    g.method = "gmm";
    const std::vector<std::pair<std::function<void(Fitted&)>, std::string>> cases = {
        {[](Fitted& f) { f.dim = 5; }, "the loader refuses the state: corrupt model: dim 5 differs"},
        {[](Fitted& f) { (*f.labels)[0] = 2; },
         "the loader drops the state's clustering: the model loads its tree without the saved clustering, which "
         "holds a value no fit writes: per-leaf label 2 names no column of the 2-column leaf posterior table"},
        // Within the room a load accepts, but the load divides the row by its sum.
        {[](Fitted& f) {
             const auto row = f.proba->values.begin();
             *std::max_element(row, row + static_cast<std::ptrdiff_t>(f.proba->k)) -= 0.005;
         },
         "the loaded state encodes `proba` to other bytes"},
    };
    for (const auto& [damage, message] : cases) {
        Estimator e = fitted(g);
        EXPECT_NO_THROW(check_written(e));
        damage(e.fitted);
        try {
            check_written(e);
            ADD_FAILURE() << message;
        } catch (const ProgramFault& fault) {
            EXPECT_EQ(std::string(fault.what()).rfind("a call wrote a state that does not load as written: " + message, 0),
                      0u)
                << fault.what();
        }
    }
}

// ----- every head and every call that writes a state, read back as it ends -----

// The blobs as CSR rows, every value stored.
struct CsrRows {
    std::vector<double> data;
    std::vector<std::int64_t> indices;
    std::vector<std::int64_t> indptr{0};
    std::uint64_t dim = 0;

    CsrRows(std::span<const double> values, std::size_t d) : data(values.begin(), values.end()), dim(d) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            indices.push_back(static_cast<std::int64_t>(i % d));
            if ((i + 1) % d == 0) indptr.push_back(static_cast<std::int64_t>(i + 1));
        }
    }
    sparse::Csr view() const { return {data, indices, indptr, dim}; }
};

// Runs calls that write the state of `e` and end with a clustering. Under the suite's SORVAN_CHECK_WRITES the loader
// reads each state back as its call ends: a state it refuses, drops the clustering of (a label past the clusters the
// settings allow, one no centre of the rule stands for, or a numbering with a gap where the head chose its count) or
// reads back otherwise is a program fault, named here with the case that wrote it.
template <class Calls>
void expect_written(const std::string& what, const Estimator& e, Calls&& calls) {
    try {
        const Status st = calls();
        EXPECT_TRUE(st.ok()) << what << ": " << st.error();
    } catch (const ProgramFault& fault) {
        ADD_FAILURE() << what << ": " << fault.what();
    }
    EXPECT_TRUE(e.fitted.labels.has_value()) << what;
}

template <class T>
Status status_of(const Expected<T>& result) {
    return result ? Status{} : Status{Error{result.error()}};
}

Settings small(std::string_view method, std::uint64_t n_clusters = 2) {
    Settings s = kmeans(n_clusters);
    s.method = method;
    return s;
}

// Every method name of every head, each fitted in both precisions; the heads that label the leaves themselves and
// can choose their count also at n_clusters=0, where the loader holds their labels to a numbering without gaps.
TEST(EstimatorWrites, EveryHeadWritesAStateThatLoadsAsWritten) {
    if (!setting::check_writes()) GTEST_SKIP() << "SORVAN_CHECK_WRITES is off";
    const std::vector<double> blobs = two_blobs(200, 3);
    std::vector<std::string_view> methods;
    for (const HeadTraits& head : HEAD_TRAITS) {
        for (std::size_t i = 0; head.built && i < head.selectors.size(); ++i) {
            if (std::ranges::find(methods, head.selectors[i]) == methods.end()) methods.push_back(head.selectors[i]);
        }
    }
    for (const std::string_view method : methods) {
        const HeadTraits& traits = head_traits(made(small(method)).settings.kind);
        std::vector<std::uint64_t> counts{2};
        if (traits.auto_k == AutoK::Chooses && traits.rule == model::Rule::Leaf) counts.push_back(0);
        for (const std::uint64_t k : counts) {
            for (const bool wide : {true, false}) {
                const std::string what = std::string(method) + " n_clusters=" + std::to_string(k) +
                                         (wide ? " float64" : " float32");
                Estimator e = made(small(method, k));
                VectorRows rows(blobs, 3, wide);
                LocalHost host;
                expect_written(what, e, [&] { return fit(e, rows, host); });
            }
        }
    }
}

// Each call that writes a state, on heads of each kind of labels: the nearest centre, the mixture's posterior, the
// leaves' own labels, and a head that finds its own count; then the settings that add a step to a whole-batch fit,
// and the constrained fit.
TEST(EstimatorWrites, EveryCallWritesAStateThatLoadsAsWritten) {
    if (!setting::check_writes()) GTEST_SKIP() << "SORVAN_CHECK_WRITES is off";
    const std::vector<double> blobs = two_blobs(200, 3);
    const std::span<const double> all(blobs), first = all.first(300), second = all.subspan(300);
    const CsrRows csr(all, 3), csr_first(first, 3), csr_second(second, 3);
    using Road = std::function<Status(Estimator&)>;
    const std::vector<std::pair<std::string, Road>> roads = {
        {"fit_predict", [&](Estimator& e) {
             VectorRows rows(blobs, 3);
             LocalHost host;
             return status_of(fit_predict(e, rows, host));
         }},
        {"partial_fit", [&](Estimator& e) {
             VectorRows a({first.begin(), first.end()}, 3), b({second.begin(), second.end()}, 3);
             LocalHost host;
             if (Status st = partial_fit(e, a); !st) return st;
             if (Status st = partial_fit(e, b); !st) return st;
             return partial_fit(e, host);
         }},
        {"fit_csr", [&](Estimator& e) {
             LocalHost host;
             return fit_csr(e, csr.view(), host);
         }},
        {"fit_predict_csr", [&](Estimator& e) {
             LocalHost host;
             return status_of(fit_predict_csr(e, csr.view(), host));
         }},
        {"partial_fit_csr", [&](Estimator& e) {
             LocalHost host;
             if (Status st = partial_fit_csr(e, csr_first.view()); !st) return st;
             if (Status st = partial_fit_csr(e, csr_second.view()); !st) return st;
             return partial_fit(e, host);
         }},
    };
    for (const std::string_view method : {"kmeans", "gmm", "average", "hdbscan"}) {
        for (const auto& [road, call] : roads) {
            Estimator e = made(small(method));
            expect_written(std::string(method) + " " + road, e, [&] { return call(e); });
        }
    }

    Settings refined = small("kmeans"), refitted = small("kmeans"), svd = small("kmeans"), nmf = small("gmm");
    refined.refine = 2;
    refitted.leaf_refit = 1;
    std::vector<double> positive(blobs);
    for (double& v : positive) v += 1.0;
    const std::vector<std::tuple<std::string, Settings, Spelling>> steps = {
        {"refine", refined, {}},
        {"leaf_refit", refitted, {}},
        {"svd", svd, {.feature = std::nullopt, .projection = "svd", .projection_dim = 2}},
        {"weighted-nmf", nmf, {.feature = std::nullopt, .projection = "weighted-nmf", .projection_dim = 2}},
    };
    for (const auto& [what, settings, words] : steps) {
        Estimator e = made(settings, words);
        VectorRows rows(positive, 3);
        LocalHost host;
        expect_written(what, e, [&] { return fit(e, rows, host); });
    }

    for (const bool wide : {true, false}) {
        Estimator e = made(small("kmeans"));
        VectorRows rows(blobs, 3, wide);
        // Rows 0 and 2 lie in one blob, row 1 in the other.
        expect_written(std::string("fit_constrained") + (wide ? " float64" : " float32"), e,
                       [&] { return fit_constrained(e, rows, {{0, 2}}, {{0, 1}}); });
    }
}

TEST(EstimatorReads, ATableBeyondTheRoomIsRefusedBeforeItIsMade) {
    int probes = 0;
    const room::Probe twenty_megabytes = [&] {
        ++probes;
        return std::optional<std::uint64_t>(20'000'000);
    };
    LocalHost host;
    const auto refusal = [](const auto& call) -> std::string {
        try {
            (void)call();
        } catch (const AllocationRefused& e) {
            return e.what();
        }
        return "not refused";
    };
    // Posteriors of 450,000 rows in 20 clusters, 72 MB; of 100 rows, too few to measure. The rows a call may pass
    // and the memory to give leave the check its spare (1/64 of the table and 8 MiB).
    Settings g = kmeans(20);
    g.method = "gmm";
    const Estimator mixture = fitted(g);
    VectorRows many(std::vector<double>(450'000 * 3, 1.0), 3);
    EXPECT_EQ(refusal([&] { return predict_proba(mixture, many, host, twenty_megabytes); }),
              "predict_proba does not fit in memory: the posteriors of 450000 rows in 20 clusters take about 72 MB, "
              "and this process may take 20 MB more; pass at most 58985 rows a call, or give the process 61.6 MB "
              "more");
    VectorRows few(two_blobs(100, 3), 3);
    EXPECT_TRUE(predict_proba(mixture, few, host, twenty_megabytes).ok());
    // The factors of two clusters of 1,500 columns, with a scatter and a leaf's covariance while one is made: 72 MB.
    const Estimator wide = fitted(kmeans(), true, 200, 1500);
    VectorRows rows(two_blobs(10, 1500), 1500);
    EXPECT_EQ(refusal([&] { return outlier_scores(wide, rows, "mahalanobis", host, twenty_megabytes); }),
              "outlier_scores(metric='mahalanobis') does not fit in memory: the covariance factors of 2 clusters of "
              "1500 columns take about 72 MB, and this process may take 20 MB more; use metric='radius', or give the "
              "process 61.6 MB more");
    EXPECT_TRUE(outlier_scores(wide, rows, "radius", host, twenty_megabytes).ok());
    EXPECT_EQ(probes, 2);
    // Only the clusters the rows reach are factored: rows of one blob fit where rows of both do not, and score as
    // they do beside rows of the other.
    const room::Probe seventy_megabytes = [] { return std::optional<std::uint64_t>(70'000'000); };
    VectorRows one(std::vector<double>(3 * 1500, 0.0), 1500);
    const Expected<std::vector<double>> alone = outlier_scores(wide, one, "mahalanobis", host, seventy_megabytes);
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(refusal([&] { return outlier_scores(wide, rows, "mahalanobis", host, seventy_megabytes); }),
              "outlier_scores(metric='mahalanobis') does not fit in memory: the covariance factors of 2 clusters of "
              "1500 columns take about 72 MB, and this process may take 70 MB more; use metric='radius', or give the "
              "process 11.6 MB more");
    // Rows that reach five clusters hold no more factors at once than fill 64 MiB: three of these.
    const Estimator five = fitted(kmeans(5), true, 200, 1500);
    VectorRows own(two_blobs(200, 1500), 1500);
    EXPECT_EQ(refusal([&] { return outlier_scores(five, own, "mahalanobis", host, twenty_megabytes); }),
              "outlier_scores(metric='mahalanobis') does not fit in memory: the covariance factors of 3 clusters of "
              "1500 columns take about 90 MB, and this process may take 20 MB more; use metric='radius', or give the "
              "process 79.8 MB more");
    std::vector<double> both(3 * 1500, 0.0);
    both.resize(4 * 1500, 20.0);
    VectorRows beside(std::move(both), 1500);
    const std::vector<double> together = outlier_scores(wide, beside, "mahalanobis", host).value();
    ASSERT_EQ(together.size(), 4U);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(together[i], (*alone)[i]);
}

}  // namespace
}  // namespace sorvan::estimator
