#pragma once
// The keywords of `Sorvan` and `fit_predict`, each described once: its name and default text (the text signature
// and the parser), how its value is converted into the settings, and how `get_params` reports it. A keyword the
// settings keep as given takes its name and member from the settings' saved field (sorvan/estimator/fields.hpp).
// The two entry points list the rows they take, in their own order; a row shared by both is written once.
//
// Conversion runs in parameter order and raises only TypeError, OverflowError, or the kit's ValueError for a negative
// count. Values whose checks raise ValueError wait in `Keywords` until the entry point runs its checks, in its own
// order; each check stores the checked form in the settings. The checks themselves are the core's wherever they
// need no interpreter.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/args.hpp"
#include "kit/python.hpp"
#include "kit/ref.hpp"
#include "kit/values.hpp"
#include "sorvan/estimator/fields.hpp"
#include "sorvan/estimator/settings.hpp"
#include "sorvan/clustering/keywords.hpp"
#include "sorvan/clustering/method.hpp"

namespace sorvan::python {

using estimator::Settings;

// The keywords of one call after conversion: most go straight into the settings, the others wait here for their
// checks.
struct Keywords {
    Settings settings;
    estimator::Spelling words;              // feature and projection, checked into the settings
    PyObject* min_samples = nullptr;        // borrowed for the call: None, "auto" or an integer >= 1
    PyObject* balance = nullptr;            // borrowed for the call: None, "auto" or a number > 0
    std::optional<std::uint64_t> n_shards;  // fit_predict only
};

// One keyword of Sorvan or fit_predict: converted into the call's Keywords (no converter for the data, which the
// entry point takes itself), reported from the settings (no report for a keyword of fit_predict alone).
using Keyword = KeywordRow<Keywords, Settings>;

// A keyword the settings keep as given, in the member of the saved field `Row`, and report as kept; an optional
// member takes None for omitted.
template <const auto& Row>
constexpr Keyword stored(const char* default_text) {
    using Access = std::remove_cvref_t<decltype(Row.access)>;
    using V = std::remove_cvref_t<decltype(Access::of(std::declval<Settings&>()))>;
    return {{Row.key.data(), default_text, IsOptional<V>::value},
            [](PyObject* value, const char* name, Keywords& into) {
                Access::of(into.settings) = from_python<V>(value, name);
            },
            [](const Settings& s) { return to_python(Access::of(s)); }};
}

// A keyword that waits in `Keywords` for its check (`Member` is a member of Keywords or of its words); `report`
// reads its checked form back from the settings.
template <auto Member>
constexpr Keyword staged(Param param, Ref (*report)(const Settings&) = nullptr) {
    using V = std::remove_cvref_t<decltype(std::declval<Keywords&>().*Member)>;
    if constexpr (std::is_same_v<V, PyObject*>) {
        return {param, [](PyObject* value, const char*, Keywords& into) { into.*Member = value; }, report};
    } else {
        return {param, [](PyObject* value, const char* name, Keywords& into) {
                    into.*Member = from_python<V>(value, name);
                },
                report};
    }
}
template <auto Member>
constexpr Keyword spelled(Param param, Ref (*report)(const Settings&)) {
    using V = std::remove_cvref_t<decltype(std::declval<estimator::Spelling&>().*Member)>;
    return {param, [](PyObject* value, const char* name, Keywords& into) {
                into.words.*Member = from_python<V>(value, name);
            },
            report};
}

Ref report_feature(const Settings& s);
Ref report_min_samples(const Settings& s);
Ref report_balance(const Settings& s);
Ref report_projection(const Settings& s);
Ref report_projection_dim(const Settings& s);
Ref report_projection_max_iter(const Settings& s);

// The rows, by keyword.
namespace keyword {
namespace field = estimator::fields;
inline constexpr Keyword DATA{{"data"}};
inline constexpr Keyword N_CLUSTERS = stored<field::N_CLUSTERS>("8");
inline constexpr Keyword FEATURE = spelled<&estimator::Spelling::feature>({"feature", "\"diagonal\""}, report_feature);
inline constexpr Keyword METHOD = stored<field::METHOD>("\"gmm\"");
inline constexpr Keyword THRESHOLD = stored<field::THRESHOLD>("0.0");
inline constexpr Keyword BRANCHING = stored<field::BRANCHING>("32");
inline constexpr Keyword LEAF_CAP = stored<field::LEAF_CAP>("32");
inline constexpr Keyword MAX_LEAVES = stored<field::MAX_LEAVES>("2000");
inline constexpr Keyword MAX_ITER = stored<field::MAX_ITER>("100");
inline constexpr Keyword N_INIT = stored<field::N_INIT>("None");
inline constexpr Keyword MIN_SAMPLES =
    staged<&Keywords::min_samples>({"min_samples", "None", true}, report_min_samples);
inline constexpr Keyword MIN_CLUSTER_SIZE = stored<field::MIN_CLUSTER_SIZE>("...");
inline constexpr Keyword SEED = stored<field::SEED>("0");
inline constexpr Keyword DISTANCE = stored<field::DISTANCE>("\"euclidean\"");
inline constexpr Keyword ABSORB = stored<field::ABSORB>("\"euclidean\"");
inline constexpr Keyword CHI2_P = stored<field::CHI2_P>("0.95");
inline constexpr Keyword CHI2_SCALE = stored<field::CHI2_SCALE>("0.0");
inline constexpr Keyword DECAY = stored<field::DECAY>("1.0");
inline constexpr Keyword N_SHARDS = staged<&Keywords::n_shards>({"n_shards", "None", true});
inline constexpr Keyword NORMALIZE = stored<field::NORMALIZE>("False");
inline constexpr Keyword HUBER_K = stored<field::HUBER_K>("None");
inline constexpr Keyword RESOLUTION = stored<field::RESOLUTION>("...");
inline constexpr Keyword COVARIANCE_WEIGHT = stored<field::COVARIANCE_WEIGHT>("...");
inline constexpr Keyword TANGENT_WEIGHT = stored<field::TANGENT_WEIGHT>("...");
inline constexpr Keyword TANGENT_RANK = stored<field::TANGENT_RANK>("...");
inline constexpr Keyword PROJECTION =
    spelled<&estimator::Spelling::projection>({"projection", "\"none\""}, report_projection);
inline constexpr Keyword PROJECTION_DIM =
    spelled<&estimator::Spelling::projection_dim>({"projection_dim", "64"}, report_projection_dim);
inline constexpr Keyword PROJECTION_MAX_ITER =
    spelled<&estimator::Spelling::projection_max_iter>({"projection_max_iter", "100"}, report_projection_max_iter);
inline constexpr Keyword REFINE = stored<field::REFINE>("0");
inline constexpr Keyword RANK = stored<field::RANK>("...");
inline constexpr Keyword GRAPH_DEGREE = stored<field::GRAPH_DEGREE>("0");
inline constexpr Keyword BALANCE = staged<&Keywords::balance>({"balance", "None", true}, report_balance);
inline constexpr Keyword AUTO_K_MAX = stored<field::AUTO_K_MAX>("0");
inline constexpr Keyword FUZZIFIER = stored<field::FUZZIFIER>("...");
inline constexpr Keyword LEAF_REFIT = stored<field::LEAF_REFIT>("0");
inline constexpr Keyword CANONICAL_ORDER = stored<field::CANONICAL_ORDER>("False");
inline constexpr Keyword ROUTE_BEAM = stored<field::ROUTE_BEAM>("1");
}  // namespace keyword

namespace detail {

template <class Row, std::size_t... N>
constexpr auto joined(const std::array<Row, N>&... parts) {
    std::array<Row, (N + ...)> out{};
    std::size_t at = 0;
    ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += N), ...);
    return out;
}

// The runs of keywords that Sorvan and fit_predict both take, in the order both list them.
inline constexpr std::array TREE_AND_HEAD{
    keyword::N_CLUSTERS, keyword::FEATURE,     keyword::METHOD,   keyword::THRESHOLD,        keyword::BRANCHING,
    keyword::LEAF_CAP,   keyword::MAX_LEAVES,  keyword::MAX_ITER, keyword::N_INIT,           keyword::MIN_SAMPLES,
    keyword::MIN_CLUSTER_SIZE, keyword::SEED,  keyword::DISTANCE, keyword::ABSORB,           keyword::CHI2_P,
    keyword::CHI2_SCALE,
};
inline constexpr std::array HEAD_AND_PROJECTION{
    keyword::RESOLUTION, keyword::COVARIANCE_WEIGHT, keyword::TANGENT_WEIGHT, keyword::TANGENT_RANK,
    keyword::PROJECTION, keyword::PROJECTION_DIM,    keyword::PROJECTION_MAX_ITER, keyword::REFINE,
    keyword::RANK,       keyword::GRAPH_DEGREE,      keyword::BALANCE,        keyword::AUTO_K_MAX,
    keyword::FUZZIFIER,  keyword::LEAF_REFIT,        keyword::CANONICAL_ORDER,
};

}  // namespace detail

// The keywords of the Sorvan constructor and of fit_predict, in signature order, and those get_params reports, in
// its order.
inline constexpr auto SORVAN_KEYWORDS = detail::joined(
    detail::TREE_AND_HEAD, std::array{keyword::DECAY, keyword::NORMALIZE, keyword::HUBER_K},
    detail::HEAD_AND_PROJECTION, std::array{keyword::ROUTE_BEAM});
inline constexpr auto FIT_PREDICT_KEYWORDS =
    detail::joined(std::array{keyword::DATA}, detail::TREE_AND_HEAD, std::array{keyword::N_SHARDS, keyword::NORMALIZE},
                   detail::HEAD_AND_PROJECTION);
inline constexpr std::array REPORTED_KEYWORDS{
    &keyword::N_CLUSTERS, &keyword::FEATURE,        &keyword::METHOD,        &keyword::THRESHOLD,
    &keyword::BRANCHING,  &keyword::LEAF_CAP,       &keyword::MAX_LEAVES,    &keyword::MAX_ITER,
    &keyword::N_INIT,     &keyword::MIN_SAMPLES,    &keyword::MIN_CLUSTER_SIZE, &keyword::SEED,
    &keyword::DISTANCE,   &keyword::ABSORB,         &keyword::CHI2_P,        &keyword::CHI2_SCALE,
    &keyword::DECAY,      &keyword::NORMALIZE,      &keyword::HUBER_K,       &keyword::BALANCE,
    &keyword::RESOLUTION, &keyword::COVARIANCE_WEIGHT, &keyword::TANGENT_WEIGHT, &keyword::TANGENT_RANK,
    &keyword::RANK,       &keyword::FUZZIFIER,      &keyword::GRAPH_DEGREE,  &keyword::AUTO_K_MAX,
    &keyword::REFINE,     &keyword::LEAF_REFIT,     &keyword::CANONICAL_ORDER, &keyword::ROUTE_BEAM,
    &keyword::PROJECTION, &keyword::PROJECTION_DIM, &keyword::PROJECTION_MAX_ITER,
};

// The keywords get_params reports for the settings, in its order.
inline Ref report_keywords(const Settings& settings) { return params_dict(REPORTED_KEYWORDS, settings); }

// The Sorvan constructor's checks: min_samples first, then estimator::check_settings; raises the first failure's
// ValueError and returns the settings with their parsed forms stored.
Settings construct(Keywords k);

// fit_predict's checks, each raising ValueError with the core's message and storing the checked form in the
// settings.
// It runs them in its own order.
void check_min_samples(Keywords& k);
void check_method(Keywords& k);
void check_auto_k(const Keywords& k);  // after check_method
void check_projection(Keywords& k);
void check_distance(Keywords& k);
void check_dimensionwise_feature(const Keywords& k);  // a name that is not a feature kind passes
void check_threshold(const Keywords& k);
void check_balance(Keywords& k);
void check_n_init(const Keywords& k);
void check_max_iter(const Keywords& k);
void check_tree_sizes(const Keywords& k);
void check_shards(const Keywords& k);

// Issues the UserWarning when there is a message; throws PythonError when the warning filters turn it into an
// exception.
void warn(const std::optional<std::string>& message);
// The warnings of the one-shot paths, which know the `rows` they clustered. For a head selector, the leaf-budget
// warning concerns only the heads whose row says `budgeted`.
void warn_leaf_budget(std::uint64_t leaves, std::uint64_t n_clusters, std::uint64_t max_leaves, std::uint64_t rows);
void warn_leaf_budget(const Kind& kind, std::uint64_t leaves, std::uint64_t n_clusters, std::uint64_t max_leaves,
                      std::uint64_t rows);
void warn_no_compression(std::uint64_t leaves, std::uint64_t n, std::uint64_t max_leaves);
// HDBSCAN's comes with its other warnings (the result's).
void warn_one_per_leaf(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max, std::uint64_t clusters,
                       std::uint64_t leaves, std::uint64_t max_leaves);
// The warning of an automatic count that stopped at the bound of its search, as the estimator gives it: not when
// the one-per-leaf warning speaks for the same count.
void warn_auto_k_ceiling(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                         const std::optional<keywords::AutoCount>& count, std::uint64_t clusters,
                         std::uint64_t leaves);

}  // namespace sorvan::python
