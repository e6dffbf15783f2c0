// Entry points for NumPy and scikit-learn cross-checks of the leaf projection: the randomized SVD, the NNDSVDar
// start, the two weighted factorisations and the residual. Arrays run in their own precision (float32 or float64,
// chosen by the first argument) and come back in it.

#include <cstdint>
#include <string>
#include <vector>

#include "sorvan/labelling/nmf.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;
using linalg::Matrix;

// Copies a 2-D NumPy argument into a Matrix that owns its values; name appears just in the error
// text. An array of shape (2, 3) gives a Matrix with 2 rows, 3 columns and 6 values.
template <class T>
Matrix<T> matrix_of(PyObject* obj, const char* name) {
    const InArray<T> a = in_array<T>(obj);
    if (a.shape.size() != 2) raise_value_error(std::string(name) + " must be 2-D");
    const auto rows = static_cast<std::size_t>(a.shape[0]);
    const auto cols = static_cast<std::size_t>(a.shape[1]);
    return Matrix<T>(rows, cols, std::vector<T>(a.values.begin(), a.values.end()));
}

// Turns a Matrix into an array of the same shape and precision. It takes an rvalue because the
// values are moved out and not copied.
template <class T>
Ref array_of(Matrix<T>&& m) {
    // Both extents are read before take_values empties the matrix.
    const auto rows = static_cast<npy_intp>(m.rows());
    const auto cols = static_cast<npy_intp>(m.cols());
    return to_array(std::move(m).take_values(), {rows, cols});
}

// Builds the (w, h) tuple shared by the start and the two factorisations. "N" passes ownership of
// both arrays to the tuple.
template <class T>
PyObject* pair_of(nmf::Factors<T>&& f) {
    Ref w = array_of(std::move(f.w));
    Ref h = array_of(std::move(f.h));
    return Py_BuildValue("(NN)", w.release(), h.release());
}

// Reads x as T and returns values, left and right in that order, all three moved out of the local
// result.
template <class T>
PyObject* svd_of(PyObject* const* args) {
    nmf::Svd<T> s =
        nmf::randomized_svd<T>(matrix_of<T>(args[0], "x"), to_usize(args[1], "r"), to_u64(args[2], "seed"));
    Ref values = to_array(std::move(s.values));
    Ref left = array_of(std::move(s.left));
    Ref right = array_of(std::move(s.right));
    return Py_BuildValue("(NNN)", values.release(), left.release(), right.release());
}

// randomized_svd(x, r, seed) -> (values, left (k, n), right (k, d))
PyObject* randomized_svd(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 3, "randomized_svd");
        return is_single(args[0]) ? svd_of<float>(args) : svd_of<double>(args);
    });
}

// nndsvdar(x, k, seed) -> (W, H)
PyObject* nndsvdar(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 3, "nndsvdar");
        // The unnamed parameter serves to deduce T: run(0.0f) selects float and run(0.0) selects
        // double, and the number itself is unused.
        const auto run = [&]<class T>(T) {
            return pair_of(nmf::nndsvdar<T>(matrix_of<T>(args[0], "x"), to_usize(args[1], "k"),
                                            to_u64(args[2], "seed")));
        };
        return is_single(args[0]) ? run(0.0f) : run(0.0);
    });
}

// weighted_nmf(x, weights, rank, max_iter, seed, kl) -> (codes, H)
PyObject* weighted_nmf(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 6, "weighted_nmf");
        const auto run = [&]<class T>(T) {
            const Matrix<T> x = matrix_of<T>(args[0], "x");
            // Read as the same T as x, since the dtype of the first argument sets the precision
            // for the whole call.
            const InArray<T> weights = in_array<T>(args[1]);
            const std::size_t rank = to_usize(args[2], "rank");
            const std::size_t max_iter = to_usize(args[3], "max_iter");
            const std::uint64_t seed = to_u64(args[4], "seed");
            // Checked here because the weights travel as a bare run of values without the row
            // count. For x with 5 rows, 4 weights raise before a factorisation starts.
            if (weights.values.size() < x.rows()) raise_value_error("one weight per row");
            // Both variants take the same arguments and return the same Factors type, so kl
            // changes the objective but not the form of the result.
            return pair_of(to_bool(args[5], "kl") ? nmf::weighted_nmf_kl<T>(x, weights.values, rank, max_iter, seed)
                                                  : nmf::weighted_nmf<T>(x, weights.values, rank, max_iter, seed));
        };
        // Both branches have to yield the same type for the conditional, and they do: each
        // instantiation of run returns PyObject*.
        return is_single(args[0]) ? run(0.0f) : run(0.0);
    });
}

// nmf_residual(x, w, h) -> |x - W H|_F^2 over all columns of x
PyObject* nmf_residual(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 3, "nmf_residual");
        const auto run = [&]<class T>(T) {
            const Matrix<T> x = matrix_of<T>(args[0], "x");
            // The last argument is a column count; passing x.cols() makes the residual cover the
            // full width of x.
            const T r = nmf::residual<T>(x, matrix_of<T>(args[1], "w"), matrix_of<T>(args[2], "h"), x.cols());
            // Python floats are doubles, and widening a float32 residual to double is exact.
            return PyFloat_FromDouble(static_cast<double>(r));
        };
        return is_single(args[0]) ? run(0.0f) : run(0.0);
    });
}

}  // namespace

// Adds the four entry points to the module's table. The names given here are the ones Python sees,
// and each is repeated at the start of its signature text.
void add_nmf_methods(Methods& m) {
    m.add("randomized_svd", randomized_svd,
          "randomized_svd(x, r, seed)\n--\n\nLeading singular triplets (values, left rows, right rows) of x.");
    m.add("nndsvdar", nndsvdar, "nndsvdar(x, k, seed)\n--\n\nThe NNDSVDar start (W, H) of rank k.");
    m.add("weighted_nmf", weighted_nmf,
          "weighted_nmf(x, weights, rank, max_iter, seed, kl)\n--\n\nWeighted NMF (codes, H), Frobenius or KL.");
    m.add("nmf_residual", nmf_residual, "nmf_residual(x, w, h)\n--\n\nThe squared Frobenius norm of x - W H.");
}

}  // namespace sorvan::testkit
