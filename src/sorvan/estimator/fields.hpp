/*
 * Holds a table of compile-time constants, each tying a key string to the place of one setting,
 * with no reading or writing of its own. A setting kept directly in Settings is reached by one
 * member pointer; one nested in its tree or head part takes two, the outer member first. A row
 * with no third argument must be present in a saved record, while the others state what its
 * absence means.
 */
#pragma once
// The settings' saved fields, one row each: its key (the keyword's name), the member it holds and whether a saved
// record may lack it. The estimator record (io/estimator_record.cpp) lists them in its order among its other rows,
// and the binding's keyword table takes the name and the member of each keyword it keeps as given from the same row.

#include <cstdint>

#include "../io/fields.hpp"
#include "settings.hpp"

namespace sorvan::estimator::fields {

using io::at;
using io::field;
using io::may_be_absent;
using keywords::HeadKeywords;

// The key is what a saved record is matched by, so changing its spelling makes existing records
// look as if they lacked the field.
inline constexpr auto METHOD = field("method", at<&Settings::method>);
inline constexpr auto DISTANCE = field("distance", at<&Settings::distance>);
inline constexpr auto ROUTE = field("route", at<&Settings::tree, &TreeParams::route>);
inline constexpr auto MIN_SAMPLES = field("min_samples", at<&Settings::head, &HeadKeywords::min_samples>);
inline constexpr auto MIN_CLUSTER_SIZE =
    field("min_cluster_size", at<&Settings::head, &HeadKeywords::min_cluster_size>);
// Unlike the cluster-size keywords above, this count sits directly in Settings, not in its head
// part, so one pointer reaches it.
inline constexpr auto N_CLUSTERS = field("n_clusters", at<&Settings::n_clusters>);
inline constexpr auto THRESHOLD = field("threshold", at<&Settings::tree, &TreeParams::threshold>);
inline constexpr auto BRANCHING = field("branching", at<&Settings::tree, &TreeParams::branching>);
inline constexpr auto LEAF_CAP = field("leaf_cap", at<&Settings::tree, &TreeParams::leaf_cap>);
inline constexpr auto MAX_LEAVES = field("max_leaves", at<&Settings::tree, &TreeParams::max_leaves>);
inline constexpr auto MAX_ITER = field("max_iter", at<&Settings::max_iter>);
// Optional although its neighbours are required: dropping the marker would turn away records that
// lack this key.
inline constexpr auto N_INIT = field("n_init", at<&Settings::n_init>, may_be_absent);
inline constexpr auto SEED = field("seed", at<&Settings::seed>);
inline constexpr auto ABSORB = field("absorb", at<&Settings::tree, &TreeParams::absorb>);
inline constexpr auto CHI2_P = field("chi2_p", at<&Settings::tree, &TreeParams::chi2_p>);
inline constexpr auto CHI2_SCALE = field("chi2_scale", at<&Settings::tree, &TreeParams::chi2_scale>);
// The exact value matters after a load: finalisation takes the row count from the leaf weights
// only when decay equals 1.0, so 0.999 would leave the leaf budget warning without that count.
inline constexpr auto DECAY = field("decay", at<&Settings::tree, &TreeParams::decay>);
// When this is false, finalisation also looks for rows that are not unit vectors, so the value
// still has an effect after a load.
inline constexpr auto NORMALIZE = field("normalize", at<&Settings::normalize>, may_be_absent);
inline constexpr auto HUBER_K = field("huber_k", at<&Settings::tree, &TreeParams::huber_k>, may_be_absent);
inline constexpr auto BALANCE = field("balance", at<&Settings::tree, &TreeParams::balance>, may_be_absent);
// Key and member differ in word order here: the record says balance_auto, the member is
// auto_balance. Renaming the member is harmless to records, renaming the key is not.
inline constexpr auto BALANCE_AUTO =
    field("balance_auto", at<&Settings::tree, &TreeParams::auto_balance>, may_be_absent);
inline constexpr auto RESOLUTION = field("resolution", at<&Settings::head, &HeadKeywords::resolution>, may_be_absent);
inline constexpr auto COVARIANCE_WEIGHT =
    field("covariance_weight", at<&Settings::head, &HeadKeywords::covariance_weight>, may_be_absent);
inline constexpr auto TANGENT_WEIGHT =
    field("tangent_weight", at<&Settings::head, &HeadKeywords::tangent_weight>, may_be_absent);
inline constexpr auto TANGENT_RANK =
    field("tangent_rank", at<&Settings::head, &HeadKeywords::tangent_rank>, may_be_absent);
inline constexpr auto RANK = field("rank", at<&Settings::head, &HeadKeywords::rank>, may_be_absent);
inline constexpr auto FUZZIFIER = field("fuzzifier", at<&Settings::head, &HeadKeywords::fuzzifier>, may_be_absent);
inline constexpr auto GRAPH_DEGREE =
    field("graph_degree", at<&Settings::head, &HeadKeywords::graph_degree>, may_be_absent);
inline constexpr auto AUTO_K_MAX = field("auto_k_max", at<&Settings::auto_k_max>, may_be_absent);
// A value of 0 makes refinable return nothing, whatever rule the fit left.
inline constexpr auto REFINE = field("refine", at<&Settings::refine>, may_be_absent);
// A record without the key routes greedily, as 1 does.
inline constexpr auto ROUTE_BEAM = field("route_beam", at<&Settings::route_beam>, io::defaults_to<std::uint64_t>(0));
inline constexpr auto LEAF_REFIT = field("leaf_refit", at<&Settings::leaf_refit>, may_be_absent);
// Consulted for whole batches only; chunks from partial_fit go in as given whatever it holds.
inline constexpr auto CANONICAL_ORDER = field("canonical_order", at<&Settings::canonical_order>, may_be_absent);

}  // namespace sorvan::estimator::fields
