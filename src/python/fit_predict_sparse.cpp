// fit_predict_sparse: the one-shot clustering of a CSR matrix, without a dense row.
//
// The arrays are converted first, then the other keywords; every check runs before the clustering, which runs
// without the interpreter lock.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "csr.hpp"
#include "functions.hpp"
#include "kit/kit.hpp"
#include "sorvan/clustering/head_traits.hpp"
#include "sorvan/clustering/keywords.hpp"
#include "sorvan/io/text.hpp"
#include "sorvan/labelling/sparse.hpp"

namespace sorvan::python {

namespace {

// Turns one Python call over CSR arrays into an array with a cluster label for each row. The
// signature table drives parsing into borrowed slots, and these enumerators index the slots, so
// both must keep the same order. The slots become a CSR view and a parameter set, which pass
// through the checks into one clustering call. Its result feeds the warnings first and then gives
// up its labels to the returned array. The method definition at the end ties the entry point to
// its docstring.
enum : std::size_t {
    DATA,
    INDICES,
    INDPTR,
    N_FEATURES,
    N_CLUSTERS,
    METHOD,
    THRESHOLD,
    MAX_LEAVES,
    MAX_ITER,
    N_INIT,
    SEED,
    PROJECTION,
    PROJECTION_DIM,
    PROJECTION_MAX_ITER,
    AUTO_K_MAX,
};

// The default texts are only displayed, and having one is what makes a parameter optional; the
// values really used are the fallbacks in the function body, so a changed default must be changed
// in both places. The first four have no text and are therefore required. Only `n_init` treats
// None as omitted; `max_leaves=None`, for instance, reaches the integer converter and raises
// TypeError.
constexpr Signature SPARSE_SIG{
    "fit_predict_sparse",
    std::array{
        Param{"data"},
        Param{"indices"},
        Param{"indptr"},
        Param{"n_features"},
        Param{"n_clusters", "8"},
        Param{"method", "\"kmeans\""},
        Param{"threshold", "0.0"},
        Param{"max_leaves", "2048"},
        Param{"max_iter", "100"},
        Param{"n_init", "None", true},
        Param{"seed", "0"},
        Param{"projection", "\"none\""},
        Param{"projection_dim", "64"},
        Param{"projection_max_iter", "100"},
        Param{"auto_k_max", "0"},
    },
};

// The text signature is put in front of this body when the method definition is built. Non-ASCII
// characters are written as UTF-8 hex escapes, and such an escape swallows every hex digit that
// follows it, so the text right after one must not start with 0-9 or a-f.
constexpr const char* SPARSE_DOC =
    "One-shot clustering of a CSR matrix (`data` / `indices` / `indptr`, `n_features`) in time linear in\n"
    "the non-zeros. Rows\n"
    "are summarised into spherical micro-clusters touching only the non-zeros (flat leader pass, bounded\n"
    "by `max_leaves`), the micro-clusters are clustered by a parametric head, and each row is labelled by\n"
    "the head's own point rule \xE2\x80\x94 its nearest cluster centroid for the centre-based heads, its\n"
    "maximum-posterior component for the density heads whose kernel splits over the support of `x`, and\n"
    "otherwise the label of the micro-cluster the summarisation put it in. See `sparse` for the\n"
    "numerical trade-off of the sparse-native path.\n"
    "\n"
    "`projection=\"svd\"` makes this the one-call reduce-then-cluster pipeline for text: the leaf summary\n"
    "is reduced to `projection_dim` CF-weighted principal directions, the head clusters the codes, and\n"
    "each row is labelled by its **own** code \xE2\x80\x94 encoded from its non-zeros in `O(nnz\xC2\xB7r)`, so the "
    "raw\n"
    "high-dimensional geometry is never clustered directly. `\"weighted-nmf\"` reduces the same way but\n"
    "keeps the micro-cluster route, its codes being a per-row nonnegative least squares rather than a\n"
    "matrix product.\n"
    "\n"
    "The rows are never made dense, but the micro-clusters are: each holds its sums and its mean as\n"
    "`n_features` values, 16 bytes per leaf per feature during the pass, and the head's tables come on\n"
    "top (its copy of the leaves, per restart tables of n_clusters x n_features, for gmm-full a\n"
    "n_features x n_features matrix per leaf and per component), so 2048 leaves of 274,434 columns take\n"
    "about 10 GB. Micro-clusters that cannot fit with their clustering in what the process may still\n"
    "take (its address-space and data limits, its memory control groups, the memory available; every\n"
    "byte counted as written) are refused with MemoryError before the pass opens them, naming the\n"
    "peak, that room and a `max_leaves` that fits, or what to change where none does. The index arrays\n"
    "are copied first (8 bytes a non-zero), and for the heads of unit rows the values scaled (8 more);\n"
    "where a row stores a column twice, the rows are copied with it summed (16 bytes a non-zero, into\n"
    "which those heads scale). Copies that do not fit with what follows are refused before they are\n"
    "made, naming their bytes and memory enough for the whole call.";

// The heads this road takes: those whose micro-cluster summary is spherical.
constexpr std::string_view SPARSE_METHODS[] = {"kmeans", "xmeans",   "gmm",      "gmm-full",         "ward", "average",
                                               "weighted", "centroid", "median", "spherical-kmeans", "vmf"};

// Built from the same list that the check searches, so a head added there also appears in the
// refusal.
constexpr auto MSG_METHOD = fixed_text([] {
    return "method must be " + quoted_list({std::begin(SPARSE_METHODS), std::end(SPARSE_METHODS)}) +
           " for sparse input";
});

PyObject* fit_predict_sparse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The converters and checks report failure by throwing, and a C++ exception must not unwind
    // into the interpreter's C code, so the whole body runs inside the guard.
    return guarded({nullptr, "fit_predict_sparse"}, [&] {
        const auto a = parse(SPARSE_SIG, args, nargs, kwnames);
        const CsrArgs csr = csr_args(a[DATA], a[INDICES], a[INDPTR], a[N_FEATURES]);
        sparse::Params p;
        // An omitted argument falls back to the value the parameter struct already holds, not to
        // the signature's text.
        p.head.n_clusters = or_default(a[N_CLUSTERS], "n_clusters", to_u64, p.head.n_clusters);
        // The view points into the caller's str object, which the call's arguments keep alive, so
        // it can still be quoted in the errors below.
        const std::string_view method = a[METHOD] ? to_str(a[METHOD], "method") : "kmeans";
        p.threshold = or_default(a[THRESHOLD], "threshold", to_f64, p.threshold);
        p.max_leaves = or_default(a[MAX_LEAVES], "max_leaves", to_u64, p.max_leaves);
        const std::uint64_t max_iter = or_default(a[MAX_ITER], "max_iter", to_u64, p.head.max_iter);
        // Stays an optional so that an omitted count can be told from an explicit 0 when it is
        // parsed below.
        const std::optional<std::uint64_t> n_init = optional_of(a[N_INIT], "n_init", to_u64);
        p.head.seed = or_default(a[SEED], "seed", to_u64, p.head.seed);
        const std::string_view projection = a[PROJECTION] ? to_str(a[PROJECTION], "projection") : "none";
        // The projection settings wait in locals because they are checked together with the
        // projection's name; their fallbacks are therefore spelled out here.
        const std::uint64_t projection_dim = or_default(a[PROJECTION_DIM], "projection_dim", to_u64, std::uint64_t{64});
        const std::uint64_t projection_max_iter =
            or_default(a[PROJECTION_MAX_ITER], "projection_max_iter", to_u64, std::uint64_t{100});
        p.head.auto_k_max = or_default(a[AUTO_K_MAX], "auto_k_max", to_u64, p.head.auto_k_max);

        // Checks, first failure wins, all before any clustering.
        if (std::find(std::begin(SPARSE_METHODS), std::end(SPARSE_METHODS), method) == std::end(SPARSE_METHODS)) {
            raise_value_error(io::with_received(MSG_METHOD.data(), method));
        }
        // The kind must be set before the restart count is parsed and before the head's traits and
        // memory figure are looked up, as all of them depend on it.
        p.kind = value_or_raise(keywords::parse_method(method, keywords::HeadKeywords{}));
        // When parsing yields no count, the head receives 0.
        p.head.n_init = value_or_raise(keywords::parse_n_init(n_init, p.kind, method)).value_or(0);
        p.head.max_iter = value_or_raise(keywords::parse_max_iter(max_iter));
        p.projection = value_or_raise(keywords::parse_projection(projection, projection_dim, projection_max_iter));
        // The index arrays' copy and the values' copy of unit-length heads come before the micro-clusters' figure,
        // and are measured with it.
        const bool scaled = head_traits(p.kind).rows == rows::Mode::UnitLength;
        // CSR keeps one pointer more than it has rows: `indptr` [0, 2, 5] has 3 pointers for 2
        // rows.
        const std::size_t pointers = csr.indptr.size();
        std::optional<double> after;
        // Without this guard an empty `indptr` would make `pointers - 1` wrap around to a huge row
        // count. With no rows, or too many features, the figure stays empty and the checks further
        // down decide.
        if (csr.n_features <= sparse::MAX_FEATURES && pointers > 1) {
            after = room::leader_peak(room::clustering(p.kind, p.head, p.projection, FeatureKind::Spherical,
                                                       sizeof(double), csr.n_features),
                                      pointers - 1, p.max_leaves);
        }
        // Must stay in scope until the clustering has returned, since `rows` is a view obtained
        // from it.
        const CsrRows owned = csr.rows("fit_predict_sparse", scaled, after, true);
        p.left = owned.left();
        const sparse::Csr& rows = owned.view();
        // Tests the prepared values, the ones the clustering will read, and only for the
        // factorisation that needs them nonnegative.
        if (p.projection.kind == keywords::ProjectionKind::Nmf) {
            raise_if_failed(keywords::require_nonnegative(rows.data));
        }
        // Comes before the row count is used, so a malformed matrix is reported as such rather
        // than as an empty one.
        raise_if_failed(sparse::validate(rows));
        const std::size_t n = rows.rows();
        if (n == 0) raise_value_error("data must have at least one row");

        // Only the clustering runs inside the lambda, which touches no Python object. Its failure
        // comes back as a value and is raised outside, where the lock is held again, because
        // setting a Python exception needs it.
        sparse::Result result = value_or_raise(without_gil([&] { return sparse::cluster(rows, p); }));
        // Warnings call into Python, so they wait until the lock is back; they compare the outcome
        // with the requested limits.
        warn_leaf_budget(result.microclusters, p.head.n_clusters, p.max_leaves, n);
        warn_no_compression(result.microclusters, n, p.max_leaves);
        warn_auto_k_ceiling(p.kind, p.head.n_clusters, p.head.auto_k_max, result.auto_count, result.clusters,
                            result.microclusters);
        warn_one_per_leaf(p.kind, p.head.n_clusters, p.head.auto_k_max, result.clusters, result.microclusters,
                          p.max_leaves);
        for (const std::string& text : result.warnings) warn(text);
        // The labels are moved into the array's buffer without a copy, so this must be the last
        // use of `result`; `release` hands the reference to the caller.
        return to_array(std::move(result.labels)).release();
    });
}

}  // namespace

PyMethodDef* fit_predict_sparse_def() {
    // The method definition keeps only a pointer to this text, so the string is static and is
    // built before the definition that points at it.
    static const std::string doc = docstring(SPARSE_SIG, SPARSE_DOC);
    // Static as well, because the interpreter goes on reading the definition after this function
    // returns; repeated calls yield the same address.
    static PyMethodDef def = method_def("fit_predict_sparse", fit_predict_sparse, doc.c_str());
    return &def;
}

}  // namespace sorvan::python
