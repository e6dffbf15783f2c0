/*
 * Turns the caller's keyword strings and numbers into typed settings for the clustering heads and
 * the tree, and words the refusals and warnings that go with them. The parsers return a value or
 * an Error, the checks return an empty Status or an Error, and the warnings return optional text,
 * so nothing here prints or changes shared state. HEAD_TRAITS drives most decisions that depend on
 * the head: kind_of searches its selectors to build a Kind, and later functions take that Kind
 * back to its row. A method string is therefore parsed first, because the restart, cluster-count
 * and feature checks need the Kind it yields.
 */
#include "keywords.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "head_traits.hpp"
#include "../base/stats.hpp"
#include "../io/text.hpp"

namespace sorvan::keywords {

namespace {

// Callers return the Error straight from functions of type Expected or Status, since it converts
// to both.
Error fail(std::string message) { return Error{std::move(message)}; }

// One head keyword: its name, whether the caller moved it off its default, and the heads that read it.
struct HeadKeyword {
    // Printed at the start of the refusal in parse_method, so it has to be spelled as the caller
    // writes the keyword.
    const char* name;
    bool passed;
    // Filled from the front, with n_readers telling how many slots count. A row with one reader
    // leaves the second slot value-initialised, and that zero value must not be taken for a
    // reader.
    std::array<Head, 2> readers;
    std::size_t n_readers;

    // Searches only the first n_readers slots; reaching that shortened end means not found.
    // Searching the whole array would let the unused slot of a one-reader row match the head whose
    // value is zero.
    bool read_by(Head head) const {
        return std::find(readers.begin(), readers.begin() + n_readers, head) != readers.begin() + n_readers;
    }
};

// Every method string of the reading heads, quoted, joined by " / ".
std::string quoted_readers(const HeadKeyword& keyword) {
    // The text runs on across heads: two heads with selectors a, b and c give 'a' / 'b' / 'c',
    // with no mark where one head ends.
    std::string s;
    for (std::size_t r = 0; r < keyword.n_readers; ++r) {
        const HeadTraits& row = head_traits(keyword.readers[r]);
        for (std::size_t i = 0; i < row.selectors.size(); ++i) {
            // The same filter as in kind_of, so the message offers only strings that parse_method
            // would accept.
            if (!detail::selects(row, i)) continue;
            // The separator goes before a name and depends on s rather than on i, so it also falls
            // between the last name of one head and the first of the next, and skipped selectors
            // leave no stray slash.
            if (!s.empty()) s += " / ";
            ((s += '\'') += row.selectors[i]) += '\'';
        }
    }
    // Empty only if no reader has a selectable string.
    return s;
}

// The payload P that selector i of its row names, with the head keywords it reads.
template <class P>
P payload(std::size_t i, const HeadKeywords& kw) {
    // Picks the construction at compile time: a payload type with a static selected(i, kw) reads
    // the selector index and the keywords there, and a type without one is default-constructed and
    // ignores both. A selected whose signature does not fit this call is silently treated as
    // absent, so the keywords would be lost without a compile error.
    if constexpr (requires { P::selected(i, kw); }) {
        return P::selected(i, kw);
    } else {
        return P{};
    }
}

template <std::size_t... I>
Kind parametric(std::size_t tag, std::size_t i, const HeadKeywords& kw, std::index_sequence<I...>) {
    // Stays default-constructed if tag matches no index, so the caller must pass a tag below the
    // length of the sequence.
    Kind kind;
    ((tag == I ? (void)(kind = Kind(Kind::Parametric{payload<std::variant_alternative_t<I, Method::Variant>>(i, kw)}))
               : void()),
     ...);
    return kind;
}

// The same dispatch as in parametric, but over the alternatives of Kind itself, so the payload
// becomes the Kind directly instead of being wrapped in Kind::Parametric. Index 0 is Parametric,
// which kind_of never asks for here.
template <std::size_t... I>
Kind density(std::size_t tag, std::size_t i, const HeadKeywords& kw, std::index_sequence<I...>) {
    Kind kind;
    ((tag == I ? (void)(kind = Kind(payload<std::variant_alternative_t<I, Kind::Variant>>(i, kw))) : void()), ...);
    return kind;
}

// The selector a method string names, with the head keywords its payload reads.
std::optional<Kind> kind_of(std::string_view m, const HeadKeywords& kw) {
    // The first row and selector that match win, so a string listed twice would resolve to the
    // earlier row.
    for (const HeadTraits& row : HEAD_TRAITS) {
        for (std::size_t i = 0; i < row.selectors.size(); ++i) {
            if (row.selectors[i] != m || !detail::selects(row, i)) continue;
            // The numeric value of the head serves as a variant index, which ties the order of the
            // Head enumerators to the order of the alternatives. Values below METHOD_VARIANTS
            // index Method::Variant directly; a head equal to METHOD_VARIANTS becomes tag 1, the
            // first alternative of Kind after Parametric. Reordering one list without the other
            // would build the wrong payload.
            const auto head = static_cast<std::size_t>(row.head);
            if (head < METHOD_VARIANTS) return parametric(head, i, kw, std::make_index_sequence<METHOD_VARIANTS>{});
            // The density heads follow in the order of their Kind alternatives, after Parametric.
            return density(head - METHOD_VARIANTS + 1, i, kw,
                           std::make_index_sequence<std::variant_size_v<Kind::Variant>>{});
        }
    }
    return std::nullopt;
}

}  // namespace

// Works in three steps: refuse keywords the named head does not read, check the ranges of those it
// does, then build the Kind. It stops at the first fault, so the order of the table decides which
// of several misplaced keywords is reported.
Expected<Kind> parse_method(std::string_view method, const HeadKeywords& kw) {
    // Floating-point keywords compare as floats: NaN always counts as passed, -0.0 as the default 0.0.
    const HeadKeywords d;
    // A keyword counts as passed when its value differs from the default, so one written out at
    // its default value goes unnoticed on any method. A new head keyword needs a row here, with
    // the heads whose payload reads it, or it would be ignored without a message.
    const std::array<HeadKeyword, 9> table{{
        {"min_samples", kw.min_samples != d.min_samples, {Head::Hdbscan, Head::DcDist}, 2},
        {"min_cluster_size", kw.min_cluster_size != d.min_cluster_size, {Head::Hdbscan}, 1},
        {"graph_degree", kw.graph_degree != d.graph_degree, {Head::Hdbscan, Head::DcDist}, 2},
        {"resolution", !(kw.resolution == d.resolution), {Head::Leiden}, 1},
        {"covariance_weight", !(kw.covariance_weight == d.covariance_weight), {Head::Leiden}, 1},
        {"tangent_weight", !(kw.tangent_weight == d.tangent_weight), {Head::Leiden}, 1},
        {"tangent_rank", kw.tangent_rank != d.tangent_rank, {Head::Leiden}, 1},
        {"rank", kw.rank != d.rank, {Head::Mppca, Head::Mfa}, 2},
        {"fuzzifier", !(kw.fuzzifier == d.fuzzifier), {Head::FuzzyCMeans}, 1},
    }};
    for (const HeadKeyword& row : table) {
        if (!row.passed) continue;
        // Only the head matters at this point, so the Kind is built from default keywords and the
        // unchecked values stay out of it. An unknown method gives nullopt, which counts as a head
        // that does not read the keyword.
        const std::optional<Kind> named = kind_of(method, HeadKeywords{});
        if (named && row.read_by(head_of(*named))) continue;
        std::string message = row.name;
        message += " has no effect on method='";
        message += method;
        message += "': it is read only by ";
        message += quoted_readers(row);
        message +=
            ". Drop it, or name a head that reads it \xE2\x80\x94 a keyword the fit ignores is a question the answer "
            "was never going to address.";
        return fail(std::move(message));
    }
    // Here fuzzifier is known to be read, since the table has refused a changed one on other
    // heads. The value 1.0 itself is refused, and NaN and infinity fail isfinite.
    if (method == "fuzzy-cmeans" && !(std::isfinite(kw.fuzzifier) && kw.fuzzifier > 1.0)) {
        return fail("fuzzifier must be finite and > 1 (2.0 is the default; m -> 1 is k-means)");
    }
    // Both spellings name the Leiden head, the only reader of these two weights in the table, so
    // no other method needs the test.
    if (method == "leiden" || method == "leiden-cpm") {
        // 0 times infinity has no value: two leaves with equal covariances (or subspaces) would have no distance.
        for (const auto& [name, weight] : {std::pair{"covariance_weight", kw.covariance_weight},
                                           std::pair{"tangent_weight", kw.tangent_weight}}) {
            if (weight == std::numeric_limits<double>::infinity()) {
                return fail(std::string(name) +
                            " is infinite, so leaves whose terms agree would lie at no distance at all (0 times "
                            "infinity); give a finite weight");
            }
        }
    }
    // The second lookup uses the caller's keywords, now checked, and its result is the one
    // returned.
    if (auto kind = kind_of(method, kw)) return std::move(*kind);
    // An unknown method arrives here only with the head keywords at their defaults; with one of
    // them changed, the loop above has already returned its own message.
    return fail(io::with_received(MSG_METHOD.data(), method));
}

// An absent count stays absent for any head, leaving the choice to later code. A zero is refused
// before the head is looked at, so it gets the range message even on a method that takes no
// n_init.
Expected<std::optional<std::uint64_t>> parse_n_init(std::optional<std::uint64_t> n_init, const Kind& kind,
                                                    std::string_view method) {
    // The empty optional is wrapped as a successful value: it means not given, which is different
    // from an Error.
    if (!n_init) return std::optional<std::uint64_t>{};
    if (*n_init == 0) return fail("n_init must be >= 1");
    if (!head_traits(kind).takes_n_init) {
        std::string message = "n_init has no effect on method='";
        message += method;
        message +=
            "': it is the restart count of the heads whose labels come from an inertia-selected k-means ('kmeans', "
            "'spherical-kmeans', 'spectral'). The EM heads keep their own restart count.";
        return fail(std::move(message));
    }
    return n_init;
}

Expected<std::uint64_t> parse_max_iter(std::uint64_t max_iter) {
    if (max_iter == 0) {
        return fail(
            "max_iter must be >= 1: a zero-iteration fit returns its own initialisation, which for the mixture "
            "heads is every point in cluster 0");
    }
    return max_iter;
}

// Collects the selectors of the rows with exactly this auto_k value, so the lists in messages
// follow HEAD_TRAITS and need no edit when a head is added.
std::string methods_where(AutoK auto_k, std::string_view last) {
    return quoted_list(selector_names([auto_k](const HeadTraits& row) { return row.auto_k == auto_k; }), last);
}

// Only n_clusters = 0 on a head marked Refused fails; any other auto_k value passes. The methods
// offered in the message are the narrower set marked Chooses.
Status check_auto_k(std::uint64_t n_clusters, const Kind& kind, std::string_view method) {
    if (n_clusters != 0 || head_traits(kind).auto_k != AutoK::Refused) return {};
    return fail("n_clusters=0 asks the head to choose the number of clusters, and method='" + std::string(method) +
                "' has no way to choose it: pass n_clusters >= 1, or a method that chooses it: " +
                methods_where(AutoK::Chooses));
}

Expected<ProjectionSpec> parse_projection(std::string_view projection, std::uint64_t projection_dim,
                                          std::uint64_t projection_max_iter) {
    // Filled by position: kind, the KL flag, iterations, then dimension. The last two come in the
    // opposite order to the parameters and have the same type, so swapping them would still
    // compile.
    ProjectionSpec chosen{std::nullopt, false, projection_max_iter, projection_dim};
    // An empty kind stands for no projection. Returning before the size checks lets 'none' and the
    // empty string go with a projection_dim of 0.
    if (projection == "none" || projection.empty()) return chosen;
    if (projection == "svd") {
        chosen.kind = ProjectionKind::Svd;
    } else if (projection == "weighted-nmf" || projection == "weighted-nmf-kl") {
        chosen.kind = ProjectionKind::Nmf;
        chosen.kl = projection == "weighted-nmf-kl";
    } else {
        return fail(io::with_received("projection must be 'none', 'weighted-nmf', 'weighted-nmf-kl' or 'svd'",
                                      projection));
    }
    if (projection_dim == 0) return fail("projection_dim must be > 0 for a projection");
    // The iteration limit is tested for the two NMF spellings only, so 'svd' passes with
    // projection_max_iter = 0.
    if (chosen.kind == ProjectionKind::Nmf && projection_max_iter == 0) {
        return fail("projection_max_iter must be > 0 for a 'weighted-nmf' projection");
    }
    return chosen;
}

// The match is exact and sensitive to case, so 'Ward' is refused. The names stand both in the
// tests and in the message, and a new one has to be added to both.
Expected<RouteKind> parse_distance(std::string_view distance) {
    if (distance == "euclidean") return RouteKind::Euclidean;
    if (distance == "manhattan") return RouteKind::Manhattan;
    if (distance == "ward") return RouteKind::Ward;
    if (distance == "average") return RouteKind::Average;
    return fail(io::with_received("distance must be 'euclidean', 'manhattan', 'ward' or 'average'", distance));
}

// Unlike a method, an empty string has no default meaning here and is refused like any unknown
// name.
Expected<FeatureKind> parse_feature(std::string_view feature) {
    if (feature == "spherical") return FeatureKind::Spherical;
    if (feature == "diagonal") return FeatureKind::Diagonal;
    if (feature == "full") return FeatureKind::Full;
    if (feature == "fd") return FeatureKind::Fd;
    return fail(io::with_received("feature must be 'spherical', 'diagonal', 'full' or 'fd'", feature));
}

// The absorb names fall into two groups. The first six pair a criterion with the caller's
// threshold and ignore chi2_p and chi2_scale; 'chi2' and 'subspace' ignore the threshold and use a
// quantile computed from dim and chi2_p instead. The chi2 settings are therefore checked only
// after the first group has returned, and a bad chi2_p does not disturb absorb='ward'.
template <class T>
Expected<Gate<T>> resolve_gate(std::string_view absorb, std::uint64_t dim, double chi2_p, double chi2_scale,
                               double threshold) {
    using A = AbsorbKind<T>;
    // A threshold beyond the range of T holds T's largest value, as a rebuild's growth does: it absorbs every finite
    // distance, as the threshold given does, and the tree keeps a finite threshold that saves and loads.
    const T plain = static_cast<T>(std::min(threshold, static_cast<double>(std::numeric_limits<T>::max())));
    // For T = float, a threshold of 1e39 arrives here as about 3.4e38, the largest float, instead
    // of infinity.
    if (absorb == "euclidean") return Gate<T>{typename A::Euclidean{}, plain};
    if (absorb == "manhattan") return Gate<T>{typename A::Manhattan{}, plain};
    if (absorb == "average") return Gate<T>{typename A::Average{}, plain};
    if (absorb == "diameter") return Gate<T>{typename A::Diameter{}, plain};
    if (absorb == "ward") return Gate<T>{typename A::Ward{}, plain};
    if (absorb == "radius") return Gate<T>{typename A::Radius{}, plain};
    const bool chi2 = absorb == "chi2";
    if (!chi2 && absorb != "subspace") {
        return fail(io::with_received(
            "absorb must be 'euclidean', 'manhattan', 'average', 'diameter', 'ward', 'radius', 'chi2' or "
            "'subspace'",
            absorb));
    }
    // Tested on the double value: a positive scale that rounds to 0 in single precision passes.
    if (!(chi2_scale > 0.0)) {
        // The test above is written as a negated comparison so that NaN is refused along with zero
        // and negative scales.
        return fail(chi2 ? "absorb='chi2' requires chi2_scale > 0 (the within-cluster variance scale)"
                         : "absorb='subspace' requires chi2_scale > 0 (the within-cluster variance scale)");
    }
    // The quantile is defined only strictly inside (0, 1); NaN fails as well.
    if (!(chi2_p > 0.0 && chi2_p < 1.0)) return fail("chi2_p must lie strictly between 0 and 1");
    // The prior's count is dim + 2, so 8 columns give 10. The sum is formed in integers and then
    // converted to T together with the scale, which is where a tiny scale can become 0.
    const MahalanobisChi2<T> prior{static_cast<T>(chi2_scale), static_cast<T>(dim + 2)};
    // Scores divide by variances shrunk toward this prior: one that rounds to 0 in the data's precision would let a
    // score divide by a zero variance.
    if (!(prior.prior_count * prior.prior_scale > T(0))) {
        // A chi2_scale of 1e-50 passes the test on the double, becomes 0 as a float and is refused
        // here, while the same value in double precision goes through.
        return fail(std::string(chi2 ? "absorb='chi2'" : "absorb='subspace'") + ": chi2_scale weighted by the column " +
                    "count plus 2 rounds to 0 in " + (std::is_same_v<T, float> ? "float32" : "float64") +
                    ", so a score would divide by a zero variance; rescale the data and chi2_scale into that "
                    "precision's range");
    }
    // Computed in double and narrowed once at the end, so both precisions start from the same
    // quantile.
    const T quantile = static_cast<T>(stats::chi2_quantile(dim, chi2_p));
    if (chi2) return Gate<T>{prior, quantile};
    // The subspace criterion wraps the same prior and takes the same quantile, so the checks above
    // cover both.
    return Gate<T>{SubspaceChi2<T>{prior}, quantile};
}

// Refuses only the pairing of a spherical feature with a head whose row is marked dimensionwise;
// either one alone passes. Which methods are affected is decided by HEAD_TRAITS, not by the name,
// which serves only for the message.
Status require_dimensionwise_feature(FeatureKind feature, const Kind& kind, std::string_view method) {
    if (feature != FeatureKind::Spherical || !head_traits(kind).dimensionwise) return {};
    std::string message = "method=\"";
    message += method;
    message +=
        "\" reads a per-component covariance off the leaf summary, and feature=\"spherical\" carries only a scalar "
        "within-leaf scatter \xE2\x80\x94 the same number is added to every dimension, which distorts each "
        "component's log-determinant and with it the posterior the labels come from. Measured on digits at x2.0 "
        "compression that is ARI 0.0097 against 0.4343 for feature=\"diagonal\". Pass feature=\"diagonal\" (or "
        "\"full\", or \"fd\" in high dimension). feature=\"spherical\" stays right for the centroid heads, for the "
        "gmm-toeplitz family, and for method=\"mppca\", whose own isotropic noise term absorbs the addition.";
    return Error{std::move(message)};
}

// Scans until the first value below zero and stops there. An empty span passes, as does -0.0,
// which does not compare less than zero.
template <class T>
Status require_nonnegative(std::span<const T> values) {
    for (const T v : values) {
        if (v < T(0)) {
            return Error{
                "projection='weighted-nmf' requires nonnegative data (X >= 0) \xE2\x80\x94 NMF is undefined for "
                "signed values. For signed embeddings use method='vmf'/'spherical-kmeans' or reduce with PCA / "
                "TruncatedSVD first."};
        }
    }
    return {};
}

// The smallest sizes that pass are branching 2, leaf_cap 2 and max_leaves 1. A leaf_cap of 0 is
// caught by the first test and a leaf_cap of 1 by the second, each with its own reason.
Status check_tree_sizes(std::uint64_t branching, std::uint64_t leaf_cap, std::uint64_t max_leaves) {
    // A split needs room for two children, and a leaf or a leaf budget of zero can never take the row.
    if (branching < 2 || leaf_cap < 1 || max_leaves < 1)
        return Error{"branching " + std::to_string(branching) + ", leaf_cap " + std::to_string(leaf_cap) +
                     ", max_leaves " + std::to_string(max_leaves) + ": an insert cannot terminate"};
    // A rebuild merges entries only with a sibling in the same leaf; with one entry per leaf it merges nothing,
    // so every insert past the bound refolds the whole tree.
    if (leaf_cap == 1)
        return Error{"leaf_cap 1 leaves no sibling entries to merge, so the tree cannot keep within max_leaves " +
                     std::to_string(max_leaves) +
                     " and every further insert refolds the whole tree; the fit time grows with the square of the "
                     "rows (measured 2.8 s at n=10000 and 15 s at n=20000 against 6 ms with leaf_cap 2): use "
                     "leaf_cap 2 or more"};
    return {};
}

// An absent value means disabled and passes. The negated comparison refuses NaN as well as zero
// and negative multipliers.
Status check_huber_k(std::optional<double> huber_k) {
    if (huber_k && !(*huber_k > 0.0)) {
        return fail("huber_k must be > 0 (per-dimension std multiplier), or None to disable");
    }
    return {};
}

Status check_decay(double decay) {
    // Every weight of the tree is multiplied by the factor before each further chunk: a sign flip would leave the
    // leaves with negative weights.
    if (decay < 0.0) {
        return fail(
            "decay must not be negative: every weight of the tree is multiplied by it before each further chunk, and "
            "a negative factor leaves every leaf with a negative weight; pass a factor from 0 (forget earlier "
            "chunks) to 1 (keep them)");
    }
    return {};
}

// Zero is allowed and infinity is not. A finite value too large for single precision passes here,
// and resolve_gate brings it down to the largest float.
Status check_threshold(double threshold) {
    if (!(threshold >= 0.0 && std::isfinite(threshold))) {
        return fail(
            "threshold must be a finite number >= 0: it is the starting absorption threshold of the tree, in the "
            "units of the absorb criterion (0.0 absorbs only exact duplicates)");
    }
    return {};
}

// The word "auto" appears in the message but cannot reach this function, which takes only a number
// or nothing, so the caller has to settle it beforehand.
Status check_balance(std::optional<double> balance) {
    if (balance && !(*balance > 0.0)) {
        return fail(
            "balance must be a number > 0 (multiple of the n / max_leaves ideal), \"auto\" to let the tree decide, "
            "or None to disable");
    }
    return {};
}

namespace {

// Comparing bits makes a NaN equal to a copy of itself, which == never does. In return, 0.0 and
// -0.0 differ here, as do NaNs with different bits.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

// Tries the ordinary equality first and falls back to bits for two Leiden kinds only. Without the
// fallback, a Kind holding a NaN weight would differ from its own copy.
bool same_kind(const Kind& a, const Kind& b) {
    if (a == b) return true;
    // Only Leiden holds numbers a keyword may set to NaN.
    const Method* ma = a.method();
    const Method* mb = b.method();
    // The null tests must come before get_if, because a Kind without a Method has no value to take
    // the address of. Any kind other than Leiden ends as null here, and the return below then
    // yields false.
    const auto* la = ma != nullptr ? std::get_if<Method::Leiden>(&ma->value) : nullptr;
    const auto* lb = mb != nullptr ? std::get_if<Method::Leiden>(&mb->value) : nullptr;
    // Lists the Leiden fields one by one. A field added to Leiden must be added here too, or two
    // kinds that share a NaN and differ only in that field would count as the same.
    return la != nullptr && lb != nullptr && same_bits(la->resolution, lb->resolution) && la->cpm == lb->cpm &&
           same_bits(la->cov_weight, lb->cov_weight) &&
           same_bits(la->tangent_weight, lb->tangent_weight) && la->tangent_rank == lb->tangent_rank;
}

// No count given passes in either mode. With canonical_order, any given count is refused, zero
// included, before its range is looked at.
Status check_shards(std::optional<std::uint64_t> n_shards, bool canonical_order) {
    if (!n_shards) return {};
    if (canonical_order) {
        return fail(
            "n_shards cannot be combined with canonical_order=True: there the shard count is derived from the row "
            "count, because the shards are the partition and a caller-set count would make the ordering guarantee "
            "depend on it");
    }
    if (*n_shards == 0) return fail("n_shards must be at least 1");
    return {};
}

// Warns when there are fewer than two leaves per cluster. With 3 clusters, 5 leaves warn (5 / 2 =
// 2, below 3) and 6 stay silent (6 / 2 = 3). Halving the leaves rounds down without changing the
// outcome, and doubling n_clusters could overflow. An empty tree and requests for fewer than 2
// clusters stay silent; unknown rows skip the first message and get the leaf advice.
std::optional<std::string> leaf_budget_warning(std::uint64_t leaves, std::uint64_t n_clusters,
                                               std::uint64_t max_leaves, std::optional<std::uint64_t> rows) {
    // leaves < 2 * n_clusters, without the product.
    if (leaves == 0 || n_clusters < 2 || leaves / 2 >= n_clusters) return std::nullopt;
    // Fewer rows than clusters: no max_leaves or threshold gives them more leaves, only a lower n_clusters helps.
    if (rows && *rows < n_clusters) {
        const std::string count = std::to_string(*rows);
        // One arm of the conditional is a std::string, so the whole conditional is one too and the
        // + that follows joins text. The singular forms serve a single row: "no clustering of it
        // has more than 1 cluster".
        return (*rows == 1 ? "there is only 1 row" : "there are only " + count + " rows") + " but n_clusters=" +
               std::to_string(n_clusters) + " was requested: no clustering of " + (*rows == 1 ? "it" : "them") +
               " has more than " + count + (*rows == 1 ? " cluster" : " clusters") + ". Lower n_clusters.";
    }
    char ratio[64];
    // The ratio is below 2 at this point, so the text is four characters such as 1.67 for 5 leaves
    // and 3 clusters, well within the buffer.
    std::snprintf(ratio, sizeof ratio, "%.2f", static_cast<double>(leaves) / static_cast<double>(n_clusters));
    return "the CF-tree summarized the data into " + std::to_string(leaves) + " leaves but n_clusters=" +
           std::to_string(n_clusters) + " was requested (" + ratio +
           " leaves per cluster). Below 2 the summary cannot separate that many clusters and the partition "
           "degrades. Raise max_leaves (currently " +
           std::to_string(max_leaves) + "), lower threshold, or lower n_clusters.";
}

// Adds the head to the decision: one not marked budgeted gets no warning however few leaves there
// are, and the others go through the overload above.
std::optional<std::string> leaf_budget_warning(const Kind& kind, std::uint64_t leaves, std::uint64_t n_clusters,
                                               std::uint64_t max_leaves, std::optional<std::uint64_t> rows) {
    if (!head_traits(kind).budgeted) return std::nullopt;
    return leaf_budget_warning(leaves, n_clusters, max_leaves, rows);
}

// Speaks only if the leaves equal the points and number at least 5000: 5000 leaves from 5000
// points warn, but 5000 from 5001 do not, nor do 4999 from 4999.
std::optional<std::string> no_compression_warning(std::uint64_t leaves, std::uint64_t n, std::uint64_t max_leaves) {
    if (leaves < 5000 || leaves != n) return std::nullopt;
    return "the CF-tree summarized " + std::to_string(n) + " points into " + std::to_string(leaves) +
           " leaves \xE2\x80\x94 one per point, so nothing was compressed and the tree is pure overhead (measured "
           "3.8x the fit time at n=8000 and 14x at n=40000 against a binding budget). max_leaves=" +
           std::to_string(max_leaves) +
           " never binds at this n and threshold=0.0 absorbs only exact duplicates. Lower max_leaves, or raise "
           "threshold.";
}

namespace {

// Counts the clusters a head found when it was left to choose. There is no count for a Kind
// without a Method, for a caller who fixed n_clusters, or for a head whose row does not ask for
// the ceiling warning. One body serves both label types.
template <class Label>
std::optional<AutoCount> count_of(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                                  std::span<const Label> labels, std::uint64_t n_leaves) {
    const Method* m = kind.method();
    if (m == nullptr || n_clusters != 0 || !head_traits(*m).ceiling_warning) return std::nullopt;
    // A set is used because labels need not be consecutive: 0, 0, 2, -1, 5 holds three clusters,
    // not six.
    std::set<Label> distinct;
    for (const Label l : labels) {
        // Decided at compile time, since an unsigned label can never be negative and the test
        // would be pointless there.
        if constexpr (std::is_signed_v<Label>) {
            if (l < 0) continue;  // noise
        }
        distinct.insert(l);
    }
    const std::uint64_t k = distinct.size();
    // The bound depends on the leaf count as well as on auto_k_max, so n_leaves must belong to the
    // same fit as the labels. Reaching the bound is enough; k need not exceed it.
    return AutoCount{k, k >= model::auto_k_bound(*m, n_leaves, auto_k_max)};
}

}  // namespace

std::optional<AutoCount> auto_count(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                                    std::span<const std::int64_t> labels, std::uint64_t n_leaves) {
    return count_of(kind, n_clusters, auto_k_max, labels, n_leaves);
}

// Every distinct value counts here, because unsigned labels have no room for a noise mark.
std::optional<AutoCount> auto_count(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                                    std::span<const std::uint64_t> labels, std::uint64_t n_leaves) {
    return count_of(kind, n_clusters, auto_k_max, labels, n_leaves);
}

// Takes a finished count, so a caller that already holds one need not scan the labels again. Both
// a missing count and one below the bound give no warning.
std::optional<std::string> auto_k_ceiling_warning(const std::optional<AutoCount>& count, std::uint64_t auto_k_max) {
    if (!count || !count->at_bound) return std::nullopt;
    return "n_clusters=0 selected k=" + std::to_string(count->chosen) +
           ", which is the ceiling the search was bounded by, so the true count may be higher \xE2\x80\x94 the score "
           "never turned over. Raise auto_k_max (currently " +
           std::to_string(auto_k_max) +
           ", 0 = the default), set n_clusters explicitly, or use method='xmeans', whose stopping rule is a split "
           "test rather than a cost guard.";
}

std::optional<std::string> auto_k_ceiling_warning(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                                                  std::span<const std::int64_t> labels, std::uint64_t n_leaves) {
    return auto_k_ceiling_warning(auto_count(kind, n_clusters, auto_k_max, labels, n_leaves), auto_k_max);
}

namespace {

// The setting that usually brings a count the head chose itself back to the data's, with its current value.
std::string own_count_remedy(const Kind& kind, std::uint64_t auto_k_max, std::uint64_t max_leaves) {
    // The row's own_count picks the advice. The cases that return name a setting of the head or
    // the tree, and those that break fall through to the advice for a search over k.
    switch (head_traits(kind).own_count) {
        case OwnCount::Resolution: {
            // Requires that only Leiden rows carry OwnCount::Resolution: on another Method the get
            // would throw, and on a Kind without a Method the pointer would be null.
            const auto& leiden = std::get<Method::Leiden>(kind.method()->value);
            const std::string current = "Lower resolution (currently " + io::setting_text(leiden.resolution) + ")";
            if (leiden.cpm) {
                return current + " below the graph's edge weights, which are at most 1: try 0.001, then 0.0001.";
            }
            return current + ": the higher it is, the smaller the communities.";
        }
        case OwnCount::Leaves:
            return "Raise max_leaves (currently " + std::to_string(max_leaves) +
                   ") or lower threshold, so that each cluster spans several leaves.";
        case OwnCount::MinClusterSize:  // HDBSCAN's own warning speaks instead
        case OwnCount::None:
            break;
    }
    // A search of n_clusters=0: near one cluster per leaf its score keeps rewarding a split.
    return "Set n_clusters, or keep auto_k_max (currently " + std::to_string(auto_k_max) +
           ", 0 = the default) well below the leaf count: near one cluster per leaf the search's score keeps "
           "rewarding a split.";
}

}  // namespace

// Rounding n_leaves / 2 down does not change the test: of 101 leaves, 51 clusters are more than
// half (51 > 50) and 50 are not. The count must also exceed DEFAULT_AUTO_K_MAX, so a small summary
// cannot trigger it by the half alone.
bool one_per_leaf(const Kind& kind, std::uint64_t n_clusters, std::uint64_t clusters, std::uint64_t n_leaves) {
    // clusters > n_leaves / 2, without the product. Up to the bound the searches keep by default, a count above
    // half the leaves is what a few separate groups honestly give from a coarse summary (three blobs in five
    // leaves); beyond it, and over half the leaves, the count follows the leaves rather than the data.
    return chose_own_count(kind, n_clusters) && clusters > model::DEFAULT_AUTO_K_MAX && clusters > n_leaves / 2;
}


namespace {

// A measured figure as the warnings print it: three significant digits, in scientific form far from 1.
std::string figure(double x) { return io::rounded_decimal(x, 3); }

}  // namespace

// Builds the text without testing whether it is due, unlike the neighbouring functions that return
// an optional. The caller has to compare the norms with the tolerance first; least and most are
// the extremes over the leaves.
std::string not_unit_rows_warning(const Kind& kind, double least, double most) {
    const std::string name(kind_name(kind));
    // A norm off 1 by more than the warning's tolerance shows the digits that tell it from 1 (1.004, not 1).
    const auto norm = [](double x) {
        return std::fabs(x - 1.0) > NOT_UNIT_TOLERANCE ? io::rounded_apart(x, 1.0).first : figure(x);
    };
    // The two norms are compared as printed, not as numbers, so a range whose ends round to the
    // same digits appears as one figure rather than as "x to x".
    return "method='" + name + "' clusters directions and expects unit rows, but the rows it was given have a root "
           "mean square norm of " + norm(least) + (norm(least) == norm(most) ? "" : " to " + norm(most)) +
           " by leaf, so their lengths count as much as their directions. Set normalize=True to scale each row to "
           "unit length, as fit_predict does for method='" + name + "'.";
}

// HDBSCAN is left out here even when one_per_leaf holds for it, so the two functions can disagree
// for that head.
std::optional<std::string> one_per_leaf_warning(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                                                std::uint64_t clusters, std::uint64_t n_leaves,
                                                std::uint64_t max_leaves) {
    if (!one_per_leaf(kind, n_clusters, clusters, n_leaves) || std::holds_alternative<Kind::Hdbscan>(kind.value)) {
        return std::nullopt;
    }
    char ratio[64];
    // The divisor is at least 1, since one_per_leaf requires clusters to exceed half the leaves.
    // For the same reason the ratio is below 2: 101 leaves and 51 clusters print 1.98.
    std::snprintf(ratio, sizeof ratio, "%.2f", static_cast<double>(n_leaves) / static_cast<double>(clusters));
    return "method='" + std::string(kind_name(kind)) + "' chose " + std::to_string(clusters) + " clusters from " +
           std::to_string(n_leaves) + " leaves (" + ratio +
           " leaves per cluster). Below 2 the count follows the summary rather than the data. " +
           own_count_remedy(kind, auto_k_max, max_leaves);
}

// Compares the data's variance with the head's fixed floor. With a floor of 1e-6 and a reach of
// 10, it warns below 1e-5: a variance of 4e-6 does, because the floor exceeds a tenth of it
// (4e-7). A zero or NaN variance gives no warning, nor does a floor of 0, whose product no
// positive variance lies below.
std::optional<std::string> variance_floor_warning(const Kind& kind, double variance, bool codes) {
    const HeadTraits& traits = head_traits(kind);
    const double floor = traits.variance_floor;
    if (!(variance > 0.0 && variance < floor * traits.floor_reach)) return std::nullopt;
    // Words the factor floor_reach as a fraction: nothing for 1, "a tenth of" for 10, and 1 over
    // the figure otherwise. It has to match the factor used in the test above for the sentence to
    // be true.
    const std::string share = traits.floor_reach == 1.0   ? ""
                              : traits.floor_reach == 10.0 ? "a tenth of "
                                                           : "1/" + figure(traits.floor_reach) + " of ";
    // After a projection the head sees codes in the data's unit: rescaling the data rescales them.
    const std::string what = codes ? "the codes" : "the data";
    // The message turns variances into lengths by square roots. A floor of 1e-6 gives a merging
    // distance of about 0.001, and a variance of 4e-6 gives 0.002 as the number to divide by,
    // which brings the variance to 1.
    return "method='" + std::string(kind_name(kind)) + "' gives every variance at least " + figure(floor) +
           ", more than " + share +
           (codes ? "the variance of the codes it clusters after the projection (" : "the data's own variance (") +
           figure(variance) + " per column" + (traits.floor_geometric ? ", a geometric mean over the columns" : "") +
           "): its components are about as wide as " + what + " or wider, and clusters closer than about " +
           figure(std::sqrt(floor)) + " merge. Rescale the data, e.g. divide it by " +
           (codes ? "the codes' standard deviation (" : "its standard deviation (") + figure(std::sqrt(variance)) +
           ").";
}

// These templates are defined in this source file, so other files can link only against the types
// instantiated here. A further scalar type needs its own line for both functions.
template Expected<Gate<double>> resolve_gate<double>(std::string_view, std::uint64_t, double, double, double);
template Expected<Gate<float>> resolve_gate<float>(std::string_view, std::uint64_t, double, double, double);
template Status require_nonnegative<double>(std::span<const double>);
template Status require_nonnegative<float>(std::span<const float>);

}  // namespace sorvan::keywords
