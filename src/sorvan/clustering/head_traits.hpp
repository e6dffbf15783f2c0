#pragma once
// The head traits: one constexpr row per clustering head, holding every fact about the head that code outside its
// own file needs. The dispatch, the one-shot driver, the estimator, the keyword checks and the binding read these
// rows; none of them keeps a list of heads of its own.
//
// There is a row for every `Method` variant, in tag order, then one for each density head of `Kind` (HDBSCAN,
// DC-distance, scale-space), whether this build carries the head or not: a head still to come has its facts here
// already, and `built` tells whether the dispatch runs it. src/sorvan/clustering/README.md says how a head is added.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "method.hpp"
#include "../summary/rows.hpp"

namespace sorvan {

namespace model {

// How raw rows get their labels after a parametric head: the nearest of the head's centres (or, when the head gave
// none, of the leaf-label centroids, kept at unit length for `SphericalCenters`), the most probable component of
// the fitted mixture, the nearest centre on the hyperboloid, or the label of the row's nearest leaf entry.
enum class Rule : std::uint8_t { Centers, SphericalCenters, Posterior, Lorentz, Leaf };

}  // namespace model

// What n_clusters=0 asks of a head: it chooses the count itself (a search or a split test), it never reads
// n_clusters and finds its own count, or it has no way to choose one and the entry points refuse the request.
enum class AutoK : std::uint8_t { Refused, Chooses, Ignored };

// The setting a head that finds its own count names when that count follows its leaves rather than the data:
// Leiden's resolution, HDBSCAN's min_cluster_size, or the summary's size (max_leaves, threshold). None for the
// others: a search of n_clusters=0 answers to n_clusters and auto_k_max, and a refusing head never chooses.
enum class OwnCount : std::uint8_t { None, Resolution, MinClusterSize, Leaves };

// Every head, in row order: the 19 `Method` variants by tag, then the three density heads of `Kind`.
enum class Head : std::uint8_t {
    KMeans, XMeans, Gmm, GmmFull, Ward, Agglomerative, Spectral, Leiden, KMedoids, FuzzyCMeans, SphericalKMeans,
    Movmf, Watson, GmmToeplitz, GmmToeplitzFull, GmmToeplitzGs, Mppca, Mfa, Hyperbolic,
    Hdbscan, DcDist, ScaleSpace,
};

inline constexpr std::size_t HEAD_COUNT = 22;

// A head's method strings (at most five), by the payload's `selector()`.
struct Selectors {
    std::array<std::string_view, 5> names{};
    std::size_t count = 0;

    template <class... S>
    constexpr Selectors(S... s) noexcept : names{std::string_view(s)...}, count(sizeof...(S)) {}

    constexpr std::size_t size() const noexcept { return count; }
    constexpr std::string_view operator[](std::size_t i) const noexcept { return names[i]; }
};

struct HeadTraits {
    Head head;
    // The method strings that select it, by the payload's `selector()` (0 for a payload without one). Agglomerative
    // with the Ward rule is named "ward", but that string selects the earlier Ward row.
    Selectors selectors;
    std::string_view saved;                 // its variant name in saved records
    std::uint8_t listed = 0;                // its place in the list of the "method must be ..." message
    bool built = false;                     // the dispatch runs it; otherwise a fit answers "not available ..."
    AutoK auto_k = AutoK::Refused;          // what n_clusters=0 means to it
    model::Rule rule = model::Rule::Leaf;   // how raw rows are labelled after the fit
    rows::Mode rows = rows::Mode::AsGiven;  // what fit_predict does to every row before the tree sees it
    bool every_k = false;                   // n_clusters=0 may try every count up to the leaves, not only 20
    bool ceiling_warning = false;           // warns when n_clusters=0 chose the bound of its search
    bool budgeted = false;                  // warns when the tree has fewer than two leaves per requested cluster
    OwnCount own_count = OwnCount::None;    // what its warning names when the count it found exceeds half its leaves
    bool takes_n_init = false;              // reads n_init: its labels come from an inertia-selected k-means
    bool dimensionwise = false;             // reads a per-dimension covariance: refuses feature="spherical"
    bool plain_means = false;               // its centres are plain means of rows, so Phase-4 sweeps may move them
    bool memberships = false;               // gives a membership row per leaf without a mixture (predict_proba)
    // The least variance its fit gives a component in any column whatever the unit of the data (0: none): a
    // data set whose own variance lies below it is all within one component's width.
    double variance_floor = 0.0;
    // Where the fit starts to follow that floor rather than the data: once the floor exceeds the data's variance per
    // column divided by floor_reach. That variance is the mean over the columns, or their geometric mean (columns
    // without variance left out) where the noise is floored column by column beside loadings (mfa): there narrow
    // columns fail long before wide ones lift the mean. Both set where fits of real data sets scaled down start to
    // move away from their answer at unit scale, with no fit warned that had not moved.
    double floor_reach = 1.0;
    bool floor_geometric = false;
    // p, the free parameters of one component in the BIC that chooses its count (k components have k (p + 1) - 1),
    // from the dimension d and the method's `rank` (0 for a method without one); nullptr: not chosen by BIC.
    std::uint64_t (*component_parameters)(std::uint64_t d, std::uint64_t rank) = nullptr;
};

namespace detail {

// q = min(d - 1, rank) of the low-rank families (d - 1 taken as 0 when d is 0), and q(q - 1) / 2 computed as
// (q - 1) q halved with q - 1 taken as 0 when q is 0.
constexpr std::uint64_t low_rank(std::uint64_t d, std::uint64_t rank) { return std::min(d == 0 ? 0 : d - 1, rank); }
constexpr std::uint64_t rank_pairs(std::uint64_t q) { return ((q == 0 ? 0 : q - 1) * q) / 2; }

}  // namespace detail

inline constexpr std::array<HeadTraits, HEAD_COUNT> HEAD_TRAITS{{
    {.head = Head::KMeans, .selectors = {"kmeans"}, .saved = "KMeans", .listed = 0,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Centers,
     .ceiling_warning = true, .budgeted = true, .takes_n_init = true, .plain_means = true},
    {.head = Head::XMeans, .selectors = {"xmeans"}, .saved = "XMeans", .listed = 1,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Centers, .every_k = true,
     .ceiling_warning = true, .budgeted = true, .plain_means = true},
    {.head = Head::Gmm, .selectors = {"gmm"}, .saved = "Gmm", .listed = 4,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Posterior,
     .ceiling_warning = true, .budgeted = true, .dimensionwise = true, .variance_floor = 1e-12,
     .floor_reach = 10.0, .component_parameters = [](std::uint64_t d, std::uint64_t) { return 2 * d; }},
    {.head = Head::GmmFull, .selectors = {"gmm-full"}, .saved = "GmmFull", .listed = 5,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Posterior,
     .ceiling_warning = true, .budgeted = true, .dimensionwise = true, .variance_floor = 1e-18,
     .floor_reach = 10.0, .component_parameters = [](std::uint64_t d, std::uint64_t) { return d + d * (d + 1) / 2; }},
    // The Calinski-Harabasz index grows without bound as the cut nears one cluster per leaf, so the hierarchical
    // searches keep the bound of 20 as well.
    {.head = Head::Ward, .selectors = {"ward"}, .saved = "Ward", .listed = 8,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Leaf,
     .ceiling_warning = true, .budgeted = true},
    {.head = Head::Agglomerative, .selectors = {"average", "weighted", "centroid", "median", "ward"},
     .saved = "Agglomerative", .listed = 9,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Leaf,
     .ceiling_warning = true, .budgeted = true},
    {.head = Head::Spectral, .selectors = {"spectral"}, .saved = "Spectral", .listed = 10,
     .built = true, .rule = model::Rule::Leaf, .budgeted = true, .takes_n_init = true},
    {.head = Head::Leiden, .selectors = {"leiden", "leiden-cpm"}, .saved = "Leiden", .listed = 11,
     .built = true, .auto_k = AutoK::Ignored, .rule = model::Rule::Leaf, .own_count = OwnCount::Resolution},
    {.head = Head::KMedoids, .selectors = {"kmedoids"}, .saved = "KMedoids", .listed = 2,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Centers,
     .ceiling_warning = true, .budgeted = true},
    {.head = Head::FuzzyCMeans, .selectors = {"fuzzy-cmeans"}, .saved = "FuzzyCMeans", .listed = 3,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Centers,
     .ceiling_warning = true, .budgeted = true, .memberships = true},
    {.head = Head::SphericalKMeans, .selectors = {"spherical-kmeans"}, .saved = "SphericalKMeans", .listed = 12,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::SphericalCenters,
     .rows = rows::Mode::UnitLength, .ceiling_warning = true, .budgeted = true, .takes_n_init = true,
     .plain_means = true},
    {.head = Head::Movmf, .selectors = {"vmf"}, .saved = "Movmf", .listed = 13,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Posterior,
     .rows = rows::Mode::UnitLength, .ceiling_warning = true, .budgeted = true,
     .component_parameters = [](std::uint64_t d, std::uint64_t) { return d + 1; }},
    {.head = Head::Watson, .selectors = {"watson"}, .saved = "Watson", .listed = 14,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Posterior,
     .rows = rows::Mode::UnitLength, .ceiling_warning = true, .budgeted = true,
     .component_parameters = [](std::uint64_t d, std::uint64_t) { return d; }},
    {.head = Head::GmmToeplitz, .selectors = {"gmm-toeplitz"}, .saved = "GmmToeplitz", .listed = 16,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Posterior,
     .ceiling_warning = true, .budgeted = true,
     .component_parameters = [](std::uint64_t, std::uint64_t) -> std::uint64_t { return 12; }},
    {.head = Head::GmmToeplitzFull, .selectors = {"gmm-toeplitz-full"}, .saved = "GmmToeplitzFull", .listed = 17,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Posterior,
     .ceiling_warning = true, .budgeted = true,
     .component_parameters = [](std::uint64_t d, std::uint64_t) { return d + 1; }},
    {.head = Head::GmmToeplitzGs, .selectors = {"gmm-toeplitz-gs"}, .saved = "GmmToeplitzGs", .listed = 18,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Posterior,
     .ceiling_warning = true, .budgeted = true,
     .component_parameters = [](std::uint64_t, std::uint64_t) -> std::uint64_t { return 18; }},
    {.head = Head::Mppca, .selectors = {"mppca"}, .saved = "Mppca", .listed = 6,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Posterior,
     .ceiling_warning = true, .budgeted = true, .variance_floor = 1e-18, .floor_reach = 10.0,
     .component_parameters =
         [](std::uint64_t d, std::uint64_t rank) {
             const std::uint64_t q = detail::low_rank(d, rank);
             return d * (q + 1) - detail::rank_pairs(q) + 1;  // one isotropic noise variance
         }},
    {.head = Head::Mfa, .selectors = {"mfa"}, .saved = "Mfa", .listed = 7,
     .built = true, .auto_k = AutoK::Chooses, .rule = model::Rule::Posterior,
     .ceiling_warning = true, .budgeted = true, .dimensionwise = true, .variance_floor = 1e-18,
     .floor_geometric = true,
     .component_parameters =
         [](std::uint64_t d, std::uint64_t rank) {
             const std::uint64_t q = detail::low_rank(d, rank);
             return d * (q + 2) - detail::rank_pairs(q);  // the d noise variances are in d (q + 2)
         }},
    {.head = Head::Hyperbolic, .selectors = {"hyperbolic"}, .saved = "Hyperbolic", .listed = 15,
     .built = true, .rule = model::Rule::Lorentz, .rows = rows::Mode::Sheet,
     .budgeted = true},
    {.head = Head::Hdbscan, .selectors = {"hdbscan"}, .saved = "Hdbscan", .listed = 19,
     .built = true, .auto_k = AutoK::Ignored, .own_count = OwnCount::MinClusterSize},
    {.head = Head::DcDist, .selectors = {"dc-center", "dc-median"}, .saved = "DcDist", .listed = 20,
     .built = true, .budgeted = true},
    // Scale-space has no setting of the count: groups a leaf or two wide read as modes of their own.
    {.head = Head::ScaleSpace, .selectors = {"scale-space"}, .saved = "ScaleSpace", .listed = 21,
     .built = true, .auto_k = AutoK::Ignored, .own_count = OwnCount::Leaves},
}};

// The head a selector names.
inline Head head_of(const Method& method) noexcept { return static_cast<Head>(method.tag()); }
inline Head head_of(const Kind& kind) noexcept {
    if (const Method* m = kind.method()) return head_of(*m);
    if (std::holds_alternative<Kind::Hdbscan>(kind.value)) return Head::Hdbscan;
    if (std::holds_alternative<Kind::DcDist>(kind.value)) return Head::DcDist;
    return Head::ScaleSpace;
}

constexpr const HeadTraits& head_traits(Head head) noexcept { return HEAD_TRAITS[static_cast<std::size_t>(head)]; }
inline const HeadTraits& head_traits(const Method& method) noexcept { return head_traits(head_of(method)); }
inline const HeadTraits& head_traits(const Kind& kind) noexcept { return head_traits(head_of(kind)); }

// Whether the head chose the count of this fit itself: always for a head that ignores n_clusters, at n_clusters=0
// for one that searches.
inline bool chose_own_count(const Kind& kind, std::uint64_t n_clusters) noexcept {
    const AutoK auto_k = head_traits(kind).auto_k;
    return auto_k == AutoK::Ignored || (auto_k == AutoK::Chooses && n_clusters == 0);
}

namespace detail {
template <class M, class Variant>
struct AlternativeIndex;
template <class M, class... Alternatives>
struct AlternativeIndex<M, std::variant<Alternatives...>> {
    static constexpr std::size_t value = [] {
        std::size_t i = 0;
        ((std::is_same_v<M, Alternatives> ? false : (++i, true)) && ...);
        return i;
    }();
};
}  // namespace detail

// The row of the `Method` alternative M (Method::KMeans, ...), for decisions made at compile time.
template <class M>
constexpr const HeadTraits& head_traits_of() noexcept {
    return HEAD_TRAITS[detail::AlternativeIndex<M, Method::Variant>::value];
}

// How fit_predict prepares its rows: the row preparation the head needs (unit length for the directional heads, the
// lift onto the hyperboloid for the hyperbolic one), else unit length when `normalize` asks for it.
inline rows::Mode one_shot_rows(const Kind& kind, bool normalize) noexcept {
    const rows::Mode own = head_traits(kind).rows;
    if (own != rows::Mode::AsGiven) return own;
    return normalize ? rows::Mode::UnitLength : rows::Mode::AsGiven;
}

// How the estimator prepares every row it streams, labels or scores: the lift when the head needs it, else unit
// length only when `normalize` asks for it. Unlike fit_predict it never normalises on the head's behalf: its rows
// are prepared one way for fit, predict and scores alike, and `normalize` is where the caller says which way.
inline rows::Mode estimator_rows(const Kind& kind, bool normalize) noexcept {
    if (head_traits(kind).rows == rows::Mode::Sheet) return rows::Mode::Sheet;
    return normalize ? rows::Mode::UnitLength : rows::Mode::AsGiven;
}

namespace model {

// The largest count an automatic search tries unless auto_k_max asks for more (x-means aside).
inline constexpr std::uint64_t DEFAULT_AUTO_K_MAX = 20;

// The upper end of an automatic search: auto_k_max clamped to n_leaves when given, else n_leaves for the head that
// may try every count (x-means, which stops by its own split test) and min(n_leaves, DEFAULT_AUTO_K_MAX) for the
// rest; never below 1.
inline std::uint64_t auto_k_bound(const Method& method, std::uint64_t n_leaves, std::uint64_t auto_k_max) noexcept {
    std::uint64_t bound = 0;
    if (auto_k_max == 0) {
        bound = head_traits(method).every_k ? n_leaves : std::min(n_leaves, DEFAULT_AUTO_K_MAX);
    } else {
        bound = std::min(auto_k_max, n_leaves);
    }
    return std::max<std::uint64_t>(bound, 1);
}

// The most clusters a head returns under its settings, so the most centres or components of its rule and the
// labels of its leaves below them: n_clusters when given (min(n_clusters, leaves) are fitted); else the automatic
// search's bound, auto_k_max when given, DEFAULT_AUTO_K_MAX for most heads, and for the head that may try every
// count the larger of max_leaves and `leaves`: a rule stays through later chunks while a rebuild keeps the leaves
// within max_leaves, and a tree loaded with more may have fitted on as many as it holds now. (The heads that find
// their own count, AutoK::Ignored, have no such bound.)
inline std::uint64_t cluster_ceiling(bool every_k, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                                     std::uint64_t max_leaves, std::uint64_t leaves) noexcept {
    if (n_clusters > 0) return n_clusters;
    if (auto_k_max > 0) return auto_k_max;
    return every_k ? std::max(max_leaves, leaves) : DEFAULT_AUTO_K_MAX;
}

// The free parameters of one component of `method` in dimension d (0 for a head not chosen by BIC).
inline std::uint64_t component_parameters(const Method& method, std::uint64_t d) noexcept {
    const auto count = head_traits(method).component_parameters;
    if (count == nullptr) return 0;
    std::uint64_t rank = 0;
    if (const auto* m = std::get_if<Method::Mppca>(&method.value)) rank = m->rank;
    if (const auto* m = std::get_if<Method::Mfa>(&method.value)) rank = m->rank;
    return count(d, rank);
}

}  // namespace model

// ----- Names -----

// Which of its row's selectors names a payload: the payload's `selector()`, 0 for a payload with one name.
template <class P>
constexpr std::size_t selector_of(const P& payload) noexcept {
    if constexpr (requires { payload.selector(); }) {
        return payload.selector();
    } else {
        return 0;
    }
}

// The method string that selects `m` ("kmeans", "gmm-full", "average", "leiden-cpm", ...).
constexpr std::string_view method_name(const Method& m) noexcept {
    return std::visit([&](const auto& v) { return HEAD_TRAITS[m.tag()].selectors[selector_of(v)]; }, m.value);
}

// The method string that selects `kind`: method_name for a parametric head, else "hdbscan", "dc-center",
// "dc-median" or "scale-space".
inline std::string_view kind_name(const Kind& kind) noexcept {
    if (const Method* m = kind.method()) return method_name(*m);
    return std::visit([&](const auto& v) { return head_traits(head_of(kind)).selectors[selector_of(v)]; },
                      kind.value);
}

namespace detail {

// Whether selector i of `row` selects it: a string an earlier row holds selects that row.
constexpr bool selects(const HeadTraits& row, std::size_t i) noexcept {
    if (row.selectors[i].empty()) return false;
    for (std::size_t h = 0; h < static_cast<std::size_t>(row.head); ++h) {
        for (std::size_t j = 0; j < HEAD_TRAITS[h].selectors.size(); ++j) {
            if (HEAD_TRAITS[h].selectors[j] == row.selectors[i]) return false;
        }
    }
    return true;
}

// The rows in the order the method message lists them.
inline constexpr std::array<Head, HEAD_COUNT> LISTED = [] {
    std::array<Head, HEAD_COUNT> order{};
    for (const HeadTraits& row : HEAD_TRAITS) order[row.listed] = row.head;
    return order;
}();

}  // namespace detail

// The method strings of the rows `take` keeps, in the order the method message lists them.
template <class Take>
constexpr std::vector<std::string_view> selector_names(Take take) {
    std::vector<std::string_view> names;
    for (const Head head : detail::LISTED) {
        const HeadTraits& row = head_traits(head);
        if (!take(row)) continue;
        for (std::size_t i = 0; i < row.selectors.size(); ++i) {
            if (detail::selects(row, i)) names.push_back(row.selectors[i]);
        }
    }
    return names;
}

// The names quoted and joined by ", ", the last by " `last` ": "'a', 'b' or 'c'".
constexpr std::string quoted_list(const std::vector<std::string_view>& names, std::string_view last = "or") {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0 && i + 1 < names.size()) list += ", ";
        if (i > 0 && i + 1 == names.size()) ((list += ' ') += last) += ' ';
        ((list += '\'') += names[i]) += '\'';
    }
    return list;
}

// A text computed at compile time by the stateless `Make` (returning a std::string), kept with its terminating
// zero: `.data()` is a C string.
template <class Make>
consteval auto fixed_text(Make) {
    constexpr std::size_t n = Make{}().size();
    std::array<char, n + 1> text{};
    const std::string made = Make{}();
    for (std::size_t i = 0; i < n; ++i) text[i] = made[i];
    return text;
}

// "method must be 'kmeans', 'xmeans', ... or 'scale-space'": every method string.
inline constexpr auto MSG_METHOD = fixed_text(
    [] { return "method must be " + quoted_list(selector_names([](const HeadTraits&) { return true; })); });

// The method strings of the heads whose fit leaves a posterior row per leaf: the mixture heads, then those with
// memberships (with `memberships`) or without.
constexpr std::vector<std::string_view> posterior_names(bool memberships) {
    auto names = selector_names([](const HeadTraits& row) { return row.rule == model::Rule::Posterior; });
    if (memberships) {
        for (const auto name : selector_names([](const HeadTraits& row) { return row.memberships; })) {
            names.push_back(name);
        }
    }
    return names;
}

namespace detail {

// A count chosen by n_clusters=0 is what the ceiling warning and the default bound speak of.
constexpr bool searches_choose_k() {
    for (const HeadTraits& row : HEAD_TRAITS) {
        const bool searches = row.every_k || row.ceiling_warning || row.component_parameters != nullptr;
        if (searches && row.auto_k != AutoK::Chooses) return false;
    }
    return true;
}

// Exactly the heads that find their own count name the setting their warning gives.
constexpr bool own_count_named() {
    for (const HeadTraits& row : HEAD_TRAITS) {
        if ((row.auto_k == AutoK::Ignored) != (row.own_count != OwnCount::None)) return false;
    }
    return true;
}

constexpr bool listed_once() {
    std::array<bool, HEAD_COUNT> seen{};
    for (const HeadTraits& row : HEAD_TRAITS) {
        if (row.listed >= HEAD_COUNT || seen[row.listed]) return false;
        seen[row.listed] = true;
    }
    return true;
}

constexpr bool rows_in_head_order() {
    for (std::size_t i = 0; i < HEAD_TRAITS.size(); ++i) {
        if (HEAD_TRAITS[i].head != static_cast<Head>(i)) return false;
    }
    return true;
}

}  // namespace detail

static_assert(detail::rows_in_head_order(), "head trait rows follow the Head order");
static_assert(detail::searches_choose_k(), "a head with an automatic search says it chooses k");
static_assert(static_cast<std::size_t>(Head::Hyperbolic) + 1 == METHOD_VARIANTS, "one row per Method variant first");
static_assert(detail::listed_once(), "every row has its own place in the method message");
static_assert(detail::own_count_named(), "a head that finds its own count names the setting that steers it");

}  // namespace sorvan
