// The estimator record without an interpreter: bytes to estimator to bytes, the documented head of a default
// record, absent keys, and every class of refusal a load makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "estimator_fixture.hpp"
#include "io_bytes.hpp"
#include "io_check.hpp"
#include "sorvan/estimator/reads.hpp"
#include "sorvan/io/estimator_record.hpp"
#include "sorvan/io/gzip.hpp"
#include "sorvan/io/text.hpp"
#include "sorvan/labelling/rule_bounds.hpp"

namespace sorvan::io {
namespace {

using estimator::Estimator;
using estimator::LocalHost;
using estimator::Settings;
using estimator::testing::fitted;
using estimator::testing::kmeans;
using estimator::testing::made;
using estimator::testing::two_blobs;
using estimator::testing::VectorRows;
using testing::Bytes;
using testing::hex;

// Encoding does not judge the estimator: the tests below also pass altered ones through here to
// get images that a load must refuse.
Bytes encoded(const Estimator& e) {
    Expected<Bytes> bytes = encode_estimator(e);
    EXPECT_TRUE(bytes.ok());
    return std::move(*bytes);
}

// The CBOR inside an image: what `decode` also takes bare.
Bytes gunzip(const Bytes& member) {
    GzipDecoder gz(member);
    Bytes out;
    for (;;) {
        // An empty chunk marks the end of the content. EXPECT does not leave the function, so a
        // failed chunk has to end the loop as well.
        Result<std::span<const std::uint8_t>> chunk = gz.next();
        EXPECT_TRUE(chunk.ok());
        if (!chunk.ok() || chunk->empty()) return out;
        // The chunk is copied out before the decoder is asked for the next one.
        out.insert(out.end(), chunk->begin(), chunk->end());
    }
}

// `bytes` with the first `from` replaced by `to`.
Bytes replaced(Bytes bytes, const Bytes& from, const Bytes& to) {
    // The first match is the one replaced, so a short pattern must not occur earlier in the record
    // than the place meant.
    const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    EXPECT_NE(at, bytes.end());
    // Taken before the erase, which invalidates `at`; the insertion point is rebuilt from it. `to`
    // may have another length, or be empty to cut the bytes out. Counts and length prefixes
    // elsewhere in the CBOR are left to the caller.
    const auto offset = at - bytes.begin();
    bytes.erase(at, at + static_cast<std::ptrdiff_t>(from.size()));
    bytes.insert(bytes.begin() + offset, to.begin(), to.end());
    return bytes;
}

// "ok", the refusal, or the warning of a load that dropped the clustering results.
std::string load_error(const Bytes& bytes) {
    // The refusal wins over the warning, and the warning over "ok", so a single string tells the
    // three results of a load apart.
    Expected<Loaded> e = decode_estimator(bytes);
    return !e.ok() ? e.error() : e->warning.value_or("ok");
}

// Wraps a cause in the library's own wording of the warning, so the cases below spell out the
// cause alone.
std::string dropped(const std::string& what) { return dropped_clustering(what); }

// Differs from kmeans() in the method alone; the fits below rely on it for a posterior table and a
// posterior rule.
Settings gmm() {
    Settings s = kmeans();
    s.method = "gmm";
    return s;
}

// Estimators are compared through their encodings: encode, load, encode again, and the two images
// must be equal byte for byte. That covers what the record writes without needing a comparison of
// two estimators.
TEST(EstimatorRecord, BytesToEstimatorToBytes) {
    Settings fuzzy = kmeans();
    fuzzy.head.fuzzifier = 1.5;
    fuzzy.method = "fuzzy-cmeans";
    const estimator::Spelling projected{std::nullopt, "svd", 2, 7};
    Settings beamed = kmeans();
    beamed.route_beam = 3;
    const std::vector<Estimator> cases = {
        made(Settings{}),                                 // never fitted
        fitted(kmeans(), true),                           // double tree, centre rule
        fitted(gmm(), false),             // single-precision tree, posterior table
        [&] {
            // Built in a lambda because the projection is given to made() and the fit is a
            // separate step with its own check.
            Estimator e = made(fuzzy, projected);
            VectorRows rows(two_blobs(150, 3), 3);
            LocalHost host;
            EXPECT_TRUE(estimator::fit(e, rows, host).ok());
            return e;
        }(),                                              // projection components, fuzzy rule
        [&] {
            Estimator e = fitted(beamed);
            VectorRows chunk(two_blobs(40, 3, 3), 3);
            // The chunk arrives after the fit, so the tree has moved on from the state in which it
            // was last finalised, and the record must carry that too.
            EXPECT_TRUE(estimator::partial_fit(e, chunk).ok());
            return e;
        }(),                                              // streamed after its finalisation
    };
    for (const Estimator& e : cases) {
        const Bytes bytes = encoded(e);
        Expected<Loaded> loaded = decode_estimator(bytes);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        // A warning here would mean that the load dropped the clustering results of a sound
        // estimator.
        EXPECT_EQ(loaded->warning, std::nullopt);
        EXPECT_EQ(encoded(loaded->estimator), bytes);
        // Bare CBOR loads the same estimator.
        Expected<Loaded> bare = decode_estimator(gunzip(bytes));
        ASSERT_TRUE(bare.ok()) << bare.error();
        EXPECT_EQ(encoded(bare->estimator), bytes);
        // The estimator that was never fitted has no labels to predict with. For the others, new
        // rows of the fitted width must get the same labels from the original and from the loaded
        // copy.
        if (e.fitted.labels) {
            VectorRows rows(two_blobs(30, e.fitted.dim, 11), e.fitted.dim);
            LocalHost host;
            EXPECT_EQ(estimator::predict(loaded->estimator, rows, host).value(),
                      estimator::predict(e, rows, host).value());
        }
    }
}

// Pins the order and the spelling of the keys at both ends of the record, which a round trip alone
// would not notice changing.
TEST(EstimatorRecord, ADefaultEstimatorWritesTheDocumentedHead) {
    const Bytes cbor = gunzip(encoded(made(Settings{})));
    // [2, {"feature": "diagonal", "kind": {"Parametric": "Gmm"}, "route": "Euclidean", "method": "gmm", ...
    const Bytes head = hex(
        "82 02 b8 2f 67 66 65 61 74 75 72 65 68 64 69 61 67 6f 6e 61 6c 64 6b 69 6e 64 a1 6a 50 61 72 61 6d 65 74 72 "
        "69 63 63 47 6d 6d 65 72 6f 75 74 65 69 45 75 63 6c 69 64 65 61 6e 66 6d 65 74 68 6f 64 63 67 6d 6d");
    // b8 2f in the head opens a map of 47 entries. The size is asserted first because the next
    // line reads head.size() bytes from the front.
    ASSERT_GE(cbor.size(), head.size());
    EXPECT_EQ(Bytes(cbor.begin(), cbor.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    // ... "route_beam": 1, "leaf_refit": 0, "canonical_order": false}]
    const Bytes tail = hex("6a 72 6f 75 74 65 5f 62 65 61 6d 01 6a 6c 65 61 66 5f 72 65 66 69 74 00 6f 63 61 6e 6f 6e "
                           "69 63 61 6c 5f 6f 72 64 65 72 f4");
    // Both run backwards from their last byte, so the tail is matched without knowing where it
    // starts. f4 is false, the value of the last key.
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), cbor.rbegin()));
}

// Works on the bare CBOR, so that entries can be cut out without rebuilding a gzip trailer.
TEST(EstimatorRecord, AbsentKeysTakeTheirDefaultsAndRequiredOnesAreNamed) {
    const Bytes cbor = gunzip(encoded(made(Settings{})));
    // Without "route_beam": 1 the estimator routes greedily with 0; without "fuzzifier" the default stays.
    Bytes fewer = replaced(cbor, hex("6a 72 6f 75 74 65 5f 62 65 61 6d 01"), {});
    // The key with its value 2.0 goes as a whole; a key left without a value would shift the
    // reading of the entries after it.
    fewer = replaced(fewer, hex("69 66 75 7a 7a 69 66 69 65 72 f9 40 00"), {});
    // Two entries are gone, so the map's count must fall from 47 (2f) to 45 (2d); otherwise the
    // map would promise more entries than follow.
    fewer = replaced(fewer, hex("b8 2f"), hex("b8 2d"));
    Expected<Loaded> loaded = decode_estimator(fewer);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // A missing key does not mean the value of a new estimator: that one writes 1, while a record
    // without the key loads as 0.
    EXPECT_EQ(loaded->estimator.settings.route_beam, 0u);
    EXPECT_EQ(loaded->estimator.settings.head.fuzzifier, 2.0);
    // An empty record names the first required key.
    EXPECT_EQ(load_error(hex("82 02 a0")), testing::semantic("missing field `feature`"));
}

// One row of a table: `change` spoils a copy of a sound estimator, `message` is what load_error
// must then return, and `name` labels a failure.
struct Refusal {
    const char* name;
    std::function<void(Estimator&)> change;
    // Empty in the next test where just the start of the message is known, and "ok" in a later one
    // for values that must load.
    std::string message;
};

// Every refusal of a load, and beside them the two clustering values that are dropped with a warning instead.
TEST(EstimatorRecord, EveryRefusalOfALoad) {
    const auto leaves = [](const Estimator& e) { return estimator::n_leaves(e.fitted); };
    // Each case makes one thing wrong in an otherwise sound estimator and expects the exact
    // message, so a refusal for another reason does not pass. The settings hold both a text and
    // the value derived from it, and the second and third cases make the two disagree.
    const std::vector<Refusal> refusals = {
        {"a setting the constructor refuses", [](Estimator& e) { e.settings.tree.decay = -1.0; },
         "corrupt model: " + keywords::check_decay(-1.0).error()},
        {"a head selector its texts do not give",
         [](Estimator& e) { e.settings.kind = Kind::ScaleSpace{}; },
         "corrupt model: the head selector is not the one method='kmeans' and its keywords give"},
        {"a routing distance its text does not give",
         [](Estimator& e) { e.settings.tree.route = RouteKind::Manhattan; },
         "corrupt model: the routing distance is not the one distance='euclidean' gives"},
        {"a tree that fails its own check",
         [](Estimator& e) {
             // 1000 is meant to lie past the nodes of this small tree. The visit is needed because
             // the tree's type depends on its feature kind.
             std::visit([](auto& t) { t.root = 1000; }, std::get<TreeState<double>>(e.fitted.tree).tree());
         },
         ""},
        {"a width other than the tree's", [](Estimator& e) { e.fitted.dim = 7; },
         "corrupt model: dim 7 differs from the tree's dimension 3"},
        {"labels shorter than the tree", [](Estimator& e) { e.fitted.labels->pop_back(); },
         estimator::MSG_LABELS_MISMATCH},
        {"a label past the leaves", [&](Estimator& e) { e.fitted.labels->back() = leaves(e); },
         dropped("a per-leaf label lies outside -1 and the leaf count")},
        {"a posterior table of another size", [](Estimator& e) { e.fitted.proba = Proba{{0.5, 0.5}, 2}; },
         estimator::MSG_PROBA_MISMATCH},
        {"labels without a tree",
         [](Estimator& e) {
             // A finalisation that finds no tree drops the rule too.
             e.fitted.tree = std::monostate{};
             // The width and the rule go with the tree so that the labels, still present though
             // empty, are what the load objects to.
             e.fitted.dim = 0;
             e.fitted.rule.reset();
             e.fitted.labels->clear();  // longer ones are refused while they are read
         },
         estimator::MSG_LABELS_MISMATCH},
        {"a point rule of another width",
         [](Estimator& e) { std::get<PointRule::Centers>(e.fitted.rule->value).rows.pop_back(); },
         "corrupt model: the point rule's centres are not 3-dimensional"},
        {"a fuzzy rule's fuzzifier at 1",
         [](Estimator& e) {
             // The new rule copies the labels and centres out of the old one before the assignment
             // replaces it, so `c` is valid for as long as it is read.
             const auto& c = std::get<PointRule::Centers>(e.fitted.rule->value);
             e.fitted.rule = PointRule{PointRule::Fuzzy{c.labels, c.rows, 1.0}};
         },
         dropped("the fuzzy point rule's fuzzifier is not finite and above 1")},
        {"projection components without their error",
         [](Estimator& e) { e.fitted.nmf_components = std::vector<std::vector<double>>{}; },
         "corrupt model: the projection components and their reconstruction error come together"},
    };
    const Estimator base = fitted(kmeans());
    // Several changes above reach into the rule without checking, so the base must have one.
    ASSERT_TRUE(base.fitted.rule.has_value());
    for (const Refusal& r : refusals) {
        Estimator e = base;
        r.change(e);
        const std::string error = load_error(encoded(e));
        if (r.message.empty()) {
            // rfind with position 0 matches at the start alone. The message goes on with the
            // tree's node count, which depends on the fit and is not spelled out.
            EXPECT_EQ(error.rfind("corrupt model: root is node 1000 of ", 0), 0u) << r.name << ": " << error;
        } else {
            EXPECT_EQ(error, r.message) << r.name;
        }
    }
}

// A clustering value no fit writes: the load keeps the tree and drops labels, posterior table, rule and projection
// results together, as chunks streamed without a finalisation leave them; beside it, a tree that fails its check
// and a size that disagrees are still refused.
TEST(EstimatorRecord, AClusteringValueNoFitWritesIsDroppedWithTheOtherResults) {
    const Estimator base = fitted(gmm(), false);  // single precision: labels, posterior table, posterior rule
    // The changes below write into the posterior table and the rule, and the shorter record pops a
    // label, so all three must be there.
    ASSERT_TRUE(base.fitted.labels && base.fitted.proba && base.fitted.rule);
    const std::size_t k = base.fitted.proba->k;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Fills the first row of the table, its first k values, with one number. The row then sums to
    // k times v: with k = 2, 0.75 gives 1.5 and 0.0 gives 0.
    const auto row_of = [k](Estimator& e, double v) {
        std::fill_n(e.fitted.proba->values.begin(), k, v);
    };
    const std::vector<Refusal> cases = {
        {"NaN in the posterior table", [&](Estimator& e) { e.fitted.proba->values[1] = nan; },
         dropped("the leaf posterior table holds NaN, not a probability")},
        {"a posterior row summing past 1", [&](Estimator& e) { row_of(e, 0.75); },
         dropped("row 0 of the leaf posterior table sums to " + rounded_decimal(0.75 * static_cast<double>(k), 3) +
                 ", not 1")},
        {"a posterior row of zeros", [&](Estimator& e) { row_of(e, 0.0); },
         dropped("row 0 of the leaf posterior table sums to 0, not 1")},
        {"NaN in a log-weight",
         [&](Estimator& e) { std::get<PointRule::Posterior>(e.fitted.rule->value).mixture.logw[0] = nan; },
         dropped("`logw` of mixture component 0 holds NaN, not a finite number or -inf")},
    };
    for (const Refusal& c : cases) {
        Estimator e = base;
        c.change(e);
        Expected<Loaded> loaded = decode_estimator(encoded(e));
        // Unlike the refusals above, the load must succeed and report the cause as its warning.
        ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error();
        EXPECT_EQ(loaded->warning, c.message) << c.name;
        // The expected state is made by hand: the same estimator with its labels dropped and its
        // rule reset. Equal encodings show that the load dropped just as much and left the tree
        // and settings as they were.
        Estimator streamed = e;
        estimator::drop_labels(streamed.fitted);
        streamed.fitted.rule.reset();
        EXPECT_EQ(encoded(loaded->estimator), encoded(streamed)) << c.name;
        // Beside a tree that fails its check, or labels of another count, the record is refused.
        Estimator unsound = e;
        // A broken tree outranks the bad clustering value: the load is refused and not rescued by
        // a drop. The base was fitted in single precision, hence TreeState<float>.
        std::visit([](auto& t) { t.root = 1000; }, std::get<TreeState<float>>(unsound.fitted.tree).tree());
        EXPECT_EQ(load_error(encoded(unsound)).rfind("corrupt model: root is node 1000 of ", 0), 0u) << c.name;
        Estimator shorter = e;
        // One label too few is a disagreement of sizes, which is refused even when the values
        // would have been dropped.
        shorter.fitted.labels->pop_back();
        EXPECT_EQ(load_error(encoded(shorter)), estimator::MSG_LABELS_MISMATCH) << c.name;
    }
}

// A rule's values against what a fit writes (rule_bounds.hpp): for rows of 3 columns, centres within 2^495 (twice
// the row limit sqrt(3) 2^493), Lorentz centroids within 2^552, a basis and the components within 2^53, the centres
// of an SVD's codes within 2^498 (four times the row limit times the basis's largest sum of magnitudes, 1.4, then
// twice that), an NMF's finite; a reconstruction error finite and not negative. What lies on a bound loads.
TEST(EstimatorRecord, RuleAndProjectionValuesWithinWhatAFitWrites) {
    // Twice the limit is 2 sqrt(3) 2^493, about 2^494.8, which rounds up to the exponent 495.
    const double limit = bounds::row_limit<double>(3);
    ASSERT_EQ(rule_bounds::centre_exponent(limit), 495);
    // The first basis row has the largest sum, 0.6 + 0.8 = 1.4. Then 4 x 1.4 x sqrt(3) x 2 is
    // about 19.4, or 2^4.3, and 493 + 4.3 rounds up to 498.
    ASSERT_EQ(rule_bounds::centre_exponent(rule_bounds::code_limit({{0.6, 0.8, 0.0}, {0.0, 0.0, 1.0}}, limit)), 498);
    // No finite double reaches 2^1024, so an infinite limit leaves finiteness as the sole
    // condition.
    ASSERT_EQ(rule_bounds::centre_exponent(std::numeric_limits<double>::infinity()), 1024);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double edge = std::ldexp(1.0, 495);
    // The next double above the bound, the smallest excess that can be told from it.
    const double past = std::nextafter(edge, inf);
    // The return type is written out so that the lambda gives a reference; a deduced type would be
    // a copy, and the change would be lost.
    const auto centres = [](Estimator& e) -> std::vector<double>& {
        return std::get<PointRule::Centers>(e.fitted.rule->value).rows;
    };
    // A projected rule from 3 columns to 2, over two centres of codes.
    const auto projected = [](Estimator& e) -> PointRule::Projected& {
        // The projection setting is changed together with the rule, because its kind decides which
        // bound applies to the centres of codes.
        e.settings.projection.kind = keywords::ProjectionKind::Svd;
        e.settings.projection.dim = 2;
        // A centre of 3 values, a basis of 2 rows by 3 columns, and 2 inner centres of 2 values
        // each, with labels 0 and 1.
        e.fitted.rule = PointRule{PointRule::Projected({1.0, 2.0, 3.0}, {{0.6, 0.8, 0.0}, {0.0, 0.0, 1.0}},
                                                       PointRule{PointRule::Centers{{0, 1}, {0.5, -0.5, 2.0, 1.0}}})};
        return std::get<PointRule::Projected>(e.fitted.rule->value);
    };
    // Installs the projected rule through projected() before it returns the inner rows, so a call
    // also sets the projection kind to SVD and discards earlier changes to the rule.
    const auto inner = [&](Estimator& e) -> std::vector<double>& {
        return std::get<PointRule::Centers>(projected(e).inner->value).rows;
    };
    // One component row for a projection to one dimension. Row and error are set together because
    // a record that holds one without the other is refused.
    const auto components = [](Estimator& e, std::vector<double> row, double err) {
        e.settings.projection.kind = keywords::ProjectionKind::Svd;
        e.settings.projection.dim = 1;
        e.fitted.nmf_components = std::vector<std::vector<double>>{std::move(row)};
        e.fitted.nmf_reconstruction_err = err;
    };
    // The bound takes the sign of v before the two are compared, so a negative value is told apart
    // from -2^k and not from 2^k.
    const auto beyond = [](const std::string& what, double v, int k) {
        // Past the bound by a few units in the last place: as many digits as tell it from the bound.
        return dropped(what + " " + rounded_apart(v, std::copysign(std::ldexp(1.0, k), v)).first +
                       ", not a finite number of magnitude at most 2^" + std::to_string(k));
    };
    // The bounds are inclusive and hold for the magnitude, so -2^495 loads while the next double
    // beyond it is dropped. NaN and the infinities fall under the same messages.
    const std::vector<Refusal> cases = {
        {"a centre on the bound", [&](Estimator& e) { centres(e)[4] = -edge; }, "ok"},
        {"a NaN centre", [&](Estimator& e) { centres(e)[0] = nan; },
         dropped("the point rule's centres hold NaN, not a finite number of magnitude at most 2^495")},
        {"a centre past the bound", [&](Estimator& e) { centres(e).back() = past; },
         beyond("the point rule's centres hold", past, 495)},
        {"a fuzzy centre at infinity",
         [&](Estimator& e) {
             // A copy and not a reference, since one centre is changed before the fuzzy rule is
             // built from it.
             auto c = std::get<PointRule::Centers>(e.fitted.rule->value);
             c.rows[1] = -inf;
             e.fitted.rule = PointRule{PointRule::Fuzzy{c.labels, c.rows, 2.0}};
         },
         dropped("the point rule's centres hold -inf, not a finite number of magnitude at most 2^495")},
        {"a Lorentz centroid on its bound",
         [&](Estimator& e) {
             const auto& c = std::get<PointRule::Centers>(e.fitted.rule->value);
             e.fitted.rule = PointRule{PointRule::Lorentz{c.labels, c.rows}};
             // Fetched anew from the rule: the assignment above replaced the value that `c` refers
             // to.
             std::get<PointRule::Lorentz>(e.fitted.rule->value).rows[0] = std::ldexp(1.0, 552);
         },
         "ok"},
        {"a Lorentz centroid at 1e308",
         [&](Estimator& e) {
             const auto& c = std::get<PointRule::Centers>(e.fitted.rule->value);
             e.fitted.rule = PointRule{PointRule::Lorentz{c.labels, c.rows}};
             // 1e308 is finite but far above 2^552, so this case tests the magnitude and not
             // finiteness.
             std::get<PointRule::Lorentz>(e.fitted.rule->value).rows[2] = 1e308;
         },
         beyond("the point rule's centres hold", 1e308, 552)},
        {"a projected rule on its bounds",
         [&](Estimator& e) {
             PointRule::Projected& p = projected(e);
             p.center[1] = edge;
             p.basis[1][0] = -std::ldexp(1.0, 53);
             std::get<PointRule::Centers>(p.inner->value).rows[3] = std::ldexp(1.0, 498);
         },
         "ok"},
        {"centres of codes past their bound", [&](Estimator& e) { inner(e)[1] = std::ldexp(1.0, 499); },
         beyond("the projected point rule's inner centres hold", std::ldexp(1.0, 499), 498)},
        {"centres of an NMF's codes at 1e308",
         [&](Estimator& e) {
             // The kind is set to NMF after inner(e), which sets it to SVD; in the other order the
             // SVD bound of 2^498 would apply and refuse 1e308.
             inner(e)[1] = 1e308;
             e.settings.projection.kind = keywords::ProjectionKind::Nmf;
         },
         "ok"},
        {"a projected centre past the bound", [&](Estimator& e) { projected(e).center[2] = -past; },
         beyond("the projected point rule's centre holds", -past, 495)},
        {"a basis value past 2^53", [&](Estimator& e) { projected(e).basis[0][1] = std::ldexp(1.0, 54); },
         dropped("the projected point rule's basis holds 1.8e+16, not a finite number of magnitude at most 2^53")},
        {"a NaN centre of codes", [&](Estimator& e) { inner(e)[0] = nan; },
         dropped("the projected point rule's inner centres hold NaN, not a finite number of magnitude at "
                 "most 2^498")},
        {"a NaN centre of an NMF's codes",
         [&](Estimator& e) {
             // The same order as above. NaN is still dropped for an NMF, with a message that names
             // no magnitude.
             inner(e)[0] = nan;
             e.settings.projection.kind = keywords::ProjectionKind::Nmf;
         },
         dropped("the projected point rule's inner centres hold NaN, not a finite number")},
        {"components and error on their bounds",
         [&](Estimator& e) { components(e, {std::ldexp(1.0, 53), -0.0, 1.0}, std::numeric_limits<double>::max()); },
         "ok"},
        {"an infinite error", [&](Estimator& e) { components(e, {1.0, 0.0, 0.0}, inf); },
         dropped("the projection's reconstruction error is inf, not a finite non-negative number")},
        {"an error of -0.0", [&](Estimator& e) { components(e, {1.0, 0.0, 0.0}, -0.0); }, "ok"},
        {"a component past 2^53", [&](Estimator& e) { components(e, {1.0, -1e20, 0.0}, 0.5); },
         dropped("the projection components hold -1e+20, not a finite number of magnitude at most 2^53")},
        {"a negative error", [&](Estimator& e) { components(e, {1.0, 0.0, 0.0}, -1.0); },
         dropped("the projection's reconstruction error is -1, not a finite non-negative number")},
        {"a NaN error", [&](Estimator& e) { components(e, {1.0, 0.0, 0.0}, nan); },
         dropped("the projection's reconstruction error is NaN, not a finite non-negative number")},
    };
    const Estimator base = fitted(kmeans());
    for (const Refusal& r : cases) {
        Estimator e = base;
        r.change(e);
        // load_error gives the warning for a dropped value and "ok" for one on its bound, so one
        // comparison serves both kinds of case.
        EXPECT_EQ(load_error(encoded(e)), r.message) << r.name;
    }
}

TEST(EstimatorRecord, RefusalsOfWhatNoEstimatorHolds) {
    const Estimator e = fitted(kmeans());
    // The text is changed in the bare CBOR, where no gzip checksum stands in the way.
    const Bytes cbor = gunzip(encoded(e));
    // A feature text no build knows.
    EXPECT_EQ(load_error(replaced(cbor, testing::text_bytes("diagonal"), testing::text_bytes("diagonax"))),
              "corrupt model: unknown feature kind `diagonax`");
    // A tree in both precisions.
    const auto& wide = std::get<TreeState<double>>(e.fitted.tree);
    const Estimator narrow = fitted(kmeans(), false);
    // The check is called directly because an estimator holds one tree, in one precision, so
    // encoding one cannot produce such a record.
    EXPECT_EQ(check_loaded(e, wide, std::get<TreeState<float>>(narrow.fitted.tree)),
              "corrupt model: the record holds a tree in both precisions");
    // The same call without the second tree passes, which shows that the refusal above came from
    // that tree alone.
    EXPECT_EQ(check_loaded(e, wide, std::nullopt), std::nullopt);
    // Labels longer than the tree are refused before they are held, wherever they stand.
    Estimator longer = e;
    // One label more than the tree has leaves, the opposite of the shorter labels tested above.
    longer.fitted.labels->push_back(0);
    EXPECT_EQ(load_error(encoded(longer)), "corrupt model: the per-leaf labels do not match the tree");
}

// The bytes of the per-coordinate arrays of a tree's features: what a load of the tree cannot hold less than.
std::uint64_t feature_bytes(const Estimator& e) {
    // Counts an array where the feature type has one. A spherical feature's ssd is a single number
    // without size(), so just its mean counts: 48 coordinates in double give 48 x 8 = 384 bytes,
    // in single precision 192.
    const auto of = []<class F>(const F& f) -> std::uint64_t {
        std::uint64_t values = f.mean.size();
        if constexpr (requires { f.ssd.size(); }) values += f.ssd.size();
        if constexpr (requires { f.scatter.size(); }) values += f.scatter.size();
        if constexpr (requires { f.sketch.size(); }) values += f.sketch.size();
        return values * sizeof(typename F::Scalar);
    };
    // Two choices are undone in turn: on_tree picks the precision, or the last lambda when there
    // is no tree, and the visit inside picks the feature kind.
    return estimator::on_tree(
        e.fitted.tree,
        [&](const auto& state) {
            return std::visit(
                [&](const auto& t) {
                    // Features sit in two places, the leaf entries and the summary of each node,
                    // and a load has to hold both.
                    std::uint64_t bytes = 0;
                    for (const auto& f : t.entries) bytes += of(f);
                    for (const auto& node : t.nodes) bytes += of(node.cf);
                    return bytes;
                },
                state.tree());
        },
        [] { return std::uint64_t{0}; });
}

// Runs over four feature kinds in both precisions, because the arrays per feature and the bytes
// per value differ between them.
TEST(EstimatorRecord, ALoadCountsWhatItsStateWillHoldBeforeHoldingIt) {
    for (const FeatureKind kind : {FeatureKind::Spherical, FeatureKind::Diagonal, FeatureKind::Full, FeatureKind::Fd}) {
        for (const bool wide : {true, false}) {
            Settings s = kmeans();
            s.tree.feature = kind;
            const Bytes bytes = encoded(fitted(s, wide, 200, 48));
            // Starts at zero, so a callback that is not called fails the lower bound below.
            double figure = 0.0;
            // The callback receives the number of bytes the load expects to hold, and can refuse
            // by throwing.
            Expected<Loaded> loaded = decode_estimator(bytes, [&](double b) { figure = b; });
            ASSERT_TRUE(loaded.ok()) << loaded.error();
            // Never below what the loaded state holds, nor far above it.
            const auto held = static_cast<double>(feature_bytes(loaded->estimator));
            // A figure that is too low would let a load pass a limit it then exceeds; one above
            // twice the held bytes would turn away loads that fit.
            EXPECT_GE(figure, held) << feature_name(kind) << " " << wide;
            EXPECT_LE(figure, 2.0 * held) << feature_name(kind) << " " << wide;
        }
    }
    // What the check refuses is refused before the second pass holds anything.
    const Bytes bytes = encoded(fitted(kmeans()));
    // The exception must leave decode_estimator as it is and not come back as an ordinary error in
    // the Expected.
    EXPECT_THROW((void)decode_estimator(bytes, [](double) { throw AllocationRefused("no room"); }), AllocationRefused);
}

TEST(EstimatorRecord, EncodingAndDecodingStopAtAStop) {
    // A record of more than a MiB of CBOR: both sides poll by the bytes.
    const Estimator e = fitted(kmeans(), true, 200, 2000);
    // Both images are made before the scope opens; afterwards the encoder would be stopped here
    // too.
    const Bytes bytes = encoded(e);
    const Bytes bare = gunzip(bytes);
    // Polling goes by bytes handled, and less than one stride would not reach a poll. Without this
    // size the expectations below would prove nothing.
    ASSERT_GT(bare.size(), interrupt::WORK_STRIDE);
    const interrupt::Scope scope([] { return true; });
    // The first check comes one interval after the scope starts, so the wait makes the next poll
    // ask, and the check answers stop.
    std::this_thread::sleep_for(interrupt::CHECK_INTERVAL + std::chrono::milliseconds(5));
    EXPECT_THROW((void)encode_estimator(e), interrupt::Interrupted);
    // The compressed and the bare image are both tried, since they reach the record reader by
    // different paths.
    EXPECT_THROW((void)decode_estimator(bytes), interrupt::Interrupted);
    EXPECT_THROW((void)decode_estimator(bare), interrupt::Interrupted);
}

}  // namespace
}  // namespace sorvan::io
