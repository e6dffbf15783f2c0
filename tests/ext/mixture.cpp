// Fitted mixtures and the diagonal, full-covariance, MPPCA and MFA heads, exposed for SciPy and scikit-learn
// cross-checks.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sorvan/clustering/shared/covariance.hpp"
#include "sorvan/clustering/gmm.hpp"
#include "sorvan/clustering/gmm_full.hpp"
#include "sorvan/clustering/mfa.hpp"
#include "sorvan/clustering/mppca.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/labelling/mixture.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;
using Rows = std::vector<std::vector<double>>;

// Splits an array whose shape is (outer, ...) into `outer` rows of the remaining values, or keeps a 1-D array.
Rows rows_of(const InArray<double>& a) {
    // Rejects a zero-dimensional array, which has no shape[0] to read.
    if (a.shape.empty()) raise_value_error("expected an array with at least one dimension");
    const std::size_t outer = static_cast<std::size_t>(a.shape[0]);
    // Dimensions after the first are flattened: shape (2, 3) gives 2 rows of 3, (2, 3, 4) gives 2
    // rows of 12, and a 1-D array of 4 values gives 4 rows of one value. The test on outer avoids
    // a division by zero.
    const std::size_t inner = outer == 0 ? 0 : a.values.size() / outer;
    Rows out(outer);
    for (std::size_t i = 0; i < outer; ++i) {
        out[i].assign(a.values.begin() + static_cast<std::ptrdiff_t>(i * inner),
                      a.values.begin() + static_cast<std::ptrdiff_t>((i + 1) * inner));
    }
    return out;
}

// A (K, m, c) array as K matrices of m rows of c values.
std::vector<Rows> mats_of(const InArray<double>& a) {
    if (a.shape.size() != 3) raise_value_error("expected a 3-D array");
    const auto k = static_cast<std::size_t>(a.shape[0]);
    const auto m = static_cast<std::size_t>(a.shape[1]);
    const auto c = static_cast<std::size_t>(a.shape[2]);
    std::vector<Rows> out(k, Rows(m, std::vector<double>(c)));
    // The last dimension varies fastest. For shape (2, 3, 4), the entry x = 1, i = 2, j = 3 is
    // read at (1 * 3 + 2) * 4 + 3 = 23, the last of the 24 values.
    for (std::size_t x = 0; x < k; ++x)
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < c; ++j) out[x][i][j] = a.values[(x * m + i) * c + j];
    return out;
}

// No parameter has a default. The array b has to be passed even for kind "diagonal", which does
// not use it, because all arrays are converted before the kind is looked at.
constexpr Signature mixture_scores_sig{
    "mixture_scores",
    std::array{Param{"kind"}, Param{"weights"}, Param{"means"}, Param{"a"}, Param{"b"}, Param{"rows"}},
};

// Builds a model of one kernel family and scores every row; returns (scores (n, K), logw).
// kind "diagonal": a = variances (K, d); "full": a = Cholesky factors (K, d, d), b = log-determinants (K);
// "low_rank": a = loadings (K, q, d), b = noise (K); "factor_analysis": a = loadings (K, q, d), b = noise (K, d);
// "toeplitz": means = levels (K), a = Cholesky factors, b = log-determinants; "ar": means = levels (K),
// a = predictors (K, p + 1, p) of which row j keeps its first j values, b = innovation variances (K, p + 1).
PyObject* mixture_scores(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto p = parse(mixture_scores_sig, args, nargs, kwnames);
        const std::string_view kind = to_str(p[0], "kind");
        const auto weights = in_array<double>(p[1]);
        const auto means = in_array<double>(p[2]);
        const auto a = in_array<double>(p[3]);
        const auto b = in_array<double>(p[4]);
        const auto rows = in_array<double>(p[5]);
        Mixture m;
        if (kind == "diagonal") {
            m = Mixture::diagonal<double>(weights.values, rows_of(means), rows_of(a));
        } else if (kind == "full") {
            m = Mixture::full<double>(weights.values, rows_of(means), mats_of(a), b.values);
        } else if (kind == "low_rank") {
            m = Mixture::low_rank<double>(weights.values, rows_of(means), mats_of(a), b.values);
        } else if (kind == "factor_analysis") {
            m = Mixture::factor_analysis<double>(weights.values, rows_of(means), mats_of(a), rows_of(b));
        } else if (kind == "toeplitz" || kind == "ar") {
            using SC = StationaryCov<double>;
            // Collects one covariance per matrix in a, so the length of a's first dimension sets
            // how many there are.
            std::vector<SC> covs;
            const auto mats = mats_of(a);
            // Only the "ar" branch reads these rows, which hold p + 1 variances per component. The
            // "toeplitz" branch takes its single log-determinant from the flat values.
            const Rows v = rows_of(b);
            for (std::size_t c = 0; c < mats.size(); ++c) {
                if (kind == "toeplitz") {
                    covs.push_back(SC{SC::Toeplitz{mats[c], b.values[c]}});
                } else {
                    Rows phi = mats[c];
                    // Row j predicts from j earlier values, so only its first j entries count.
                    // With p = 2, the three rows of length 2 end up with lengths 0, 1 and 2. Since
                    // j is at most p, resize only shortens a row of the documented shape.
                    for (std::size_t j = 0; j < phi.size(); ++j) phi[j].resize(j);
                    covs.push_back(SC{SC::Ar{std::move(phi), v[c]}});
                }
            }
            // The means go in flat here, as a stationary component has a single level and not a
            // vector of d means.
            m = Mixture::stationary<double>(weights.values, means.values, covs);
        } else {
            raise_value_error("unknown kind");
        }
        const Rows x = rows_of(rows);
        std::vector<double> out;
        std::vector<double> s;
        for (const auto& r : x) {
            // The buffer s is reused for every row, and its K scores are appended to out, which
            // becomes the flat (n, K) matrix.
            m.log_joint<double>(r, s);
            out.insert(out.end(), s.begin(), s.end());
        }
        const auto n = static_cast<npy_intp>(x.size());
        // K is asked of the model and not taken from s, which stays empty when there are no rows.
        // The result then still has the shape (0, K).
        const auto k = static_cast<npy_intp>(m.components());
        Ref scores = to_array(std::move(out), {n, k});
        Ref logw = to_array(std::vector<double>(m.logw));
        return Py_BuildValue("(NN)", scores.release(), logw.release());
    });
}

// Leaves in precision F::Scalar from the rows of `data` (n x d): row i joins leaf leaf_of[i], or forms a leaf of
// its own when leaf_of is empty.
template <class F>
std::vector<F> single_row_leaves(const InArray<double>& data, std::span<const std::int64_t> leaf_of = {}) {
    using T = typename F::Scalar;
    // Callers rely on this check when they read shape[1] after the leaves have been built.
    if (data.shape.size() != 2) raise_value_error("rows must be 2-D");
    const auto n = static_cast<std::size_t>(data.shape[0]);
    const auto d = static_cast<std::size_t>(data.shape[1]);
    if (!leaf_of.empty() && leaf_of.size() != n) raise_value_error("one leaf index per row");
    // With indices, the number of leaves is the largest index plus one. Indices 0, 2, 0 make three
    // leaves, and leaf 1 stays empty because no row names it.
    std::size_t n_leaves = leaf_of.empty() ? n : 0;
    for (const std::int64_t l : leaf_of) {
        // Negative values must be caught before the cast below, which would turn -1 into a huge
        // unsigned number.
        if (l < 0) raise_value_error("leaf indices must be non-negative");
        n_leaves = std::max(n_leaves, static_cast<std::size_t>(l) + 1);
    }
    std::vector<F> leaves(n_leaves, F::empty(d));
    std::vector<T> x(d);
    for (std::size_t i = 0; i < n; ++i) {
        // The input is always read as double and narrowed here, so the leaves add up points in
        // their own precision T.
        for (std::size_t j = 0; j < d; ++j) x[j] = static_cast<T>(data.values[i * d + j]);
        // Without indices each row goes to the leaf with its own number, so leaf i holds exactly
        // row i.
        leaves[leaf_of.empty() ? i : static_cast<std::size_t>(leaf_of[i])].add_point(x);
    }
    return leaves;
}

// Calls fn.template operator()<F>() for the feature kind named `feature`, in single or double precision.
template <class Fn>
PyObject* with_feature(std::string_view feature, bool single, Fn&& fn) {
    // Turns the run-time name and precision flag into a compile-time type: four feature kinds in
    // two scalar types, so fn is instantiated eight times. Each body passed in must therefore
    // compile for all eight, and a new kind needs one more line here.
    auto run = [&]<class T>() -> PyObject* {
        if (feature == "diagonal") return fn.template operator()<Diagonal<T>>();
        if (feature == "full") return fn.template operator()<Full<T>>();
        if (feature == "spherical") return fn.template operator()<Spherical<T>>();
        if (feature == "fd") return fn.template operator()<FdSketch<T>>();
        raise_value_error("unknown feature");
    };
    return single ? run.template operator()<float>() : run.template operator()<double>();
}

// Flattens the rows and widens them to double, whatever T is. The column count is passed in
// because it can't be read from the rows when there are none; the result then has the shape (0,
// cols).
template <class T>
Ref rows_array(const std::vector<std::vector<T>>& rows, npy_intp cols) {
    std::vector<double> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    return to_array(std::move(flat), {static_cast<npy_intp>(rows.size()), cols});
}

// The parts every EM result shares, as a dict; `extra` names the family's covariance parameters.
template <class Fit>
PyObject* em_result(Fit& fit, std::size_t n, std::size_t d, const char* extra_name, Ref extra) {
    // The component count comes from the fitted weights and not from the k that was asked for, so
    // the shapes match what the fit holds.
    const auto kk = static_cast<npy_intp>(fit.weights.size());
    // The responsibilities are widened to double and shaped (n, kk), so n has to be the number of
    // leaves the fit saw. That equals the number of input rows only when each row is its own leaf.
    std::vector<double> resp(fit.responsibilities.begin(), fit.responsibilities.end());
    std::vector<double> weights(fit.weights.begin(), fit.weights.end());
    // Each N takes over a released array. The labels and logw are moved out of fit, which callers
    // must not read from again. The key extra_name lets one format serve variances, covariances
    // and loadings.
    return Py_BuildValue(
        "{s:N,s:N,s:N,s:N,s:N,s:d,s:N}", "labels", to_array(std::move(fit.labels)).release(), "responsibilities",
        to_array(std::move(resp), {static_cast<npy_intp>(n), kk}).release(), "weights",
        to_array(std::move(weights)).release(), "means", rows_array(fit.means, static_cast<npy_intp>(d)).release(),
        extra_name, extra.release(), "log_likelihood", static_cast<double>(fit.log_likelihood), "logw",
        to_array(std::move(fit.mixture.logw)).release());
}

template <class F>
PyObject* fit_diagonal(const InArray<double>& data, std::uint64_t k, std::uint64_t max_iter, std::uint64_t seed,
                       bool once) {
    // Building the leaves and running EM both happen with the lock released, so nothing in this
    // lambda may use a Python object. The leaves end with the lambda, and everything read later
    // comes from fit.
    auto fit = without_gil([&] {
        const std::vector<F> leaves = single_row_leaves<F>(data);
        const std::span<const F> s(leaves);
        // Both calls have to return the same type, since the conditional expression yields one
        // result for the restart head and the single run.
        return once ? gmm::gmm_diagonal_once(s, k, max_iter, seed) : gmm::gmm_diagonal(s, k, max_iter, seed);
    });
    // Reading shape[1] is valid at this point because single_row_leaves has already rejected
    // anything that isn't 2-D.
    const auto d = static_cast<std::size_t>(data.shape[1]);
    Ref variances = rows_array(fit.variances, static_cast<npy_intp>(d));
    return em_result(fit, static_cast<std::size_t>(data.shape[0]), d, "variances", std::move(variances));
}

template <class F>
PyObject* fit_full(const InArray<double>& data, std::uint64_t k, std::uint64_t max_iter, std::uint64_t seed,
                   bool once) {
    auto fit = without_gil([&] {
        const std::vector<F> leaves = single_row_leaves<F>(data);
        const std::span<const F> s(leaves);
        return once ? gmm::gmm_full_once(s, k, max_iter, seed) : gmm::gmm_full(s, k, max_iter, seed);
    });
    const auto d = static_cast<std::size_t>(data.shape[1]);
    std::vector<double> covs;
    // Each covariance adds its d * d values to one flat buffer, which is then shaped (kk, d, d).
    // Two components in 3 dimensions give 18 values.
    for (const auto& c : fit.covariances) covs.insert(covs.end(), c.values().begin(), c.values().end());
    const auto kk = static_cast<npy_intp>(fit.covariances.size());
    const auto dd = static_cast<npy_intp>(d);
    return em_result(fit, static_cast<std::size_t>(data.shape[0]), d, "covariances",
                     to_array(std::move(covs), {kk, dd, dd}));
}

// The default texts repeat the fallbacks used in gmm_diagonal, such as 100 iterations and seed 0.
// A change to one needs the same change to the other.
constexpr Signature gmm_diagonal_sig{
    "gmm_diagonal",
    std::array{Param{"rows"}, Param{"k"}, Param{"max_iter", "100"}, Param{"seed", "0"},
               Param{"feature", "'diagonal'"}, Param{"single", "False"}, Param{"once", "False"}},
};

// Fits the diagonal mixture on one leaf per row (the restart head, or one run with once=True).
PyObject* gmm_diagonal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto p = parse(gmm_diagonal_sig, args, nargs, kwnames);
        const auto rows = in_array<double>(p[0]);
        const std::uint64_t k = to_u64(p[1], "k");
        const std::uint64_t max_iter = or_default(p[2], "max_iter", to_u64, std::uint64_t{100});
        const std::uint64_t seed = or_default(p[3], "seed", to_u64, std::uint64_t{0});
        const std::string_view feature = p[4] ? to_str(p[4], "feature") : std::string_view("diagonal");
        const bool single = or_default(p[5], "single", to_bool, false);
        const bool once = or_default(p[6], "once", to_bool, false);
        // The feature decides how a leaf summarises its points, not the covariance of the mixture,
        // so any of the four kinds can be combined with this head. The lambda runs before
        // with_feature returns, so capturing by reference is enough.
        return with_feature(feature, single, [&]<class F>() { return fit_diagonal<F>(rows, k, max_iter, seed, once); });
    });
}

// Differs from gmm_diagonal_sig in the function name and the default feature; the slot order is
// the same.
constexpr Signature gmm_full_sig{
    "gmm_full",
    std::array{Param{"rows"}, Param{"k"}, Param{"max_iter", "100"}, Param{"seed", "0"}, Param{"feature", "'full'"},
               Param{"single", "False"}, Param{"once", "False"}},
};

// Fits the full-covariance mixture on one leaf per row (the restart head, or one run with once=True).
PyObject* gmm_full(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto p = parse(gmm_full_sig, args, nargs, kwnames);
        const auto rows = in_array<double>(p[0]);
        const std::uint64_t k = to_u64(p[1], "k");
        const std::uint64_t max_iter = or_default(p[2], "max_iter", to_u64, std::uint64_t{100});
        const std::uint64_t seed = or_default(p[3], "seed", to_u64, std::uint64_t{0});
        const std::string_view feature = p[4] ? to_str(p[4], "feature") : std::string_view("full");
        const bool single = or_default(p[5], "single", to_bool, false);
        const bool once = or_default(p[6], "once", to_bool, false);
        return with_feature(feature, single, [&]<class F>() { return fit_full<F>(rows, k, max_iter, seed, once); });
    });
}

// The MPPCA or MFA head (or one run with once=True) on leaves built from the rows; the EM result's parts, with
// loadings as (k, q, d) and noise as (k) or (k, d).
template <class F>
PyObject* fit_low_rank(bool factor_analysis, const InArray<double>& data, std::span<const std::int64_t> leaf_of,
                       std::uint64_t k, std::uint64_t rank, std::uint64_t max_iter, std::uint64_t seed, bool once) {
    // Built outside the lambdas, unlike in fit_diagonal, because finish still needs the number of
    // leaves after the fit is done.
    const std::vector<F> leaves = single_row_leaves<F>(data, leaf_of);
    const std::span<const F> s(leaves);
    const auto d = static_cast<npy_intp>(data.shape[1]);
    // A generic lambda, because the two families return different fit types. The noise arrives as
    // a finished array, since its shape is the one part that differs: one value per component for
    // MPPCA, one per component and dimension for MFA.
    const auto finish = [&](auto& fit, Ref noise) {
        const auto kk = static_cast<npy_intp>(fit.loadings.size());
        // The rank is read from the first fitted loading matrix and not from the argument, and is
        // 0 when there are no components.
        const auto q = static_cast<npy_intp>(fit.loadings.empty() ? 0 : fit.loadings.front().rows());
        std::vector<double> loads;
        for (const auto& w : fit.loadings) loads.insert(loads.end(), w.values().begin(), w.values().end());
        // The Ref owns the dict until release, so it is freed if adding the noise entry fails.
        // Passing leaves.size() gives the responsibilities one row per leaf: three input rows
        // grouped as 0, 0, 1 give two rows.
        Ref out = Ref::steal(check(em_result(fit, leaves.size(), static_cast<std::size_t>(d), "loadings",
                                             to_array(std::move(loads), {kk, q, d}))));
        // PyDict_SetItemString adds its own reference and does not take over the caller's. Hence
        // get() and not release(), and the Ref drops its own share at the end.
        check(PyDict_SetItemString(out.get(), "noise", noise.get()));
        return out.release();
    };
    if (factor_analysis) {
        auto fit = without_gil([&] {
            return once ? mfa::mfa_once(s, k, rank, max_iter, seed) : mfa::mfa(s, k, rank, max_iter, seed);
        });
        // The noise array is built as an argument, before finish moves anything out of fit.
        return finish(fit, rows_array(fit.noise, d));
    }
    auto fit = without_gil([&] {
        return once ? mppca::mppca_once(s, k, rank, max_iter, seed) : mppca::mppca(s, k, rank, max_iter, seed);
    });
    return finish(fit, to_array(std::vector<double>(fit.noise.begin(), fit.noise.end())));
}

// Both low-rank heads share one parameter list, so low_rank_fit can use the same slot numbers for
// either. N is the number of Params and has to be raised when one is added.
template <std::size_t N>
constexpr Signature<N> low_rank_sig(const char* name) {
    return {name, std::array{Param{"rows"}, Param{"k"}, Param{"rank", "2"}, Param{"max_iter", "100"},
                             Param{"seed", "0"}, Param{"feature", "'full'"}, Param{"single", "False"},
                             Param{"once", "False"}, Param{"leaf_of_row", "None"}}};
}

constexpr auto mppca_sig = low_rank_sig<9>("mppca");
constexpr auto mfa_sig = low_rank_sig<9>("mfa");

// The low-rank heads on one leaf per row, or on the leaves leaf_of_row names.
template <bool FactorAnalysis>
PyObject* low_rank_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // The conditional works because both signatures have the same type, Signature<9>.
        auto p = parse(FactorAnalysis ? mfa_sig : mppca_sig, args, nargs, kwnames);
        const auto rows = in_array<double>(p[0]);
        const std::uint64_t k = to_u64(p[1], "k");
        const std::uint64_t rank = or_default(p[2], "rank", to_u64, std::uint64_t{2});
        const std::uint64_t max_iter = or_default(p[3], "max_iter", to_u64, std::uint64_t{100});
        const std::uint64_t seed = or_default(p[4], "seed", to_u64, std::uint64_t{0});
        const std::string_view feature = p[5] ? to_str(p[5], "feature") : std::string_view("full");
        const bool single = or_default(p[6], "single", to_bool, false);
        const bool once = or_default(p[7], "once", to_bool, false);
        // Holds the converted index array while groups refers to its values, so it must be
        // declared in this scope and not inside the if.
        std::optional<InArray<std::int64_t>> leaf_of;
        // An omitted argument arrives as null and an explicit None as Py_None; both mean one leaf
        // per row. An empty index array has the same effect, since single_row_leaves only tests
        // whether the span is empty.
        if (p[8] != nullptr && p[8] != Py_None) leaf_of.emplace(in_array<std::int64_t>(p[8]));
        const std::span<const std::int64_t> groups = leaf_of ? leaf_of->values : std::span<const std::int64_t>();
        return with_feature(feature, single, [&]<class F>() {
            return fit_low_rank<F>(FactorAnalysis, rows, groups, k, rank, max_iter, seed, once);
        });
    });
}

constexpr Signature pooled_covariance_sig{
    "pooled_covariance",
    std::array{Param{"rows"}, Param{"feature", "'full'"}, Param{"single", "False"}},
};

// The pooled covariance of one leaf per row, as the full-covariance EM computes it.
PyObject* pooled_covariance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto p = parse(pooled_covariance_sig, args, nargs, kwnames);
        const auto rows = in_array<double>(p[0]);
        const std::string_view feature = p[1] ? to_str(p[1], "feature") : std::string_view("full");
        const bool single = or_default(p[2], "single", to_bool, false);
        return with_feature(feature, single, [&]<class F>() -> PyObject* {
            const std::vector<F> leaves = single_row_leaves<F>(rows);
            // Reduces the leaves to their moments and pools these into one matrix. The interpreter
            // lock is held throughout, unlike in the EM fits.
            const auto pooled = covariance::global_cov(covariance::leaf_moments(std::span<const F>(leaves)));
            // Widened to double, so the returned array has the same type with single=True as
            // without it.
            std::vector<double> out(pooled.values().begin(), pooled.values().end());
            const auto d = static_cast<npy_intp>(pooled.rows());
            return to_array(std::move(out), {d, d}).release();
        });
    });
}

}  // namespace

void add_mixture_methods(Methods& m) {
    m.add("mixture_scores", mixture_scores, docstring(mixture_scores_sig, "Log-joint scores of a built mixture."));
    m.add("gmm_diagonal", gmm_diagonal, docstring(gmm_diagonal_sig, "Diagonal EM on one leaf per row."));
    m.add("gmm_full", gmm_full, docstring(gmm_full_sig, "Full-covariance EM on one leaf per row."));
    // The template argument selects the signature used for parsing, so it has to match the one
    // given to docstring: false goes with mppca_sig, true with mfa_sig.
    m.add("mppca", low_rank_fit<false>, docstring(mppca_sig, "MPPCA EM on one leaf per row or on grouped rows."));
    m.add("mfa", low_rank_fit<true>, docstring(mfa_sig, "MFA EM on one leaf per row or on grouped rows."));
    m.add("pooled_covariance", pooled_covariance,
          docstring(pooled_covariance_sig, "Pooled covariance of one leaf per row."));
}

}  // namespace sorvan::testkit
