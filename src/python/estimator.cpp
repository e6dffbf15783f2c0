// The estimator class Sorvan: construction, fitting and streaming, finalisation, prediction, probabilities, outlier
// scores, micro-cluster assignment, the fitted attributes and get_params.
//
// Mutating methods hold the object's exclusive borrow for the whole call, readers the shared one; the lock is
// released only around work that touches no Python object (leaf refits, the Phase-4 refinement, row labelling and
// scoring), and the borrow keeps every conflicting call off the record meanwhile.

#include "estimator.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "kit/kit.hpp"
#include "kit/rows.hpp"
#include "sorvan/keywords.hpp"
#include "sorvan/model.hpp"
#include "sorvan/order.hpp"
#include "sorvan/pipeline.hpp"

namespace sorvan::python {
using namespace estimator;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------------------------------------------

constexpr const char* MSG_DIM_MISMATCH = "dimension mismatch with previously fitted data";
constexpr const char* MSG_NO_ROWS_YET = "partial_fit() with no data before any rows were added";
constexpr const char* MSG_PREDICT_UNFINALISED =
    "call fit(), fit_predict(), or partial_fit() (no args, to finalize) before predict()";
constexpr const char* MSG_PREDICT_NO_TREE = "call fit() or fit_predict() before predict()";
constexpr const char* MSG_PROBA_NO_TREE = "call fit() or fit_predict() before predict_proba()";
constexpr const char* MSG_PROBA_NONE =
    "predict_proba is only available after fit with method='gmm', 'gmm-full', 'mppca', 'mfa', 'vmf', 'watson', "
    "'gmm-toeplitz', 'gmm-toeplitz-full', 'gmm-toeplitz-gs' or 'fuzzy-cmeans'";
constexpr const char* MSG_OUTLIER_UNFINALISED =
    "finalize first (fit / fit_predict / partial_fit with no args) before outlier_scores()";
constexpr const char* MSG_OUTLIER_NO_TREE = "call fit() before outlier_scores()";
constexpr const char* MSG_ASSIGN_NO_TREE = "call fit() or partial_fit() before assign_microclusters()";

// ---------------------------------------------------------------------------------------------------------------
// Signatures
// ---------------------------------------------------------------------------------------------------------------

enum : std::size_t {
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
    DECAY,
    NORMALIZE,
    HUBER_K,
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
    ROUTE_BEAM,
};

constexpr Signature NEW_SIG{
    "Sorvan",
    std::array{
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
        Param{"decay", "1.0"},
        Param{"normalize", "False"},
        Param{"huber_k", "None", true},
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
        Param{"route_beam", "1"},
    },
    "$type",
};

constexpr Signature FIT_SIG{"fit", std::array{Param{"data"}}, "$self"};
constexpr Signature PARTIAL_FIT_SIG{"partial_fit", std::array{Param{"data", "None", true}}, "$self"};
constexpr Signature PREDICT_SIG{"predict", std::array{Param{"data"}}, "$self"};
constexpr Signature PREDICT_PROBA_SIG{"predict_proba", std::array{Param{"data"}}, "$self"};
constexpr Signature FIT_PREDICT_SIG{"fit_predict", std::array{Param{"data"}}, "$self"};
constexpr Signature OUTLIER_SIG{"outlier_scores", std::array{Param{"data"}, Param{"metric", "\"radius\""}},
                                "$self"};
constexpr Signature ASSIGN_SIG{"assign_microclusters", std::array{Param{"data"}}, "$self"};
constexpr Signature GET_PARAMS_SIG{"get_params", std::array{Param{"deep", "True"}}, "$self"};

// "name($self, a, b=...)" then "--": the text signature the method's docstring opens with.
template <std::size_t N>
std::string method_doc(const Signature<N>& sig, std::string_view body) {
    std::string doc = sig.name;
    doc += "($self";
    for (const Param& p : sig.params) {
        doc += ", ";
        doc += p.name;
        if (p.default_text != nullptr) {
            doc += '=';
            doc += p.default_text;
        }
    }
    doc += ")\n--\n\n";
    doc += body;
    return doc;
}

// "Sorvan(n_clusters=8, ...)" then "--" and an empty line.
std::string class_doc() {
    std::string doc = "Sorvan(";
    bool first = true;
    for (const Param& p : NEW_SIG.params) {
        if (!first) doc += ", ";
        first = false;
        doc += p.name;
        doc += '=';
        doc += p.default_text;
    }
    doc += ")\n--\n\n";
    return doc;
}

// ---------------------------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------------------------

void raise_if_failed(const Status& status) {
    if (!status) raise_value_error(status.error());
}

template <class V>
V value_or_raise(Expected<V> result) {
    if (!result) raise_value_error(result.error());
    return std::move(*result);
}

template <class... V>
bool is_method(const Kind& kind) {
    const Method* m = kind.method();
    return m != nullptr && (m->is<V>() || ...);
}

rows::Mode row_prep(const SorvanRecord& r) {
    if (r.method == "hyperbolic") return rows::Mode::Sheet;
    return r.normalize ? rows::Mode::UnitLength : rows::Mode::AsGiven;
}

void check_dim(std::uint64_t fitted, std::uint64_t given) {
    if (fitted != 0 && fitted != given) raise_value_error(MSG_DIM_MISMATCH);
}

template <class T>
std::optional<TreeState<T>>& state_of(SorvanRecord& r) {
    if constexpr (std::is_same_v<T, double>) return r.state64;
    else return r.state32;
}

Ref new_self(PyObject* self) { return Ref::borrow(self); }

// ---------------------------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------------------------

constexpr const char* MSG_HUBER = "huber_k must be > 0 (per-dimension std multiplier), or None to disable";
constexpr const char* MSG_DECAY =
    "decay must not be negative: every weight of the tree is multiplied by it before each further chunk, and a "
    "negative factor leaves every leaf with a negative weight; pass a factor from 0 (forget earlier chunks) to 1 "
    "(keep them)";

SorvanRecord construct(const Args<35>& a) {
    SorvanRecord r;
    // Conversion, in parameter order.
    r.n_clusters = or_default(a[N_CLUSTERS], "n_clusters", to_u64, r.n_clusters);
    r.feature = a[FEATURE] ? std::string(to_str(a[FEATURE], "feature")) : r.feature;
    r.method = a[METHOD] ? std::string(to_str(a[METHOD], "method")) : r.method;
    r.threshold = or_default(a[THRESHOLD], "threshold", to_f64, r.threshold);
    r.branching = or_default(a[BRANCHING], "branching", to_u64, r.branching);
    r.leaf_cap = or_default(a[LEAF_CAP], "leaf_cap", to_u64, r.leaf_cap);
    r.max_leaves = or_default(a[MAX_LEAVES], "max_leaves", to_u64, r.max_leaves);
    const std::uint64_t max_iter = or_default(a[MAX_ITER], "max_iter", to_u64, r.max_iter);
    r.n_init = optional_of(a[N_INIT], "n_init", to_u64);
    r.min_cluster_size = or_default(a[MIN_CLUSTER_SIZE], "min_cluster_size", to_u64, r.min_cluster_size);
    r.seed = or_default(a[SEED], "seed", to_u64, r.seed);
    r.distance = a[DISTANCE] ? std::string(to_str(a[DISTANCE], "distance")) : r.distance;
    r.absorb = a[ABSORB] ? std::string(to_str(a[ABSORB], "absorb")) : r.absorb;
    r.chi2_p = or_default(a[CHI2_P], "chi2_p", to_f64, r.chi2_p);
    r.chi2_scale = or_default(a[CHI2_SCALE], "chi2_scale", to_f64, r.chi2_scale);
    r.decay = or_default(a[DECAY], "decay", to_f64, r.decay);
    r.normalize = or_default(a[NORMALIZE], "normalize", to_bool, r.normalize);
    r.huber_k = optional_of(a[HUBER_K], "huber_k", to_f64);
    r.resolution = or_default(a[RESOLUTION], "resolution", to_f64, r.resolution);
    r.covariance_weight = or_default(a[COVARIANCE_WEIGHT], "covariance_weight", to_f64, r.covariance_weight);
    r.tangent_weight = or_default(a[TANGENT_WEIGHT], "tangent_weight", to_f64, r.tangent_weight);
    r.tangent_rank = or_default(a[TANGENT_RANK], "tangent_rank", to_u64, r.tangent_rank);
    const std::string_view projection = a[PROJECTION] ? to_str(a[PROJECTION], "projection") : "none";
    const std::uint64_t projection_dim = or_default(a[PROJECTION_DIM], "projection_dim", to_u64, std::uint64_t{64});
    const std::uint64_t projection_max_iter =
        or_default(a[PROJECTION_MAX_ITER], "projection_max_iter", to_u64, std::uint64_t{100});
    r.refine = or_default(a[REFINE], "refine", to_u64, r.refine);
    r.rank = or_default(a[RANK], "rank", to_u64, r.rank);
    r.graph_degree = or_default(a[GRAPH_DEGREE], "graph_degree", to_u64, r.graph_degree);
    r.auto_k_max = or_default(a[AUTO_K_MAX], "auto_k_max", to_u64, r.auto_k_max);
    r.fuzzifier = or_default(a[FUZZIFIER], "fuzzifier", to_f64, r.fuzzifier);
    r.leaf_refit = or_default(a[LEAF_REFIT], "leaf_refit", to_u64, r.leaf_refit);
    r.canonical_order = or_default(a[CANONICAL_ORDER], "canonical_order", to_bool, r.canonical_order);
    r.route_beam = or_default(a[ROUTE_BEAM], "route_beam", to_u64, r.route_beam);

    // Validation, in a fixed order; the first failure wins.
    r.min_samples = parse_min_samples(a[MIN_SAMPLES]);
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
    r.kind = value_or_raise(keywords::parse_method(r.method, head));
    const keywords::ProjectionSpec chosen =
        value_or_raise(keywords::parse_projection(projection, projection_dim, projection_max_iter));
    if (chosen.kind) {
        r.nmf_dim = chosen.dim;
        r.projection_svd = *chosen.kind == keywords::ProjectionKind::Svd;
        r.nmf_kl = !r.projection_svd && chosen.kl;
        r.nmf_max_iter = r.projection_svd ? 100 : chosen.max_iter;
    }
    r.route = value_or_raise(keywords::parse_distance(r.distance));
    if (r.feature != "spherical" && r.feature != "diagonal" && r.feature != "full" && r.feature != "fd") {
        raise_value_error(MSG_BAD_FEATURE);
    }
    raise_if_failed(keywords::require_dimensionwise_feature(r.feature, r.kind, r.method));
    // An early check of absorb, chi2_scale and chi2_p; the tree resolves its own gate for the data's width.
    (void)value_or_raise(keywords::resolve_gate<double>(r.absorb, 1, r.chi2_p, r.chi2_scale, r.threshold));
    if (r.huber_k && !(*r.huber_k > 0.0)) raise_value_error(MSG_HUBER);
    // 0 and values above 1 are ordinary factors and NaN switches ageing off; only a sign flip is refused.
    if (r.decay < 0.0) raise_value_error(MSG_DECAY);
    const Balance balance = parse_balance(a[BALANCE]);
    r.balance = balance.value;
    r.balance_auto = balance.automatic;
    (void)value_or_raise(keywords::parse_n_init(r.n_init, r.kind, r.method));
    r.max_iter = value_or_raise(keywords::parse_max_iter(max_iter));
    // Sizes with which an insertion could never finish are refused before any object exists.
    raise_if_failed(keywords::check_tree_sizes(r.branching, r.leaf_cap, r.max_leaves));
    return r;
}

PyObject* sorvan_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto a = parse(NEW_SIG, args, kwargs);
        auto record = std::make_unique<SorvanRecord>(construct(a));
        PyObject* self = check(type->tp_alloc(type, 0));
        auto* obj = reinterpret_cast<SorvanObject*>(self);
        obj->flag = BorrowFlag{};
        obj->record = record.release();
        return self;
    });
}

void sorvan_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<SorvanObject*>(self)->record;
    type->tp_free(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------------------------------------------
// get_params
// ---------------------------------------------------------------------------------------------------------------

void set_item(PyObject* dict, const char* key, Ref value) {
    if (!value) throw PythonError{};
    check(PyDict_SetItemString(dict, key, value.get()));
}

Ref py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref py_str(std::string_view s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref py_none() { return Ref::borrow(Py_None); }

PyObject* get_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        const auto a = parse(GET_PARAMS_SIG, args, nargs, kwnames);
        if (a.given(0)) (void)to_bool(a[0], "deep");  // accepted and not used
        const SorvanRecord& r = record_of(self);
        Ref d = Ref::steal(check(PyDict_New()));
        PyObject* dict = d.get();
        set_item(dict, "n_clusters", py_u64(r.n_clusters));
        set_item(dict, "feature", py_str(r.feature));
        set_item(dict, "method", py_str(r.method));
        set_item(dict, "threshold", py_f64(r.threshold));
        set_item(dict, "branching", py_u64(r.branching));
        set_item(dict, "leaf_cap", py_u64(r.leaf_cap));
        set_item(dict, "max_leaves", py_u64(r.max_leaves));
        set_item(dict, "max_iter", py_u64(r.max_iter));
        set_item(dict, "n_init", r.n_init ? py_u64(*r.n_init) : py_none());
        set_item(dict, "min_samples", r.min_samples == 0 ? py_none() : py_u64(r.min_samples));
        set_item(dict, "min_cluster_size", py_u64(r.min_cluster_size));
        set_item(dict, "seed", py_u64(r.seed));
        set_item(dict, "distance", py_str(r.distance));
        set_item(dict, "absorb", py_str(r.absorb));
        set_item(dict, "chi2_p", py_f64(r.chi2_p));
        set_item(dict, "chi2_scale", py_f64(r.chi2_scale));
        set_item(dict, "decay", py_f64(r.decay));
        set_item(dict, "normalize", py_bool(r.normalize));
        set_item(dict, "huber_k", r.huber_k ? py_f64(*r.huber_k) : py_none());
        set_item(dict, "balance", r.balance_auto ? py_str("auto") : r.balance ? py_f64(*r.balance) : py_none());
        set_item(dict, "resolution", py_f64(r.resolution));
        set_item(dict, "covariance_weight", py_f64(r.covariance_weight));
        set_item(dict, "tangent_weight", py_f64(r.tangent_weight));
        set_item(dict, "tangent_rank", py_u64(r.tangent_rank));
        set_item(dict, "rank", py_u64(r.rank));
        set_item(dict, "fuzzifier", py_f64(r.fuzzifier));
        set_item(dict, "graph_degree", py_u64(r.graph_degree));
        set_item(dict, "auto_k_max", py_u64(r.auto_k_max));
        set_item(dict, "refine", py_u64(r.refine));
        set_item(dict, "leaf_refit", py_u64(r.leaf_refit));
        set_item(dict, "canonical_order", py_bool(r.canonical_order));
        set_item(dict, "route_beam", py_u64(r.route_beam));
        const char* projection = !r.nmf_dim          ? "none"
                                 : r.projection_svd ? "svd"
                                 : r.nmf_kl         ? "weighted-nmf-kl"
                                                    : "weighted-nmf";
        set_item(dict, "projection", py_str(projection));
        set_item(dict, "projection_dim", py_u64(r.nmf_dim.value_or(64)));
        set_item(dict, "projection_max_iter", py_u64(r.nmf_max_iter));
        return d.release();
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Streaming, leaf refits, finalisation, refinement
// ---------------------------------------------------------------------------------------------------------------

TreeParams tree_params(const SorvanRecord& r, bool partial) {
    TreeParams p;
    p.feature = r.feature;
    p.absorb = r.absorb;
    p.threshold = r.threshold;
    p.chi2_p = r.chi2_p;
    p.chi2_scale = r.chi2_scale;
    p.branching = r.branching;
    p.leaf_cap = r.leaf_cap;
    p.max_leaves = r.max_leaves;
    p.route = r.route;
    p.huber_k = r.huber_k;
    p.balance = r.balance;
    // A whole batch never balances itself while it grows; it is rebuilt once afterwards instead.
    p.auto_balance = r.balance_auto && partial;
    p.decay = r.decay;
    return p;
}

template <class T>
void stream_as(SorvanRecord& r, PyObject* data, bool partial) {
    const Rows<T> rows = flat_as<T>(data, row_prep(r));
    const std::span<const T> values = rows.as_slice();
    check_dim(r.dim, rows.dim());
    order::Permutation order;
    // Only whole batches take the canonical order; partial_fit chunks go in as given.
    if (!partial && r.canonical_order) {
        order = value_or_raise(order::canonical_permutation<T>(values, rows.n(), rows.dim()));
    }
    TreeParams params = tree_params(r, partial);
    auto& state = state_of<T>(r);
    raise_if_failed(stream_chunk<T>(state, params, values, rows.n(), rows.dim(), order));
    if (!partial && r.balance_auto && state) {
        const T root = state->root_weight();
        const T heaviest = state->max_entry_weight();
        if (root > T(0) && heaviest / root > T(0.5)) {
            // One entry took more than half of the mass: build again with a fixed balance.
            state.reset();
            params.balance = 4.0;
            params.auto_balance = false;
            raise_if_failed(stream_chunk<T>(state, params, values, rows.n(), rows.dim(), order));
        }
    }
    r.dim = rows.dim();
    r.labels.reset();
    r.proba.reset();
}

void stream(SorvanRecord& r, PyObject* data, bool partial) {
    // The first chunk after a reset fixes the precision by its dtype.
    const bool wide = r.state64 || (!r.state32 && is_rows_of<double>(data));
    if (wide) stream_as<double>(r, data, partial);
    else stream_as<float>(r, data, partial);
}

template <class Tree, class T>
concept RefitsLeaves = requires(Tree& t, std::span<const T> rows, std::uint64_t n) { t.refit_leaves(rows, n); };

template <class T>
void refit_as(SorvanRecord& r, TreeState<T>& st, PyObject* data) {
    const bool available = std::visit(
        [](auto& t) { return RefitsLeaves<std::remove_cvref_t<decltype(t)>, T>; }, st.tree());
    if (!available) raise_value_error("leaf_refit is not available in this build");
    const Rows<T> rows = flat_as<T>(data, row_prep(r));
    const std::span<const T> values = rows.as_slice();
    const std::uint64_t n = rows.n();
    const std::uint64_t passes = r.leaf_refit;
    without_gil([&] {
        std::visit(
            [&](auto& t) {
                if constexpr (RefitsLeaves<std::remove_cvref_t<decltype(t)>, T>) {
                    for (std::uint64_t p = 0; p < passes; ++p) t.refit_leaves(values, n);
                }
            },
            st.tree());
    });
}

void refit_tree(SorvanRecord& r, PyObject* data) {
    if (r.leaf_refit == 0) return;
    if (r.state64) refit_as<double>(r, *r.state64, data);
    else if (r.state32) refit_as<float>(r, *r.state32, data);
    r.labels.reset();
    r.proba.reset();
}

// A Centers rule from the cluster statistics of the leaf labels: clusters of positive size, in label order.
template <class T>
std::optional<PointRule> centers_from_stats(const TreeState<T>& st, std::span<const std::int64_t> labels,
                                            bool unit_length) {
    const std::size_t k = cluster_count(labels);
    const ClusterStats stats = st.cluster_stats(labels, k);
    const std::size_t d = stats.dim;
    PointRule::Centers centers;
    for (std::size_t c = 0; c < k; ++c) {
        if (!(stats.sizes[c] > 0.0)) continue;
        centers.labels.push_back(static_cast<std::int64_t>(c));
        const std::size_t at = centers.rows.size();
        centers.rows.insert(centers.rows.end(), stats.centres.begin() + static_cast<std::ptrdiff_t>(c * d),
                            stats.centres.begin() + static_cast<std::ptrdiff_t>((c + 1) * d));
        if (unit_length && d > 0) {
            double sq = 0.0;
            for (std::size_t j = 0; j < d; ++j) sq += centers.rows[at + j] * centers.rows[at + j];
            if (sq > 0.0) {
                const double norm = std::sqrt(sq);
                for (std::size_t j = 0; j < d; ++j) centers.rows[at + j] /= norm;
            }
        }
    }
    if (centers.labels.empty()) return std::nullopt;
    return PointRule(std::move(centers));
}

void warn(const std::string& message) {
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw PythonError{};
}

void warn_auto_k_ceiling(const SorvanRecord& r, std::size_t leaves) {
    const Method* m = r.kind.method();
    if (!r.labels || m == nullptr || r.n_clusters != 0) return;
    if (m->is<Method::Spectral>() || m->is<Method::Leiden>()) return;
    std::set<std::int64_t> distinct;
    for (const std::int64_t l : *r.labels)
        if (l >= 0) distinct.insert(l);
    const std::uint64_t k = distinct.size();
    const std::uint64_t n_leaves = leaves;
    const bool searches_all = m->is<Method::XMeans>() || m->is<Method::Ward>() || m->is<Method::Agglomerative>();
    std::uint64_t ceiling = r.auto_k_max > 0 ? std::min(r.auto_k_max, n_leaves)
                            : searches_all   ? n_leaves
                                             : std::min<std::uint64_t>(n_leaves, 20);
    if (ceiling == 0) ceiling = 1;
    if (k < ceiling) return;
    warn("n_clusters=0 selected k=" + std::to_string(k) +
         ", which is the ceiling the search was bounded by, so the true count may be higher — the score never "
         "turned over. Raise auto_k_max (currently " +
         std::to_string(r.auto_k_max) +
         ", 0 = the default), set n_clusters explicitly, or use method='xmeans', whose stopping rule is a split "
         "test rather than a cost guard.");
}

pipeline::ProjectionSpec projection_of(const SorvanRecord& r) {
    pipeline::ProjectionSpec chosen;
    if (!r.nmf_dim) return chosen;
    chosen.kind = r.projection_svd ? pipeline::ProjectionKind::Svd : pipeline::ProjectionKind::Nmf;
    chosen.kl = r.nmf_kl;
    chosen.max_iter = r.nmf_max_iter;
    chosen.dim = *r.nmf_dim;
    return chosen;
}

template <class T>
void finalize_as(SorvanRecord& r, const TreeState<T>& st) {
    const pipeline::ProjectionSpec chosen = projection_of(r);
    pipeline::LeafClustering fit = value_or_raise(std::visit(
        [&](const auto& t) {
            using F = typename std::remove_cvref_t<decltype(t)>::Feature;
            return pipeline::label_features_proba<F>(std::span<const F>(t.entries), r.kind, r.n_clusters,
                                                     r.max_iter, r.n_init.value_or(0), r.seed, r.auto_k_max, chosen);
        },
        st.tree()));
    r.labels = std::move(fit.labels);
    r.proba = std::move(fit.proba);
    r.nmf_reconstruction_err = fit.nmf_components ? fit.nmf_reconstruction_err : std::nullopt;
    r.nmf_components = std::move(fit.nmf_components);

    std::optional<PointRule> rule;
    const Method* m = r.kind.method();
    if (fit.rule) {
        rule = std::move(fit.rule);
    } else if (m != nullptr && !r.nmf_dim) {
        if (m->is<Method::Gmm>() || m->is<Method::GmmFull>() || m->is<Method::Movmf>() || m->is<Method::Watson>() ||
            m->is<Method::GmmToeplitz>() || m->is<Method::GmmToeplitzFull>() || m->is<Method::GmmToeplitzGs>() ||
            m->is<Method::Mppca>() || m->is<Method::Mfa>()) {
            if (fit.mixture) rule = PointRule(PointRule::Posterior{std::move(*fit.mixture)});
        } else if (m->is<Method::KMeans>() || m->is<Method::XMeans>() || m->is<Method::KMedoids>() ||
                   m->is<Method::FuzzyCMeans>()) {
            rule = centers_from_stats(st, *r.labels, false);
        } else if (m->is<Method::SphericalKMeans>()) {
            rule = centers_from_stats(st, *r.labels, true);
        }
    }
    r.rule = std::move(rule);

    const std::size_t leaves = st.n_leaves();
    const bool budgeted =
        m != nullptr ? !m->is<Method::Leiden>() : std::holds_alternative<Kind::DcDist>(r.kind.value);
    if (budgeted) warn_leaf_budget(leaves, r.n_clusters, r.max_leaves);
    warn_auto_k_ceiling(r, leaves);
}

void finalize(SorvanRecord& r) {
    if (r.state64) return finalize_as<double>(r, *r.state64);
    if (r.state32) return finalize_as<float>(r, *r.state32);
    r.labels.reset();
    r.proba.reset();
    r.nmf_components.reset();
    r.nmf_reconstruction_err.reset();
    r.rule.reset();
}

void refine_rule(SorvanRecord& r, PyObject* data) {
    const bool spherical = is_method<Method::SphericalKMeans>(r.kind);
    if (!spherical && !is_method<Method::KMeans, Method::XMeans>(r.kind)) return;
    if (r.refine == 0 || !r.rule) return;
    auto* centers = std::get_if<PointRule::Centers>(&r.rule->value);
    if (centers == nullptr) return;
    // Double precision whatever the estimator's precision.
    const Rows<double> rows = flat_as<double>(data, row_prep(r));
    check_dim(r.dim, rows.dim());
    const std::span<const double> values = rows.as_slice();
    without_gil([&] {
        model::refine_centers<double>(std::span<double>(centers->rows), values, rows.n(), rows.dim(), spherical,
                                      r.refine);
    });
}

void fit_all(SorvanRecord& r, PyObject* data) {
    r.state64.reset();
    r.state32.reset();
    r.labels.reset();
    r.proba.reset();
    r.rule.reset();
    r.dim = 0;
    stream(r, data, false);
    refit_tree(r, data);
    finalize(r);
    refine_rule(r, data);
}

// ---------------------------------------------------------------------------------------------------------------
// Prediction
// ---------------------------------------------------------------------------------------------------------------

template <class T>
Ref route_as(const SorvanRecord& r, const TreeState<T>& st, PyObject* data) {
    const Rows<T> rows = flat_as<T>(data, row_prep(r));
    check_dim(r.dim, rows.dim());
    if (!r.rule) check_labels_fit(r, st);
    const std::span<const T> values = rows.as_slice();
    std::vector<std::int64_t> labels = without_gil([&] {
        if (r.rule) return r.rule->label_rows<T>(values, rows.n(), rows.dim());
        return st.route(*r.labels, values, rows.n(), rows.dim(), r.route_beam);
    });
    return to_array(std::move(labels));
}

Ref route_data(const SorvanRecord& r, PyObject* data) {
    if (!r.labels) raise_value_error(MSG_PREDICT_UNFINALISED);
    if (r.state64) return route_as<double>(r, *r.state64, data);
    if (r.state32) return route_as<float>(r, *r.state32, data);
    raise_value_error(MSG_PREDICT_NO_TREE);
}

template <class T>
Ref proba_as(const SorvanRecord& r, const TreeState<T>& st, PyObject* data) {
    const Rows<T> rows = flat_as<T>(data, row_prep(r));
    check_dim(r.dim, rows.dim());
    const std::span<const T> values = rows.as_slice();
    const std::size_t n = rows.n();
    if (r.rule) {
        std::optional<Proba> p = without_gil([&] { return r.rule->proba_rows<T>(values, n, rows.dim()); });
        if (p) {
            const auto k = static_cast<npy_intp>(p->k);
            return to_array(std::move(p->values), {static_cast<npy_intp>(n), k});
        }
    }
    if (!r.proba) raise_value_error(MSG_PROBA_NONE);
    const Proba& table = *r.proba;
    const std::size_t k = table.k;
    if (table.values.size() != st.n_leaves() * k) raise_value_error(MSG_PROBA_MISMATCH);
    std::vector<double> out = without_gil([&] {
        const std::vector<std::int64_t> entries = st.assign_microclusters(values, n, rows.dim(), r.route_beam);
        std::vector<double> gathered(n * k);
        for (std::size_t i = 0; i < n; ++i) {
            const auto e = static_cast<std::size_t>(entries[i]);
            std::copy_n(table.values.begin() + static_cast<std::ptrdiff_t>(e * k), k,
                        gathered.begin() + static_cast<std::ptrdiff_t>(i * k));
        }
        return gathered;
    });
    return to_array(std::move(out), {static_cast<npy_intp>(n), static_cast<npy_intp>(k)});
}

// ---------------------------------------------------------------------------------------------------------------
// Python methods
// ---------------------------------------------------------------------------------------------------------------

PyObject* fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(FIT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        fit_all(record_of(self), a[0]);
        return new_self(self).release();
    });
}

PyObject* partial_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(PARTIAL_FIT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        SorvanRecord& r = record_of(self);
        if (a.given(0)) {
            stream(r, a[0], true);
        } else {
            if (!r.state64 && !r.state32) raise_value_error(MSG_NO_ROWS_YET);
            finalize(r);
        }
        return new_self(self).release();
    });
}

PyObject* fit_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(FIT_PREDICT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        SorvanRecord& r = record_of(self);
        fit_all(r, a[0]);
        return route_data(r, a[0]).release();
    });
}

PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(PREDICT_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        return route_data(record_of(self), a[0]).release();
    });
}

PyObject* predict_proba(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(PREDICT_PROBA_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        const SorvanRecord& r = record_of(self);
        if (r.state64) return proba_as<double>(r, *r.state64, a[0]).release();
        if (r.state32) return proba_as<float>(r, *r.state32, a[0]).release();
        raise_value_error(MSG_PROBA_NO_TREE);
    });
}

template <class T>
Ref outlier_as(const SorvanRecord& r, const TreeState<T>& st, PyObject* data, OutlierMetric metric) {
    check_labels_fit(r, st);
    const std::span<const std::int64_t> labels = *r.labels;
    const std::size_t k = cluster_count(labels);
    const ClusterStats stats = st.cluster_stats(labels, k);
    ClusterFactors factors;
    if (metric == OutlierMetric::Mahalanobis) factors = st.cluster_chol(labels, k, stats.centres);
    const Rows<T> rows = flat_as<T>(data, row_prep(r));
    check_dim(r.dim, rows.dim());
    const std::span<const T> values = rows.as_slice();
    std::vector<double> scores = without_gil(
        [&] { return st.outlier_scores(values, rows.n(), rows.dim(), labels, stats, metric, factors, r.route_beam); });
    return to_array(std::move(scores));
}

PyObject* outlier_scores(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(OUTLIER_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        const std::string_view metric_text = a.given(1) ? to_str(a[1], "metric") : "radius";
        const SorvanRecord& r = record_of(self);
        if (!r.labels) raise_value_error(MSG_OUTLIER_UNFINALISED);
        OutlierMetric metric = OutlierMetric::Radius;
        if (metric_text == "mahalanobis") {
            metric = OutlierMetric::Mahalanobis;
        } else if (metric_text != "radius") {
            raise_value_error("metric must be 'radius' or 'mahalanobis', got '" + std::string(metric_text) + "'");
        }
        if (r.state64) return outlier_as<double>(r, *r.state64, a[0], metric).release();
        if (r.state32) return outlier_as<float>(r, *r.state32, a[0], metric).release();
        raise_value_error(MSG_OUTLIER_NO_TREE);
    });
}

template <class T>
Ref assign_as(const SorvanRecord& r, const TreeState<T>& st, PyObject* data) {
    const Rows<T> rows = flat_as<T>(data, row_prep(r));
    check_dim(r.dim, rows.dim());
    const std::span<const T> values = rows.as_slice();
    if (st.n_leaves() == 0) raise_value_error(MSG_ASSIGN_NO_TREE);
    std::vector<std::int64_t> idx =
        without_gil([&] { return st.assign_microclusters(values, rows.n(), rows.dim(), r.route_beam); });
    return to_array(std::move(idx));
}

PyObject* assign_microclusters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(ASSIGN_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        const SorvanRecord& r = record_of(self);
        if (r.state64) return assign_as<double>(r, *r.state64, a[0]).release();
        if (r.state32) return assign_as<float>(r, *r.state32, a[0]).release();
        raise_value_error(MSG_ASSIGN_NO_TREE);
    });
}

// ---------------------------------------------------------------------------------------------------------------
// The type
// ---------------------------------------------------------------------------------------------------------------

constexpr const char* PARTIAL_FIT_DOC =
    "With `data`, stream a chunk of rows into the tree without re-clustering; without data, run the global\n"
    "clustering over everything accumulated so far. Returns `self`.";
constexpr const char* PREDICT_PROBA_DOC =
    "Per-row posterior `p(c | x)` — `(n, k)`, columns aligned with `predict`, so\n"
    "`predict_proba(X).argmax(1) == predict(X)`. A mixture head scores the point itself; when a\n"
    "projection replaced the space the head clustered, the row's microcluster responsibilities are\n"
    "the closest defined answer. Raises for a head with no posterior at all.";
constexpr const char* OUTLIER_DOC =
    "Per-row outlier score: the distance from the centre of the cluster of the row's nearest leaf, over the\n"
    "cluster's RMS radius (`metric=\"radius\"`) or through its pooled covariance (`metric=\"mahalanobis\"`).\n"
    "Rows whose leaf is noise score `inf`. Requires a finalized clustering.";
constexpr const char* ASSIGN_DOC =
    "Index of the leaf micro-cluster each row routes to, aligned with `microcluster_centers_`.";
constexpr const char* GET_PARAMS_DOC =
    "Construction parameters as a dict. Internal: the `sorvan_cluster.Sorvan` Python wrapper reads\n"
    "this to recover the parameter set after `load`, exposing the scikit-learn `get_params` itself.";

PyMethodDef* methods() {
    static const std::string docs[] = {
        method_doc(PARTIAL_FIT_SIG, PARTIAL_FIT_DOC),
        method_doc(FIT_SIG, "Reset, build the tree from `data`, and cluster its leaves. Returns `self`."),
        method_doc(PREDICT_SIG,
                   "Label new rows by their nearest leaf (requires a prior `fit` / `fit_predict`)."),
        method_doc(PREDICT_PROBA_SIG, PREDICT_PROBA_DOC),
        method_doc(FIT_PREDICT_SIG, "Reset, fit on `data`, and return the training labels in one call."),
        method_doc(OUTLIER_SIG, OUTLIER_DOC),
        method_doc(ASSIGN_SIG, ASSIGN_DOC),
        method_doc(GET_PARAMS_SIG, GET_PARAMS_DOC),
    };
    static PyMethodDef table[] = {
        method_def("partial_fit", partial_fit, docs[0].c_str()),
        method_def("fit", fit, docs[1].c_str()),
        method_def("predict", predict, docs[2].c_str()),
        method_def("predict_proba", predict_proba, docs[3].c_str()),
        method_def("fit_predict", fit_predict, docs[4].c_str()),
        method_def("outlier_scores", outlier_scores, docs[5].c_str()),
        method_def("assign_microclusters", assign_microclusters, docs[6].c_str()),
        method_def("get_params", get_params, docs[7].c_str()),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

PyObject* create_type() {
    static const std::string doc = class_doc();
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(sorvan_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(sorvan_dealloc)},
        {Py_tp_methods, methods()},
        {Py_tp_getset, sorvan_getters()},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {0, nullptr},
    };
    PyType_Spec type_spec = {
        "sorvan_cluster._core.Sorvan",
        static_cast<int>(sizeof(SorvanObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        slots,
    };
    return PyType_FromSpec(&type_spec);
}

}  // namespace

PyObject* sorvan_type() {
    // Created once per process with the lock held and kept for its lifetime.
    static PyObject* type = nullptr;
    if (type == nullptr) type = check(create_type());
    return type;
}

}  // namespace sorvan::python
