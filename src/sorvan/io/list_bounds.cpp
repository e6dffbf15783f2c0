#include "list_bounds.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "../clustering/head_traits.hpp"
#include "../estimator/estimator.hpp"

namespace sorvan::io {
namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    std::uint64_t n = 0;
    return __builtin_mul_overflow(a, b, &n) ? kNone : n;
}

bool is_element(const PathStep& step) { return step.key.empty(); }

std::string corrupt(std::string what) { return "corrupt model: " + std::move(what); }

// The path as a survey notes it, `key` appended.
std::string joined(std::span<const PathStep> path, std::string_view key) {
    std::string s = survey_key(path);
    if (!path.empty()) s += '/';
    s += key;
    return s;
}

// Where a list of a point rule stands: the width d of the rows of the rule that holds it, the position of that
// rule's variant name in the path, and whether d is known.
struct RulePlace {
    std::size_t at = 0;
    std::optional<std::uint64_t> d;
};

// Below "rule", each "Projected" "inner" pair narrows the rows to the projected rule's basis.
template <class Items>
RulePlace rule_place(std::span<const PathStep> path, std::optional<std::uint64_t> dim, Items&& items) {
    RulePlace place{1, dim};
    while (place.at + 2 < path.size() && path[place.at].key == "Projected" && path[place.at + 1].key == "inner") {
        place.d = items(path.first(place.at + 1), "basis");
        place.at += 2;
    }
    return place;
}

// The feature field of a tree path and how deep below it the list lies, or nothing: nodes[i].cf.F or entries[i].F.
struct FeatureList {
    std::string_view place;  // "node" or "entry"
    std::uint64_t index;
    std::string_view field;
    bool inner;  // an element of the field's list (a sketch buffer)
};

std::optional<FeatureList> feature_list(std::span<const PathStep> path) {
    if (path.size() < 5 || !is_element(path[3])) return std::nullopt;
    std::size_t at = 4;
    std::string_view place = "entry";
    if (path[2].key == "nodes") {
        if (path[4].key != "cf") return std::nullopt;
        place = "node";
        at = 5;
    } else if (path[2].key != "entries") {
        return std::nullopt;
    }
    if (path.size() == at + 1 && !is_element(path[at])) return FeatureList{place, path[3].index, path[at].key, false};
    if (path.size() == at + 2 && is_element(path[at + 1])) return FeatureList{place, path[3].index, path[at].key, true};
    return std::nullopt;
}

// A list of exactly n items, and one of least to most.
ListBound exactly(std::uint64_t n) { return {n, n}; }
ListBound between(std::uint64_t least, std::uint64_t most) { return {most, least}; }

// The rows of a kernel's field, per component (depth 1) and a level further down (depth 2), for rows of d values;
// nothing where the field holds one number per component.
std::optional<ListBound> kernel_rows(std::string_view variant, std::string_view field, std::uint64_t d, int depth) {
    const bool factor = field == "chol";
    const bool loadings = field == "loads" || field == "proj";
    if (depth == 1) {
        if ((field == "means" && variant != "Stationary") || field == "inv_var" || factor ||
            (field == "inv_noise" && variant == "FactorAnalysis")) {
            return exactly(d);
        }
        if (loadings || field == "m_chol") return between(0, d);
    } else if (depth == 2) {
        if (factor || loadings) return exactly(d);
        if (field == "m_chol") return between(1, d);
    }
    return std::nullopt;
}

// "1 component", "3 components": the words of the mixture's own check.
std::string components(std::uint64_t k) { return std::to_string(k) + (k == 1 ? " component" : " components"); }

std::string expected_width(const ListBound& b) {
    if (b.least == b.most) return std::to_string(b.most);
    return std::to_string(b.least) + " to " + std::to_string(b.most);
}

}  // namespace

EstimatorListLimits::EstimatorListLimits(const Survey& survey) : ListLimits(survey) {
    for (Tree* t : {&tree64_, &tree32_}) {
        const std::string key = t == &tree64_ ? "state64" : "state32";
        const Survey::Entry* state = survey.find(key);
        if (state == nullptr || state->variant.empty()) continue;
        t->present = true;
        t->variant = state->variant;
        const std::string prefix = key + "/" + std::string(state->variant) + "/";
        auto value = [&](std::string_view field, bool items) -> std::uint64_t {
            const Survey::Entry* e = survey.find(prefix + std::string(field));
            const std::optional<std::uint64_t>& v = e == nullptr ? std::nullopt : items ? e->items : e->value;
            return v.value_or(kNone);
        };
        t->nodes = value("nodes", true);
        t->entries = value("entries", true);
        t->dim = value("dim", false);
    }
    if (const Survey::Entry* e = survey.find("dim")) dim_ = e->value;
    if (const Survey::Entry* e = survey.find("nmf_dim")) nmf_dim_ = e->value.value_or(0);
    if (const Tree* t = main_tree()) {
        // Components of another width were fitted on an earlier tree.
        const Survey::Entry* c = survey.find("nmf_components");
        stale_components_ = c != nullptr && !c->rows.all(t->dim);
    }
}

const EstimatorListLimits::Tree* EstimatorListLimits::tree(std::string_view key) const {
    if (key == "state64") return &tree64_;
    if (key == "state32") return &tree32_;
    return nullptr;
}

const EstimatorListLimits::Tree* EstimatorListLimits::main_tree() const {
    if (tree64_.present) return &tree64_;
    if (tree32_.present) return &tree32_;
    return nullptr;
}

std::optional<std::uint64_t> EstimatorListLimits::items(std::span<const PathStep> path, std::string_view key) const {
    const Survey::Entry* e = survey().find(joined(path, key));
    if (e == nullptr) return std::nullopt;
    return e->items;
}

bool EstimatorListLimits::skipped(std::span<const PathStep> path) const {
    return stale_components_ && path.size() == 1 && path[0].key == "nmf_components";
}

bool EstimatorListLimits::held(std::string_view key) const {
    const Survey::Entry* e = survey().find(key);
    return e != nullptr && e->held;
}

std::optional<std::string> EstimatorListLimits::disagreement() const {
    // An estimator holds one tree, of the precision of its first rows: no writer saves two.
    if (tree64_.present && tree32_.present) return corrupt("the record holds a tree in both precisions");
    const Tree* t = main_tree();
    if (t != nullptr && dim_ && *dim_ != t->dim) {
        return corrupt("dim " + std::to_string(*dim_) + " differs from the tree's dimension " + std::to_string(t->dim));
    }
    // A label per leaf entry, and a posterior row of k columns per leaf entry; neither without a tree.
    if (const Survey::Entry* labels = survey().find("labels"); labels != nullptr && labels->items) {
        if (t == nullptr || *labels->items != t->entries) return std::string(estimator::MSG_LABELS_MISMATCH);
    }
    if (const Survey::Entry* proba = survey().find("proba"); proba != nullptr && proba->items) {
        if (t == nullptr || times(t->entries, proba->value.value_or(kNone)) != *proba->items) {
            return std::string(estimator::MSG_PROBA_MISMATCH);
        }
    }
    // A finalisation writes both or neither; components of an earlier tree's width go with their error.
    if (!stale_components_ && held("nmf_components") != held("nmf_reconstruction_err")) {
        return corrupt("the projection components and their reconstruction error come together");
    }
    if (const Survey::Entry* c = survey().find("nmf_components"); c != nullptr && c->items && !stale_components_) {
        const Widths& w = c->rows;
        // A projection factorises rows of at least one value, and every component spans all of them.
        if (w.any() && (w.least != w.most || w.least == 0)) {
            return corrupt("the projection components are not of one width of at least one value");
        }
        if (*c->items > nmf_dim_.value_or(0)) {
            return corrupt("the projection holds more components than nmf_dim " + std::to_string(nmf_dim_.value_or(0)));
        }
        // A projection's rank is at most the number of values in a row.
        if (w.any() && *c->items > w.most) {
            return corrupt("the projection holds more components than their " + std::to_string(w.most) + " values");
        }
    }
    return rule_disagreement();
}

std::uint64_t EstimatorListLimits::cluster_ceiling() const {
    const auto value = [&](std::string_view key) -> std::uint64_t {
        const Survey::Entry* e = survey().find(key);
        return e == nullptr ? 0 : e->value.value_or(0);
    };
    const Survey::Entry* head = survey().find("kind/Parametric");
    const bool every_k = head != nullptr && std::any_of(HEAD_TRAITS.begin(), HEAD_TRAITS.end(), [&](const auto& row) {
        return row.every_k && row.saved == head->variant;
    });
    const Tree* t = main_tree();
    return model::cluster_ceiling(every_k, value("n_clusters"), value("auto_k_max"), value("max_leaves"),
                                  t == nullptr ? 0 : t->entries);
}

std::optional<std::string> EstimatorListLimits::rule_disagreement() const {
    const Survey::Entry* rule = survey().find("rule");
    if (rule == nullptr || rule->variant.empty()) return std::nullopt;
    // A finalisation fits the rule on the tree, which later calls keep.
    if (main_tree() == nullptr) return corrupt("the record holds a point rule but no tree");
    std::string at = "rule";
    std::string_view variant = rule->variant;
    std::uint64_t d = dim_.value_or(0);
    for (;;) {
        // Rows reach a tree with at least one value, and a projection keeps at least one component.
        if (d == 0) return corrupt("the point rule labels rows of no values");
        const std::string body = at + "/" + std::string(variant) + "/";
        const auto entry = [&](std::string_view field) { return survey().find(body + std::string(field)); };
        const auto count = [&](std::string_view field) -> std::optional<std::uint64_t> {
            const Survey::Entry* e = entry(field);
            return e == nullptr ? std::nullopt : e->items;
        };
        if (variant == "Projected") {
            const Survey::Entry* basis = entry("basis");
            const std::uint64_t rows = basis == nullptr ? 0 : basis->items.value_or(0);
            if (rows > nmf_dim_.value_or(0)) {
                return corrupt("the projected point rule holds more basis rows than nmf_dim " +
                               std::to_string(nmf_dim_.value_or(0)));
            }
            // Its basis is the projection's components: at most as many as a row has values.
            if (rows > d) return corrupt("the projected point rule holds more basis rows than its " +
                                         std::to_string(d) + " values");
            if ((basis != nullptr && !basis->rows.all(d)) || count("centre").value_or(d) != d) {
                return corrupt("the projected point rule does not match the data dimension");
            }
            const Survey::Entry* inner = entry("inner");
            if (inner == nullptr || inner->variant.empty()) return std::nullopt;
            at = body + "inner";
            variant = inner->variant;
            d = rows;
            continue;
        }
        if (variant != "Posterior") {
            // Centers, Fuzzy and Lorentz: a centre of d values per label.
            const std::optional<std::uint64_t> labels = count("labels");
            const std::optional<std::uint64_t> rows = count("rows");
            // A centre per cluster of the fit, which finds at most the clusters its settings ask for.
            if (labels && *labels > cluster_ceiling()) {
                return corrupt("the point rule has " + std::to_string(*labels) + " centres, more than the " +
                               std::to_string(cluster_ceiling()) + " its settings allow");
            }
            if (labels && rows && times(*labels, d) != *rows) {
                return corrupt("the point rule's centres are not " + std::to_string(d) + "-dimensional");
            }
            return std::nullopt;
        }
        const Survey::Entry* kernel = entry("kernel");
        if (kernel == nullptr || kernel->variant.empty()) return std::nullopt;
        const std::uint64_t k = count("logw").value_or(0);
        // A mixture head fits n_clusters components (fewer when there are fewer leaves), or, asked to choose, at
        // most the automatic count's ceiling.
        if (k > cluster_ceiling()) {
            return corrupt("the mixture has " + components(k) + ", more than the " +
                           std::to_string(cluster_ceiling()) + " its settings allow");
        }
        // The kernel's fields, as the survey noted them: the paths one step below its variant.
        const std::string prefix = body + "kernel/" + std::string(kernel->variant) + "/";
        for (auto it = survey().at.lower_bound(prefix); it != survey().at.end(); ++it) {
            const std::string_view path = it->first;
            if (!path.starts_with(prefix)) break;
            const std::string_view field = path.substr(prefix.size());
            const Survey::Entry& e = it->second;
            if (field.find('/') != std::string_view::npos || !e.items) continue;
            if (*e.items != k) {
                return corrupt("the mixture has " + components(k) + " but `" + std::string(field) + "` holds " +
                               std::to_string(*e.items));
            }
            const std::pair<int, const Widths*> levels[] = {{1, &e.rows}, {2, &e.cells}};
            for (const auto& [depth, widths] : levels) {
                const std::optional<ListBound> b = kernel_rows(kernel->variant, field, d, depth);
                if (!b || !widths->any() || (widths->least >= b->least && widths->most <= b->most)) continue;
                const std::uint64_t bad = widths->least < b->least ? widths->least : widths->most;
                return corrupt("a row of `" + std::string(field) + "` of the mixture holds " + std::to_string(bad) +
                               " values, expected " + expected_width(*b));
            }
        }
        return std::nullopt;
    }
}

ListBound EstimatorListLimits::bound(std::span<const PathStep> path) const {
    if (path.empty()) return {};
    const std::string_view top = path[0].key;
    if (top == "nmf_components") {
        if (path.size() == 1) return {nmf_dim_.value_or(0)};
        // The width they all share (the first pass saw to it).
        const Survey::Entry* c = survey().find("nmf_components");
        if (path.size() == 2 && c != nullptr && c->rows.any()) return exactly(c->rows.most);
        return {};
    }
    if (const Tree* t = tree(top); t != nullptr && path.size() >= 3) {
        // Leaf or inner, the node's flag may come after its children: the larger arena bounds them.
        if (path.size() == 5 && path[2].key == "nodes" && path[4].key == "children") {
            return {std::max(t->nodes, t->entries)};
        }
        const std::optional<FeatureList> f = feature_list(path);
        if (!f) return {};
        if (f->field == "sketch") return f->inner ? exactly(t->dim) : ListBound{std::max<std::uint64_t>(t->dim, 1)};
        if (f->inner) return {};
        if (f->field == "mean" || f->field == "ssd") return {t->dim};
        if (f->field == "scatter") return {t->dim == kNone ? kNone : times(t->dim, t->dim + 1) / 2};
        return {};
    }
    if (top != "rule") return {};
    const auto count = [this](std::span<const PathStep> p, std::string_view key) { return items(p, key); };
    const RulePlace r = rule_place(path, dim_, count);
    if (r.at + 1 >= path.size()) return {};
    const std::uint64_t d = r.d.value_or(kNone);
    const std::string_view variant = path[r.at].key;
    const std::string_view field = path[r.at + 1].key;
    const std::span<const PathStep> body = path.first(r.at + 1);
    const std::size_t depth = path.size() - (r.at + 2);  // list levels below the field
    if (variant == "Centers" || variant == "Fuzzy" || variant == "Lorentz") {
        if (depth != 0 || d == kNone) return {};
        // A centre of d > 0 values: no more centres than values (not values / d, so that a record whose `dim`
        // disagrees with its tree is refused by that check first).
        if (field == "labels") return {d > 0 ? items(body, "rows").value_or(kNone) : kNone};
        if (field == "rows") return {times(items(body, "labels").value_or(kNone), d)};
        return {};
    }
    if (variant == "Projected") {
        if (field == "basis" && depth == 0) return {nmf_dim_.value_or(0)};
        if (field == "centre" && depth == 0) return {d};
        if (field == "basis" && depth == 1) return exactly(d);
        return {};
    }
    if (variant != "Posterior" || field != "kernel" || path.size() < r.at + 4) return {};
    // kernel, its variant, its field, then the components and what lies below them.
    const std::string_view kernel = path[r.at + 2].key;
    const std::string_view list_field = path[r.at + 3].key;
    const std::size_t below = path.size() - (r.at + 4);
    if (below == 0) return {};
    if (list_field != "covs") {
        const std::optional<ListBound> b = kernel_rows(kernel, list_field, d, static_cast<int>(below));
        return b ? *b : ListBound{d};
    }
    // A stationary covariance: covs, [c], its form, its field, [m].
    if (below < 3 || d == kNone) return {};
    const std::string_view cov_field = path[r.at + 6].key;
    if (below == 3) {
        if (cov_field == "chol") return exactly(d);
        if (cov_field == "phi") return between(1, d + 1);
        return {d + 1};
    }
    if (cov_field == "chol") return exactly(d);
    if (cov_field == "phi") return exactly(path.back().index);
    return {d + 1};
}

std::string EstimatorListLimits::refusal(std::span<const PathStep> path, const ListBound& bound,
                                         std::uint64_t found) const {
    const std::uint64_t most = bound.most;
    const std::string n = std::to_string(most);
    const std::string_view top = path[0].key;
    if (top == "nmf_components" && path.size() == 1) {
        return corrupt("the projection holds more components than nmf_dim " + n);
    }
    if (const Tree* t = tree(top)) {
        if (path.size() == 5 && path[4].key == "children") {
            return corrupt("node " + std::to_string(path[3].index) + " has more children than the " +
                           std::to_string(t->nodes) + " nodes and " + std::to_string(t->entries) +
                           " entries of its tree");
        }
        if (const std::optional<FeatureList> f = feature_list(path)) {
            if (f->inner) {
                return corrupt(std::string(f->place) + " " + std::to_string(f->index) + " holds a row of " +
                               (found > most ? "more than " + n : std::to_string(found)) + " values in `" +
                               std::string(f->field) + "` of a " + std::to_string(t->dim) + "-dimensional tree");
            }
            const bool rows = f->field == "sketch";
            return corrupt(std::string(f->place) + " " + std::to_string(f->index) + " holds more than " + n +
                           (rows ? " rows" : " values") + " in `" + std::string(f->field) + "` of a " +
                           std::to_string(t->dim) + "-dimensional tree");
        }
    }
    if (top == "rule") {
        const auto count = [this](std::span<const PathStep> p, std::string_view key) { return items(p, key); };
        const RulePlace r = rule_place(path, dim_, count);
        const std::string_view variant = path[r.at].key;
        const std::string_view field = r.at + 1 < path.size() ? path[r.at + 1].key : std::string_view();
        if (variant == "Centers" || variant == "Fuzzy" || variant == "Lorentz") {
            return corrupt("the point rule's centres are not " + std::to_string(r.d.value_or(0)) + "-dimensional");
        }
        if (variant == "Projected" && field == "basis" && path.size() == r.at + 2) {
            return corrupt("the projected point rule holds more basis rows than nmf_dim " + n);
        }
        if (variant == "Projected") return corrupt("the projected point rule does not match the data dimension");
    }
    std::string what = "`";
    what += path_text(path);
    what += "` holds ";
    if (found > most) {
        what += "more than " + n + " items";
    } else {
        what += std::to_string(found) + (found == 1 ? " item" : " items") + ", expected " + expected_width(bound);
    }
    return corrupt(std::move(what));
}

}  // namespace sorvan::io
