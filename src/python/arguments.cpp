/*
 * Turns the staged keyword values into checked settings, reports settings back as Python objects,
 * and issues the warnings. The constructor path goes through construct, which stages min_samples
 * and balance itself and leaves the other checks to the core, while the single check functions let
 * a caller choose its own order. Some checks read what others store: those that use the kind need
 * check_method to have run. Failures leave as C++ exceptions, so Python errors that are only
 * probes are cleared before a new one is raised.
 */
#include "arguments.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/kit.hpp"
#include "sorvan/clustering/keywords.hpp"

namespace sorvan::python {

namespace {

// Exactly the text "auto" (a text that cannot be read as UTF-8 is not it).
bool is_auto(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    // Text with a lone surrogate, for example, fails to encode and leaves a Python exception
    // pending, which has to be cleared because the answer here is simply no.
    if (utf8 == nullptr) {
        PyErr_Clear();
        return false;
    }
    // Compared with its length, so "auto" followed by a null character does not match.
    return std::string_view(utf8, static_cast<std::size_t>(size)) == "auto";
}

// min_samples as passed (nullptr when omitted): None and "auto" give 0, else an integer of at least 1.
[[noreturn]] void refuse_min_samples(PyObject* obj) {
    raise_value_error(
        "min_samples must be an integer >= 1 (a point count), or \"auto\" / None to take it from the leaf mass, got " +
        value_text(obj));
}

// Returns 0 for automatic, which is why a passed 0 must be refused: it could not be told apart
// from None.
std::uint64_t parse_min_samples(PyObject* obj) {
    if (obj == nullptr || obj == Py_None) return 0;
    if (PyUnicode_Check(obj)) {
        if (is_auto(obj)) return 0;
        refuse_min_samples(obj);
    }
    // Accepts integers and objects with __index__, so 5 gives 5 while 5.0 is refused.
    Ref index = Ref::steal(PyNumber_Index(obj));
    unsigned long long v = 0;
    if (index) v = PyLong_AsUnsignedLongLong(index.get());
    // Covers a failed index, a value that does not fit (-1 or 2**64) and zero. The pending error
    // is cleared so that the caller sees one message for all of them.
    if (!index || PyErr_Occurred() || v == 0) {
        PyErr_Clear();
        refuse_min_samples(obj);
    }
    return v;
}

// balance as passed (nullptr when omitted) into the settings: None gives none, "auto" the automatic balance, a
// number itself; any other text or object gives NaN, which the check refuses with the message of every bad balance.
void stage_balance(Keywords& k) {
    PyObject* obj = k.balance;
    // Leaves both balance fields as they stand.
    if (obj == nullptr || obj == Py_None) return;
    TreeParams& tree = k.settings.tree;
    constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
    if (PyUnicode_Check(obj)) {
        tree.auto_balance = is_auto(obj);
        if (!tree.auto_balance) tree.balance = NOT_A_NUMBER;
        return;
    }
    const double v = PyFloat_AsDouble(obj);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legal float, so only a pending
    // error tells them apart. A passed -1.0 goes on to the check as a number.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        tree.balance = NOT_A_NUMBER;
        return;
    }
    tree.balance = v;
}

}  // namespace

// Both staged values must be in the settings before the core checks them. Moving k.settings while
// reading k.words is sound because they are separate members.
Settings construct(Keywords k) {
    check_min_samples(k);
    stage_balance(k);
    return value_or_raise(estimator::construct(std::move(k.settings), k.words));
}

// ----- reports -----

Ref report_feature(const Settings& s) { return to_python(feature_name(s.tree.feature)); }

// None and "auto" are both stored as 0, so both read back as None.
Ref report_min_samples(const Settings& s) {
    const std::uint64_t m = s.head.min_samples;
    return m == 0 ? to_python(std::optional<std::uint64_t>()) : to_python(m);
}

Ref report_balance(const Settings& s) {
    // The flag decides first, so "auto" reads back as text whatever the balance field holds.
    return s.tree.auto_balance ? to_python("auto") : to_python(s.tree.balance);
}

Ref report_projection(const Settings& s) { return to_python(estimator::projection_name(s.projection)); }

Ref report_projection_dim(const Settings& s) { return to_python(estimator::spelling_of(s).projection_dim); }

Ref report_projection_max_iter(const Settings& s) { return to_python(s.projection.max_iter); }

// ----- checks -----

void check_min_samples(Keywords& k) { k.settings.head.min_samples = parse_min_samples(k.min_samples); }

// The parser is handed the head settings as they stand, so a min_samples it should see must be
// stored first. The kind stored here is read by the auto-k, feature and n_init checks.
void check_method(Keywords& k) {
    k.settings.kind = value_or_raise(keywords::parse_method(k.settings.method, k.settings.head));
}

void check_auto_k(const Keywords& k) {
    raise_if_failed(keywords::check_auto_k(k.settings.n_clusters, k.settings.kind, k.settings.method));
}

void check_projection(Keywords& k) {
    const estimator::Spelling& w = k.words;
    k.settings.projection = estimator::stored_projection(
        value_or_raise(keywords::parse_projection(w.projection, w.projection_dim, w.projection_max_iter)));
}

void check_distance(Keywords& k) {
    k.settings.tree.route = value_or_raise(keywords::parse_distance(k.settings.distance));
}

void check_dimensionwise_feature(const Keywords& k) {
    // A name that is not a feature kind is not "spherical"; the feature check refuses it in its own place.
    FeatureKind feature = k.settings.tree.feature;
    // The name given in the call takes precedence over the feature in the settings, which is not
    // updated here.
    if (k.words.feature) {
        const auto parsed = keywords::parse_feature(*k.words.feature);
        if (!parsed) return;
        feature = *parsed;
    }
    raise_if_failed(keywords::require_dimensionwise_feature(feature, k.settings.kind, k.settings.method));
}

void check_balance(Keywords& k) {
    // Staging comes first, so that an unusable object reaches the check as NaN.
    stage_balance(k);
    raise_if_failed(keywords::check_balance(k.settings.tree.balance));
}

void check_threshold(const Keywords& k) { raise_if_failed(keywords::check_threshold(k.settings.tree.threshold)); }

// Needs the kind from check_method. The parsed value is dropped, so the settings keep n_init as
// the caller gave it; check_max_iter does the same.
void check_n_init(const Keywords& k) {
    (void)value_or_raise(keywords::parse_n_init(k.settings.n_init, k.settings.kind, k.settings.method));
}

void check_max_iter(const Keywords& k) { (void)value_or_raise(keywords::parse_max_iter(k.settings.max_iter)); }

void check_tree_sizes(const Keywords& k) {
    const TreeParams& t = k.settings.tree;
    raise_if_failed(keywords::check_tree_sizes(t.branching, t.leaf_cap, t.max_leaves));
}

// The shard count is read from the keywords, not the settings, and is judged together with
// canonical_order.
void check_shards(const Keywords& k) {
    raise_if_failed(keywords::check_shards(k.n_shards, k.settings.canonical_order));
}

// ----- warnings -----

void warn(const std::optional<std::string>& message) {
    if (!message) return;
    // Stack level 1 attributes the warning to the Python code now running. When a filter makes it
    // an error, the Python exception is already set, and the throw only unwinds the C++ frames.
    if (PyErr_WarnEx(PyExc_UserWarning, message->c_str(), 1) < 0) throw PythonError{};
}

void warn_leaf_budget(std::uint64_t leaves, std::uint64_t n_clusters, std::uint64_t max_leaves, std::uint64_t rows) {
    warn(keywords::leaf_budget_warning(leaves, n_clusters, max_leaves, rows));
}

void warn_leaf_budget(const Kind& kind, std::uint64_t leaves, std::uint64_t n_clusters, std::uint64_t max_leaves,
                      std::uint64_t rows) {
    warn(keywords::leaf_budget_warning(kind, leaves, n_clusters, max_leaves, rows));
}

void warn_no_compression(std::uint64_t leaves, std::uint64_t n, std::uint64_t max_leaves) {
    warn(keywords::no_compression_warning(leaves, n, max_leaves));
}

void warn_one_per_leaf(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max, std::uint64_t clusters,
                       std::uint64_t leaves, std::uint64_t max_leaves) {
    warn(keywords::one_per_leaf_warning(kind, n_clusters, auto_k_max, clusters, leaves, max_leaves));
}

void warn_auto_k_ceiling(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                         const std::optional<keywords::AutoCount>& count, std::uint64_t clusters,
                         std::uint64_t leaves) {
    // Near one cluster per leaf a wider bound only adds leaves' worth of clusters: that warning says what helps.
    if (keywords::one_per_leaf(kind, n_clusters, clusters, leaves)) return;
    warn(keywords::auto_k_ceiling_warning(count, auto_k_max));
}

}  // namespace sorvan::python
