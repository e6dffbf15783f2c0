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

// The warning texts, when their condition holds.
std::optional<std::string> leaf_budget_warning(std::uint64_t leaves, std::uint64_t n_clusters,
                                               std::uint64_t max_leaves);
// The same for a head selector: only the heads whose row says `budgeted` are concerned.
std::optional<std::string> leaf_budget_warning(const Kind& kind, std::uint64_t leaves, std::uint64_t n_clusters,
                                               std::uint64_t max_leaves);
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
// When `one_per_leaf` holds, the setting that usually helps the head, by head.
std::optional<std::string> one_per_leaf_warning(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                                                std::uint64_t clusters, std::uint64_t n_leaves,
                                                std::uint64_t max_leaves);

// When a directional head (one whose fit_predict rows are unit length) streamed rows whose root mean square norm
// by leaf lies between `least` and `most` rather than at 1: the count it chooses then follows the lengths, so
// the remedy is normalize=True, not a wider search.
std::string not_unit_rows_warning(const Kind& kind, double least, double most);
// What a caller receives of an HDBSCAN answer, for the warning below: the clusters that hold rows, those of them
// that stand on a single leaf with their rows, and the summary they came from.
struct SingleLeafShape {
    std::uint64_t clusters = 0;   // clusters returned (distinct labels of 0 or more)
    std::uint64_t single = 0;     // of them, clusters of one leaf
    std::uint64_t looked = 0;     // of those, the ones looked at (all, or an even sample of SINGLE_LEAF_LOOKS)
    std::uint64_t apart = 0;      // of those, the ones whose leaf lies apart from every other leaf: groups of their own
    double smallest_apart = 0.0;  // the rows of the smallest and the largest of those
    double largest_apart = 0.0;
    double largest_single = 0.0;  // the rows of the largest cluster of one leaf
    double largest = 0.0;         // the rows of the largest cluster
    double splinter_rows = 0.0;   // the rows of the clusters of one leaf that do not lie apart
    double clustered = 0.0;       // the rows of all clusters returned
    double rows = 0.0;            // the rows of the summary
    std::uint64_t leaves = 0;     // its leaves
    std::uint64_t min_samples = 0;  // the head's, resolved
};
// How far, in the two leaves' root mean square radii together, the nearest leaf lies from a leaf apart.
inline constexpr double SINGLE_LEAF_APART = 4.0;
inline constexpr std::size_t SINGLE_LEAF_LOOKS = 256;
// When HDBSCAN's answer rests on clusters of one leaf while min_cluster_size lies below a leaf's rows: beside at most
// one cluster of several leaves, at least SINGLE_LEAF_GIANT times their rows, or as most of the clusters with more
// than SINGLE_LEAF_SPLINTERS of the clustered rows in the ones that are no groups of their own. The remedy is
// min_samples when those clusters are mostly groups of their own, or when no cluster holds SINGLE_LEAF_SMALL of the
// rows (small groups split up), min_cluster_size otherwise.
inline constexpr double SINGLE_LEAF_GIANT = 10.0;
inline constexpr double SINGLE_LEAF_SPLINTERS = 0.02;
inline constexpr double SINGLE_LEAF_SMALL = 0.05;
std::optional<std::string> single_leaf_clusters_warning(const Kind& kind, const SingleLeafShape& shape);
// When the data's variance per column (`variance`, the mean over the columns or the geometric mean the head's
// traits name) comes so near the head's variance floor that the fit follows the floor (HeadTraits::floor_reach).
std::optional<std::string> variance_floor_warning(const Kind& kind, double variance);

}  // namespace sorvan::keywords
