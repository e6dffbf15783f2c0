// The exact transport solver, exposed for cross-checks against linear programming and assignment solvers.

#include "sorvan/diagnostics/wasserstein.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

constexpr Signature transport_sig{"transport", std::array{Param{"a"}, Param{"b"}, Param{"cost"}}};

// The optimal total cost of shipping supplies a to demands b under an (n_a, n_b) cost matrix.
PyObject* transport(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto p = parse(transport_sig, args, nargs, kwnames);
        const auto a = in_array<double>(p[0]);
        const auto b = in_array<double>(p[1]);
        const auto cost = in_array<double>(p[2]);
        if (a.shape.size() != 1 || b.shape.size() != 1 || cost.shape.size() != 2 ||
            cost.shape[0] != static_cast<npy_intp>(a.values.size()) ||
            cost.shape[1] != static_cast<npy_intp>(b.values.size())) {
            raise_value_error("transport needs a (n_a,), b (n_b,) and cost (n_a, n_b)");
        }
        const linalg::MatrixRef<double> rows(cost.values.data(), a.values.size(), b.values.size(), b.values.size());
        return PyFloat_FromDouble(wasserstein::transport(a.values, b.values, rows));
    });
}

}  // namespace

void add_wasserstein_methods(Methods& m) {
    m.add("transport", transport, docstring(transport_sig, "Optimal transport cost between two finite masses."));
}

}  // namespace sorvan::testkit
