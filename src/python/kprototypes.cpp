// The class KPrototypes: construction parameters, the fit into mixed micro-clusters, prediction, parameters and
// the prototype attributes.
//
// `fit` and `fit_predict` hold the exclusive borrow, readers the shared one. The fit checks and splits the rows with
// the lock held, releases it for the leader pass and the k-prototypes restarts, and stores the new model only once
// it is complete, warning and fit_predict's labels included, so a refused or stopped fit leaves the previous model
// in use. Prediction releases the lock while rows are labelled.

#include "kprototypes.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "kit/kit.hpp"
#include "sorvan/kprototypes/kprototypes.hpp"

namespace sorvan::python {
namespace {

namespace kp = sorvan::kprototypes;

constexpr const char* MSG_FIT_FIRST = "call fit() or fit_predict() first";
constexpr const char* MSG_DIM_MISMATCH = "dimension mismatch with previously fitted data";
// A NaN or infinite weight makes every cost the same, and a negative one rewards mismatches.
constexpr const char* MSG_BAD_GAMMA = "gamma must be a finite number >= 0";
constexpr const char* MSG_BAD_GAMMA_DIR = "gamma_dir must be a finite number >= 0";

bool weight_ok(double w) { return std::isfinite(w) && w >= 0.0; }
constexpr const char* MSG_ZERO_ITER =
    "max_iter must be >= 1: a zero-iteration fit returns its own initialisation, which for the mixture heads is "
    "every point in cluster 0";

struct KPrototypesRecord {
    kp::Params params;
    std::optional<kp::KpModel> model;  // absent until the first successful fit
};

// The keywords of KPrototypes, each the member of kp::Params it is converted into and reported from.
constexpr std::array KEYWORDS{
    member_keyword<&kp::Params::n_clusters>({"n_clusters", "8"}),
    member_keyword<&kp::Params::categorical>({"categorical", "..."}),
    member_keyword<&kp::Params::directional>({"directional", "..."}),
    member_keyword<&kp::Params::gamma>({"gamma", "None", true}),
    member_keyword<&kp::Params::gamma_dir>({"gamma_dir", "None", true}),
    member_keyword<&kp::Params::threshold>({"threshold", "0.0"}),
    member_keyword<&kp::Params::max_leaves>({"max_leaves", "2048"}),
    member_keyword<&kp::Params::max_iter>({"max_iter", "100"}),
    member_keyword<&kp::Params::n_init>({"n_init", "4"}),
    member_keyword<&kp::Params::seed>({"seed", "0"}),
};

constexpr Signature FIT_SIG{"fit", std::array{Param{"data"}}, "$self"};
constexpr Signature FIT_PREDICT_SIG{"fit_predict", std::array{Param{"data"}}, "$self"};
constexpr Signature PREDICT_SIG{"predict", std::array{Param{"data"}}, "$self"};
constexpr Signature GET_PARAMS_SIG{"get_params", std::array<Param, 0>{}, "$self"};

// The three blocks of `rows` under `roles`; ValueError for a categorical value that is not a code.
kp::SplitRows split_mixed(const Rows<double>& rows, std::span<const kp::Role> roles) {
    Expected<kp::SplitRows> split = kp::split(rows.as_slice(), rows.n(), rows.dim(), roles);
    if (!split) raise_value_error(split.error());
    return std::move(*split);
}

struct Built {
    kp::KpModel model;
    kp::SplitRows rows;  // the training rows, split, for fit_predict's labels
};

// The fit: checks and split with the lock held, the leader pass and the restarts without it, then the leaf-budget
// warning. Nothing of the estimator changes here.
Built build(const kp::Params& p, PyObject* data) {
    if (p.n_clusters == 0) raise_value_error(kp::MSG_NO_CLUSTERS);
    kp::SplitRows split;
    std::vector<kp::Role> roles;
    {
        const Rows<double> rows = flat_as<double>(data, rows::Mode::AsGiven);
        Expected<std::vector<kp::Role>> assigned = kp::assign_roles(rows.dim(), p.categorical, p.directional);
        if (!assigned) raise_value_error(assigned.error());
        roles = std::move(*assigned);
        split = split_mixed(rows, roles);
    }
    Expected<kp::KpModel> model = without_gil([&] { return kp::fit(split, std::move(roles), p); });
    if (!model) raise_value_error(model.error());
    warn_leaf_budget(model->leaves.size(), p.n_clusters, p.max_leaves, split.n);
    return {std::move(*model), std::move(split)};
}

std::vector<std::int64_t> label(const kp::KpModel& model, const kp::SplitRows& rows) {
    return without_gil([&] { return kp::predict(model, rows); });
}

// ---------------------------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------------------------

// The converted keywords; every value but the two weights and max_iter is checked by the fit.
KPrototypesRecord checked_record(kp::Params&& p) {
    if (p.gamma && !weight_ok(*p.gamma)) raise_value_error(MSG_BAD_GAMMA);
    if (p.gamma_dir && !weight_ok(*p.gamma_dir)) raise_value_error(MSG_BAD_GAMMA_DIR);
    if (p.max_iter == 0) raise_value_error(MSG_ZERO_ITER);
    return {std::move(p), std::nullopt};
}

// ---------------------------------------------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------------------------------------------

Ref fit(PyObject* self, KPrototypesRecord& r, const Args<1>& a) {
    r.model = build(r.params, a[0]).model;
    return Ref::borrow(self);
}

Ref fit_predict(KPrototypesRecord& r, const Args<1>& a) {
    Built built = build(r.params, a[0]);
    // The training rows split under the model's roles are exactly what predict(data) would label. They are
    // labelled before the model is stored, so a stop while they are labelled leaves the previous model in use.
    std::vector<std::int64_t> labels = label(built.model, built.rows);
    r.model = std::move(built.model);
    return to_array(std::move(labels));
}

Ref predict(const KPrototypesRecord& r, const Args<1>& a) {
    if (!r.model) raise_value_error(MSG_FIT_FIRST);
    const kp::KpModel& model = *r.model;
    kp::SplitRows split;
    {
        const Rows<double> rows = flat_as<double>(a[0], rows::Mode::AsGiven);
        if (rows.dim() != model.dim) raise_value_error(MSG_DIM_MISMATCH);
        split = split_mixed(rows, model.roles);
    }
    return to_array(label(model, split));
}

Ref get_params(const KPrototypesRecord& r, const Args<0>&) { return params_dict(KEYWORDS, r.params); }

// ---------------------------------------------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------------------------------------------

Ref n_clusters(const KPrototypesRecord& r) {
    return to_python(std::uint64_t{r.model ? r.model->n_clusters_found : 0});
}

// One of the three prototype tables, its row width, and the fault message when its length disagrees with it.
template <class T>
struct Table {
    std::vector<T> values;
    std::size_t width;
    const char* invariant;
};

// One table of freshly rebuilt prototypes as a (rows, width) array; `pick` chooses the table, the other two are
// dropped.
template <class Pick>
Ref prototype_table(const KPrototypesRecord& r, Pick pick) {
    if (!r.model) raise_value_error(MSG_FIT_FIRST);
    kp::Protos protos = kp::protos(*r.model);
    auto [table, width, what] = pick(protos, *r.model);
    require(table.size() == protos.rows * width, what);
    return to_array(std::move(table), {static_cast<npy_intp>(protos.rows), static_cast<npy_intp>(width)});
}

Ref centroids(const KPrototypesRecord& r) {
    return prototype_table(r, [](kp::Protos& p, const kp::KpModel& m) {
        return Table<double>{std::move(p.centroids), m.n_num, "centroids length is rows*n_num"};
    });
}

Ref modes(const KPrototypesRecord& r) {
    return prototype_table(r, [](kp::Protos& p, const kp::KpModel& m) {
        return Table<std::int64_t>{std::move(p.modes), m.n_cat, "modes length is rows*n_cat"};
    });
}

Ref directions(const KPrototypesRecord& r) {
    return prototype_table(r, [](kp::Protos& p, const kp::KpModel& m) {
        return Table<double>{std::move(p.directions), m.n_dir, "directions length is rows*n_dir"};
    });
}

// ---------------------------------------------------------------------------------------------------------------
// The type
// ---------------------------------------------------------------------------------------------------------------

constexpr const char* CLASS_DOC_TEXT =
    "K-prototypes clustering for mixed numeric, categorical and directional data: the classic\n"
    "numeric-plus-categorical method extended by a third block. `categorical` lists the column indices that hold\n"
    "integer category codes, and `directional` the columns that together form one direction, which is\n"
    "L2-normalised per row; the remaining columns are numeric. Rows are summarised into bounded mixed\n"
    "micro-clusters by a flat leader pass, then k-prototypes clusters those. Computation is in double precision.";

struct KPrototypesClass {
    using Core = KPrototypesRecord;
    using Params = kp::Params;
    static constexpr const char* TYPE_NAME = "sorvan_cluster._core.KPrototypes";
    static constexpr const char* CLASS_DOC = CLASS_DOC_TEXT;
    static constexpr const auto& KEYWORDS = python::KEYWORDS;
    static Core construct(Params&& p) { return checked_record(std::move(p)); }
    using K = Class<KPrototypesClass>;

    static std::vector<MethodRow> methods() {
        return {
            K::method<FIT_SIG, fit, WRITE>(
                "Summarise `data` into mixed micro-clusters and cluster them; returns `self`."),
            K::method<FIT_PREDICT_SIG, fit_predict, WRITE>("Fit `data` and return the labels of its rows in one call."),
            K::method<PREDICT_SIG, predict, READ>("Label the rows of `data` by their nearest mixed micro-cluster."),
            K::method<GET_PARAMS_SIG, get_params, READ>(
                "Construction params as a dict (read by the Python wrapper's scikit-learn `get_params`)."),
        };
    }

    static std::vector<GetterRow> getters() {
        return {
            K::getter<n_clusters>("n_clusters_"),
            K::getter<centroids>(
                "cluster_centroids_",
                "Numeric cluster centroids, shape (n_clusters, n_numeric), in the input order of the numeric columns "
                "with\nthe other columns removed."),
            K::getter<modes>("cluster_modes_",
                             "Categorical cluster modes as integer codes, shape (n_clusters, n_categorical)."),
            K::getter<directions>(
                "cluster_directions_",
                "Directional cluster prototypes, shape (n_clusters, n_directional): each the normalised resultant "
                "R/|R|\nof its cluster. A cluster whose directions cancelled to (near) zero has no direction: an "
                "all-zero row."),
        };
    }
};

}  // namespace

PyObject* kprototypes_type() { return Class<KPrototypesClass>::type(); }

}  // namespace sorvan::python
