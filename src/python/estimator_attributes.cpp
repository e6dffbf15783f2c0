// The fitted attributes of Sorvan: counts, the tree's threshold, per-leaf and per-cluster statistics, the leaf
// posterior table and the projection's results. Each asks the core estimator on every access under the shared
// borrow and returns a new float64 array (or a Python scalar); nothing is cached and the estimator never changes.

#include <utility>
#include <vector>

#include "estimator.hpp"
#include "kit/kit.hpp"
#include "sorvan/estimator/attributes.hpp"

namespace sorvan::python::estimator_class {
namespace {

template <class F>
PyObject* attribute(PyObject* self, F&& f) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        return f(state_of(self).fitted).release();
    });
}

using estimator::Fitted;

Ref rows_array(std::vector<double> values, std::size_t dim) {
    const auto d = static_cast<npy_intp>(dim);
    const npy_intp rows = d == 0 ? 0 : static_cast<npy_intp>(values.size()) / d;
    return to_array(std::move(values), {rows, d});
}

Ref table_array(estimator::Table t) {
    return to_array(std::move(t.values), {static_cast<npy_intp>(t.n), static_cast<npy_intp>(t.k)});
}

PyObject* get_n_clusters(PyObject* self, void*) {
    return attribute(self, [](const Fitted& f) { return to_python(estimator::clusters_found(f)); });
}

PyObject* get_n_leaves(PyObject* self, void*) {
    return attribute(self, [](const Fitted& f) { return to_python(estimator::n_leaves(f)); });
}

PyObject* get_n_rebuilds(PyObject* self, void*) {
    return attribute(self, [](const Fitted& f) { return to_python(estimator::rebuilds(f)); });
}

PyObject* get_threshold(PyObject* self, void*) {
    return attribute(self, [](const Fitted& f) { return to_python(estimator::threshold(f)); });
}

PyObject* get_microcluster_centers(PyObject* self, void*) {
    return attribute(self, [](const Fitted& f) {
        LeafStats s = value_or_raise(estimator::microclusters(f));
        return rows_array(std::move(s.centers), s.dim);
    });
}

PyObject* get_microcluster_weights(PyObject* self, void*) {
    return attribute(self,
                     [](const Fitted& f) { return to_array(value_or_raise(estimator::microclusters(f)).weights); });
}

PyObject* get_microcluster_radii(PyObject* self, void*) {
    return attribute(self, [](const Fitted& f) { return to_array(value_or_raise(estimator::microclusters(f)).radii); });
}

PyObject* get_microcluster_proba(PyObject* self, void*) {
    return attribute(self, [](const Fitted& f) { return table_array(value_or_raise(estimator::leaf_posterior(f))); });
}

PyObject* get_components(PyObject* self, void*) {
    return attribute(self, [](const Fitted& f) { return table_array(value_or_raise(estimator::components(f))); });
}

PyObject* get_reconstruction_err(PyObject* self, void*) {
    return attribute(self, [](const Fitted& f) { return to_python(value_or_raise(estimator::reconstruction_err(f))); });
}

PyObject* get_cluster_centers(PyObject* self, void*) {
    return attribute(self, [](const Fitted& f) {
        ClusterStats s = value_or_raise(estimator::clusters(f));
        return rows_array(std::move(s.centers), s.dim);
    });
}

PyObject* get_cluster_radii(PyObject* self, void*) {
    return attribute(self, [](const Fitted& f) { return to_array(value_or_raise(estimator::clusters(f)).radii); });
}

PyObject* get_cluster_sizes(PyObject* self, void*) {
    return attribute(self, [](const Fitted& f) { return to_array(value_or_raise(estimator::clusters(f)).sizes); });
}

PyGetSetDef getter_table[] = {
    {"n_clusters_", get_n_clusters, nullptr,
     "Number of clusters found (distinct non-noise labels); `0` before fitting.", nullptr},
    {"n_leaves_", get_n_leaves, nullptr, "Number of leaf micro-clusters currently in the tree.", nullptr},
    {"n_rebuilds_", get_n_rebuilds, nullptr,
     "Number of times the CF-tree rebuilt (threshold-grew) under the leaf bound — high values mean\n"
     "the tree thrashed; raise `max_leaves` or `threshold`.",
     nullptr},
    {"threshold_", get_threshold, nullptr, "Current absorption threshold of the CF-tree (grows as it rebuilds).",
     nullptr},
    {"microcluster_centers_", get_microcluster_centers, nullptr,
     "Microcluster (leaf) centroids — `(n_microclusters, dim)`.", nullptr},
    {"microcluster_weights_", get_microcluster_weights, nullptr,
     "Microcluster effective point mass — `(n_microclusters,)`.", nullptr},
    {"microcluster_radii_", get_microcluster_radii, nullptr,
     "Microcluster RMS radius `sqrt(ssd / weight)` — `(n_microclusters,)`.", nullptr},
    {"microcluster_proba_", get_microcluster_proba, nullptr,
     "Per-microcluster GMM soft responsibilities — `(n_microclusters, k)`. Only the GMM heads have a\n"
     "posterior; raises otherwise. This is a *leaf-level* quantity: `predict_proba` scores the point\n"
     "itself, and only falls back to these rows when a projection replaced the head's feature space.",
     nullptr},
    {"components_", get_components, nullptr,
     "The projection's components — `(rank, dim)`, rows unit-L2. With `projection=\"weighted-nmf\"` /\n"
     "`\"weighted-nmf-kl\"` they are the NMF parts `H`, ordered by descending energy: every leaf code is a\n"
     "nonnegative combination of them, so a row reads directly as a \"topic\" over features. With\n"
     "`\"svd\"` they are the CF-weighted principal directions of the leaf means. Requires a projection.",
     nullptr},
    {"reconstruction_err_", get_reconstruction_err, nullptr,
     "Relative reconstruction error of the projection, `‖X̃ − W H‖_F / ‖X̃‖_F` over the leaf centroid\n"
     "matrix — how much of the compressed data the `rank` parts actually explain. Requires a projection.",
     nullptr},
    {"cluster_centers_", get_cluster_centers, nullptr,
     "Macro-cluster centroids — `(n_clusters, dim)`; requires a finalized clustering. These are the\n"
     "Phase-3 summary centroids, the mass-weighted mean of each cluster's leaves. `refine` moves the\n"
     "centres `predict` scores against, not these: a Phase-4 sweep optimizes over raw points, so\n"
     "pooling its result back into the summary would make the paired `cluster_radii_` /\n"
     "`cluster_sizes_` describe a partition neither of them was computed under.",
     nullptr},
    {"cluster_radii_", get_cluster_radii, nullptr,
     "Macro-cluster RMS radius — `(n_clusters,)`; requires a finalized clustering.", nullptr},
    {"cluster_sizes_", get_cluster_sizes, nullptr,
     "Macro-cluster total point mass — `(n_clusters,)`; requires a finalized clustering.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


}  // namespace

PyGetSetDef* sorvan_getters() { return getter_table; }

}  // namespace sorvan::python::estimator_class
