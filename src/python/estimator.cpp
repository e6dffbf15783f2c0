// The estimator class Sorvan: construction, fitting and streaming, finalisation, prediction, probabilities, outlier
// scores, micro-cluster assignment and get_params. Each method parses its arguments, takes the object's borrow and
// hands the call to the core estimator (sorvan/estimator/), which asks for the rows in the precision it needs and
// runs its lock-free parts through the interpreter host.
//
// Mutating methods hold the object's exclusive borrow for the whole call, readers the shared one; the lock is
// released only around work that touches no Python object (leaf refits, the refinement, row labelling and
// scoring), and the borrow keeps every conflicting call off the estimator meanwhile.

#include "estimator.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "kit/kit.hpp"
#include "sorvan/estimator/life_cycle.hpp"
#include "sorvan/estimator/reads.hpp"
#include "sorvan/summary/order.hpp"

namespace sorvan::python {
using namespace estimator_class;

namespace {

// Binds the Python methods of Sorvan to the core estimator. Each method has a signature constant,
// a small function that turns arguments into rows or numbers and results into arrays, and a row in
// methods() that joins the two with a borrow mode. Fitting and streaming change the Estimator,
// which holds the settings and the fitted state; the reading functions take it as const. Calls
// that grow the tree also pass a memory estimate from tree_after along with their rows. Core
// failures come back as values and are raised here as Python exceptions.
constexpr Signature FIT_SIG{"fit", std::array{Param{"data"}}, "$self"};
constexpr Signature PARTIAL_FIT_SIG{"partial_fit", std::array{Param{"data", "None", true}}, "$self"};
constexpr Signature PREDICT_SIG{"predict", std::array{Param{"data"}}, "$self"};
constexpr Signature PREDICT_PROBA_SIG{"predict_proba", std::array{Param{"data"}}, "$self"};
constexpr Signature FIT_PREDICT_SIG{"fit_predict", std::array{Param{"data"}}, "$self"};
// The inner quotes are part of the default text, so the signature shows a Python string. The same
// default is written again in outlier_scores, and the two must agree.
constexpr Signature OUTLIER_SIG{"outlier_scores", std::array{Param{"data"}, Param{"metric", "\"radius\""}},
                                "$self"};
constexpr Signature ASSIGN_SIG{"assign_microclusters", std::array{Param{"data"}}, "$self"};
// These texts describe the defaults; the values used for omitted arguments are set in reach_of.
constexpr Signature REACHABILITY_SIG{"reachability", std::array{Param{"min_samples", "5"}, Param{"graph_degree", "0"}},
                                    "$self"};
constexpr Signature GET_PARAMS_SIG{"get_params", std::array{Param{"deep", "True"}}, "$self"};

// Moves the flat values into an array of n rows and k columns, so values has to hold n * k
// entries: 3 rows with 2 clusters need 6 and give shape (3, 2).
Ref table_array(estimator::Table t) {
    return to_array(std::move(t.values), {static_cast<npy_intp>(t.n), static_cast<npy_intp>(t.k)});
}

Ref get_params(const Estimator& e, const Args<1>& a) {
    if (a.given(0)) (void)to_bool(a[0], "deep");  // accepted and not used
    return report_keywords(e.settings);
}

// What streaming rows into the estimator's tree takes, as its check will expect it: into a new tree for a whole
// batch, else into the one it holds; before it a whole batch's canonical order where asked, whose permutation the
// tree's insertion holds.
AfterCopy tree_after(const Estimator& e, bool batch) {
    // The estimator is captured by reference, so the function must not outlive it. The callers
    // below hand it to a DenseRows that is local to the call, which ends before the estimator can
    // go away.
    return [&e, batch](std::size_t n, std::size_t dim, std::size_t scalar) {
        // A whole batch replaces the tree, so its leaves count from 0; a streamed chunk adds to
        // the leaves already held. With 300 leaves held, fit passes 0 here and partial_fit passes
        // 300.
        const std::uint64_t held = batch ? 0 : estimator::n_leaves(e.fitted);
        const double tree = room::tree_peak(estimator::leaf_clustering(e, dim, scalar), e.settings.tree.leaf_cap,
                                            held, n, e.settings.tree.max_leaves, !batch);
        // Canonical ordering concerns whole batches alone, so a streamed chunk needs the tree's
        // figure and nothing more, whatever the setting says.
        if (!batch || !e.settings.canonical_order) return tree;
        return order::peak_before(n, dim, scalar, tree);
    };
}

// Returns the object itself so that calls can be chained. The argument self is a borrowed
// reference, so Ref::borrow takes a new one for the caller; a failed fit raises before that line
// is reached.
Ref fit(PyObject* self, Estimator& e, const Args<1>& a) {
    DenseRows data(a[0], tree_after(e, true));
    Interpreter host;
    raise_if_failed(estimator::fit(e, data, host));
    return Ref::borrow(self);
}

// The presence of data selects between two core overloads: the one with rows streams them, the one
// with the host clusters what has been accumulated. The estimate uses batch = false because the
// existing tree is kept and grown.
Ref partial_fit(PyObject* self, Estimator& e, const Args<1>& a) {
    Interpreter host;
    if (a.given(0)) {
        DenseRows data(a[0], tree_after(e, false));
        raise_if_failed(estimator::partial_fit(e, data));
    } else {
        raise_if_failed(estimator::partial_fit(e, host));
    }
    return Ref::borrow(self);
}

// Uses the same whole-batch estimate as fit, since it also starts a new tree, but returns the
// training labels instead of the object.
Ref fit_predict(Estimator& e, const Args<1>& a) {
    DenseRows data(a[0], tree_after(e, true));
    Interpreter host;
    return to_array(value_or_raise(estimator::fit_predict(e, data, host)));
}

// No tree estimate goes with the rows here or in the other reading methods, because labelling adds
// nothing to the tree.
Ref predict(const Estimator& e, const Args<1>& a) {
    DenseRows data(a[0]);
    Interpreter host;
    return to_array(value_or_raise(estimator::predict(e, data, host)));
}

Ref predict_proba(const Estimator& e, const Args<1>& a) {
    DenseRows data(a[0]);
    Interpreter host;
    return table_array(value_or_raise(estimator::predict_proba(e, data, host)));
}

Ref outlier_scores(const Estimator& e, const Args<2>& a) {
    // The metric's name is not checked here: it goes to the core as given, and an error from there
    // is raised by value_or_raise.
    const std::string_view metric = a.given(1) ? to_str(a[1], "metric") : "radius";
    DenseRows data(a[0]);
    Interpreter host;
    return to_array(value_or_raise(estimator::outlier_scores(e, data, metric, host)));
}

Ref assign_microclusters(const Estimator& e, const Args<1>& a) {
    DenseRows data(a[0]);
    Interpreter host;
    return to_array(value_or_raise(estimator::assign_microclusters(e, data, host)));
}

// Converted before the borrow is taken.
struct Reach {
    std::uint64_t min_samples;
    std::uint64_t graph_degree;
};

// Runs as the argument converter of the reachability row in methods(). An omitted min_samples
// becomes 5 and an omitted graph_degree becomes 0, matching the texts in REACHABILITY_SIG.
Reach reach_of(const Args<2>& a) {
    return {or_default(a[0], "min_samples", to_u64, std::uint64_t{5}),
            or_default(a[1], "graph_degree", to_u64, std::uint64_t{0})};
}

Ref reachability(const Estimator& e, const Reach& r) {
    Interpreter host;
    optics::Readout out = value_or_raise(estimator::reachability(e, r.min_samples, r.graph_degree, host));
    // PyDict_New returns a new reference, or null on failure, which check has to catch before the
    // Ref takes ownership. From then on the Ref releases the dict if a later conversion raises.
    Ref d = Ref::steal(check(PyDict_New()));
    // The first two arrays follow the walk, the last two the leaf index. With order = [2, 0, 1],
    // reachability[0] belongs to leaf 2, whose core distance is core_distances[2].
    set_item(d.get(), "order", to_array(std::move(out.order)));
    set_item(d.get(), "reachability", to_array(std::move(out.reachability)));
    set_item(d.get(), "core_distances", to_array(std::move(out.core_distances)));
    set_item(d.get(), "weights", to_array(std::move(out.weights)));
    return d;
}

// ---------------------------------------------------------------------------------------------------------------
// The type
// ---------------------------------------------------------------------------------------------------------------

constexpr const char* PARTIAL_FIT_DOC =
    "With `data`, stream a chunk of rows into the tree without re-clustering; without data, run the global\n"
    "clustering over everything accumulated so far. Returns `self`. A chunk stopped by Ctrl-C keeps the rows\n"
    "streamed before the stop, in whole blocks of 256 from its first row (of fewer rows when they have more than\n"
    "4,096 columns, or their leaves keep more than 4,096 values of scatter: `feature=\"full\"` from 91 columns,\n"
    "`\"fd\"` from 129; a stop while a leaf of such rows splits, or the tree rebuilds, keeps the row that set it off).";
constexpr const char* PREDICT_PROBA_DOC =
    "Per-row posterior `p(c | x)` — `(n, k)`, columns aligned with `predict`, so\n"
    "`predict_proba(X).argmax(1) == predict(X)`. A mixture head scores the point itself; when a\n"
    "projection replaced the space the head clustered, the row's microcluster responsibilities are\n"
    "the closest defined answer. Raises for a head with no posterior at all. A table that does not fit in\n"
    "what the process may still take is refused with MemoryError before it is made, naming its bytes and the\n"
    "rows a call may pass.";
constexpr const char* OUTLIER_DOC =
    "Per-row outlier score: the distance from the centre of the cluster of the row's nearest leaf, over the\n"
    "cluster's RMS radius (`metric=\"radius\"`) or through its pooled covariance (`metric=\"mahalanobis\"`).\n"
    "Rows whose leaf is noise score `inf`. Requires a finalized clustering. The Mahalanobis metric factors a\n"
    "`dim` x `dim` matrix for each cluster the rows reach, a few at a time (as many as fill 64 MiB, one at\n"
    "least): factors that do not fit in what the process may still take are refused with MemoryError before\n"
    "they are made, naming their bytes.";
constexpr const char* ASSIGN_DOC =
    "Index of the leaf micro-cluster each row routes to, aligned with `microcluster_centers_`.";
constexpr const char* REACHABILITY_DOC =
    "OPTICS reachability plot over the leaf micro-clusters, as a dict of arrays: \"order\" (leaf indices in walk\n"
    "order), \"reachability\" (aligned with \"order\"; `inf` where a component starts), \"core_distances\" and\n"
    "\"weights\" (leaf order, aligned with `microcluster_centers_`). Each leaf counts as a point of its mass, and\n"
    "the walk follows the mutual-reachability spanning tree that `method=\"hdbscan\"` builds from the same\n"
    "`min_samples` and `graph_degree`. Needs a tree, not a finalized clustering.";
constexpr const char* GET_PARAMS_DOC =
    "Construction parameters as a dict. Internal: the `sorvan_cluster.Sorvan` Python wrapper reads\n"
    "this to recover the parameter set after `load`, exposing the scikit-learn `get_params` itself.";

}  // namespace

Estimator estimator_class::SorvanClass::construct(Keywords&& k) {
    // The python:: qualifier is needed: inside this member the plain name construct would find the
    // member itself. The empty braces leave the fitted part in its default state, so construction
    // does no fitting.
    return Estimator{python::construct(std::move(k)), {}};
}

// The borrow mode in each row must fit its function: those taking a mutable Estimator use WRITE,
// and those taking a const one use READ or READ_FIRST. Rows from the helper functions are moved in
// at fixed places, which sets the order of the table.
std::vector<MethodRow> estimator_class::SorvanClass::methods() {
    std::vector<MethodRow> t;
    t.push_back(Sorvan::method<PARTIAL_FIT_SIG, partial_fit, WRITE>(PARTIAL_FIT_DOC));
    t.push_back(Sorvan::method<FIT_SIG, fit, WRITE>(
        "Reset, build the tree from `data`, and cluster its leaves. Returns `self`."));
    t.push_back(Sorvan::method<PREDICT_SIG, predict, READ>(
        "Label new rows by their nearest leaf (requires a prior `fit` / `fit_predict`)."));
    t.push_back(Sorvan::method<PREDICT_PROBA_SIG, predict_proba, READ>(PREDICT_PROBA_DOC));
    t.push_back(Sorvan::method<FIT_PREDICT_SIG, fit_predict, WRITE>(
        "Reset, fit on `data`, and return the training labels in one call."));
    t.push_back(fit_constrained_method());
    for (MethodRow& m : diagnostic_methods()) t.push_back(std::move(m));
    t.push_back(Sorvan::method<OUTLIER_SIG, outlier_scores, READ>(OUTLIER_DOC));
    t.push_back(Sorvan::method<ASSIGN_SIG, assign_microclusters, READ>(ASSIGN_DOC));
    // The fourth template argument makes the row convert its arguments with reach_of, so
    // reachability receives a Reach instead of the raw Args.
    t.push_back(Sorvan::method<REACHABILITY_SIG, reachability, READ, reach_of>(REACHABILITY_DOC));
    t.push_back(mapper_method());
    t.push_back(Sorvan::method<GET_PARAMS_SIG, get_params, READ_FIRST>(GET_PARAMS_DOC));
    for (MethodRow& m : csr_methods()) t.push_back(std::move(m));
    for (MethodRow& m : persistence_methods()) t.push_back(std::move(m));
    return t;
}

std::vector<GetterRow> estimator_class::SorvanClass::getters() { return sorvan_getters(); }

// The pointer is not a new reference for the caller: exec_core wraps it with Ref::borrow to take
// its own.
PyObject* sorvan_type() { return Sorvan::type(); }

}  // namespace sorvan::python
