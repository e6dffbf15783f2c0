#include "list_bounds.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "tree_record.hpp"

namespace sorvan::io {
namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    std::uint64_t n = 0;
    return __builtin_mul_overflow(a, b, &n) ? kNone : n;
}

bool is_element(const PathStep& step) { return step.key.empty(); }

std::string corrupt(std::string what) { return "corrupt model: " + std::move(what); }

// The steps of a path joined as a survey notes them, `key` appended.
std::string joined(std::span<const PathStep> path, std::string_view key) {
    std::string s;
    for (const PathStep& step : path) {
        s += step.key;
        s += '/';
    }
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
        t->entries = value("entries", true);
        t->dim = value("dim", false);
        t->children = std::max(value("branching", false), value("leaf_cap", false));
    }
    if (const Survey::Entry* e = survey.find("dim")) dim_ = e->value;
    if (const Survey::Entry* e = survey.find("nmf_dim")) nmf_dim_ = e->value.value_or(0);
}

const EstimatorListLimits::Tree* EstimatorListLimits::tree(std::string_view key) const {
    if (key == "state64") return &tree64_;
    if (key == "state32") return &tree32_;
    return nullptr;
}

std::optional<std::uint64_t> EstimatorListLimits::leaves() const {
    // The tree the load check measures the labels by: the double-precision one first.
    if (tree64_.present) return tree64_.entries;
    if (tree32_.present) return tree32_.entries;
    if (survey().complete) return 0;
    return std::nullopt;
}

std::optional<std::uint64_t> EstimatorListLimits::items(std::span<const PathStep> path, std::string_view key) const {
    const Survey::Entry* e = survey().find(joined(path, key));
    if (e == nullptr) return std::nullopt;
    return e->items;
}

ListBound EstimatorListLimits::bound(std::span<const PathStep> path) const {
    if (path.empty()) return {};
    const std::string_view top = path[0].key;
    const bool tree_present = tree64_.present || tree32_.present;
    if (top == "labels" && path.size() == 1) return {leaves().value_or(kNone)};
    if (top == "proba" && path.size() == 1) {
        // A table over no leaves is let through up to one value, so that the pair's own checks speak first.
        const std::optional<std::uint64_t> n = leaves();
        return {!n ? kNone : *n == 0 ? 1 : times(*n, *n)};
    }
    if (top == "nmf_components") {
        if (path.size() == 1) return {nmf_dim_.value_or(kNone)};
        if (path.size() == 2 && tree_present) return {dim_.value_or(kNone)};
        return {};
    }
    if (const Tree* t = tree(top); t != nullptr && path.size() >= 3) {
        if (path.size() == 3) {
            const std::optional<TreeRecordBytes> least = least_record_bytes(path[1].key);
            if (!least) return {};
            if (path[2].key == "nodes") return {kNone, least->node};
            if (path[2].key == "entries") return {kNone, least->entry};
            return {};
        }
        if (path.size() == 5 && path[2].key == "nodes" && path[4].key == "children") return {t->children};
        const std::optional<FeatureList> f = feature_list(path);
        if (!f) return {};
        if (f->field == "sketch") return {f->inner ? t->dim : std::max<std::uint64_t>(t->dim, 1)};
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
        if ((field == "centre" && depth == 0) || (field == "basis" && depth == 1)) return {d};
        return {};
    }
    if (variant != "Posterior") return {};
    if (field == "logw") {
        const Survey::Entry* kernel = survey().find(joined(body, "kernel"));
        if (kernel == nullptr || kernel->variant.empty()) return {};
        const std::string means = joined(body, "kernel/" + std::string(kernel->variant) + "/means");
        const Survey::Entry* e = survey().find(means);
        return {e == nullptr ? kNone : e->items.value_or(kNone)};
    }
    if (field != "kernel" || path.size() < r.at + 4) return {};
    // kernel, its variant, its field, then the elements and records below it.
    const std::size_t below = path.size() - (r.at + 4);
    if (below == 0) return {items(body, "logw").value_or(kNone)};
    const std::string_view last = path.back().key;
    if (last == "phi" || last == "v") return {d == kNone ? kNone : d + 1};
    return {d};
}

std::string EstimatorListLimits::refusal(std::span<const PathStep> path, std::uint64_t most) const {
    const std::string n = std::to_string(most);
    const std::string_view top = path[0].key;
    if (top == "labels") return corrupt("the per-leaf labels hold more values than the tree's " + n + " leaf entries");
    if (top == "proba") {
        return corrupt("the posterior table holds more values than " + std::to_string(leaves().value_or(0)) +
                       " leaf entries of at most one column per leaf");
    }
    if (top == "nmf_components") {
        if (path.size() == 1) return corrupt("the projection holds more components than nmf_dim " + n);
        return corrupt("a projection component holds more values than dim " + n);
    }
    if (const Tree* t = tree(top)) {
        if (path.size() == 5 && path[4].key == "children") {
            return corrupt("node " + std::to_string(path[3].index) + " has more children than branching and leaf_cap " +
                           "allow, " + n);
        }
        if (const std::optional<FeatureList> f = feature_list(path)) {
            const bool rows = f->field == "sketch" && !f->inner;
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
        if (variant == "Posterior" && field == "logw") {
            return corrupt("the mixture's kernel has " + n + " components but `logw` holds more");
        }
        if (variant == "Posterior" && path.size() == r.at + 4) {
            return corrupt("the mixture has " + n + " components but `" + std::string(path.back().key) +
                           "` holds more");
        }
    }
    std::string what = "`";
    what += path_text(path);
    what += "` holds more than " + n + " items";
    return corrupt(std::move(what));
}

}  // namespace sorvan::io
