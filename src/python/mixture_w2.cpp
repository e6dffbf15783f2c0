// mixture_w2: the mixture-Wasserstein distance between two Gaussian mixtures given by their parameter arrays.
//
// Shapes are checked in a fixed order, then values: the distance would turn NaN, infinities and overflowing
// magnitudes into a number without complaint, so they are refused here, naming the argument. Every array is copied
// in logical order before the checks (any layout, either byte order; the weights must be contiguous all the same),
// so the distance, which runs without the lock, reads only what was checked.

#include <string>
#include <vector>

#include "functions.hpp"
#include "kit/kit.hpp"
#include "sorvan/summary/rows.hpp"
#include "sorvan/diagnostics/wasserstein.hpp"

namespace sorvan::python {
namespace {

namespace w2 = sorvan::wasserstein;

enum : std::size_t { WEIGHTS_A, MEANS_A, COVARIANCES_A, WEIGHTS_B, MEANS_B, COVARIANCES_B };

constexpr Signature MIXTURE_W2_SIG{
    "mixture_w2",
    std::array{Param{"weights_a"}, Param{"means_a"}, Param{"covariances_a"}, Param{"weights_b"}, Param{"means_b"},
               Param{"covariances_b"}},
};

constexpr const char* MIXTURE_W2_DOC =
    "Mixture-Wasserstein `MW2` between two fitted Gaussian mixtures.\n"
    "\n"
    "It takes the parameters (weights, means, and covariances as (k, d) variances or (k, d, d) matrices) rather\n"
    "than an estimator, so that a mixture fitted elsewhere (sklearn's `GaussianMixture`, an ELKI run, the same\n"
    "model at an earlier timestamp) can be compared without either side being converted into the other's object.";

constexpr const char* MSG_NO_COMPONENT = "a mixture needs at least one component";

// One mixture as the call holds it: weights, means and covariances copied row-major.
struct MixtureArrays {
    std::vector<double> weights;
    std::vector<double> means;        // k rows of d values
    std::vector<double> covariances;  // k rows of d variances, or k matrices of d x d values
    bool full = false;
    std::vector<w2::Spread> spreads;  // views into `covariances`

    w2::MixtureParams params(std::size_t d) const {
        return {weights, linalg::MatrixRef<double>(means.data(), weights.size(), d, d), spreads};
    }
};

std::string count(std::size_t n) { return std::to_string(n); }

std::vector<double> mixture_means(const ArrayArg<double>& means, std::size_t k, std::size_t d) {
    if (means.shape(0) != k || means.shape(1) != d) {
        raise_value_error("means must be (" + count(k) + ", " + count(d) + "), got (" + count(means.shape(0)) + ", " +
                          count(means.shape(1)) + ")");
    }
    return means.copy();
}

// The covariances of k components: (k, d) variances or (k, d, d) matrices.
std::vector<double> mixture_covs(const ArrayArg<double>& covs, std::size_t k, std::size_t d, bool& full) {
    const int nd = covs.ndim();
    const bool diagonal = nd == 2 && covs.shape(0) == k && covs.shape(1) == d;
    full = nd == 3 && covs.shape(0) == k && covs.shape(1) == d && covs.shape(2) == d;
    if (!diagonal && !full) {
        std::string shape;
        for (int axis = 0; axis < nd; ++axis) shape += (axis > 0 ? ", " : "") + count(covs.shape(axis));
        raise_value_error("covariances must be (" + count(k) + ", " + count(d) + ") diagonal or (" + count(k) + ", " +
                          count(d) + ", " + count(d) + ") full, got [" + shape + "]");
    }
    return covs.copy();
}

std::vector<w2::Spread> spreads(const MixtureArrays& m, std::size_t k, std::size_t d) {
    std::vector<w2::Spread> out;
    out.reserve(k);
    const double* base = m.covariances.data();
    for (std::size_t i = 0; i < k; ++i) {
        if (m.full) {
            out.push_back(w2::Spread{w2::Spread::Full{linalg::MatrixRef<double>(base + i * d * d, d, d, d)}});
        } else {
            out.push_back(w2::Spread{w2::Spread::Diagonal{std::span<const double>(base + i * d, d)}});
        }
    }
    return out;
}

// ValueError naming the argument when a value is NaN or infinite, or larger in magnitude than the distance can
// take without overflowing.
void check_values(std::span<const double> values, const char* name, double limit, const char* too_large) {
    if (!rows::all_finite<double>(values)) raise_value_error(std::string(name) + " contains NaN or infinite values");
    for (double v : values) {
        if (v > limit || v < -limit) raise_value_error(std::string(name) + too_large);
    }
}

constexpr const char* WEIGHTS_TOO_LARGE =
    " holds weights so large that their sum could overflow; divide them by a common factor";
constexpr const char* VALUES_TOO_LARGE =
    " holds values so large that the transport costs could overflow; scale the means of both mixtures by one factor "
    "and their covariances by its square";

PyObject* mixture_w2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded({nullptr, "mixture_w2"}, [&] {
        const auto a = parse(MIXTURE_W2_SIG, args, nargs, kwnames);
        const auto weights_a = array_arg_either_order<double>(a[WEIGHTS_A], "weights_a", 1);
        const auto means_a = array_arg_either_order<double>(a[MEANS_A], "means_a", 2);
        const auto covs_a = array_arg_either_order<double>(a[COVARIANCES_A], "covariances_a", ANY_NDIM);
        const auto weights_b = array_arg_either_order<double>(a[WEIGHTS_B], "weights_b", 1);
        const auto means_b = array_arg_either_order<double>(a[MEANS_B], "means_b", 2);
        const auto covs_b = array_arg_either_order<double>(a[COVARIANCES_B], "covariances_b", ANY_NDIM);

        MixtureArrays ma, mb;
        weights_a.require_contiguous();
        const std::size_t k_a = weights_a.size(), k_b = weights_b.size();
        if (k_b == 0) raise_value_error(MSG_NO_COMPONENT);
        weights_b.require_contiguous();
        if (k_a == 0) raise_value_error(MSG_NO_COMPONENT);
        ma.weights = weights_a.copy();
        mb.weights = weights_b.copy();
        const std::size_t d = means_a.shape(1);
        if (means_b.shape(1) != d) {
            raise_value_error("the two mixtures live in different dimensions: " + count(d) + " and " +
                              count(means_b.shape(1)));
        }
        ma.means = mixture_means(means_a, k_a, d);
        mb.means = mixture_means(means_b, k_b, d);
        ma.covariances = mixture_covs(covs_a, k_a, d, ma.full);
        mb.covariances = mixture_covs(covs_b, k_b, d, mb.full);

        const w2::SafeMagnitudes limit = w2::safe_magnitudes(d, k_a + k_b);
        check_values(ma.weights, "weights_a", limit.weight, WEIGHTS_TOO_LARGE);
        check_values(ma.means, "means_a", limit.mean, VALUES_TOO_LARGE);
        check_values(ma.covariances, "covariances_a", limit.covariance, VALUES_TOO_LARGE);
        check_values(mb.weights, "weights_b", limit.weight, WEIGHTS_TOO_LARGE);
        check_values(mb.means, "means_b", limit.mean, VALUES_TOO_LARGE);
        check_values(mb.covariances, "covariances_b", limit.covariance, VALUES_TOO_LARGE);

        ma.spreads = spreads(ma, k_a, d);
        mb.spreads = spreads(mb, k_b, d);
        const std::optional<double> distance =
            without_gil([&] { return w2::mixture_w2(ma.params(d), mb.params(d)); });
        if (!distance) raise_value_error("neither mixture may carry only non-positive weights");
        return check(PyFloat_FromDouble(*distance));
    });
}

}  // namespace

PyMethodDef* mixture_w2_def() {
    static const std::string doc = docstring(MIXTURE_W2_SIG, MIXTURE_W2_DOC);
    static PyMethodDef def = method_def("mixture_w2", mixture_w2, doc.c_str());
    return &def;
}

}  // namespace sorvan::python
