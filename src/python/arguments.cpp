#include "arguments.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/kit.hpp"
#include "sorvan/head_traits.hpp"
#include "sorvan/keywords.hpp"

namespace sorvan::python {

namespace {

// Exactly the text "auto" (a text that cannot be read as UTF-8 is not it).
bool is_auto(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::string_view(utf8, static_cast<std::size_t>(size)) == "auto";
}

void warn(const std::optional<std::string>& message) {
    if (!message) return;
    if (PyErr_WarnEx(PyExc_UserWarning, message->c_str(), 1) < 0) throw PythonError{};
}

// min_samples as passed (nullptr when omitted): None and "auto" give 0, else an integer of at least 1.
std::uint64_t parse_min_samples(PyObject* obj) {
    static constexpr const char* MESSAGE =
        "min_samples must be an integer >= 1 (a point count), or \"auto\" / None                            to take "
        "it from the leaf mass";
    if (obj == nullptr || obj == Py_None) return 0;
    if (PyUnicode_Check(obj)) {
        if (is_auto(obj)) return 0;
        raise_value_error(MESSAGE);
    }
    Ref index = Ref::steal(PyNumber_Index(obj));
    unsigned long long v = 0;
    if (index) v = PyLong_AsUnsignedLongLong(index.get());
    if (!index || PyErr_Occurred() || v == 0) {
        PyErr_Clear();
        raise_value_error(MESSAGE);
    }
    return v;
}

keywords::HeadKeywords head_keywords(const SorvanRecord& r) {
    keywords::HeadKeywords head;
    head.min_samples = r.min_samples;
    head.min_cluster_size = r.min_cluster_size;
    head.graph_degree = r.graph_degree;
    head.resolution = r.resolution;
    head.covariance_weight = r.covariance_weight;
    head.tangent_weight = r.tangent_weight;
    head.tangent_rank = r.tangent_rank;
    head.rank = r.rank;
    head.fuzzifier = r.fuzzifier;
    return head;
}

// balance as passed (nullptr when omitted) into the record: None gives none, "auto" the automatic balance, a number
// itself; any other text or object gives NaN, which the check refuses with the message of every bad balance.
void stage_balance(Keywords& k) {
    PyObject* obj = k.balance;
    if (obj == nullptr || obj == Py_None) return;
    constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
    if (PyUnicode_Check(obj)) {
        k.record.balance_auto = is_auto(obj);
        if (!k.record.balance_auto) k.record.balance = NOT_A_NUMBER;
        return;
    }
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        k.record.balance = NOT_A_NUMBER;
        return;
    }
    k.record.balance = v;
}

}  // namespace

keywords::Settings settings_of(const SorvanRecord& r) {
    keywords::Settings s;
    s.feature = feature_name(r.feature);
    s.method = r.method;
    s.n_clusters = r.n_clusters;
    s.head = head_keywords(r);
    s.projection = projection_name(r);
    s.projection_dim = r.nmf_dim.value_or(keywords::ProjectionSpec{}.dim);
    s.projection_max_iter = r.nmf_max_iter;
    s.distance = r.distance;
    s.absorb = r.absorb;
    s.threshold = r.threshold;
    s.chi2_p = r.chi2_p;
    s.chi2_scale = r.chi2_scale;
    s.huber_k = r.huber_k;
    s.decay = r.decay;
    s.balance = r.balance;
    s.n_init = r.n_init;
    s.max_iter = r.max_iter;
    s.branching = r.branching;
    s.leaf_cap = r.leaf_cap;
    s.max_leaves = r.max_leaves;
    return s;
}

void store_projection(SorvanRecord& r, const keywords::ProjectionSpec& chosen) {
    if (!chosen.kind) return;
    r.nmf_dim = chosen.dim;
    r.projection_svd = *chosen.kind == keywords::ProjectionKind::Svd;
    r.nmf_kl = !r.projection_svd && chosen.kl;
    r.nmf_max_iter = r.projection_svd ? keywords::ProjectionSpec{}.max_iter : chosen.max_iter;
}

SorvanRecord construct(Keywords k) {
    check_min_samples(k);
    stage_balance(k);
    keywords::Settings s = settings_of(k.record);
    if (k.feature) s.feature = *k.feature;
    s.projection = k.projection;
    s.projection_dim = k.projection_dim;
    s.projection_max_iter = k.projection_max_iter;
    const keywords::CheckedSettings checked = value_or_raise(keywords::check_settings(s));
    SorvanRecord& r = k.record;
    r.kind = checked.kind;
    r.route = checked.route;
    r.feature = checked.feature;
    store_projection(r, checked.projection);
    return std::move(r);
}

// ----- reports -----

Ref report_feature(const SorvanRecord& r) { return to_python(feature_name(r.feature)); }

Ref report_min_samples(const SorvanRecord& r) {
    return r.min_samples == 0 ? to_python(std::optional<std::uint64_t>()) : to_python(r.min_samples);
}

Ref report_balance(const SorvanRecord& r) { return r.balance_auto ? to_python("auto") : to_python(r.balance); }

Ref report_projection(const SorvanRecord& r) { return to_python(projection_name(r)); }

Ref report_projection_dim(const SorvanRecord& r) {
    return to_python(r.nmf_dim.value_or(keywords::ProjectionSpec{}.dim));
}

Ref report_projection_max_iter(const SorvanRecord& r) { return to_python(r.nmf_max_iter); }

Ref report_keywords(const SorvanRecord& record) {
    Ref dict = Ref::steal(check(PyDict_New()));
    for (const Keyword* row : REPORTED_KEYWORDS) {
        Ref value = row->report(record);
        if (!value) throw PythonError{};
        check(PyDict_SetItemString(dict.get(), row->param.name, value.get()));
    }
    return dict;
}

// ----- checks -----

void check_min_samples(Keywords& k) { k.record.min_samples = parse_min_samples(k.min_samples); }

void check_method(Keywords& k) {
    k.record.kind = value_or_raise(keywords::parse_method(k.record.method, head_keywords(k.record)));
}

void check_auto_k(const Keywords& k) {
    raise_if_failed(keywords::check_auto_k(k.record.n_clusters, k.record.kind, k.record.method));
}

void check_projection(Keywords& k) {
    store_projection(k.record,
                     value_or_raise(keywords::parse_projection(k.projection, k.projection_dim, k.projection_max_iter)));
}

void check_distance(Keywords& k) { k.record.route = value_or_raise(keywords::parse_distance(k.record.distance)); }

void check_dimensionwise_feature(const Keywords& k) {
    // A name that is not a feature kind is not "spherical"; the feature check refuses it in its own place.
    FeatureKind feature = k.record.feature;
    if (k.feature) {
        const auto parsed = keywords::parse_feature(*k.feature);
        if (!parsed) return;
        feature = *parsed;
    }
    raise_if_failed(keywords::require_dimensionwise_feature(feature, k.record.kind, k.record.method));
}

void check_balance(Keywords& k) {
    stage_balance(k);
    raise_if_failed(keywords::check_balance(k.record.balance));
}

void check_threshold(const Keywords& k) { raise_if_failed(keywords::check_threshold(k.record.threshold)); }

void check_n_init(const Keywords& k) {
    (void)value_or_raise(keywords::parse_n_init(k.record.n_init, k.record.kind, k.record.method));
}

void check_max_iter(const Keywords& k) { (void)value_or_raise(keywords::parse_max_iter(k.record.max_iter)); }

void check_tree_sizes(const Keywords& k) {
    const SorvanRecord& r = k.record;
    raise_if_failed(keywords::check_tree_sizes(r.branching, r.leaf_cap, r.max_leaves));
}

void check_shards(const Keywords& k) {
    raise_if_failed(keywords::check_shards(k.n_shards, k.record.canonical_order));
}

// ----- warnings -----

void warn_leaf_budget(std::uint64_t leaves, std::uint64_t n_clusters, std::uint64_t max_leaves) {
    warn(keywords::leaf_budget_warning(leaves, n_clusters, max_leaves));
}

void warn_leaf_budget(const Kind& kind, std::uint64_t leaves, std::uint64_t n_clusters, std::uint64_t max_leaves) {
    if (head_traits(kind).budgeted) warn_leaf_budget(leaves, n_clusters, max_leaves);
}

void warn_no_compression(std::uint64_t leaves, std::uint64_t n, std::uint64_t max_leaves) {
    warn(keywords::no_compression_warning(leaves, n, max_leaves));
}

void warn_auto_k_ceiling(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                         std::span<const std::int64_t> labels, std::uint64_t n_leaves) {
    warn(keywords::auto_k_ceiling_warning(kind, n_clusters, auto_k_max, labels, n_leaves));
}

}  // namespace sorvan::python
