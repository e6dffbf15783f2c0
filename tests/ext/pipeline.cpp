// Point rules and the cluster statistics, exposed for NumPy and SciPy cross-checks.

#include <cstdint>
#include <string_view>
#include <vector>

#include "sorvan/summary/feature.hpp"
#include "sorvan/labelling/mixture.hpp"
#include "sorvan/labelling/pipeline.hpp"
#include "sorvan/labelling/rule.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// Returns the row count and doubles as the rank check, so callers that go through it can index
// shape[0] and shape[1].
std::size_t rows_of(const InArray<double>& a) {
    if (a.shape.size() != 2) raise_value_error("expected a 2-D array");
    return static_cast<std::size_t>(a.shape[0]);
}

std::size_t cols_of(const InArray<double>& a) {
    if (a.shape.size() != 2) raise_value_error("expected a 2-D array");
    return static_cast<std::size_t>(a.shape[1]);
}

// Splits a flat row by row array into one vector per row, the form in which Mixture::diagonal
// takes means and variances. With d = 3, row 1 is copied from values 3 up to but not including 6.
Mixture::Rows<double> nested(const InArray<double>& a) {
    const std::size_t n = rows_of(a), d = cols_of(a);
    Mixture::Rows<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i].assign(a.values.begin() + i * d, a.values.begin() + (i + 1) * d);
    return out;
}

// (labels, proba or None) of the rule over the rows, in double or single precision.
PyObject* apply_rule(const PointRule& rule, const InArray<double>& rows, bool single) {
    const std::size_t n = rows_of(rows), d = cols_of(rows);
    // An empty width means that the rule has no memberships; the buffer then stays empty and None
    // is returned in its place.
    const std::optional<std::size_t> k = rule.proba_width();
    // The buffer is sized in full up front, since proba_rows fills it in place: 4 rows with a
    // width of 3 need 12 values.
    std::vector<double> proba(k ? n * *k : 0);
    std::vector<std::int64_t> labels;
    if (single) {
        // Just the rows are narrowed. The rule keeps the parameters it was built with, and the
        // memberships are written as double in both branches.
        const std::vector<float> narrow(rows.values.begin(), rows.values.end());
        labels = rule.label_rows<float>(narrow, n, d);
        if (k) rule.proba_rows<float>(narrow, n, d, proba);
    } else {
        labels = rule.label_rows<double>(rows.values, n, d);
        if (k) rule.proba_rows<double>(rows.values, n, d, proba);
    }
    Ref l = to_array(std::move(labels));
    // "N" takes over the labels, while "O" adds a reference to the shared None, which this
    // function does not own.
    if (!k) return Py_BuildValue("(NO)", l.release(), Py_None);
    Ref p = to_array(std::move(proba), {static_cast<npy_intp>(n), static_cast<npy_intp>(*k)});
    return Py_BuildValue("(NN)", l.release(), p.release());
}

// The order of the parameters fixes the slots p[0] to p[5] read in rule_proba, so a new parameter
// in the middle would shift those indices.
constexpr Signature rule_proba_sig{
    "rule_proba",
    std::array{Param{"kind"}, Param{"labels"}, Param{"centers"}, Param{"rows"}, Param{"m", "2.0"},
               Param{"single", "False"}},
};

// A centre rule ("centers", "fuzzy" or "lorentz") over the given centres, applied to the rows.
PyObject* rule_proba(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto p = parse(rule_proba_sig, args, nargs, kwnames);
        const std::string_view kind = to_str(p[0], "kind");
        const auto labels = in_array<std::int64_t>(p[1]);
        const auto centers = in_array<double>(p[2]);
        const auto rows = in_array<double>(p[3]);
        // The fallback 2.0 repeats the default text "2.0" in the signature; the two have to be
        // changed together.
        const double m = or_default(p[4], "m", to_f64, 2.0);
        const bool single = or_default(p[5], "single", to_bool, false);
        // The rule owns its labels and centres, so they are copied into vectors first and then
        // moved into whichever rule is chosen.
        std::vector<std::int64_t> l(labels.values.begin(), labels.values.end());
        std::vector<double> c(centers.values.begin(), centers.values.end());
        // Starts out default constructed and is replaced in the branches below; an unknown kind
        // raises before the rule is applied.
        PointRule rule;
        if (kind == "centers") {
            rule = PointRule::Centers{std::move(l), std::move(c)};
        } else if (kind == "fuzzy") {
            // The fuzzy rule is the one that receives m; for the other kinds the argument is
            // parsed and then left unused.
            rule = PointRule::Fuzzy{std::move(l), std::move(c), m};
        } else if (kind == "lorentz") {
            rule = PointRule::Lorentz{std::move(l), std::move(c)};
        } else {
            raise_value_error("unknown kind");
        }
        return apply_rule(rule, rows, single);
    });
}

constexpr Signature posterior_proba_sig{
    "posterior_proba",
    std::array{Param{"weights"}, Param{"means"}, Param{"variances"}, Param{"rows"}, Param{"single", "False"}},
};

// A posterior rule over a diagonal mixture, applied to the rows.
PyObject* posterior_proba(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto p = parse(posterior_proba_sig, args, nargs, kwnames);
        const auto weights = in_array<double>(p[0]);
        const auto means = in_array<double>(p[1]);
        const auto variances = in_array<double>(p[2]);
        const auto rows = in_array<double>(p[3]);
        const bool single = or_default(p[4], "single", to_bool, false);
        // The mixture is built in double whatever single says; the flag affects the precision of
        // the rows in apply_rule.
        const PointRule rule = PointRule::Posterior{
            Mixture::diagonal<double>(weights.values, nested(means), nested(variances))};
        return apply_rule(rule, rows, single);
    });
}

constexpr Signature cluster_stats_sig{
    "cluster_stats",
    std::array{Param{"means"}, Param{"weights"}, Param{"ssd"}, Param{"labels"}, Param{"k"},
               Param{"single", "False"}},
};

// Builds one Spherical<T> per row of means and passes them to compute_cluster_stats. The inputs
// arrive as double, and storing them in the features converts them to T, so the statistics run in
// the chosen precision.
template <class T>
PyObject* stats_of(const InArray<double>& means, const InArray<double>& weights, const InArray<double>& ssd,
                   const InArray<std::int64_t>& labels, std::size_t k) {
    const std::size_t n = rows_of(means), d = cols_of(means);
    std::vector<Spherical<T>> features(n);
    for (std::size_t i = 0; i < n; ++i) {
        features[i].w = weights.values[i];
        features[i].ssd = ssd.values[i];
        // Row i of the flat means occupies positions i * d up to (i + 1) * d: with d = 2, feature
        // 3 takes values 6 and 7.
        features[i].mean.assign(means.values.begin() + i * d, means.values.begin() + (i + 1) * d);
    }
    auto s = pipeline::compute_cluster_stats<T>(features, labels.values, k);
    const auto kk = static_cast<npy_intp>(k);
    // The centres come as one flat buffer of k rows with s.dim values apiece, so the shape is
    // given explicitly. The radii and sizes stay 1-D.
    Ref centers = to_array(std::move(s.centers), {kk, static_cast<npy_intp>(s.dim)});
    return Py_BuildValue("(NNN)", centers.release(), to_array(std::move(s.radii)).release(),
                         to_array(std::move(s.sizes)).release());
}

// (centres, radii, sizes) of spherical features given by their means, weights and scatters.
PyObject* cluster_stats(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto p = parse(cluster_stats_sig, args, nargs, kwnames);
        const auto means = in_array<double>(p[0]);
        const auto weights = in_array<double>(p[1]);
        const auto ssd = in_array<double>(p[2]);
        const auto labels = in_array<std::int64_t>(p[3]);
        const std::size_t k = to_usize(p[4], "k");
        const bool single = or_default(p[5], "single", to_bool, false);
        // Both branches receive the same double arrays, so single changes the arithmetic and not
        // how the input is read.
        return single ? stats_of<float>(means, weights, ssd, labels, k)
                      : stats_of<double>(means, weights, ssd, labels, k);
    });
}

}  // namespace

// The docstrings are generated from the same Signature objects that parse uses, so the help text
// follows a change of parameters without a second edit.
void add_pipeline_methods(Methods& m) {
    m.add("rule_proba", rule_proba, docstring(rule_proba_sig, "Labels and memberships of a centre point rule."));
    m.add("posterior_proba", posterior_proba,
          docstring(posterior_proba_sig, "Labels and posteriors of a diagonal-mixture point rule."));
    m.add("cluster_stats", cluster_stats, docstring(cluster_stats_sig, "Cluster statistics of spherical features."));
}

}  // namespace sorvan::testkit
