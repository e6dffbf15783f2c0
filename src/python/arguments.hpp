#pragma once
// The keywords of `Sorvan` and `fit_predict`, each described once: its name and default text (the text signature
// and the parser), how its value is converted into the record, and how `get_params` reports it. The two entry
// points list the rows they take, in their own order; a row shared by both is written once.
//
// Conversion runs in parameter order and raises only TypeError or OverflowError. Values whose checks raise
// ValueError wait in `Keywords` until the entry point runs its checks, in the order its Part gives them; each check
// stores the checked form in the record. The checks themselves are the core's (sorvan/keywords.hpp) wherever they
// need no interpreter.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kit/args.hpp"
#include "kit/python.hpp"
#include "kit/ref.hpp"
#include "kit/values.hpp"
#include "record.hpp"
#include "sorvan/keywords.hpp"
#include "sorvan/method.hpp"

namespace sorvan::python {

// The keywords of one call after conversion: most go straight into the record, the others wait here for their
// checks. fit_predict fills a record too; it never holds fitted state there.
struct Keywords {
    SorvanRecord record;
    std::optional<std::string_view> feature;  // checked into record.feature when given
    std::string_view projection = "none";     // with the next two, checked into record.nmf_*
    std::uint64_t projection_dim = keywords::ProjectionSpec{}.dim;
    std::uint64_t projection_max_iter = keywords::ProjectionSpec{}.max_iter;
    PyObject* min_samples = nullptr;          // borrowed for the call: None, "auto" or an integer >= 1
    PyObject* balance = nullptr;              // borrowed for the call: None, "auto" or a number > 0
    std::optional<std::uint64_t> n_shards;    // fit_predict only
};

// One keyword of Sorvan or fit_predict.
struct Keyword {
    Param param;
    // Converts a given value; nullptr for the data, which the entry point takes itself.
    void (*convert)(PyObject* value, const char* name, Keywords& into) = nullptr;
    // The value get_params reports; nullptr for a keyword of fit_predict alone.
    Ref (*report)(const SorvanRecord& record) = nullptr;
};

namespace detail {

template <class M>
struct MemberOf;
template <class V>
struct MemberOf<V SorvanRecord::*> {
    using Value = V;
};
template <class V>
struct MemberOf<V Keywords::*> {
    using Value = V;
};

}  // namespace detail

// A keyword kept in the record as given (`Member` is a record member) and reported as it is kept.
template <auto Member>
constexpr Keyword stored(Param param) {
    using V = typename detail::MemberOf<decltype(Member)>::Value;
    return {param, [](PyObject* value, const char* name, Keywords& into) {
                into.record.*Member = from_python<V>(value, name);
            },
            [](const SorvanRecord& r) { return to_python(r.*Member); }};
}

// A keyword that waits in `Keywords` for its check (`Member` is a member of Keywords); `report` reads its checked
// form back from the record.
template <auto Member>
constexpr Keyword staged(Param param, Ref (*report)(const SorvanRecord&) = nullptr) {
    using V = typename detail::MemberOf<decltype(Member)>::Value;
    if constexpr (std::is_same_v<V, PyObject*>) {
        return {param, [](PyObject* value, const char*, Keywords& into) { into.*Member = value; }, report};
    } else {
        return {param, [](PyObject* value, const char* name, Keywords& into) {
                    into.*Member = from_python<V>(value, name);
                },
                report};
    }
}

Ref report_feature(const SorvanRecord& r);
Ref report_min_samples(const SorvanRecord& r);
Ref report_balance(const SorvanRecord& r);
Ref report_projection(const SorvanRecord& r);
Ref report_projection_dim(const SorvanRecord& r);
Ref report_projection_max_iter(const SorvanRecord& r);

// The rows, by keyword.
namespace keyword {
inline constexpr Keyword DATA{{"data"}};
inline constexpr Keyword N_CLUSTERS = stored<&SorvanRecord::n_clusters>({"n_clusters", "8"});
inline constexpr Keyword FEATURE = staged<&Keywords::feature>({"feature", "\"diagonal\""}, report_feature);
inline constexpr Keyword METHOD = stored<&SorvanRecord::method>({"method", "\"gmm\""});
inline constexpr Keyword THRESHOLD = stored<&SorvanRecord::threshold>({"threshold", "0.0"});
inline constexpr Keyword BRANCHING = stored<&SorvanRecord::branching>({"branching", "32"});
inline constexpr Keyword LEAF_CAP = stored<&SorvanRecord::leaf_cap>({"leaf_cap", "32"});
inline constexpr Keyword MAX_LEAVES = stored<&SorvanRecord::max_leaves>({"max_leaves", "2000"});
inline constexpr Keyword MAX_ITER = stored<&SorvanRecord::max_iter>({"max_iter", "100"});
inline constexpr Keyword N_INIT = stored<&SorvanRecord::n_init>({"n_init", "None", true});
inline constexpr Keyword MIN_SAMPLES =
    staged<&Keywords::min_samples>({"min_samples", "None", true}, report_min_samples);
inline constexpr Keyword MIN_CLUSTER_SIZE = stored<&SorvanRecord::min_cluster_size>({"min_cluster_size", "..."});
inline constexpr Keyword SEED = stored<&SorvanRecord::seed>({"seed", "0"});
inline constexpr Keyword DISTANCE = stored<&SorvanRecord::distance>({"distance", "\"euclidean\""});
inline constexpr Keyword ABSORB = stored<&SorvanRecord::absorb>({"absorb", "\"euclidean\""});
inline constexpr Keyword CHI2_P = stored<&SorvanRecord::chi2_p>({"chi2_p", "0.95"});
inline constexpr Keyword CHI2_SCALE = stored<&SorvanRecord::chi2_scale>({"chi2_scale", "0.0"});
inline constexpr Keyword DECAY = stored<&SorvanRecord::decay>({"decay", "1.0"});
inline constexpr Keyword N_SHARDS = staged<&Keywords::n_shards>({"n_shards", "None", true});
inline constexpr Keyword NORMALIZE = stored<&SorvanRecord::normalize>({"normalize", "False"});
inline constexpr Keyword HUBER_K = stored<&SorvanRecord::huber_k>({"huber_k", "None", true});
inline constexpr Keyword RESOLUTION = stored<&SorvanRecord::resolution>({"resolution", "..."});
inline constexpr Keyword COVARIANCE_WEIGHT = stored<&SorvanRecord::covariance_weight>({"covariance_weight", "..."});
inline constexpr Keyword TANGENT_WEIGHT = stored<&SorvanRecord::tangent_weight>({"tangent_weight", "..."});
inline constexpr Keyword TANGENT_RANK = stored<&SorvanRecord::tangent_rank>({"tangent_rank", "..."});
inline constexpr Keyword PROJECTION =
    staged<&Keywords::projection>({"projection", "\"none\""}, report_projection);
inline constexpr Keyword PROJECTION_DIM =
    staged<&Keywords::projection_dim>({"projection_dim", "64"}, report_projection_dim);
inline constexpr Keyword PROJECTION_MAX_ITER =
    staged<&Keywords::projection_max_iter>({"projection_max_iter", "100"}, report_projection_max_iter);
inline constexpr Keyword REFINE = stored<&SorvanRecord::refine>({"refine", "0"});
inline constexpr Keyword RANK = stored<&SorvanRecord::rank>({"rank", "..."});
inline constexpr Keyword GRAPH_DEGREE = stored<&SorvanRecord::graph_degree>({"graph_degree", "0"});
inline constexpr Keyword BALANCE = staged<&Keywords::balance>({"balance", "None", true}, report_balance);
inline constexpr Keyword AUTO_K_MAX = stored<&SorvanRecord::auto_k_max>({"auto_k_max", "0"});
inline constexpr Keyword FUZZIFIER = stored<&SorvanRecord::fuzzifier>({"fuzzifier", "..."});
inline constexpr Keyword LEAF_REFIT = stored<&SorvanRecord::leaf_refit>({"leaf_refit", "0"});
inline constexpr Keyword CANONICAL_ORDER = stored<&SorvanRecord::canonical_order>({"canonical_order", "False"});
inline constexpr Keyword ROUTE_BEAM = stored<&SorvanRecord::route_beam>({"route_beam", "1"});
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

// Converts every given keyword in parameter order.
template <std::size_t N>
Keywords convert_keywords(const std::array<Keyword, N>& rows, const Args<N>& args) {
    Keywords out;
    for (std::size_t i = 0; i < N; ++i) {
        if (args.given(i) && rows[i].convert != nullptr) rows[i].convert(args[i], rows[i].param.name, out);
    }
    return out;
}

// The keywords get_params reports for a record, in its order.
Ref report_keywords(const SorvanRecord& record);

// The settings of a record, in the constructor's words, for the check both the constructor and the loader run.
keywords::Settings settings_of(const SorvanRecord& record);
// A checked projection into the record's four projection fields.
void store_projection(SorvanRecord& record, const keywords::ProjectionSpec& chosen);

// The Sorvan constructor's checks: min_samples first, then keywords::check_settings; raises the first failure's
// ValueError and returns the record with its parsed forms stored.
SorvanRecord construct(Keywords k);

// fit_predict's checks, each raising ValueError with the core's message and storing the checked form in the record.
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

// Issue the UserWarning when its condition holds; throw PythonError when the warning filters turn it into an
// exception. For a head selector, the leaf-budget warning concerns only the heads whose row says `budgeted`.
void warn_leaf_budget(std::uint64_t leaves, std::uint64_t n_clusters, std::uint64_t max_leaves);
void warn_leaf_budget(const Kind& kind, std::uint64_t leaves, std::uint64_t n_clusters, std::uint64_t max_leaves);
void warn_no_compression(std::uint64_t leaves, std::uint64_t n, std::uint64_t max_leaves);
void warn_auto_k_ceiling(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                         std::span<const std::int64_t> labels, std::uint64_t n_leaves);

}  // namespace sorvan::python
