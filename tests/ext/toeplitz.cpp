// The stationary-covariance mixture heads, exposed for SciPy cross-checks: the Levinson and step-up recursions,
// one component's lags and covariance, and whole fits on leaves built from rows. The precision follows the dtype
// of `rows` (or the `single` flag where there are no rows).

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvan/clustering/gmm_toeplitz.hpp"
#include "sorvan/clustering/shared/stationary_cov.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;
namespace gt = sorvan::gmm_toeplitz;

gt::CovKind kind_of(std::uint64_t kind) { return static_cast<gt::CovKind>(static_cast<std::uint8_t>(kind)); }

// (phi, v): phi is (p + 1, max(p, 1)) with row j holding its j coefficients and zeros after them, as
// mixture_scores("ar", ...) reads it.
template <class T>
PyObject* ar_tuple(const typename StationaryCov<T>::Ar& ar) {
    // There is one row per order 0 .. p, so the width is p, or 1 when p = 0 to keep a column. For
    // p = 2 the flat buffer has 6 places: row 0 stays zero, row 1 fills place 2, and row 2 fills
    // places 4 and 5.
    const std::size_t rows = ar.phi.size();
    const std::size_t width = std::max<std::size_t>(rows > 0 ? rows - 1 : 0, 1);
    std::vector<double> phi(rows * width, 0.0);
    for (std::size_t j = 0; j < rows; ++j) {
        for (std::size_t h = 0; h < ar.phi[j].size(); ++h) phi[j * width + h] = static_cast<double>(ar.phi[j][h]);
    }
    Ref a = to_array(std::move(phi), {static_cast<npy_intp>(rows), static_cast<npy_intp>(width)});
    Ref v = to_array(std::vector<double>(ar.v.begin(), ar.v.end()));
    // "N" hands both references to the tuple, so they are released here and not dropped a second
    // time by the Refs.
    return Py_BuildValue("(NN)", a.release(), v.release());
}

// Reads any input NumPy can convert to float64, then converts it to T. The result is a copy of its
// own, so spans over it do not depend on the temporary array, which is gone on return.
template <class T>
std::vector<T> values_of(PyObject* obj) {
    const auto a = in_array<double>(obj);
    return std::vector<T>(a.values.begin(), a.values.end());
}

// A parameter's place in this array is its index in the parsed arguments: lags is a[0], p is a[1],
// single is a[2]. Reordering the entries means renumbering the reads in the function below.
constexpr Signature levinson_sig{
    "toeplitz_levinson",
    std::array{Param{"lags"}, Param{"p"}, Param{"single", "False"}},
};

PyObject* toeplitz_levinson(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto a = parse(levinson_sig, args, nargs, kwnames);
        const std::size_t p = to_usize(a[1], "p");
        // The lags are converted inside the generic lambda because T is known only there; the flag
        // then picks the instantiation. The recursion thus runs wholly in float or double, while
        // ar_tuple returns float64 either way.
        const auto run = [&]<class T>() { return ar_tuple<T>(gt::levinson_full<T>(values_of<T>(a[0]), p)); };
        return or_default(a[2], "single", to_bool, false) ? run.template operator()<float>()
                                                           : run.template operator()<double>();
    });
}

constexpr Signature step_up_sig{
    "toeplitz_step_up",
    std::array{Param{"kappa"}, Param{"p"}, Param{"v_init"}, Param{"single", "False"}},
};

PyObject* toeplitz_step_up(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto a = parse(step_up_sig, args, nargs, kwnames);
        const std::size_t p = to_usize(a[1], "p");
        const double v_init = to_f64(a[2], "v_init");
        // Both kappa and v_init are brought to T before the recursion, so a single-precision run
        // does not mix in double inputs.
        const auto run = [&]<class T>() {
            return ar_tuple<T>(gt::step_up<T>(values_of<T>(a[0]), p, static_cast<T>(v_init)));
        };
        return or_default(a[3], "single", to_bool, false) ? run.template operator()<float>()
                                                           : run.template operator()<double>();
    });
}

constexpr Signature autocov_sig{
    "toeplitz_autocov",
    std::array{Param{"rows"}, Param{"leaf_of_row"}, Param{"weights"}, Param{"level"}, Param{"p", "None", true},
               Param{"feature", "'diagonal'"}},
};

// The lags r_0 .. r_p of a component over leaves built from the rows, or the d biased lags when p is None.
PyObject* toeplitz_autocov(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto a = parse(autocov_sig, args, nargs, kwnames);
        const double level = to_f64(a[3], "level");
        // An omitted argument tests as false in the parsed arguments, so the default kind is
        // supplied here and must match the text in the signature.
        const std::string_view feature = a[5] ? to_str(a[5], "feature") : std::string_view("diagonal");
        // The precision comes from the object as it was passed: only a float32 array selects
        // float, and lists, integers and other dtypes run in double. F then fixes both the kind of
        // the leaves and the scalar T.
        return with_kind_of(a[0], feature, [&]<class F>() {
            using T = typename F::Scalar;
            // The number of leaves is the highest index plus one, so an index that no row uses
            // still makes an empty leaf: indices 0, 2, 2 give three leaves, with leaf 1 empty.
            const auto leaves = leaves_from<F>(a[0], a[1]);
            const std::vector<T> c = values_of<T>(a[2]);
            const std::size_t d = leaves.front().dimension();
            const std::span<const F> s(leaves);
            // p selects the estimator as well as the number of lags. Passing p = d - 1 also asks
            // for d lags, but goes through component_autocov and not through the biased form that
            // None selects.
            const std::vector<T> r = a[4] ? gt::component_autocov(s, std::span<const T>(c), d, static_cast<T>(level),
                                                                  to_usize(a[4], "p"))
                                          : gt::component_autocov_biased(s, std::span<const T>(c), d,
                                                                         static_cast<T>(level));
            return to_array(std::vector<double>(r.begin(), r.end())).release();
        });
    });
}

constexpr Signature fit_cov_sig{
    "toeplitz_fit_cov",
    std::array{Param{"rows"}, Param{"leaf_of_row"}, Param{"weights"}, Param{"level"}, Param{"kind"},
               Param{"feature", "'diagonal'"}},
};

// One component's covariance: (phi, v) for the autoregressive kinds, (chol, logdet) for the Toeplitz kind.
PyObject* toeplitz_fit_cov(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto a = parse(fit_cov_sig, args, nargs, kwnames);
        const double level = to_f64(a[3], "level");
        const gt::CovKind kind = kind_of(to_u64(a[4], "kind"));
        const std::string_view feature = a[5] ? to_str(a[5], "feature") : std::string_view("diagonal");
        return with_kind_of(a[0], feature, [&]<class F>() -> PyObject* {
            using T = typename F::Scalar;
            const auto leaves = leaves_from<F>(a[0], a[1]);
            const std::vector<T> c = values_of<T>(a[2]);
            const auto cov = gt::fit_stationary_cov(std::span<const F>(leaves), std::span<const T>(c),
                                                    static_cast<T>(level), leaves.front().dimension(), kind);
            // The shape of the result follows the form the fit returned, not the `kind` argument.
            // If it is not the autoregressive form it has to be the Toeplitz one, since std::get
            // throws on any other.
            if (const auto* ar = std::get_if<typename StationaryCov<T>::Ar>(&cov.form)) return ar_tuple<T>(*ar);
            const auto& t = std::get<typename StationaryCov<T>::Toeplitz>(cov.form);
            const std::size_t d = t.chol.size();
            std::vector<double> chol;
            // The rows are joined into one buffer that is then shaped (d, d), so each must hold d
            // values, including the places above the diagonal.
            for (const auto& row : t.chol) chol.insert(chol.end(), row.begin(), row.end());
            Ref l = to_array(std::move(chol), {static_cast<npy_intp>(d), static_cast<npy_intp>(d)});
            return Py_BuildValue("(Nd)", l.release(), static_cast<double>(t.logdet));
        });
    });
}

constexpr Signature fit_sig{
    "toeplitz_fit",
    std::array{Param{"rows"}, Param{"leaf_of_row"}, Param{"k"}, Param{"kind"}, Param{"max_iter", "100"},
               Param{"seed", "0"}, Param{"mode", "'restarts'"}, Param{"feature", "'diagonal'"}},
};

// A fit on leaves built from the rows: one run (mode 'once'), the restart head ('restarts') or the automatic
// number of components up to k ('auto').
PyObject* toeplitz_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto a = parse(fit_sig, args, nargs, kwnames);
        const std::uint64_t k = to_u64(a[2], "k");
        const gt::CovKind kind = kind_of(to_u64(a[3], "kind"));
        const std::uint64_t max_iter = or_default(a[4], "max_iter", to_u64, std::uint64_t{100});
        const std::uint64_t seed = or_default(a[5], "seed", to_u64, std::uint64_t{0});
        const std::string_view mode = a[6] ? to_str(a[6], "mode") : std::string_view("restarts");
        const std::string_view feature = a[7] ? to_str(a[7], "feature") : std::string_view("diagonal");
        // Checked before any leaves are built. The fit below relies on it: whatever is neither
        // 'once' nor 'restarts' is taken there as 'auto'.
        if (mode != "once" && mode != "restarts" && mode != "auto") raise_value_error("unknown mode");
        return with_kind_of(a[0], feature, [&]<class F>() -> PyObject* {
            const auto leaves = leaves_from<F>(a[0], a[1]);
            const std::span<const F> s(leaves);
            // The fit needs no GIL because `s` views leaves held in C++ memory, not the NumPy
            // input. The three calls must return the same type, as the lambda has a single deduced
            // return type.
            auto fit = without_gil([&] {
                if (mode == "once") return gt::gmm_toeplitz_once(s, k, kind, max_iter, seed);
                if (mode == "restarts") return gt::gmm_toeplitz_kind(s, k, kind, max_iter, seed);
                return gt::gmm_toeplitz_auto_kind(s, k, kind, max_iter, seed);
            });
            // Both sizes are read before labels and logw are moved into arrays below; afterwards
            // the vectors could no longer be relied on for them. Five labels and three components
            // make 15 responsibilities, shaped (5, 3).
            const auto n = static_cast<npy_intp>(fit.labels.size());
            const auto kk = static_cast<npy_intp>(fit.mixture.logw.size());
            // A reference into the fitted mixture, not a copy. It stays valid below because only
            // logw is moved out of the mixture; the means are copied and returned as "levels".
            const auto& st = std::get<Kernel::Stationary>(fit.mixture.kernel.form);
            std::vector<double> resp(fit.responsibilities.begin(), fit.responsibilities.end());
            return Py_BuildValue("{s:N,s:N,s:d,s:N,s:N}", "labels", to_array(std::move(fit.labels)).release(),
                                 "responsibilities", to_array(std::move(resp), {n, kk}).release(),
                                 "log_likelihood", static_cast<double>(fit.log_likelihood), "logw",
                                 to_array(std::move(fit.mixture.logw)).release(), "levels",
                                 to_array(std::vector<double>(st.means)).release());
        });
    });
}

}  // namespace

// Each docstring is made from the Signature that parse also reads, so a changed parameter reaches
// both. The method name is a separate string here and has to be kept equal to the signature's by
// hand.
void add_toeplitz_methods(Methods& m) {
    m.add("toeplitz_levinson", toeplitz_levinson,
          docstring(levinson_sig, "Levinson-Durbin recursion: (phi, v) of every order up to p."));
    m.add("toeplitz_step_up", toeplitz_step_up,
          docstring(step_up_sig, "Step-up recursion from reflection coefficients: (phi, v)."));
    m.add("toeplitz_autocov", toeplitz_autocov, docstring(autocov_sig, "Lags of one stationary component."));
    m.add("toeplitz_fit_cov", toeplitz_fit_cov, docstring(fit_cov_sig, "Covariance of one stationary component."));
    m.add("toeplitz_fit", toeplitz_fit, docstring(fit_sig, "A stationary mixture fit on leaves built from rows."));
}

}  // namespace sorvan::testkit
