// The class BregmanSorvan: eleven construction parameters, `fit_predict`, `get_params`, and the results of the last
// fit (`labels`, `n_leaves`).
//
// `fit_predict` holds the exclusive borrow, readers the shared one. The texts, n_clusters, beta and the tree sizes
// are checked before the input is converted, the row count before the domain scan; the fit runs without the lock,
// and the object changes only once it has succeeded.

#include "bregman.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "sorvan/bregman/fit.hpp"
#include "sorvan/clustering/keywords.hpp"

namespace sorvan::python {
namespace {

namespace bg = sorvan::bregman;

constexpr const char* MSG_FIT_FIRST = "call fit_predict() first";
constexpr const char* MSG_ZERO_ITER =
    "max_iter must be >= 1: a zero-iteration fit returns its own initialisation, which for the mixture heads is "
    "every point in cluster 0";

// The construction parameters as given: the texts are parsed at each fit, so a text a fit would refuse is still
// reported back unchanged.
struct BregmanSettings {
    std::uint64_t n_clusters = 8;
    std::string divergence = "kl";
    std::string method = "kmeans";
    double beta = 1.0;
    double threshold = 0.0;
    std::uint64_t branching = 50;
    std::uint64_t leaf_cap = 50;
    std::uint64_t max_leaves = 2048;
    std::uint64_t max_iter = 100;
    std::uint64_t n_init = 4;
    std::uint64_t seed = 0;
};

struct BregmanRecord {
    BregmanSettings settings;
    std::optional<std::vector<std::int64_t>> labels;  // absent until the first successful fit
    std::uint64_t n_leaves = 0;
};

// The keywords, each described once; the signature, the constructor and get_params read these rows.
constexpr std::array KEYWORDS{
    member_keyword<&BregmanSettings::n_clusters>({"n_clusters", "8"}),
    member_keyword<&BregmanSettings::divergence>({"divergence", "..."}),
    member_keyword<&BregmanSettings::method>({"method", "..."}),
    member_keyword<&BregmanSettings::beta>({"beta", "1.0"}),
    member_keyword<&BregmanSettings::threshold>({"threshold", "0.0"}),
    member_keyword<&BregmanSettings::branching>({"branching", "50"}),
    member_keyword<&BregmanSettings::leaf_cap>({"leaf_cap", "50"}),
    member_keyword<&BregmanSettings::max_leaves>({"max_leaves", "2048"}),
    member_keyword<&BregmanSettings::max_iter>({"max_iter", "100"}),
    member_keyword<&BregmanSettings::n_init>({"n_init", "4"}),
    member_keyword<&BregmanSettings::seed>({"seed", "0"}),
};

constexpr Signature FIT_PREDICT_SIG{"fit_predict", std::array{Param{"data"}}, "$self"};
constexpr Signature GET_PARAMS_SIG{"get_params", std::array<Param, 0>{}, "$self"};

// The checks that need no data, in their order: the divergence, the head, n_clusters, beta and the tree sizes.
// ValueError for the first that fails.
bg::Params checked_params(const BregmanSettings& s) {
    bg::Params p{.n_clusters = s.n_clusters,
                 .beta = s.beta,
                 .threshold = s.threshold,
                 .branching = s.branching,
                 .leaf_cap = s.leaf_cap,
                 .max_leaves = s.max_leaves,
                 .max_iter = s.max_iter,
                 .n_init = s.n_init,
                 .seed = s.seed};
    p.head = value_or_raise(bg::parse_head(s.method));
    if (p.n_clusters == 0) raise_value_error("n_clusters must be >= 1");
    if (!(std::isfinite(p.beta) && p.beta > 0.0)) raise_value_error("beta must be positive and finite");
    if (const Status sizes = keywords::check_tree_sizes(p.branching, p.leaf_cap, p.max_leaves); !sizes)
        raise_value_error(sizes.error());
    return p;
}

// Only max_iter is checked at construction, the rest at each fit.
BregmanRecord checked_record(BregmanSettings&& s) {
    if (s.max_iter == 0) raise_value_error(MSG_ZERO_ITER);
    return {std::move(s), std::nullopt, 0};
}

Ref fit_predict(BregmanRecord& r, const Args<1>& a) {
    const bg::DivKind kind = value_or_raise(bg::parse_divergence(r.settings.divergence));
    const bg::Params p = checked_params(r.settings);
    bg::Fit fit;
    {
        const Rows<double> rows = flat_as<double>(a[0], rows::Mode::AsGiven);
        if (rows.n() < p.n_clusters) raise_value_error("need at least n_clusters rows to fit");
        if (const Status domain = bg::validate(kind, rows.as_slice(), rows.dim()); !domain)
            raise_value_error(domain.error());
        fit = value_or_raise(without_gil([&] { return bg::fit(kind, rows.as_slice(), rows.n(), rows.dim(), p); }));
    }
    r.labels = fit.labels;
    r.n_leaves = fit.n_leaves;
    return to_array(std::move(fit.labels));
}

Ref get_params(const BregmanRecord& r, const Args<0>&) { return params_dict(KEYWORDS, r.settings); }

Ref labels(const BregmanRecord& r) {
    if (!r.labels) raise_value_error(MSG_FIT_FIRST);
    return to_array(std::vector<std::int64_t>(*r.labels));
}

Ref n_leaves(const BregmanRecord& r) { return to_python(r.n_leaves); }

constexpr const char* CLASS_DOC_TEXT =
    "Clustering for data whose natural geometry is a Bregman divergence rather than squared Euclidean: KL on the\n"
    "simplex, Itakura-Saito on spectra, logistic loss on probabilities. Rows stream into a CF-tree whose entries\n"
    "keep mean, weight and Bregman information; a head (\"kmeans\", \"ward\" or \"mixture\") clusters the entries\n"
    "and every row takes the label of its nearest entry.\n\n"
    "It is a separate estimator rather than a divergence keyword on `Sorvan` because combinations that would be\n"
    "legal to write there would not be legal to run: a Gaussian head reading a Bregman information as a variance,\n"
    "a chi-square gate applying a variance prior to a quantity that is not one.";

struct BregmanClass {
    using Core = BregmanRecord;
    using Params = BregmanSettings;
    static constexpr const char* TYPE_NAME = "sorvan_cluster._core.BregmanSorvan";
    static constexpr const char* CLASS_DOC = CLASS_DOC_TEXT;
    static constexpr const auto& KEYWORDS = python::KEYWORDS;
    static Core construct(Params&& s) { return checked_record(std::move(s)); }
    using K = Class<BregmanClass>;

    static std::vector<MethodRow> methods() {
        return {
            K::method<FIT_PREDICT_SIG, fit_predict, WRITE>("Fit and return the training-row labels."),
            K::method<GET_PARAMS_SIG, get_params, READ>(
                "Construction params as a dict (read by the Python wrapper's scikit-learn `get_params`)."),
        };
    }

    static std::vector<GetterRow> getters() {
        return {
            K::getter<labels>("labels", "Training-row labels from the last fit."),
            K::getter<n_leaves>("n_leaves", "Leaf count of the fitted tree."),
        };
    }
};

}  // namespace

PyObject* bregman_type() { return Class<BregmanClass>::type(); }

}  // namespace sorvan::python
