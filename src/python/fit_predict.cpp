// fit_predict: the one-shot clustering of a dense array, without keeping an estimator.
//
// Every keyword is converted and validated before the data is looked at; the precision follows the array's dtype
// (float32 stays single precision end to end); the heavy part runs without the interpreter lock.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "arguments.hpp"
#include "functions.hpp"
#include "kit/kit.hpp"
#include "sorvan/feature.hpp"
#include "sorvan/keywords.hpp"
#include "sorvan/oneshot.hpp"
#include "sorvan/order.hpp"

namespace sorvan::python {
namespace {

// Parameter positions, in signature order.
enum : std::size_t {
    DATA,
    N_CLUSTERS,
    FEATURE,
    METHOD,
    THRESHOLD,
    BRANCHING,
    LEAF_CAP,
    MAX_LEAVES,
    MAX_ITER,
    N_INIT,
    MIN_SAMPLES,
    MIN_CLUSTER_SIZE,
    SEED,
    DISTANCE,
    ABSORB,
    CHI2_P,
    CHI2_SCALE,
    N_SHARDS,
    NORMALIZE,
    RESOLUTION,
    COVARIANCE_WEIGHT,
    TANGENT_WEIGHT,
    TANGENT_RANK,
    PROJECTION,
    PROJECTION_DIM,
    PROJECTION_MAX_ITER,
    REFINE,
    RANK,
    GRAPH_DEGREE,
    BALANCE,
    AUTO_K_MAX,
    FUZZIFIER,
    LEAF_REFIT,
    CANONICAL_ORDER,
};

constexpr Signature FIT_PREDICT_SIG{
    "fit_predict",
    std::array{
        Param{"data"},
        Param{"n_clusters", "8"},
        Param{"feature", "\"diagonal\""},
        Param{"method", "\"gmm\""},
        Param{"threshold", "0.0"},
        Param{"branching", "32"},
        Param{"leaf_cap", "32"},
        Param{"max_leaves", "2000"},
        Param{"max_iter", "100"},
        Param{"n_init", "None", true},
        Param{"min_samples", "None", true},
        Param{"min_cluster_size", "..."},
        Param{"seed", "0"},
        Param{"distance", "\"euclidean\""},
        Param{"absorb", "\"euclidean\""},
        Param{"chi2_p", "0.95"},
        Param{"chi2_scale", "0.0"},
        Param{"n_shards", "None", true},
        Param{"normalize", "False"},
        Param{"resolution", "..."},
        Param{"covariance_weight", "..."},
        Param{"tangent_weight", "..."},
        Param{"tangent_rank", "..."},
        Param{"projection", "\"none\""},
        Param{"projection_dim", "64"},
        Param{"projection_max_iter", "100"},
        Param{"refine", "0"},
        Param{"rank", "..."},
        Param{"graph_degree", "0"},
        Param{"balance", "None", true},
        Param{"auto_k_max", "0"},
        Param{"fuzzifier", "..."},
        Param{"leaf_refit", "0"},
        Param{"canonical_order", "False"},
    },
};

constexpr const char* FIT_PREDICT_DOC =
    "Cluster the rows of a 2-D float32 or float64 array and return one int64 label per row. float32 input is\n"
    "clustered in single precision, without an upcast. With method \"gmm\" or \"gmm-full\", n_clusters=0 selects\n"
    "the number of components by BIC.\n"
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

// Every keyword after conversion and validation; the data is not part of it.
struct OneShotSettings {
    std::uint64_t n_clusters = 8;
    std::string feature;
    std::string method;
    Kind kind;
    double threshold = 0.0;
    std::uint64_t branching = 32;
    std::uint64_t leaf_cap = 32;
    std::uint64_t max_leaves = 2000;
    std::uint64_t max_iter = 100;
    std::uint64_t n_init = 0;  // 0: the head's own restart count
    std::uint64_t seed = 0;
    std::string distance;
    std::string absorb;
    double chi2_p = 0.95;
    double chi2_scale = 0.0;
    std::uint64_t n_shards = 1;
    bool normalize = false;
    keywords::ProjectionSpec projection;
    std::uint64_t refine = 0;
    Balance balance;
    std::uint64_t auto_k_max = 0;
    std::uint64_t leaf_refit = 0;
    bool canonical_order = false;
};

// What the one-shot driver hands back.
struct OneShotResult {
    std::vector<std::int64_t> labels;  // one per row, in row order; -1 marks noise
    std::uint64_t leaves = 0;          // leaf entries of the final tree
};

template <class... V>
bool is_method(const Kind& kind) {
    const Method* m = kind.method();
    return m != nullptr && (m->is<V>() || ...);
}

// The row transform a head needs: the directional heads always read unit rows, the hyperbolic head the lifted
// ones; the others take rows as given unless normalize asks for unit rows.
rows::Mode row_mode_for(const Kind& kind, bool normalize) {
    if (is_method<Method::SphericalKMeans, Method::Movmf, Method::Watson>(kind)) return rows::Mode::UnitLength;
    if (is_method<Method::Hyperbolic>(kind)) return rows::Mode::Sheet;
    return normalize ? rows::Mode::UnitLength : rows::Mode::AsGiven;
}

void raise_if_failed(const Status& status) {
    if (!status) raise_value_error(status.error());
}

// Calls fn with the feature type that `feature` names (as a std::type_identity tag).
template <class T, class Fn>
Expected<OneShotResult> with_feature(std::string_view feature, Fn&& fn) {
    if (feature == "spherical") return fn(std::type_identity<Spherical<T>>{});
    if (feature == "diagonal") return fn(std::type_identity<Diagonal<T>>{});
    if (feature == "full") return fn(std::type_identity<Full<T>>{});
    if (feature == "fd") return fn(std::type_identity<FdSketch<T>>{});
    return Error{"feature must be 'spherical', 'diagonal', 'full' or 'fd'"};
}

// The one-shot driver for feature type F; it touches no Python object.
template <class F>
Expected<oneshot::Result> cluster(std::span<const typename F::Scalar> rows, std::uint64_t n, std::uint64_t dim,
                                  const oneshot::Params<typename F::Scalar>& params,
                                  std::optional<std::span<const std::uint32_t>> permutation) {
    return oneshot::cluster<F>(rows, n, dim, params, permutation);
}

// Runs the one-shot driver over the prepared rows for the feature type that `feature` names. Called without the
// interpreter lock.
template <class T>
Expected<OneShotResult> run_driver(const OneShotSettings& s, std::span<const T> values, std::size_t n,
                                   std::size_t dim, const keywords::Gate<T>& gate, RouteKind route,
                                   const std::optional<order::Permutation>& permutation) {
    oneshot::Params<T> p;
    p.n_clusters = s.n_clusters;
    p.kind = s.kind;
    p.threshold = gate.threshold;
    p.route = route;
    p.gate = gate.absorb;
    p.branching = s.branching;
    p.leaf_cap = s.leaf_cap;
    p.max_leaves = s.max_leaves;
    p.max_iter = s.max_iter;
    p.n_init = s.n_init;
    p.seed = s.seed;
    p.auto_k_max = s.auto_k_max;
    p.n_shards = s.n_shards;
    p.projection = s.projection;
    p.refine = s.refine;
    if (s.balance.value) p.balance = static_cast<T>(*s.balance.value);
    p.balance_auto = s.balance.automatic;
    p.leaf_refit = s.leaf_refit;
    std::optional<std::span<const std::uint32_t>> order;
    if (permutation) order = std::span<const std::uint32_t>(*permutation);
    return with_feature<T>(s.feature, [&]<class F>(std::type_identity<F>) -> Expected<OneShotResult> {
        auto result = python::cluster<F>(values, n, dim, p, order);
        if (!result) return Error{result.error()};
        return OneShotResult{std::move(result->labels), result->leaves};
    });
}

// Steps from the rows to the labels, in the precision of the array.
template <class T>
OneShotResult run_oneshot(ArrayBorrow array, const OneShotSettings& s) {
    const Rows<T> rows = to_rows<T>(std::move(array), row_mode_for(s.kind, s.normalize));
    const std::span<const T> values = rows.as_slice();
    if (s.projection.kind == keywords::ProjectionKind::Nmf) {
        raise_if_failed(keywords::require_nonnegative<T>(values));
    }
    const auto route = keywords::parse_distance(s.distance);
    if (!route) raise_value_error(route.error());
    std::optional<order::Permutation> permutation;
    if (s.canonical_order) {
        auto perm = order::canonical_permutation<T>(values, rows.n(), rows.dim());
        if (!perm) raise_value_error(perm.error());
        permutation = std::move(*perm);
    }
    Expected<OneShotResult> result = without_gil([&]() -> Expected<OneShotResult> {
        auto gate = keywords::resolve_gate<T>(s.absorb, rows.dim(), s.chi2_p, s.chi2_scale, s.threshold);
        if (!gate) return Error{gate.error()};
        return run_driver<T>(s, values, rows.n(), rows.dim(), *gate, *route, permutation);
    });
    if (!result) raise_value_error(result.error());
    return std::move(*result);
}

OneShotSettings validate(const Args<34>& a) {
    OneShotSettings s;
    // Conversion, in parameter order.
    s.n_clusters = or_default(a[N_CLUSTERS], "n_clusters", to_u64, s.n_clusters);
    s.feature = a[FEATURE] ? to_str(a[FEATURE], "feature") : "diagonal";
    s.method = a[METHOD] ? to_str(a[METHOD], "method") : "gmm";
    s.threshold = or_default(a[THRESHOLD], "threshold", to_f64, s.threshold);
    s.branching = or_default(a[BRANCHING], "branching", to_u64, s.branching);
    s.leaf_cap = or_default(a[LEAF_CAP], "leaf_cap", to_u64, s.leaf_cap);
    s.max_leaves = or_default(a[MAX_LEAVES], "max_leaves", to_u64, s.max_leaves);
    const std::uint64_t max_iter = or_default(a[MAX_ITER], "max_iter", to_u64, s.max_iter);
    const std::optional<std::uint64_t> n_init = optional_of(a[N_INIT], "n_init", to_u64);
    keywords::HeadKeywords head;
    head.min_cluster_size = or_default(a[MIN_CLUSTER_SIZE], "min_cluster_size", to_u64, head.min_cluster_size);
    s.seed = or_default(a[SEED], "seed", to_u64, s.seed);
    s.distance = a[DISTANCE] ? to_str(a[DISTANCE], "distance") : "euclidean";
    s.absorb = a[ABSORB] ? to_str(a[ABSORB], "absorb") : "euclidean";
    s.chi2_p = or_default(a[CHI2_P], "chi2_p", to_f64, s.chi2_p);
    s.chi2_scale = or_default(a[CHI2_SCALE], "chi2_scale", to_f64, s.chi2_scale);
    const std::optional<std::uint64_t> n_shards = optional_of(a[N_SHARDS], "n_shards", to_u64);
    s.normalize = or_default(a[NORMALIZE], "normalize", to_bool, false);
    head.resolution = or_default(a[RESOLUTION], "resolution", to_f64, head.resolution);
    head.covariance_weight = or_default(a[COVARIANCE_WEIGHT], "covariance_weight", to_f64, head.covariance_weight);
    head.tangent_weight = or_default(a[TANGENT_WEIGHT], "tangent_weight", to_f64, head.tangent_weight);
    head.tangent_rank = or_default(a[TANGENT_RANK], "tangent_rank", to_u64, head.tangent_rank);
    const std::string_view projection = a[PROJECTION] ? to_str(a[PROJECTION], "projection") : "none";
    const std::uint64_t projection_dim = or_default(a[PROJECTION_DIM], "projection_dim", to_u64, std::uint64_t{64});
    const std::uint64_t projection_max_iter =
        or_default(a[PROJECTION_MAX_ITER], "projection_max_iter", to_u64, std::uint64_t{100});
    s.refine = or_default(a[REFINE], "refine", to_u64, s.refine);
    head.rank = or_default(a[RANK], "rank", to_u64, head.rank);
    head.graph_degree = or_default(a[GRAPH_DEGREE], "graph_degree", to_u64, head.graph_degree);
    s.auto_k_max = or_default(a[AUTO_K_MAX], "auto_k_max", to_u64, s.auto_k_max);
    head.fuzzifier = or_default(a[FUZZIFIER], "fuzzifier", to_f64, head.fuzzifier);
    s.leaf_refit = or_default(a[LEAF_REFIT], "leaf_refit", to_u64, s.leaf_refit);
    s.canonical_order = or_default(a[CANONICAL_ORDER], "canonical_order", to_bool, false);

    // Validation, first failure wins; the data is not looked at yet.
    if (s.canonical_order) {
        if (n_shards) {
            raise_value_error(
                "n_shards cannot be combined with canonical_order=True: there the shard count is derived from the "
                "row count, because the shards are the partition and a caller-set count would make the ordering "
                "guarantee depend on it");
        }
    } else if (n_shards) {
        if (*n_shards == 0) raise_value_error("n_shards must be at least 1");
        s.n_shards = *n_shards;
    }
    head.min_samples = parse_min_samples(a[MIN_SAMPLES]);
    auto kind = keywords::parse_method(s.method, head);
    if (!kind) raise_value_error(kind.error());
    s.kind = std::move(*kind);
    auto chosen = keywords::parse_projection(projection, projection_dim, projection_max_iter);
    if (!chosen) raise_value_error(chosen.error());
    s.projection = *chosen;
    auto restarts = keywords::parse_n_init(n_init, s.kind, s.method);
    if (!restarts) raise_value_error(restarts.error());
    s.n_init = restarts->value_or(0);
    auto iterations = keywords::parse_max_iter(max_iter);
    if (!iterations) raise_value_error(iterations.error());
    s.max_iter = *iterations;
    raise_if_failed(keywords::require_dimensionwise_feature(s.feature, s.kind, s.method));
    s.balance = parse_balance(a[BALANCE]);
    raise_if_failed(keywords::check_tree_sizes(s.branching, s.leaf_cap, s.max_leaves));
    return s;
}

PyObject* fit_predict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(FIT_PREDICT_SIG, args, nargs, kwnames);
        const OneShotSettings s = validate(a);
        // The precision is the array's own: float64 first, then float32; nothing is converted between them.
        OneShotResult result;
        std::size_t n = 0;
        if (auto f64 = borrow_rows_of<double>(a[DATA])) {
            n = static_cast<std::size_t>(PyArray_DIM(f64->get(), 0));
            result = run_oneshot<double>(std::move(*f64), s);
        } else if (auto f32 = borrow_rows_of<float>(a[DATA])) {
            n = static_cast<std::size_t>(PyArray_DIM(f32->get(), 0));
            result = run_oneshot<float>(std::move(*f32), s);
        } else {
            raise_value_error(MSG_NOT_FLOAT_MATRIX);
        }
        const bool budgeted = s.kind.method() != nullptr ? !is_method<Method::Leiden>(s.kind)
                                                         : std::holds_alternative<Kind::DcDist>(s.kind.value);
        if (budgeted) warn_leaf_budget(result.leaves, s.n_clusters, s.max_leaves);
        warn_no_compression(result.leaves, n, s.max_leaves);
        return to_array(std::move(result.labels)).release();
    });
}

}  // namespace

PyMethodDef* fit_predict_def() {
    static const std::string doc = docstring(FIT_PREDICT_SIG, FIT_PREDICT_DOC);
    static PyMethodDef def = method_def("fit_predict", fit_predict, doc.c_str());
    return &def;
}

}  // namespace sorvan::python
