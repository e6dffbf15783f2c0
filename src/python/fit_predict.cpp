// fit_predict: the one-shot clustering of a dense array, without keeping an estimator.
//
// Every keyword is converted and validated before the data is looked at; the precision follows the array's dtype
// (float32 stays single precision end to end); the heavy part runs without the interpreter lock.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "functions.hpp"
#include "kit/kit.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/clustering/head_traits.hpp"
#include "sorvan/clustering/keywords.hpp"
#include "sorvan/labelling/oneshot.hpp"
#include "sorvan/labelling/room.hpp"
#include "sorvan/summary/order.hpp"
#include "sorvan/summary/shard.hpp"
#include "sorvan/summary/tree_state.hpp"

namespace sorvan::python {
namespace {

constexpr Signature FIT_PREDICT_SIG = signature_of("fit_predict", FIT_PREDICT_KEYWORDS);

constexpr const char* FIT_PREDICT_DOC =
    "Cluster the rows of a 2-D float32 or float64 array and return one int64 label per row. float32 input is\n"
    "clustered in single precision, without an upcast.\n"
    "\n"
    "absorb selects the absorption criterion: \"euclidean\" (D0, the default), \"manhattan\" (D1), \"average\"\n"
    "(D2), \"diameter\" (D3), \"ward\" (D4), \"radius\" or \"chi2\". threshold is read in the chosen criterion's\n"
    "own units.\n"
    "\n"
    "refine runs that many Lloyd sweeps over the raw rows after the head, warm-started from the head's centres,\n"
    "for the centroid heads (default 0, off). It trades a second pass over the data for a lower within-cluster\n"
    "sum of squares, which is not the same as a better partition.\n"
    "\n"
    "n_shards is a model parameter, not a worker count: each shard summarises its own rows, and over 27 published\n"
    "cells the labels at 8 shards agree with those at 1 shard at a pairwise ARI of 0.46 on average and 0.098 at\n"
    "worst. The number of worker threads never enters the answer. None builds sequentially. Under\n"
    "canonical_order the shard count is derived from n, and passing one is an error rather than a silent no-op.";

// What the one-shot driver hands back.
struct OneShotResult {
    std::vector<std::int64_t> labels;  // one per row, in row order; -1 marks noise
    std::uint64_t leaves = 0;          // leaf entries of the final tree
    std::uint64_t clusters = 0;        // one past the largest label the head gave a leaf
    std::optional<keywords::AutoCount> auto_count;  // what n_clusters = 0 came to
    std::vector<std::string> warnings;  // what the head's result calls for
};

// Runs the one-shot driver over the prepared rows. Called without the interpreter lock.
template <class T>
Expected<OneShotResult> run_driver(const Keywords& k, std::span<const T> values, std::size_t n, std::size_t dim,
                                   const std::optional<order::Permutation>& permutation) {
    const Settings& s = k.settings;
    TreeParams tree = s.tree;
    tree.auto_balance = false;  // the driver rebuilds once instead (balance_auto below)
    auto config = tree_config<T>(tree, dim);
    if (!config) return Error{config.error()};
    FeatureKind feature = s.tree.feature;
    if (k.words.feature) {
        const auto parsed = keywords::parse_feature(*k.words.feature);
        if (!parsed) return Error{parsed.error()};
        feature = *parsed;
    }
    oneshot::Params<T> p;
    p.kind = s.kind;
    p.head = estimator::head_params(s);
    p.tree = std::move(*config);
    p.n_shards = k.n_shards.value_or(1);
    p.projection = s.projection;
    p.refine = s.refine;
    p.balance_auto = s.tree.auto_balance;
    p.leaf_refit = s.leaf_refit;
    std::optional<std::span<const std::uint32_t>> order;
    if (permutation) order = std::span<const std::uint32_t>(*permutation);
    return with_feature_kind<T>(feature, [&]<class F>(std::type_identity<F>) -> Expected<OneShotResult> {
        auto result = oneshot::cluster<F>(values, n, dim, p, order);
        if (!result) return Error{result.error()};
        return OneShotResult{std::move(result->labels), result->leaves, result->clusters, result->auto_count,
                             std::move(result->warnings)};
    });
}

// What the driver takes, as its check will expect it (run_driver's trees and clustering); not known where the
// feature keyword does not parse.
double driver_figure(const Keywords& k, std::size_t n, std::size_t dim, std::size_t scalar) {
    const Settings& s = k.settings;
    FeatureKind feature = s.tree.feature;
    if (k.words.feature) {
        const auto parsed = keywords::parse_feature(*k.words.feature);
        if (!parsed) return double(room::PROBE_FLOOR);
        feature = *parsed;
    }
    const std::uint64_t sharded = shard::requested(n, k.n_shards.value_or(1), s.canonical_order) >= 2 ? 1 : 0;
    return room::one_shot_peak(room::clustering(s.kind, estimator::head_params(s), s.projection, feature, scalar, dim),
                               s.tree.leaf_cap, n, s.tree.max_leaves, 1 + sharded + (s.tree.auto_balance ? 1 : 0));
}

// What the call takes after the rows: the driver, and before it the canonical order where asked, whose permutation
// the driver holds.
AfterCopy driver_after(const Keywords& k) {
    return [&k](std::size_t n, std::size_t dim, std::size_t scalar) -> double {
        const double driver = driver_figure(k, n, dim, scalar);
        if (!k.settings.canonical_order) return driver;
        return order::peak_before(n, dim, scalar, driver);
    };
}

// Steps from the rows to the labels, in the precision of the array.
template <class T>
OneShotResult run_oneshot(ArrayBorrow array, Keywords& k) {
    const Rows<T> rows =
        to_rows<T>(std::move(array), one_shot_rows(k.settings.kind, k.settings.normalize), driver_after(k));
    const std::span<const T> values = rows.as_slice();
    if (k.settings.projection.kind == keywords::ProjectionKind::Nmf) {
        raise_if_failed(keywords::require_nonnegative<T>(values));
    }
    check_distance(k);
    std::optional<order::Permutation> permutation;
    if (k.settings.canonical_order) {
        // Its arrays come before the driver's check: measured first, with the driver's figure after them.
        const std::size_t n = rows.n(), dim = rows.dim();
        auto perm = room::copied(order::peak_bytes(n, dim, sizeof(T)), "data", room::canonical_order_text(n),
                                 driver_figure(k, n, dim, sizeof(T)),
                                 [&] { return order::canonical_permutation<T>(values, n, dim); });
        if (!perm) raise_value_error(perm.error());
        permutation = std::move(*perm);
    }
    Expected<OneShotResult> result =
        without_gil([&] { return run_driver<T>(k, values, rows.n(), rows.dim(), permutation); });
    if (!result) raise_value_error(result.error());
    return std::move(*result);
}

// The keyword checks of fit_predict, first failure wins; the data is not looked at yet.
void validate(Keywords& k) {
    check_shards(k);
    check_min_samples(k);
    check_method(k);
    check_auto_k(k);
    check_projection(k);
    check_n_init(k);
    check_max_iter(k);
    check_threshold(k);
    check_dimensionwise_feature(k);
    check_balance(k);
    check_tree_sizes(k);
}

PyObject* fit_predict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded({nullptr, "fit_predict"}, [&] {
        const auto a = parse(FIT_PREDICT_SIG, args, nargs, kwnames);
        Keywords k = converted(FIT_PREDICT_KEYWORDS, a);
        validate(k);
        PyObject* data = a[0];
        // The precision is the array's own: float64 first, then float32; nothing is converted between them.
        OneShotResult result;
        std::size_t n = 0;
        if (auto f64 = borrow_rows_of<double>(data)) {
            n = static_cast<std::size_t>(PyArray_DIM(f64->get(), 0));
            result = run_oneshot<double>(std::move(*f64), k);
        } else if (auto f32 = borrow_rows_of<float>(data)) {
            n = static_cast<std::size_t>(PyArray_DIM(f32->get(), 0));
            result = run_oneshot<float>(std::move(*f32), k);
        } else {
            raise_value_error(not_float_matrix(data));
        }
        const Settings& s = k.settings;
        warn_leaf_budget(s.kind, result.leaves, s.n_clusters, s.tree.max_leaves, n);
        warn_no_compression(result.leaves, n, s.tree.max_leaves);
        warn_auto_k_ceiling(s.kind, s.n_clusters, s.auto_k_max, result.auto_count, result.clusters, result.leaves);
        warn_one_per_leaf(s.kind, s.n_clusters, s.auto_k_max, result.clusters, result.leaves, s.tree.max_leaves);
        for (const std::string& text : result.warnings) warn(text);
        return to_array(std::move(result.labels)).release();
    });
}

// Words of `text` in lines of at most `width` characters.
std::string wrapped(std::string_view text, std::size_t width) {
    std::string out, line;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t to = text.find(' ', from);
        if (to == std::string_view::npos) to = text.size();
        const std::string_view word = text.substr(from, to - from);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            (out += line) += '\n';
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
        from = to + 1;
    }
    return out + line;
}

// The docstring with the heads that choose the number of clusters, as the head traits name them.
std::string fit_predict_doc() {
    const std::string auto_k =
        "n_clusters=0 lets the head choose the number of clusters by its own criterion (BIC for k-means and the "
        "mixture heads, the Calinski-Harabasz index for the hierarchical ones, the medoid silhouette, the Xie-Beni "
        "index, a split test for x-means), up to auto_k_max clusters (0: 20, and every count for x-means). The "
        "heads that choose it: " +
        keywords::methods_where(AutoK::Chooses, "and") + ". " + keywords::methods_where(AutoK::Ignored, "and") +
        " find their own count and ignore n_clusters; every other head refuses 0.";
    std::string doc = FIT_PREDICT_DOC;
    doc.insert(doc.find("\n\n") + 2, wrapped(auto_k, 110) + "\n\n");
    return doc;
}

}  // namespace

PyMethodDef* fit_predict_def() {
    static const std::string doc = docstring(FIT_PREDICT_SIG, fit_predict_doc());
    static PyMethodDef def = method_def("fit_predict", fit_predict, doc.c_str());
    return &def;
}

}  // namespace sorvan::python
