/*
 * Turns the keyword values of an estimator into checked, parsed settings, and stored settings back
 * into the words they came from. The check parses into a separate Parsed and stops at the first
 * failure; construct copies the results into the settings only once the whole check has passed.
 * The reverse direction lets stored settings go through the same check again. The last functions
 * pick out of the settings what the heads and the row preparation need.
 */
#include "settings.hpp"

#include <utility>

#include "../clustering/head_traits.hpp"

namespace sorvan::estimator {

Expected<Parsed> check_settings(const Settings& s, const Spelling& words) {
    Parsed out;
    // The head is parsed before anything else because the automatic k, the feature requirement and
    // n_init are all judged against out.kind.
    Expected<Kind> kind = keywords::parse_method(s.method, s.head);
    if (!kind) return Error{kind.error()};
    out.kind = std::move(*kind);
    if (Status st = keywords::check_auto_k(s.n_clusters, out.kind, s.method); !st) return Error{st.error()};
    Expected<keywords::ProjectionSpec> projection =
        keywords::parse_projection(words.projection, words.projection_dim, words.projection_max_iter);
    if (!projection) return Error{projection.error()};
    out.projection = *projection;
    Expected<RouteKind> route = keywords::parse_distance(s.distance);
    if (!route) return Error{route.error()};
    out.route = *route;
    // Without a word for the feature, the kind already in the tree is spelled out and parsed like
    // a given one, so both cases take one path.
    Expected<FeatureKind> feature = keywords::parse_feature(words.feature.value_or(feature_name(s.tree.feature)));
    if (!feature) return Error{feature.error()};
    out.feature = *feature;
    const TreeParams& t = s.tree;
    // Each check below returns its message or nothing; the first message wins.
    const auto first_failure = [&]() -> Status {
        if (Status st = keywords::require_dimensionwise_feature(out.feature, out.kind, s.method); !st) return st;
        if (Status st = keywords::check_threshold(t.threshold); !st) return st;
        // The tree resolves its own gate for the data's width; width 1 checks the names and numbers.
        if (auto gate = keywords::resolve_gate<double>(t.absorb, 1, t.chi2_p, t.chi2_scale, t.threshold); !gate) {
            return Error{gate.error()};
        }
        if (Status st = keywords::check_huber_k(t.huber_k); !st) return st;
        if (Status st = keywords::check_decay(t.decay); !st) return st;
        if (Status st = keywords::check_balance(t.balance); !st) return st;
        // Only a failure counts here: the parsed count is dropped, and head_params later reads
        // s.n_init itself. The same goes for max_iter below.
        if (auto n_init = keywords::parse_n_init(s.n_init, out.kind, s.method); !n_init) {
            return Error{n_init.error()};
        }
        if (auto max_iter = keywords::parse_max_iter(s.max_iter); !max_iter) return Error{max_iter.error()};
        return keywords::check_tree_sizes(t.branching, t.leaf_cap, t.max_leaves);
    };
    if (Status st = first_failure(); !st) return Error{st.error()};
    return out;
}

// Works on its own copy of the settings, so a failed check hands back the message alone and no
// half-updated settings.
Expected<Settings> construct(Settings s, const Spelling& words) {
    Expected<Parsed> parsed = check_settings(s, words);
    if (!parsed) return Error{parsed.error()};
    s.kind = std::move(parsed->kind);
    s.tree.route = parsed->route;
    s.tree.feature = parsed->feature;
    s.projection = stored_projection(parsed->projection);
    return s;
}

// Starts from a default spec and copies only what the chosen kind uses, so unused words fall back
// to their defaults. For example, "svd" with dim 5 and an iteration cap of 50 keeps dim 5 and the
// default cap.
keywords::ProjectionSpec stored_projection(const keywords::ProjectionSpec& chosen) {
    keywords::ProjectionSpec kept;
    if (!chosen.kind) return kept;
    kept.kind = chosen.kind;
    kept.dim = chosen.dim;
    if (*chosen.kind == keywords::ProjectionKind::Nmf) {
        kept.kl = chosen.kl;
        kept.max_iter = chosen.max_iter;
    }
    return kept;
}

Spelling spelling_of(const Settings& s) {
    Spelling words;
    words.feature = feature_name(s.tree.feature);
    words.projection = projection_name(s.projection);
    if (s.projection.kind) words.projection_dim = s.projection.dim;
    // Needs no test of the kind: stored_projection leaves the default cap in place for every kind
    // but Nmf.
    words.projection_max_iter = s.projection.max_iter;
    return words;
}

std::string_view projection_name(const keywords::ProjectionSpec& projection) {
    if (!projection.kind) return "none";
    if (*projection.kind == keywords::ProjectionKind::Svd) return "svd";
    return projection.kl ? "weighted-nmf-kl" : "weighted-nmf";
}

// An absent n_init reaches the heads as 0.
model::HeadParams head_params(const Settings& s) {
    return {.n_clusters = s.n_clusters,
            .max_iter = s.max_iter,
            .n_init = s.n_init.value_or(0),
            .seed = s.seed,
            .auto_k_max = s.auto_k_max};
}

rows::Mode row_mode(const Settings& s) { return estimator_rows(s.kind, s.normalize); }

}  // namespace sorvan::estimator
