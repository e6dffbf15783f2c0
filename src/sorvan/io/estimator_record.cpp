#include "estimator_record.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "../base/scan.hpp"
#include "../clustering/head_traits.hpp"
#include "../estimator/fields.hpp"
#include "../estimator/room_check.hpp"
#include "../labelling/rule_bounds.hpp"
#include "../summary/feature_bounds.hpp"
#include "envelope.hpp"
#include "fields.hpp"
#include "gate_record.hpp"
#include "list_bounds.hpp"
#include "method_record.hpp"
#include "mixture_record.hpp"
#include "rule_record.hpp"
#include "text.hpp"
#include "tree_record.hpp"

namespace sorvan::io {
namespace {

using estimator::Estimator;
using estimator::Fitted;
using estimator::Settings;
namespace settings_field = estimator::fields;

// What the record holds beside the estimator's members while it is read: the `feature` text (parsed once the map
// has been read, so a text no build knows fails as a corrupt model rather than a syntax problem), the projection's
// keys, and both tree keys (a record may hold a tree in each; the check refuses it).
struct Decoded {
    std::string feature;
    std::optional<std::uint64_t> nmf_dim;
    bool projection_svd = false;
    std::optional<TreeState<double>> state64;
    std::optional<TreeState<float>> state32;
    bool stale_components = false;  // stepped over: fitted on a tree of another width
};

constexpr std::string_view kTuple = "a tuple of size 2";

// ---- The fields whose saved form is not their member's

void write_feature(RecordWriter& w, const Estimator& e) { w.write_text(feature_name(e.settings.tree.feature)); }
Status read_feature(RecordReader& r, Estimator&, Decoded& d) { return r.read_text().into(d.feature); }

void write_kind_value(RecordWriter& w, const Estimator& e) { write_kind(w, e.settings.kind); }
Status read_kind_value(RecordReader& r, Estimator& e) { return read_kind(r).into(e.settings.kind); }

void write_nmf_dim(RecordWriter& w, const Estimator& e) {
    const keywords::ProjectionSpec& p = e.settings.projection;
    write_value(w, p.kind ? std::optional<std::uint64_t>(p.dim) : std::nullopt);
}
Status read_nmf_dim(RecordReader& r, Estimator&, Decoded& d) { return read_value(r, d.nmf_dim); }

void write_projection_svd(RecordWriter& w, const Estimator& e) {
    w.write_bool(e.settings.projection.kind == keywords::ProjectionKind::Svd);
}
Status read_projection_svd(RecordReader& r, Estimator&, Decoded& d) { return read_value(r, d.projection_svd); }

template <std::floating_point T>
void write_state(RecordWriter& w, const Estimator& e) {
    if (const auto* state = std::get_if<TreeState<T>>(&e.fitted.tree)) {
        write_tree_state(w, *state);
    } else {
        w.write_null();
    }
}
Status read_state64(RecordReader& r, Estimator&, Decoded& d) { return read_state_field<double>(r).into(d.state64); }
Status read_state32(RecordReader& r, Estimator&, Decoded& d) { return read_state_field<float>(r).into(d.state32); }

void write_proba(RecordWriter& w, const Estimator& e) {
    const std::optional<Proba>& proba = e.fitted.proba;
    if (!proba) {
        w.write_null();
        return;
    }
    w.begin_array(2);
    w.write_float_array(std::span<const double>(proba->values));
    w.write_unsigned(proba->k);
}

void write_rule(RecordWriter& w, const Estimator& e) {
    if (e.fitted.rule) {
        write_point_rule(w, *e.fitted.rule);
    } else {
        w.write_null();
    }
}
Status read_rule(RecordReader& r, Estimator& e) { return read_rule_field(r).into(e.fitted.rule); }

Status read_labels(RecordReader& r, Estimator& e) { return read_value(r, e.fitted.labels); }
Status read_components(RecordReader& r, Estimator& e, Decoded& d) {
    if (r.steps_over()) {
        d.stale_components = true;
        e.fitted.nmf_components.reset();
        return r.skip_value();
    }
    return read_value(r, e.fitted.nmf_components);
}
Status read_proba(RecordReader& r, Estimator& e);

template <auto Member>
void write_fitted(RecordWriter& w, const Estimator& e) {
    write_value(w, e.fitted.*Member);
}

using io::at;
using io::field;
using io::may_be_absent;
using io::within;

constexpr auto kSettings = &Estimator::settings;

// The record, key by key, in its order.
constexpr auto kTable = field_table<Estimator>(
    field("feature", write_feature, read_feature),
    field("kind", write_kind_value, read_kind_value),
    within<kSettings>(settings_field::ROUTE),
    within<kSettings>(settings_field::METHOD),
    within<kSettings>(settings_field::DISTANCE),
    within<kSettings>(settings_field::MIN_SAMPLES),
    within<kSettings>(settings_field::MIN_CLUSTER_SIZE),
    within<kSettings>(settings_field::N_CLUSTERS),
    within<kSettings>(settings_field::THRESHOLD),
    within<kSettings>(settings_field::BRANCHING),
    within<kSettings>(settings_field::LEAF_CAP),
    within<kSettings>(settings_field::MAX_LEAVES),
    within<kSettings>(settings_field::MAX_ITER),
    within<kSettings>(settings_field::N_INIT),
    within<kSettings>(settings_field::SEED),
    within<kSettings>(settings_field::ABSORB),
    within<kSettings>(settings_field::CHI2_P),
    within<kSettings>(settings_field::CHI2_SCALE),
    within<kSettings>(settings_field::DECAY),
    within<kSettings>(settings_field::NORMALIZE),
    within<kSettings>(settings_field::HUBER_K),
    within<kSettings>(settings_field::BALANCE),
    within<kSettings>(settings_field::BALANCE_AUTO),
    within<kSettings>(settings_field::RESOLUTION),
    within<kSettings>(settings_field::COVARIANCE_WEIGHT),
    within<kSettings>(settings_field::TANGENT_WEIGHT),
    within<kSettings>(settings_field::TANGENT_RANK),
    within<kSettings>(settings_field::RANK),
    within<kSettings>(settings_field::FUZZIFIER),
    within<kSettings>(settings_field::GRAPH_DEGREE),
    within<kSettings>(settings_field::AUTO_K_MAX),
    field("nmf_dim", write_nmf_dim, read_nmf_dim, may_be_absent),
    field("nmf_kl", at<kSettings, &Settings::projection, &keywords::ProjectionSpec::kl>, may_be_absent),
    field("nmf_max_iter", at<kSettings, &Settings::projection, &keywords::ProjectionSpec::max_iter>, may_be_absent),
    field("projection_svd", write_projection_svd, read_projection_svd, may_be_absent),
    field("dim", at<&Estimator::fitted, &Fitted::dim>),
    field("state64", write_state<double>, read_state64, may_be_absent),
    field("state32", write_state<float>, read_state32, may_be_absent),
    field("labels", write_fitted<&Fitted::labels>, read_labels, may_be_absent),
    field("proba", write_proba, read_proba, may_be_absent),
    field("nmf_components", write_fitted<&Fitted::nmf_components>, read_components, may_be_absent),
    field("nmf_reconstruction_err", at<&Estimator::fitted, &Fitted::nmf_reconstruction_err>, may_be_absent),
    field("rule", write_rule, read_rule, may_be_absent),
    within<kSettings>(settings_field::REFINE),
    within<kSettings>(settings_field::ROUTE_BEAM),
    within<kSettings>(settings_field::LEAF_REFIT),
    within<kSettings>(settings_field::CANONICAL_ORDER));
static_assert(kTable.count == 47);

template <class V, class Read>
Status read_optional(RecordReader& r, std::optional<V>& out, Read&& read) {
    Result<bool> absent = r.read_absent();
    if (!absent) return std::move(absent).error();
    if (*absent) {
        out.reset();
        return {};
    }
    Result<V> v = read();
    if (!v) return std::move(v).error();
    out = std::move(v).value();
    return {};
}

// [values, k].
Result<Proba> read_proba_pair(RecordReader& r) {
    Result<Head> h = r.pull_head_skipping_tags();
    if (!h) return std::move(h).error();
    if (!h->is(Major::Array)) return invalid_type(describe(*h), kTuple);
    return r.nested([&]() -> Result<Proba> {
        RecordReader::Container c = RecordReader::container(*h);
        Proba p;
        for (std::uint64_t i = 0; i < 2; ++i) {
            Result<bool> more = r.next_item(c);
            if (!more) return std::move(more).error();
            if (!*more) return invalid_length(i, kTuple);
            Status s = i == 0 ? r.read_float_array<double>().into(p.values) : r.read_unsigned().into(p.k);
            if (!s) return std::move(s).error();
        }
        // What a pair cannot hold is refused rather than left for the next key.
        Result<bool> more = r.next_item(c);
        if (!more) return std::move(more).error();
        if (*more) return invalid_length(c.indefinite ? 3 : c.remaining + 3, kTuple);
        return p;
    });
}

Status read_proba(RecordReader& r, Estimator& e) {
    return read_optional(r, e.fitted.proba, [&] { return read_proba_pair(r); });
}

// ---- The check of a decoded estimator

std::string corrupt(std::string_view what) { return "corrupt model: " + std::string(what); }

// The settings pass the constructor's own checks, and the parsed forms kept beside the texts are the ones the texts
// give.
std::optional<std::string> check_settings(const Settings& s) {
    const Expected<estimator::Parsed> parsed = estimator::check_settings(s, estimator::spelling_of(s));
    if (!parsed) return corrupt(parsed.error());
    if (!keywords::same_kind(parsed->kind, s.kind)) {
        return corrupt("the head selector is not the one method='" + s.method + "' and its keywords give");
    }
    if (parsed->route != s.tree.route) {
        return corrupt("the routing distance is not the one distance='" + s.distance + "' gives");
    }
    return std::nullopt;
}

// The centres of a rule that labels rows of width d: at least one, d values each.
std::optional<std::string> check_centers(const std::vector<std::int64_t>& labels, const std::vector<double>& rows,
                                         std::uint64_t d) {
    if (labels.empty()) return corrupt("the point rule has no centres");
    std::uint64_t values = 0;
    if (__builtin_mul_overflow(labels.size(), d, &values) || rows.size() != values) {
        return corrupt("the point rule's centres are not " + std::to_string(d) + "-dimensional");
    }
    return std::nullopt;
}

// The shape of a rule that labels vectors of d values: what it indexes agrees with d and with itself.
std::optional<std::string> check_rule_shape(const PointRule& rule, std::uint64_t d) {
    return std::visit(
        [&](const auto& v) -> std::optional<std::string> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, PointRule::Posterior>) {
                return check_shape(v.mixture, d);
            } else if constexpr (std::is_same_v<V, PointRule::Projected>) {
                bool fits = v.inner != nullptr && v.center.size() == d;
                for (const auto& b : v.basis) fits = fits && b.size() == d;
                if (!fits) return corrupt("the projected point rule does not match the data dimension");
                return check_rule_shape(*v.inner, v.basis.size());
            } else {
                if (std::is_same_v<V, PointRule::Lorentz> && d == 0) {
                    return corrupt("the Lorentz point rule needs rows of at least one coordinate");
                }
                return check_centers(v.labels, v.rows, d);
            }
        },
        rule.value);
}

// "{what} {value}, not a finite number of magnitude at most 2^k" for the first value beyond 2^k (", not a finite
// number" where k admits every finite value).
std::optional<std::string> check_values(std::span<const double> values, int k, std::string_view what) {
    const std::optional<double> v = rule_bounds::first_beyond(values, k);
    if (!v) return std::nullopt;
    const std::string bound = k > 1023 ? "" : " of magnitude at most 2^" + std::to_string(k);
    const std::string value =
        k > 1023 ? rounded_decimal(*v, 3) : rounded_apart(*v, std::copysign(std::ldexp(1.0, k), *v)).first;
    return std::string(what) + " " + value + ", not a finite number" + bound;
}

// The centre labels of a rule: clusters of the fit, each below the most its settings allow (a head's own centres
// are numbered from 0; the centres of a leaf clustering take their clusters' labels, below its count).
std::optional<std::string> check_centre_labels(std::span<const std::int64_t> labels, std::uint64_t ceiling,
                                               bool inner) {
    for (const std::int64_t l : labels) {
        if (l < 0 || static_cast<std::uint64_t>(l) >= ceiling) {
            const std::string rule = inner ? "the projected point rule's inner" : "the point rule's";
            return rule + " centre label " + std::to_string(l) + " lies outside 0 and the " + std::to_string(ceiling) +
                   " clusters its settings allow";
        }
    }
    return std::nullopt;
}

// The values of a rule of the right shape that labels vectors with every coordinate below `limit` (rows, or a
// projection's codes), against what a fit writes (rule_bounds.hpp; a mixture's in its own record's check). `svd`: a
// projected rule's codes are an SVD's, which `limit` bounds through the basis; an NMF's are its fitted factor.
std::optional<std::string> check_rule_values(const PointRule& rule, double limit, bool svd, bool inner,
                                             std::uint64_t ceiling) {
    return std::visit(
        [&](const auto& v) -> std::optional<std::string> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, PointRule::Posterior>) {
                return io::check_values(v.mixture, limit);
            } else if constexpr (std::is_same_v<V, PointRule::Projected>) {
                const int k = rule_bounds::centre_exponent(limit);
                if (auto bad = check_values(v.center, k, "the projected point rule's centre holds")) return bad;
                for (const std::vector<double>& b : v.basis) {
                    constexpr int basis = rule_bounds::BASIS_EXPONENT;
                    if (auto bad = check_values(b, basis, "the projected point rule's basis holds")) return bad;
                }
                const double codes = svd ? rule_bounds::code_limit(v.basis, limit)
                                         : std::numeric_limits<double>::infinity();
                return check_rule_values(*v.inner, codes, svd, true, ceiling);
            } else {
                if constexpr (std::is_same_v<V, PointRule::Fuzzy>) {
                    // The memberships raise distances to the power 2 / (m - 1).
                    if (!(v.m > 1.0 && std::isfinite(v.m))) {
                        return std::string("the fuzzy point rule's fuzzifier is not finite and above 1");
                    }
                }
                const int k = std::is_same_v<V, PointRule::Lorentz> ? rule_bounds::LORENTZ_EXPONENT
                                                                    : rule_bounds::centre_exponent(limit);
                if (auto bad = check_values(v.rows, k, inner ? "the projected point rule's inner centres hold"
                                                             : "the point rule's centres hold")) {
                    return bad;
                }
                return check_centre_labels(v.labels, ceiling, inner);
            }
        },
        rule.value);
}

// The values of the projection results of a fit: components within the basis bound, an error that is finite and
// not negative (the square root of a ratio clamped at 0; the SVD's is at most 1).
std::optional<std::string> check_projection(const Fitted& f) {
    if (f.nmf_components) {
        for (const std::vector<double>& row : *f.nmf_components) {
            if (auto bad = check_values(row, rule_bounds::BASIS_EXPONENT, "the projection components hold")) return bad;
        }
    }
    if (f.nmf_reconstruction_err) {
        const double err = *f.nmf_reconstruction_err;
        if (!(err >= 0.0 && std::isfinite(err))) {
            return "the projection's reconstruction error is " + rounded_decimal(err, 3) +
                   ", not a finite non-negative number";
        }
    }
    return std::nullopt;
}

// What the fitted state holds beside the tree has the tree's sizes: its width, a label per leaf, a posterior row per
// leaf.
template <std::floating_point T>
std::optional<std::string> check_fitted(const Fitted& f, const TreeState<T>& state) {
    if (state.dim() != f.dim) {
        return corrupt("dim " + std::to_string(f.dim) + " differs from the tree's dimension " +
                       std::to_string(state.dim()));
    }
    const std::uint64_t leaves = state.n_leaves();
    if (f.labels && f.labels->size() != leaves) return std::string(estimator::MSG_LABELS_MISMATCH);
    std::uint64_t cells = 0;
    if (f.proba && (__builtin_mul_overflow(leaves, f.proba->k, &cells) || f.proba->values.size() != cells)) {
        return std::string(estimator::MSG_PROBA_MISMATCH);
    }
    return std::nullopt;
}

// A posterior row sums to 1 up to the rounding of the fit: the mixture heads form a row by division once the
// rounding of its log-normaliser would take it more than 1e-4 from 1 (gmm::ROW_ROOM), and the rows measured lie
// within 2.1e-5 of 1 in single precision and 5e-10 in double (benchmarks/posterior_rows.py). A kept row farther
// from 1 than this is divided by its sum on load; a row within it stays as written, so a model the library wrote
// saves again to the same bytes, and a row divided once lies far within it on the next load.
constexpr double PROBA_SUM_EXACT = 1e-3;
// Farther than this from 1 a row is one no fit writes, unless it is a fuzzy row of merged clusters (below).
constexpr double PROBA_SUM_ROOM = 0.01;

// The fuzzy c-means centres of a rule, inside a projection or not.
const PointRule::Fuzzy* fuzzy_of(const PointRule& rule) {
    if (const auto* p = std::get_if<PointRule::Projected>(&rule.value)) {
        return p->inner ? fuzzy_of(*p->inner) : nullptr;
    }
    return std::get_if<PointRule::Fuzzy>(&rule.value);
}

// The most clusters the record's head fits under its settings on `leaves` leaves (model::cluster_ceiling).
std::uint64_t cluster_ceiling(const Settings& s, std::uint64_t leaves) {
    return model::cluster_ceiling(head_traits(s.kind).every_k, s.n_clusters, s.auto_k_max, s.tree.max_leaves, leaves);
}

// That ceiling for the per-leaf labels, or nothing for a head that finds its own count. Earlier builds cut an
// agglomerative merge list into two clusters where auto_k_max=1 allows one, and their files load as they were saved.
std::optional<std::uint64_t> label_ceiling(const Settings& s, std::uint64_t leaves) {
    const HeadTraits& head = head_traits(s.kind);
    if (head.auto_k == AutoK::Ignored) return std::nullopt;
    const std::uint64_t ceiling = cluster_ceiling(s, leaves);
    if (head.head == sorvan::Head::Agglomerative && s.n_clusters == 0) return std::max<std::uint64_t>(ceiling, 2);
    return ceiling;
}

// The labels of the centres a point rule holds, its inner rule's under a projection; none for a mixture's rule.
const std::vector<std::int64_t>* centre_labels(const PointRule& rule) {
    return std::visit(
        [](const auto& v) -> const std::vector<std::int64_t>* {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, PointRule::Posterior>) {
                return nullptr;
            } else if constexpr (std::is_same_v<V, PointRule::Projected>) {
                return v.inner ? centre_labels(*v.inner) : nullptr;
            } else {
                return &v.labels;
            }
        },
        rule.value);
}

// Whether each leaf entry holds weight in the tree's precision; the finalisation gives a cluster of leaves of none no
// centre of its own.
std::vector<char> weighed_leaves(const Fitted& f) {
    return estimator::on_tree(
        f.tree,
        []<std::floating_point T>(const TreeState<T>& state) {
            return std::visit(
                [](const auto& t) {
                    std::vector<char> weighed;
                    weighed.reserve(t.entries.size());
                    for (const auto& leaf : t.entries) weighed.push_back(static_cast<T>(leaf.w) > T(0));
                    return weighed;
                },
                state.tree());
        },
        [] { return std::vector<char>{}; });
}

// The first label of a leaf of weight that names no centre of the rule: the clusters the fit found are those its
// centres stand for.
std::optional<std::int64_t> centreless_label(std::span<const std::int64_t> labels,
                                             const std::vector<std::int64_t>& centres, const Fitted& f) {
    std::vector<std::int64_t> named(centres);
    std::sort(named.begin(), named.end());
    std::vector<char> weighed;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int64_t l = labels[i];
        if (l < 0 || std::binary_search(named.begin(), named.end(), l)) continue;
        if (weighed.empty()) weighed = weighed_leaves(f);
        if (i < weighed.size() && weighed[i]) return l;
    }
    return std::nullopt;
}

// The per-leaf labels name clusters of the fit, or -1 for noise: below the posterior table's width and below the
// most clusters the settings allow, and where the head chose its count and left its labels alone, numbered from 0
// with every cluster held by a leaf (HDBSCAN, Leiden and scale-space number what they find in turn, and a cut of a
// merge list numbers its clusters by their first leaf). The centres of a rule are checked with the rule.
std::optional<std::string> check_leaf_labels(const Estimator& e) {
    const Fitted& f = e.fitted;
    if (!f.labels) return std::nullopt;
    const std::span<const std::int64_t> labels(*f.labels);
    const std::uint64_t leaves = labels.size();
    const auto past = [&](std::uint64_t count) -> std::optional<std::int64_t> {
        for (const std::int64_t l : labels) {
            if (l >= 0 && static_cast<std::uint64_t>(l) >= count) return l;
        }
        return std::nullopt;
    };
    for (const std::int64_t l : labels) {
        if (l < -1 || l >= static_cast<std::int64_t>(leaves)) {
            return std::string("a per-leaf label lies outside -1 and the leaf count");
        }
    }
    if (f.proba) {
        if (const auto l = past(f.proba->k)) {
            return "per-leaf label " + std::to_string(*l) + " names no column of the " +
                   std::to_string(f.proba->k) + "-column leaf posterior table";
        }
    }
    const std::optional<std::uint64_t> ceiling = label_ceiling(e.settings, leaves);
    if (ceiling) {
        if (const auto l = past(*ceiling)) {
            return "per-leaf label " + std::to_string(*l) + " lies past the " + std::to_string(*ceiling) +
                   " clusters its settings allow";
        }
    }
    const bool alone = !f.rule && !f.proba && head_traits(e.settings.kind).rule == model::Rule::Leaf;
    if (ceiling && !(alone && chose_own_count(e.settings.kind, e.settings.n_clusters))) return std::nullopt;
    std::vector<char> held(leaves, 0);
    std::int64_t top = -1;
    for (const std::int64_t l : labels) {
        if (l < 0) continue;
        held[static_cast<std::size_t>(l)] = 1;
        top = std::max(top, l);
    }
    for (std::int64_t c = 0; c < top; ++c) {
        if (!held[static_cast<std::size_t>(c)]) {
            return "the per-leaf labels name cluster " + std::to_string(top) + " but no leaf holds cluster " +
                   std::to_string(c);
        }
    }
    return std::nullopt;
}

// The sum of a posterior row, in index order.
double row_sum(std::span<const double> row) {
    double sum = 0.0;
    for (const double v : row) sum += v;
    return sum;
}

// Earlier builds kept, of a fuzzy c-means fit whose centres merged (a cluster that is no leaf's strongest is
// dropped), each leaf's memberships in the surviving clusters only: such a row sums to at most 1 and to at least its
// largest membership, which is at least 1/c for the c clusters the fit started from, at most `clusters`.
bool merged_fuzzy_row(std::span<const double> row, double sum, std::uint64_t clusters) {
    double largest = 0.0;
    for (const double v : row) largest = std::max(largest, v);
    return sum <= 1.0 + PROBA_SUM_EXACT && largest * static_cast<double>(clusters) >= 1.0 - PROBA_SUM_EXACT;
}

// The values of a posterior table of the right size: probabilities, in rows that sum to 1 up to PROBA_SUM_ROOM or
// that are the fuzzy rows of merged clusters of the table's rule.
std::optional<std::string> check_posterior_table(const Estimator& e) {
    const Fitted& f = e.fitted;
    if (!f.proba) return std::nullopt;
    // Responsibilities exp(s - lse) with lse at least every score, and fuzzy memberships shared out of 1.
    const std::span<const double> values(f.proba->values);
    if (const std::optional<double> p = scan::first_refused(values, [](double v) { return v >= 0.0 && v <= 1.0; })) {
        const std::string shown = *p > 1.0 ? rounded_apart(*p, 1.0).first : rounded_decimal(*p, 3);
        return "the leaf posterior table holds " + shown + ", not a probability";
    }
    const std::size_t k = f.proba->k;
    if (k == 0) return std::nullopt;
    const std::size_t rows = values.size() / k;
    const PointRule::Fuzzy* fuzzy = f.rule ? fuzzy_of(*f.rule) : nullptr;
    // A table the fuzzy rule's centres index column by column; the fit started from at most as many clusters as its
    // settings allow, and from at most one per leaf.
    const bool merged = fuzzy != nullptr && fuzzy->labels.size() == k;
    const std::uint64_t clusters = std::min<std::uint64_t>(cluster_ceiling(e.settings, rows), rows);
    for (std::size_t row = 0; row < rows; ++row) {
        const std::span<const double> r = values.subspan(row * k, k);
        const double sum = row_sum(r);
        if (std::abs(sum - 1.0) <= PROBA_SUM_ROOM || (merged && merged_fuzzy_row(r, sum, clusters))) continue;
        return "row " + std::to_string(row) + " of the leaf posterior table sums to " +
               rounded_apart(sum, 1.0).first + ", not 1";
    }
    return std::nullopt;
}

// Each row of a kept posterior table farther from 1 than PROBA_SUM_EXACT divided by its sum (which the check above
// keeps above 0).
void normalise_rows(Proba& proba) {
    if (proba.k == 0) return;
    const std::span<double> values(proba.values);
    for (std::size_t row = 0; row < values.size() / proba.k; ++row) {
        const std::span<double> r = values.subspan(row * proba.k, proba.k);
        const double sum = row_sum(r);
        if (std::abs(sum - 1.0) <= PROBA_SUM_EXACT) continue;
        for (double& v : r) v /= sum;
    }
}

Result<Decoded> read_record(RecordReader& r, RecordReader::Container map, Estimator& e) {
    Decoded d;
    if (Status st = read_fields(r, map, kTable, e, d); !st) return std::move(st).error();
    return d;
}

}  // namespace

std::optional<std::string> check_loaded(const Estimator& e, const std::optional<TreeState<double>>& state64,
                                        const std::optional<TreeState<float>>& state32) {
    const Fitted& f = e.fitted;
    if (std::optional<std::string> bad = check_settings(e.settings)) return bad;
    // Both trees are checked, the double-precision one first.
    if (state64) {
        if (std::optional<std::string> bad = check_loaded(*state64)) return bad;
    }
    if (state32) {
        if (std::optional<std::string> bad = check_loaded(*state32)) return bad;
    }
    if (state64 && state32) return corrupt("the record holds a tree in both precisions");
    if (state64) {
        if (std::optional<std::string> bad = check_fitted(f, *state64)) return bad;
    } else if (state32) {
        if (std::optional<std::string> bad = check_fitted(f, *state32)) return bad;
    } else {
        if (f.labels) return std::string(estimator::MSG_LABELS_MISMATCH);
        if (f.proba) return std::string(estimator::MSG_PROBA_MISMATCH);
    }
    if (f.rule) {
        if (std::optional<std::string> bad = check_rule_shape(*f.rule, f.dim)) return bad;
    }
    if (f.nmf_components.has_value() != f.nmf_reconstruction_err.has_value()) {
        return corrupt("the projection components and their reconstruction error come together");
    }
    return std::nullopt;
}

std::optional<std::string> check_clustering(const Estimator& e) {
    const Fitted& f = e.fitted;
    if (std::optional<std::string> bad = check_leaf_labels(e)) return bad;
    if (std::optional<std::string> bad = check_posterior_table(e)) return bad;
    if (f.rule) {
        const double limit = bounds::row_limit<double>(f.dim);  // a single-precision tree's rows lie below it too
        const bool svd = e.settings.projection.kind == keywords::ProjectionKind::Svd;
        const std::uint64_t ceiling = cluster_ceiling(e.settings, estimator::n_leaves(f));
        if (std::optional<std::string> bad = check_rule_values(*f.rule, limit, svd, false, ceiling)) return bad;
        // The leaves' labels name clusters the rule's centres stand for (a cluster of leaves of no weight has none).
        if (const std::vector<std::int64_t>* centres = f.labels ? centre_labels(*f.rule) : nullptr) {
            if (const auto l = centreless_label(*f.labels, *centres, f)) {
                return "per-leaf label " + std::to_string(*l) +
                       " names no cluster the fit found: no centre of the point rule stands for it";
            }
        }
    }
    return check_projection(f);
}

std::string dropped_clustering(std::string_view what) {
    return "the model loads its tree without the saved clustering, which holds a value no fit writes: " +
           std::string(what) + "; partial_fit() clusters the kept tree again";
}

Expected<std::vector<std::uint8_t>> encode_estimator(const Estimator& e) {
    return encode([&](RecordWriter& w) { write_fields(w, kTable, e); });
}

namespace {

// The bare record of `e`.
Expected<std::vector<std::uint8_t>> bare_record(const Estimator& e) {
    return encode_bare([&](RecordWriter& w) { write_fields(w, kTable, e); });
}

// The key of the first field that `a` and `b` write differently; nothing when every field writes the same.
std::optional<std::string_view> first_other_field(const Estimator& a, const Estimator& b) {
    const auto pairs = [](const Estimator& e, std::size_t n) {
        std::vector<std::uint8_t> out;
        CborSink sink(out);
        RecordWriter w(sink);
        write_pairs(w, kTable, e, n);
        return out;
    };
    for (std::size_t n = 1; n <= kTable.count; ++n) {
        if (pairs(a, n) != pairs(b, n)) return kTable.keys[n - 1];
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> reload_difference(const Estimator& e) {
    Expected<std::vector<std::uint8_t>> bytes = bare_record(e);
    if (!bytes) return "the state does not encode: " + bytes.error();
    // Measured against no room: the check holds the state twice by design, as no load does.
    Expected<Loaded> loaded = decode_estimator(*bytes, [](double) {});
    if (!loaded) return "the loader refuses the state: " + loaded.error();
    if (loaded->warning) return "the loader drops the state's clustering: " + *loaded->warning;
    Expected<std::vector<std::uint8_t>> again = bare_record(loaded->estimator);
    if (!again) return "the loaded state does not encode: " + again.error();
    if (*again == *bytes) return std::nullopt;
    const std::optional<std::string_view> field = first_other_field(e, loaded->estimator);
    return "the loaded state encodes `" + std::string(field.value_or("?")) + "` to other bytes";
}

namespace {

// The bytes the loaded state of a record that `survey` describes holds at the peak of its load.
double loaded_bytes(const Survey& survey) {
    // The allocator's share: up to 24 bytes per allocation below its mapping threshold (128 KiB at least), and up
    // to a page and 16 bytes, 1/32 of such a list, above it.
    constexpr double kPerList = 32.0;
    constexpr double kMapped = 1.0 / 32.0;
    return survey.held_bytes * (1.0 + kMapped) + kPerList * static_cast<double>(survey.held_lists) +
           survey.largest_element;
}

}  // namespace

void admit_within_room(double bytes) {
    estimator::require_room(bytes, "the model", "loaded, its state takes",
                            [&](double room) { return estimator::give_more(bytes - room); }, estimator::available_now);
}

Expected<Loaded> decode_estimator(std::span<const std::uint8_t> bytes, const Admit& admit) {
    Estimator e;
    Expected<Decoded> d = decode_within<Decoded>(
        bytes, [](const Survey& survey) { return EstimatorListLimits(survey); },
        [&](const Survey& survey) { admit(loaded_bytes(survey)); },
        [&](RecordReader& r, RecordReader::Container map) {
            e = Estimator();
            return read_record(r, map, e);
        });
    if (!d) return Error{d.error()};
    const Expected<FeatureKind> feature = keywords::parse_feature(d->feature);
    if (!feature) return Error{corrupt("unknown feature kind `" + echoed(d->feature) + "`")};
    e.settings.tree.feature = *feature;
    keywords::ProjectionSpec& projection = e.settings.projection;
    projection.kind.reset();
    if (d->nmf_dim) {
        projection.kind = d->projection_svd ? keywords::ProjectionKind::Svd : keywords::ProjectionKind::Nmf;
        projection.dim = *d->nmf_dim;
    }
    // Components of an earlier tree's width go with their error, as a tree of the new width drops them.
    if (d->stale_components) e.fitted.nmf_reconstruction_err.reset();
    if (std::optional<std::string> bad = check_loaded(e, d->state64, d->state32)) return Error{std::move(*bad)};
    if (d->state64) e.fitted.tree = std::move(*d->state64);
    else if (d->state32) e.fitted.tree = std::move(*d->state32);
    Loaded loaded;
    // Clustering results no fit writes are dropped together, as a finalisation writes them: the tree stays, as
    // chunks streamed without a finalisation leave it.
    if (std::optional<std::string> bad = check_clustering(e)) {
        loaded.warning = dropped_clustering(*bad);
        estimator::drop_labels(e.fitted);
        e.fitted.rule.reset();
        e.fitted.nmf_components.reset();
        e.fitted.nmf_reconstruction_err.reset();
    } else if (e.fitted.proba) {
        normalise_rows(*e.fitted.proba);
    }
    loaded.estimator = std::move(e);
    return loaded;
}

namespace {

// The limits of an estimator record that note every list they bound.
class NotedLimits final : public ListLimits {
public:
    NotedLimits(const Survey& survey, std::vector<SavedList>& lists) : ListLimits(survey), inner_(survey), lists_(lists) {}
    ListBound bound(std::span<const PathStep> path) const override {
        const ListBound b = inner_.bound(path);
        SavedList& list = lists_.emplace_back();
        for (const PathStep& step : path) list.path.push_back(step.key.empty() ? std::to_string(step.index)
                                                                                 : std::string(step.key));
        list.most = b.most;
        list.least = b.least;
        return b;
    }
    std::string refusal(std::span<const PathStep> path, const ListBound& bound, std::uint64_t found) const override {
        return inner_.refusal(path, bound, found);
    }
    std::optional<std::string> disagreement() const override { return inner_.disagreement(); }
    bool skipped(std::span<const PathStep> path) const override { return inner_.skipped(path); }

private:
    EstimatorListLimits inner_;
    std::vector<SavedList>& lists_;
};

}  // namespace

Expected<std::vector<SavedList>> saved_lists(std::span<const std::uint8_t> bytes) {
    std::vector<SavedList> lists;
    Estimator e;
    Expected<Decoded> d = decode_within<Decoded>(
        bytes, [&](const Survey& survey) { return NotedLimits(survey, lists); }, [](const Survey&) {},
        [&](RecordReader& r, RecordReader::Container map) {
            lists.clear();
            e = Estimator();
            return read_record(r, map, e);
        });
    if (!d) return Error{d.error()};
    return lists;
}

}  // namespace sorvan::io
