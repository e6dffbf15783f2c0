#pragma once
// The settings of a `Sorvan` estimator: every keyword value, each default written once, here or in the aggregate
// that holds it (the head keywords, the tree parameters, the projection), beside the parsed forms the constructor
// derives from the texts (the head selector, the routing distance, the feature kind, the projection).
//
// `check_settings` is the constructor's check; a loaded estimator's settings pass the same check, so a fit never
// meets a value the constructor refuses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../base/expected.hpp"
#include "../summary/feature.hpp"
#include "../clustering/head_fit.hpp"
#include "../clustering/keywords.hpp"
#include "../clustering/method.hpp"
#include "../summary/rows.hpp"
#include "../summary/tree_state.hpp"

namespace sorvan::estimator {

struct Settings {
    std::string method = "gmm";           // the head's name; `kind` is what it and the head keywords parse to
    Kind kind;                            // the head selector, set by the check
    std::string distance = "euclidean";   // the routing distance's name; `tree.route` is its parsed form
    std::uint64_t n_clusters = 8;         // 0: the head chooses
    std::uint64_t max_iter = 100;         // the heads' iteration cap
    std::optional<std::uint64_t> n_init;  // absent: each head's own restart count
    std::uint64_t seed = 0;               // the seed of every random draw
    std::uint64_t auto_k_max = 0;         // the bound of an automatic search; 0: the head's own
    bool normalize = false;               // rows scaled to unit length before use
    std::uint64_t refine = 0;             // Lloyd sweeps over the raw rows after a whole-batch fit
    std::uint64_t route_beam = 1;         // the beam of routing; below 2: greedy descent
    std::uint64_t leaf_refit = 0;         // leaf refit passes after a whole batch
    bool canonical_order = false;         // whole batches stream in the canonical order
    keywords::HeadKeywords head;          // min_samples 0 for None and "auto"
    TreeParams tree;                      // the tree keywords; `balance` NaN for a value that is no number
    keywords::ProjectionSpec projection;  // the checked projection; no kind: none
};

// The constructor's words for what the settings keep only parsed: the feature kind and the projection.
struct Spelling {
    std::optional<std::string_view> feature;  // absent: the settings' own kind
    std::string_view projection = "none";
    std::uint64_t projection_dim = keywords::ProjectionSpec{}.dim;
    std::uint64_t projection_max_iter = keywords::ProjectionSpec{}.max_iter;
};

// The parsed forms of a checked estimator.
struct Parsed {
    Kind kind;
    RouteKind route = RouteKind::Euclidean;
    FeatureKind feature = FeatureKind::Diagonal;
    keywords::ProjectionSpec projection;
};

// The constructor's checks in its order (head selector, automatic k, projection, distance, feature, the feature the
// head needs, threshold, gate, huber_k, decay, balance, n_init, max_iter, tree sizes); the first failure's message.
Expected<Parsed> check_settings(const Settings& s, const Spelling& words);

// The settings after the check, their parsed forms stored (a projection as the settings keep it).
Expected<Settings> construct(Settings s, const Spelling& words);

// The words of settings that have passed the check: what a loaded estimator is checked with again.
Spelling spelling_of(const Settings& s);

// A checked projection as the settings keep it: "none" keeps nothing of the words; "svd" keeps no iteration cap.
keywords::ProjectionSpec stored_projection(const keywords::ProjectionSpec& chosen);

// The `projection` keyword a projection stands for: "none", "svd", "weighted-nmf" or "weighted-nmf-kl".
std::string_view projection_name(const keywords::ProjectionSpec& projection);

// What the heads read.
model::HeadParams head_params(const Settings& s);

// The row preparation of every dense row the estimator streams, labels or scores.
rows::Mode row_mode(const Settings& s);

}  // namespace sorvan::estimator
