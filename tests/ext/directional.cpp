// Entry points for SciPy and NumPy cross-checks of the directional heads: the von Mises-Fisher normaliser,
// Kummer's function and the Watson concentration solver, the two steps of spherical k-means and its restarts, and
// the von Mises-Fisher and Watson fits. Arrays run in their own precision (float32 or float64).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sorvan/clustering/vmf.hpp"
#include "sorvan/clustering/watson.hpp"
#include "sorvan/summary/feature.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// Weighted points: means (n, d) and weights (n,) in T.
template <class T>
struct Points {
    // The arrays are held here because view() is built from their values; each caller keeps its
    // Points in a local variable until the call that takes the view has returned.
    InArray<T> means, weights;
    std::size_t n = 0, dim = 0;

    // The third slot, which heads.cpp fills with scatter traces, stays empty because these entry
    // points receive only means and weights.
    model::LeafView<T> view() const { return {means.values, weights.values, {}, dim}; }
};

// Means of shape (5, 3) need weights of shape (5,) and give n = 5 and dim = 3; weights of shape
// (5, 1) are rejected. The sizes are filled in only after the checks have passed.
template <class T>
Points<T> read_points(PyObject* means, PyObject* weights) {
    Points<T> p{in_array<T>(means), in_array<T>(weights)};
    // The rank tests come first, so shape[0] is read only on arrays known to have that axis.
    if (p.means.shape.size() != 2 || p.weights.shape.size() != 1 || p.weights.shape[0] != p.means.shape[0]) {
        raise_value_error("means must be 2-D with one weight per row");
    }
    p.n = static_cast<std::size_t>(p.means.shape[0]);
    p.dim = static_cast<std::size_t>(p.means.shape[1]);
    return p;
}

// The vector must hold exactly rows * cols values, one row after another. The casts are needed
// because braces do not accept a narrowing conversion from size_t to npy_intp.
template <class T>
Ref rows_of(std::vector<T>&& v, std::size_t rows, std::size_t cols) {
    return to_array(std::move(v), {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)});
}

// Shared by the single Lloyd run and the restarts, so both return the same tuple. The result is
// consumed: labels and centres are moved out, while k, dim and the objective are plain numbers
// that remain readable.
template <class T>
PyObject* kmeans_tuple(vmf::SphericalKMeans<T>&& r) {
    Ref labels = to_array(std::move(r.labels));
    Ref centers = rows_of(std::move(r.centers), r.k, r.dim);
    return Py_BuildValue("(NNd)", labels.release(), centers.release(), static_cast<double>(r.objective));
}

// The parts of a mixture fit that the checks read, as a dict.
template <class Fit>
PyObject* fit_dict(Fit&& fit) {
    // Both sizes are taken before anything is moved out of the fit; once the labels have been
    // moved, their size could no longer be relied on for the shape of the responsibilities.
    const std::size_t k = fit.k();
    const std::size_t n = fit.labels.size();
    Ref out = Ref::steal(check(PyDict_New()));
    // PyDict_SetItemString adds its own reference instead of taking over the caller's, so the
    // value is passed with get() and the Ref still drops its share when the lambda ends. A failed
    // insert is reported through check.
    const auto put = [&](const char* key, Ref value) { check(PyDict_SetItemString(out.get(), key, value.get())); };
    put("labels", to_array(std::move(fit.labels)));
    // Copying through a vector of double gives these arrays one dtype whichever precision the fit
    // ran in. Labels and logw are moved instead and keep their own element type.
    put("responsibilities", rows_of(std::vector<double>(fit.responsibilities.begin(), fit.responsibilities.end()),
                                    n, k));
    put("weights", to_array(std::vector<double>(fit.weights.begin(), fit.weights.end())));
    put("means", rows_of(std::vector<double>(fit.means.begin(), fit.means.end()), k, fit.dim));
    put("kappas", to_array(std::vector<double>(fit.kappas.begin(), fit.kappas.end())));
    put("logw", to_array(std::move(fit.mixture.logw)));
    put("log_likelihood", Ref::steal(check(PyFloat_FromDouble(static_cast<double>(fit.log_likelihood)))));
    return out.release();
}

// vmf_log_norm(d, kappa) -> float
PyObject* vmf_log_norm(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 2, "vmf_log_norm");
        // The norm object depends on the dimension alone and kappa comes in with the evaluation,
        // so a bad d is reported before kappa is even read.
        const vmf::VmfNorm norm(to_usize(args[0], "d"));
        return PyFloat_FromDouble(vmf::vmf_log_norm(norm, to_f64(args[1], "kappa")));
    });
}

// vmf_kappa_estimate(d, r) -> float
PyObject* vmf_kappa_estimate(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 2, "vmf_kappa_estimate");
        const vmf::VmfNorm norm(to_usize(args[0], "d"));
        return PyFloat_FromDouble(vmf::kappa_estimate(norm, to_f64(args[1], "r")));
    });
}

// watson_log_kummer(a, b, kappa) -> float
PyObject* watson_log_kummer(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 3, "watson_log_kummer");
        // The logarithm is used because M grows about as fast as e^kappa, which leaves the range
        // of double a little above kappa = 709. A handy exact case is a = b, where M is e^kappa:
        // for (2, 2, 3) the true answer is 3.
        return PyFloat_FromDouble(
            watson::log_kummer(to_f64(args[0], "a"), to_f64(args[1], "b"), to_f64(args[2], "kappa")));
    });
}

// watson_solve_kappa(d, r) -> float
PyObject* watson_solve_kappa(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 2, "watson_solve_kappa");
        // For directions spread evenly over the sphere the mean squared projection is 1/d, which
        // corresponds to kappa = 0. With d = 4, an r above 0.25 therefore belongs to a positive
        // concentration and an r below it to a negative one.
        return PyFloat_FromDouble(watson::solve_kappa(to_u64(args[0], "d"), to_f64(args[1], "r")));
    });
}

template <class T>
PyObject* seed_pp(PyObject* const* args) {
    const Points<T> p = read_points<T>(args[0], args[1]);
    const std::size_t k = to_usize(args[2], "k");
    SplitMix64 state(to_u64(args[3], "seed"));
    std::vector<T> centers = vmf::spherical_pp<T>(p.view(), k, state);
    Ref c = rows_of(std::move(centers), k, p.dim);
    // Returning the state lets a check compare the random draws as well as the centres. The cast
    // gives the K format the exact type it reads from the variable arguments.
    return Py_BuildValue("(NK)", c.release(), static_cast<unsigned long long>(state.state));
}

// spherical_pp(means, weights, k, seed) -> (centres, generator state afterwards)
PyObject* spherical_pp(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 4, "spherical_pp");
        // The dtype of the means alone picks the precision; the other arrays are then read in that
        // same type.
        return is_single(args[0]) ? seed_pp<float>(args) : seed_pp<double>(args);
    });
}

// The number of clusters is not an argument but the row count of the starting centres: centres of
// shape (3, 8) with means of shape (100, 8) run with k = 3.
template <class T>
PyObject* lloyd(PyObject* const* args) {
    const Points<T> p = read_points<T>(args[0], args[1]);
    const auto start = in_array<T>(args[2]);
    if (start.shape.size() != 2 || static_cast<std::size_t>(start.shape[1]) != p.dim) {
        raise_value_error("centres must be 2-D with the means' width");
    }
    const auto k = static_cast<std::size_t>(start.shape[0]);
    // Lloyd takes the centres by move, so they are copied first and the caller's array keeps its
    // starting values.
    std::vector<T> centers(start.values.begin(), start.values.end());
    return kmeans_tuple(vmf::spherical_lloyd<T>(p.view(), std::move(centers), k, to_usize(args[3], "max_iter")));
}

// spherical_lloyd(means, weights, centres, max_iter) -> (labels, centres, objective)
PyObject* spherical_lloyd(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 4, "spherical_lloyd");
        return is_single(args[0]) ? lloyd<float>(args) : lloyd<double>(args);
    });
}

// Unlike the two single steps, which work on a view, this goes through the overload that takes a
// span of Spherical leaves, so each row is first turned into a leaf of its own.
template <class T>
PyObject* restarts(PyObject* const* args) {
    const Points<T> p = read_points<T>(args[0], args[1]);
    std::vector<Spherical<T>> leaves(p.n, Spherical<T>::empty(p.dim));
    for (std::size_t i = 0; i < p.n; ++i) {
        // Row i starts at i * dim; with dim = 3, row 2 covers values 6 to 8.
        const auto row = p.means.values.subspan(i * p.dim, p.dim);
        leaves[i].mean.assign(row.begin(), row.end());
        leaves[i].w = static_cast<double>(p.weights.values[i]);
    }
    return kmeans_tuple(vmf::spherical_kmeans(std::span<const Spherical<T>>(leaves), to_u64(args[2], "k"),
                                              to_u64(args[3], "max_iter"), to_u64(args[4], "n_init"),
                                              to_u64(args[5], "seed")));
}

// spherical_kmeans(means, weights, k, max_iter, n_init, seed) -> (labels, centres, objective)
PyObject* spherical_kmeans(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 6, "spherical_kmeans");
        return is_single(args[0]) ? restarts<float>(args) : restarts<double>(args);
    });
}

// The leaves are built from raw rows and their leaf numbers. The integer arguments are converted
// before the method name is compared, so a bad k is reported ahead of an unknown method.
template <class T>
PyObject* mixture_fit(PyObject* const* args) {
    const std::vector<Full<T>> leaves = leaves_from<Full<T>>(args[0], args[1]);
    // The span does not own anything, so the leaves vector has to live until the fit returns.
    const std::span<const Full<T>> s(leaves);
    const std::string_view method = to_str(args[2], "method");
    const std::uint64_t k = to_u64(args[3], "k");
    const std::uint64_t max_iter = to_u64(args[4], "max_iter");
    const std::uint64_t seed = to_u64(args[5], "seed");
    if (method == "vmf") return fit_dict(vmf::movmf(s, k, max_iter, seed));
    if (method == "watson") return fit_dict(watson::watson(s, k, max_iter, seed));
    // No return follows, so this relies on raise_value_error not coming back.
    raise_value_error("method must be 'vmf' or 'watson'");
}

// directional_fit(rows, leaf_of_row, method, k, max_iter, seed) -> dict, over Full leaves built from the rows
PyObject* directional_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 6, "directional_fit");
        return is_single(args[0]) ? mixture_fit<float>(args) : mixture_fit<double>(args);
    });
}

}  // namespace

// The entry points sit in an unnamed namespace, so they reach Python only through this function; a
// new one has to be added here too.
void add_directional_methods(Methods& m) {
    m.add("vmf_log_norm", vmf_log_norm, "vmf_log_norm(d, kappa)\n--\n\nLog of the von Mises-Fisher normaliser.");
    m.add("vmf_kappa_estimate", vmf_kappa_estimate,
          "vmf_kappa_estimate(d, r)\n--\n\nConcentration from a mean resultant length.");
    m.add("watson_log_kummer", watson_log_kummer, "watson_log_kummer(a, b, kappa)\n--\n\nln M(a, b, kappa).");
    m.add("watson_solve_kappa", watson_solve_kappa,
          "watson_solve_kappa(d, r)\n--\n\nWatson concentration of a mean squared projection.");
    m.add("spherical_pp", spherical_pp, "spherical_pp(means, weights, k, seed)\n--\n\nSpherical k-means++ seeding.");
    m.add("spherical_lloyd", spherical_lloyd,
          "spherical_lloyd(means, weights, centres, max_iter)\n--\n\nSpherical Lloyd iterations.");
    m.add("spherical_kmeans", spherical_kmeans,
          "spherical_kmeans(means, weights, k, max_iter, n_init, seed)\n--\n\nSpherical k-means with restarts.");
    m.add("directional_fit", directional_fit,
          "directional_fit(rows, leaf_of_row, method, k, max_iter, seed)\n--\n\n"
          "A von Mises-Fisher ('vmf') or Watson ('watson') mixture.");
}

}  // namespace sorvan::testkit
