// Entry points for scikit-learn cross-checks of the head dispatch: fit_head over leaves built from raw rows, the
// weighted Calinski-Harabasz index, Phase-4 refinement and the BIC parameter counts. The precision follows the
// dtype of `rows` (float32 or float64); leaves are built by adding row i to leaf leaf_of_row[i].

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sorvan/clustering/agglomerative.hpp"
#include "sorvan/clustering/ward.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/clustering/head_traits.hpp"
#include "sorvan/clustering/method.hpp"
#include "sorvan/clustering/model.hpp"
#include "sorvan/diagnostics/validity.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// The method whose method string is `name`, with the given payload where it has one.
Method method_of(std::string_view name, double fuzzifier, std::uint64_t rank) {
    // Each candidate is built with its payload already in place, so a match returns a method that
    // is ready to use. The fuzzifier goes to FuzzyCMeans and the rank to Mppca and Mfa; the other
    // entries ignore both arguments. Agglomerative appears once per linkage because the lookup
    // compares the strings of complete values, not of types.
    const std::vector<Method> all = {
        Method::KMeans{},   Method::XMeans{},    Method::Gmm{},
        Method::GmmFull{},  Method::Ward{},      Method::Agglomerative{Linkage::Average},
        Method::Agglomerative{Linkage::Weighted}, Method::Agglomerative{Linkage::Centroid},
        Method::Agglomerative{Linkage::Median}, Method::Spectral{}, Method::Leiden{},
        Method::Leiden{1.0, true, 0.0, 0.0, 2}, Method::KMedoids{}, Method::FuzzyCMeans{fuzzifier},
        Method::SphericalKMeans{}, Method::Movmf{}, Method::Watson{}, Method::GmmToeplitz{},
        Method::GmmToeplitzFull{}, Method::GmmToeplitzGs{}, Method::Mppca{rank}, Method::Mfa{rank},
        Method::Hyperbolic{}};
    // The first match wins, so of two entries with equal strings the later one could not be
    // reached.
    for (const Method& m : all) {
        if (method_name(m) == name) return m;
    }
    // The function has no return after this call, so raise_value_error has to leave by throwing;
    // the callers run inside guarded for that reason.
    raise_value_error("unknown method '" + std::string(name) + "'");
}

// Copies a flat row by row buffer into a float64 array of shape (rows, cols). The caller has to
// pass a shape whose product is v.size(): 6 values fit (2, 3) or (3, 2).
template <class T>
Ref widened(const std::vector<T>& v, std::size_t rows, std::size_t cols) {
    std::vector<double> out(v.begin(), v.end());
    return to_array(std::move(out), {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)});
}

// model_calinski_harabasz(rows, leaf_of_row, leaf_labels, k, kind) -> float
PyObject* model_calinski_harabasz(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        // The count check comes before the first args[i], since nargs is the sole bound on that
        // pointer.
        expect_args(nargs, 5, "model_calinski_harabasz");
        const auto labels = in_array<std::uint64_t>(args[2]);
        // k comes from the caller and is not derived from the labels, so the index is computed for
        // the k that was asked for.
        const std::size_t k = to_usize(args[3], "k");
        // The feature type F is picked from the rows and the kind string at run time, and the
        // lambda is instantiated for it, so the body below is compiled per feature type.
        return with_kind_of(args[0], to_str(args[4], "kind"), [&]<class F>() {
            // The vector owns the leaves and the span passed on the next line merely views it, so
            // it has to stay a named local until the index is computed.
            const auto leaves = leaves_from<F>(args[0], args[1]);
            return PyFloat_FromDouble(validity::calinski_harabasz(std::span<const F>(leaves), labels.values, k));
        });
    });
}

// Runs the refinement with centres and rows both read as T. The centres are copied, refined in
// place and returned in the shape they came in.
template <class T>
PyObject* refine(PyObject* const* args) {
    const auto centers_in = in_array<T>(args[0]);
    const auto rows = in_array<T>(args[1]);
    // The two rank tests stand first because shape[1] exists just for arrays with two axes.
    // Centres of shape (3, 4) with rows of shape (100, 5) are refused, as 4 differs from 5.
    if (rows.shape.size() != 2 || centers_in.shape.size() != 2 || centers_in.shape[1] != rows.shape[1]) {
        raise_value_error("centres and rows must be 2-D with one width");
    }
    // refine_centers writes its result into this buffer, so it works on a private copy and the
    // caller's array keeps its values.
    std::vector<T> centers(centers_in.values.begin(), centers_in.values.end());
    const auto n = static_cast<std::uint64_t>(rows.shape[0]);
    const auto d = static_cast<std::uint64_t>(rows.shape[1]);
    // The Python order is sweeps then unit_norm, but the C++ call takes unit_norm first, hence
    // args[3] before args[2].
    model::refine_centers<T>(centers, rows.values, n, d, to_bool(args[3], "unit_norm"), to_u64(args[2], "sweeps"));
    return to_array(std::move(centers), {centers_in.shape[0], centers_in.shape[1]}).release();
}

// model_refine_centers(centres, rows, sweeps, unit_norm) -> centres, in the dtype of rows
PyObject* model_refine_centers(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 4, "model_refine_centers");
        // The dtype test looks at args[1], the rows, and not at the first argument, which holds
        // the centres.
        return is_single(args[1]) ? refine<float>(args) : refine<double>(args);
    });
}

// model_component_parameters(method, d, rank) -> int
PyObject* model_component_parameters(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 3, "model_component_parameters");
        // This entry point takes no fuzzifier, so a fixed 2.0 fills that slot of method_of. The
        // rank is parsed for every method, even one without a rank payload, so the argument must
        // convert in any case.
        const Method m = method_of(to_str(args[0], "method"), 2.0, to_u64(args[2], "rank"));
        return PyLong_FromUnsignedLongLong(model::component_parameters(m, to_u64(args[1], "d")));
    });
}

// model_heads_built() -> tuple of bool, one per head traits row in row order: whether the dispatch runs the head.
PyObject* model_heads_built(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 0, "model_heads_built");
        Ref out = Ref::steal(check(PyTuple_New(static_cast<Py_ssize_t>(HEAD_COUNT))));
        for (std::size_t i = 0; i < HEAD_COUNT; ++i) {
            // PyTuple_SET_ITEM takes over the new reference from PyBool_FromLong, so nothing is
            // released here. It also skips the release of an old item, which is right because the
            // tuple is fresh and its slots are empty.
            PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), PyBool_FromLong(HEAD_TRAITS[i].built));
        }
        return out.release();
    });
}

// model_head_traits() -> list of dicts, one per method string in the order the method message lists them: the
// facts of its head's traits row that decide which keywords the head reads.
PyObject* model_head_traits(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 0, "model_head_traits");
        // Indexed by the numeric value of row.auto_k, so the order of these strings has to follow
        // the enumerators, and a new enumerator needs a new string here.
        constexpr std::array<const char*, 3> auto_k{"refused", "chooses", "ignored"};
        Ref out = Ref::steal(check(PyList_New(0)));
        for (const Head head : sorvan::detail::LISTED) {
            const HeadTraits& row = head_traits(head);
            // A head can have several selector strings; those that pass selects() get one dict
            // apiece, so the list can be longer than LISTED.
            for (std::size_t i = 0; i < row.selectors.size(); ++i) {
                if (!sorvan::detail::selects(row, i)) continue;
                const std::string name(row.selectors[i]);
                // The "s#" format reads a pointer and a Py_ssize_t length, hence the cast. "O"
                // adds its own reference, so the shared Py_True and Py_False can be passed as they
                // are.
                Ref entry = Ref::steal(check(Py_BuildValue(
                    "{s:s#,s:s,s:O,s:O,s:O,s:O}", "method", name.data(), static_cast<Py_ssize_t>(name.size()),
                    "auto_k", auto_k[static_cast<std::size_t>(row.auto_k)], "built", row.built ? Py_True : Py_False,
                    "takes_n_init", row.takes_n_init ? Py_True : Py_False, "plain_means",
                    row.plain_means ? Py_True : Py_False, "dimensionwise", row.dimensionwise ? Py_True : Py_False)));
                // PyList_Append takes its own reference, and entry drops the local one at the end
                // of the iteration.
                check(PyList_Append(out.get(), entry.get()));
            }
        }
        return out.release();
    });
}

// model_fit_head(rows, leaf_of_row, kind, method, n_clusters, max_iter, n_init, seed, auto_k_max, fuzzifier, rank)
// -> dict with labels, posteriors (n_leaves, k), center_labels, centers (m, d), logw; None where absent.
PyObject* model_fit_head(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 11, "model_fit_head");
        // The method and the scalar arguments are converted before the leaves are built, so an
        // unknown method string fails before that work starts.
        const Method m = method_of(to_str(args[3], "method"), to_f64(args[9], "fuzzifier"), to_u64(args[10], "rank"));
        const std::uint64_t n_clusters = to_u64(args[4], "n_clusters");
        const std::uint64_t max_iter = to_u64(args[5], "max_iter");
        const std::uint64_t n_init = to_u64(args[6], "n_init");
        const std::uint64_t seed = to_u64(args[7], "seed");
        const std::uint64_t auto_k_max = to_u64(args[8], "auto_k_max");
        return with_kind_of(args[0], to_str(args[2], "kind"), [&]<class F>() {
            const auto leaves = leaves_from<F>(args[0], args[1]);
            // The options are filled by position. All five are std::uint64_t, so swapping two of
            // them would still compile and would change the fit without an error.
            auto r = model::fit_head(std::span<const F>(leaves), m, {n_clusters, max_iter, n_init, seed, auto_k_max});
            // fit_head reports failure through its result, so the error is raised before value()
            // is touched.
            if (!r.ok()) raise_value_error(r.error());
            auto& fit = r.value();
            Ref out = Ref::steal(check(PyDict_New()));
            // An empty Ref is stored as None, which keeps the set of keys the same for every head.
            // PyDict_SetItemString adds its own reference, and value releases the local one on
            // return.
            auto put = [&](const char* key, Ref value) {
                check(PyDict_SetItemString(out.get(), key, value ? value.get() : Py_None));
            };
            // Read before the labels are moved out on the next line; the posteriors still need it
            // as their row count.
            const std::size_t n = fit.labels.size();
            put("labels", to_array(std::move(fit.labels)));
            put("posteriors", fit.posteriors ? widened(fit.posteriors->values, n, fit.posteriors->width) : Ref());
            if (fit.centers) {
                // Taken before the centre labels are moved away, so the row count of the centres
                // cannot be affected by the move.
                const std::size_t count = fit.centers->size();
                put("center_labels", to_array(std::move(fit.centers->labels)));
                put("centers", widened(fit.centers->values, count, fit.centers->dim));
            } else {
                put("center_labels", Ref());
                put("centers", Ref());
            }
            put("logw", fit.mixture ? to_array(std::move(fit.mixture->logw)) : Ref());
            return out.release();
        });
    });
}

// model_dendrogram(rows, leaf_of_row, kind, method) -> (a, b, heights): the merge list of "ward" or of a linkage,
// heights widened to float64.
PyObject* model_dendrogram(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 4, "model_dendrogram");
        // The 2.0 and the 2 just fill the payload slots. The methods accepted below carry neither
        // a fuzzifier nor a rank.
        const Method m = method_of(to_str(args[3], "method"), 2.0, 2);
        return with_kind_of(args[0], to_str(args[2], "kind"), [&]<class F>() {
            using T = typename F::Scalar;
            const auto leaves = leaves_from<F>(args[0], args[1]);
            const std::span<const F> span(leaves);
            std::vector<ward::Merge<T>> merges;
            if (m.is<Method::Ward>()) {
                merges = ward::dendrogram<F>(span);
            } else if (const auto* agg = std::get_if<Method::Agglomerative>(&m.value)) {
                merges = agglomerative::dendrogram<F>(span, agg->linkage);
            } else {
                raise_value_error("method must be 'ward' or a linkage");
            }
            // The merge records are split into three parallel columns, so entry i of a, b and
            // heights describes merge i. With no merges, three empty arrays come back.
            std::vector<std::uint64_t> a, b;
            std::vector<double> heights;
            for (const auto& r : merges) {
                a.push_back(r.a);
                b.push_back(r.b);
                heights.push_back(static_cast<double>(r.height));
            }
            Ref ra = to_array(std::move(a));
            Ref rb = to_array(std::move(b));
            Ref rh = to_array(std::move(heights));
            // "N" hands the references over to the tuple, so each Ref is released first; otherwise
            // it would drop a reference it no longer owns.
            return Py_BuildValue("(NNN)", ra.release(), rb.release(), rh.release());
        });
    });
}

}  // namespace

// In the docstrings, the text before "--" and the blank line is what CPython exposes as the
// signature, so it has to start with the registered name.
void add_model_methods(Methods& m) {
    m.add("model_calinski_harabasz", model_calinski_harabasz,
          "model_calinski_harabasz(rows, leaf_of_row, leaf_labels, k, kind)\n--\n\n"
          "Weighted Calinski-Harabasz index of a leaf labelling, leaves built from the rows.");
    m.add("model_refine_centers", model_refine_centers,
          "model_refine_centers(centres, rows, sweeps, unit_norm)\n--\n\nPhase-4 Lloyd sweeps over the rows.");
    m.add("model_component_parameters", model_component_parameters,
          "model_component_parameters(method, d, rank)\n--\n\nFree parameters of one mixture component.");
    m.add("model_heads_built", model_heads_built,
          "model_heads_built()\n--\n\nWhether each head traits row, in row order, is built.");
    m.add("model_head_traits", model_head_traits,
          "model_head_traits()\n--\n\nWhat each method string's traits row says about the keywords it reads.");
    m.add("model_fit_head", model_fit_head,
          "model_fit_head(rows, leaf_of_row, kind, method, n_clusters, max_iter, n_init, seed, auto_k_max, "
          "fuzzifier, rank)\n--\n\nfit_head on leaves built from the rows.");
    m.add("model_dendrogram", model_dendrogram,
          "model_dendrogram(rows, leaf_of_row, kind, method)\n--\n\nThe merge list of a hierarchical head.");
}

}  // namespace sorvan::testkit
