#pragma once
// User keywords shared by the entry points, turned into validated values: the head selector and its keywords,
// restart and iteration counts, the projection, the routing distance, the absorption gate, the feature check, the
// non-negativity check and the texts of the warnings about the tree and the count of clusters.
//
// Everything here is pure: each operation returns its value or the exact message the binding raises as
// ValueError, so a caller decides the order of the checks and may run the data-free ones without the interpreter
// lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../summary/distance.hpp"
#include "../base/expected.hpp"
#include "../summary/feature.hpp"
#include "head_traits.hpp"
#include "method.hpp"

namespace sorvan::keywords {

// The head keywords as the caller converted them; each default means "not passed".
struct HeadKeywords {
    std::uint64_t min_samples = 0;  // 0 for None and "auto"
    std::uint64_t min_cluster_size = 5;
    std::uint64_t graph_degree = 0;
    double resolution = 1.0;
    double covariance_weight = 0.0;
    double tangent_weight = 0.0;
    std::uint64_t tangent_rank = 2;
    std::uint64_t rank = 2;
    double fuzzifier = 2.0;
};

// The head selector for a method string; refuses a head keyword passed to a head that does not read it.
Expected<Kind> parse_method(std::string_view method, const HeadKeywords& keywords);

// The restart count: absent stays absent (the head's own count); 0 is refused, and so is any count for a head
// whose labels do not come from an inertia-selected k-means.
Expected<std::optional<std::uint64_t>> parse_n_init(std::optional<std::uint64_t> n_init, const Kind& kind,
                                                    std::string_view method);

Expected<std::uint64_t> parse_max_iter(std::uint64_t max_iter);

// The method strings whose heads answer n_clusters=0 as `auto_k` says, quoted, in the order the method message
// lists them, the last joined by `last`: "'kmeans', 'xmeans', ... or 'gmm-toeplitz-gs'" for the heads that
// choose the count.
std::string methods_where(AutoK auto_k, std::string_view last = "or");

// n_clusters=0 asks the head to choose the count: refused for a head that cannot (the heads that find their own
// count whatever n_clusters says accept it).
Status check_auto_k(std::uint64_t n_clusters, const Kind& kind, std::string_view method);

enum class ProjectionKind : std::uint8_t { Nmf, Svd };

// The validated projection choice handed to the leaf-summary clustering.
struct ProjectionSpec {
    std::optional<ProjectionKind> kind;  // absent: no projection
    bool kl = false;                     // Kullback-Leibler loss ("weighted-nmf-kl")
    std::uint64_t max_iter = 100;        // the NMF iteration cap, as given
    std::uint64_t dim = 64;              // the rank, as given

    bool operator==(const ProjectionSpec&) const = default;
};

Expected<ProjectionSpec> parse_projection(std::string_view projection, std::uint64_t projection_dim,
                                          std::uint64_t projection_max_iter);

Expected<RouteKind> parse_distance(std::string_view distance);

// The feature kind named exactly "spherical", "diagonal", "full" or "fd".
Expected<FeatureKind> parse_feature(std::string_view feature);

// The absorption gate of a tree over rows of `dim` columns, and the threshold it is compared with.
template <class T>
struct Gate {
    AbsorbKind<T> absorb;
    T threshold;
};

// For "chi2" and "subspace" the threshold is the chi-square quantile at chi2_p with dim degrees of freedom; the
// caller's threshold applies to every other gate, at most the largest value of T.
template <class T>
Expected<Gate<T>> resolve_gate(std::string_view absorb, std::uint64_t dim, double chi2_p, double chi2_scale,
                               double threshold);

// feature="spherical" cannot carry the per-component covariance the Gaussian mixture heads read.
Status require_dimensionwise_feature(FeatureKind feature, const Kind& kind, std::string_view method);

// Weighted NMF needs data without negative values.
template <class T>
Status require_nonnegative(std::span<const T> values);

// Tree sizes with which an insertion can always finish, and leaves that can merge entries to keep the bound.
Status check_tree_sizes(std::uint64_t branching, std::uint64_t leaf_cap, std::uint64_t max_leaves);

// A Huber clip factor, when given, is a number > 0.
Status check_huber_k(std::optional<double> huber_k);

// The ageing factor of a streamed tree is not negative (0, NaN and values above 1 are factors like any other).
Status check_decay(double decay);

// The starting absorption threshold is a finite number >= 0: a rebuild only ever grows it, and a negative or NaN
// threshold absorbs nothing while an infinite one absorbs everything.
Status check_threshold(double threshold);

// A fixed balance multiple, when given, is a number > 0; the caller passes NaN for a value that is no number.
Status check_balance(std::optional<double> balance);

// A shard count, when given, is at least 1, and cannot be given with the canonical order, which derives its own.
Status check_shards(std::optional<std::uint64_t> n_shards, bool canonical_order);

// Equal head selectors, numbers compared bit for bit (a NaN keyword equals itself).
bool same_kind(const Kind& a, const Kind& b);

// The warning texts, when their condition holds. The leaf-budget warning knows the `rows` the tree holds where the
// caller does: fewer rows than clusters can have no more leaves, whatever max_leaves and threshold say, and the text
// says that the rows are too few.
std::optional<std::string> leaf_budget_warning(std::uint64_t leaves, std::uint64_t n_clusters,
                                               std::uint64_t max_leaves,
                                               std::optional<std::uint64_t> rows = std::nullopt);
// The same for a head selector: only the heads whose row says `budgeted` are concerned.
std::optional<std::string> leaf_budget_warning(const Kind& kind, std::uint64_t leaves, std::uint64_t n_clusters,
                                               std::uint64_t max_leaves,
                                               std::optional<std::uint64_t> rows = std::nullopt);
std::optional<std::string> no_compression_warning(std::uint64_t leaves, std::uint64_t n, std::uint64_t max_leaves);
// What n_clusters = 0 came to on a searching head: the clusters it chose (distinct non-negative labels of the
// leaves) and whether that is the bound of its search over the leaves, past which the search could not look.
struct AutoCount {
    std::uint64_t chosen = 0;
    bool at_bound = false;
};
// Nothing for a head that does not search or was given a count.
std::optional<AutoCount> auto_count(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                                    std::span<const std::int64_t> labels, std::uint64_t n_leaves);
// The same for the labels of a head fit, which are never negative.
std::optional<AutoCount> auto_count(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                                    std::span<const std::uint64_t> labels, std::uint64_t n_leaves);
// The warning of a search that stopped at its bound, naming auto_k_max.
std::optional<std::string> auto_k_ceiling_warning(const std::optional<AutoCount>& count, std::uint64_t auto_k_max);
// Both steps at once, for the labels of the leaves.
std::optional<std::string> auto_k_ceiling_warning(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                                                  std::span<const std::int64_t> labels, std::uint64_t n_leaves);
// Whether a head chose its own count (`chose_own_count`) and gave more than DEFAULT_AUTO_K_MAX clusters and more
// than half of its n_leaves leaves.
bool one_per_leaf(const Kind& kind, std::uint64_t n_clusters, std::uint64_t clusters, std::uint64_t n_leaves);

// How far from 1 a leaf's root mean square norm may lie before its rows count as not of unit length (a leaf's
// rounding may allow it more): rows 1 % off already change spherical k-means' answer, 0.1 % off none of the three
// directional heads'.
inline constexpr double NOT_UNIT_TOLERANCE = 1e-3;
// When a directional head (one whose fit_predict rows are unit length) streamed rows whose root mean square norm
// by leaf lies between `least` and `most` rather than at 1: the count it chooses then follows the lengths, so
// the remedy is normalize=True, not a wider search. A norm off 1 is written with the digits that tell it from 1.
std::string not_unit_rows_warning(const Kind& kind, double least, double most);
// When `one_per_leaf` holds, the setting that usually helps the head, by head. HDBSCAN's own warning says it with
// the settings it tried (hdbscan_trials.hpp): none here.
std::optional<std::string> one_per_leaf_warning(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                                                std::uint64_t clusters, std::uint64_t n_leaves,
                                                std::uint64_t max_leaves);
// When the data's variance per column (`variance`, the mean over the columns or the geometric mean the head's
// traits name) comes so near the head's variance floor that the fit follows the floor (HeadTraits::floor_reach).
// With `codes`, the variance is that of the projected codes the head clustered, and the text says so.
std::optional<std::string> variance_floor_warning(const Kind& kind, double variance, bool codes = false);

}  // namespace sorvan::keywords
