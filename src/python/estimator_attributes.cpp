// The fitted attributes of Sorvan: counts, the tree's threshold, per-leaf and per-cluster statistics, the leaf
// posterior table and the projection's results. Each is computed on every access under the shared borrow and
// returns a new float64 array (or a Python scalar); nothing is cached and the record never changes.

#include <set>
#include <vector>

#include "estimator.hpp"
#include "kit/kit.hpp"

namespace sorvan::python::estimator {
namespace {

constexpr const char* MSG_MICROCLUSTERS_BEFORE_FIT = "call fit() or partial_fit() before inspecting microclusters";
constexpr const char* MSG_NO_LEAF_POSTERIOR =
    "predict_proba posterior is only available after fit with method='gmm', 'gmm-full', 'mppca', 'mfa', 'vmf', "
    "'watson', 'gmm-toeplitz', 'gmm-toeplitz-full' or 'gmm-toeplitz-gs'";
constexpr const char* MSG_NO_COMPONENTS =
    "components_ is only available after fit with a projection ('weighted-nmf', 'weighted-nmf-kl' or 'svd')";
constexpr const char* MSG_NO_RECONSTRUCTION_ERR =
    "reconstruction_err_ is only available after fit with a projection ('weighted-nmf', 'weighted-nmf-kl' or "
    "'svd')";
constexpr const char* MSG_CLUSTERS_BEFORE_FINALIZE =
    "finalize first (fit / fit_predict / partial_fit with no args) before inspecting clusters";
constexpr const char* MSG_NOT_FITTED = "not fitted";

template <class F>
PyObject* attribute(PyObject* self, F&& f) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        return f(record_of(self)).release();
    });
}

PyObject* get_n_clusters(PyObject* self, void*) {
    return attribute(self, [](const SorvanRecord& r) {
        std::set<std::int64_t> distinct;
        if (r.labels)
            for (const std::int64_t l : *r.labels)
                if (l >= 0) distinct.insert(l);
        return to_python(distinct.size());
    });
}

PyObject* get_n_leaves(PyObject* self, void*) {
    return attribute(self, [](const SorvanRecord& r) {
        std::size_t m = 0;
        with_tree(r, [&](const auto& st) { m = st.n_leaves(); });
        return to_python(m);
    });
}

PyObject* get_n_rebuilds(PyObject* self, void*) {
    return attribute(self, [](const SorvanRecord& r) {
        std::uint64_t n = 0;
        with_tree(r, [&](const auto& st) { n = st.rebuilds(); });
        return to_python(n);
    });
}

PyObject* get_threshold(PyObject* self, void*) {
    return attribute(self, [](const SorvanRecord& r) {
        double t = 0.0;
        with_tree(r, [&](const auto& st) { t = static_cast<double>(st.threshold()); });
        return to_python(t);
    });
}

LeafStats leaf_stats_any(const SorvanRecord& r) {
    LeafStats s;
    if (!with_tree(r, [&](const auto& st) { s = st.leaf_stats(); })) raise_value_error(MSG_MICROCLUSTERS_BEFORE_FIT);
    return s;
}

PyObject* get_microcluster_centers(PyObject* self, void*) {
    return attribute(self, [](const SorvanRecord& r) {
        LeafStats s = leaf_stats_any(r);
        const auto d = static_cast<npy_intp>(s.dim);
        const npy_intp rows = d == 0 ? 0 : static_cast<npy_intp>(s.centers.size()) / d;
        return to_array(std::move(s.centers), {rows, d});
    });
}

PyObject* get_microcluster_weights(PyObject* self, void*) {
    return attribute(self, [](const SorvanRecord& r) { return to_array(std::move(leaf_stats_any(r).weights)); });
}

PyObject* get_microcluster_radii(PyObject* self, void*) {
    return attribute(self, [](const SorvanRecord& r) { return to_array(std::move(leaf_stats_any(r).radii)); });
}

PyObject* get_microcluster_proba(PyObject* self, void*) {
    return attribute(self, [](const SorvanRecord& r) {
        if (!r.proba) raise_value_error(MSG_NO_LEAF_POSTERIOR);
        const std::size_t k = r.proba->k;
        const std::size_t size = r.proba->values.size();
        if (k == 0 ? size != 0 : size % k != 0) raise_value_error(MSG_PROBA_MISMATCH);
        std::vector<double> copy = r.proba->values;
        const npy_intp rows = k == 0 ? 0 : static_cast<npy_intp>(size / k);
        return to_array(std::move(copy), {rows, static_cast<npy_intp>(k)});
    });
}

PyObject* get_components(PyObject* self, void*) {
    return attribute(self, [](const SorvanRecord& r) {
        if (!r.nmf_components) raise_value_error(MSG_NO_COMPONENTS);
        const auto& rows = *r.nmf_components;
        const std::size_t c = rows.empty() ? 0 : rows.front().size();
        std::vector<double> flat;
        flat.reserve(rows.size() * c);
        for (const auto& row : rows) {
            if (row.size() != c) raise_value_error("corrupt model: projection components of unequal length");
            flat.insert(flat.end(), row.begin(), row.end());
        }
        return to_array(std::move(flat), {static_cast<npy_intp>(rows.size()), static_cast<npy_intp>(c)});
    });
}

PyObject* get_reconstruction_err(PyObject* self, void*) {
    return attribute(self, [](const SorvanRecord& r) {
        if (!r.nmf_reconstruction_err) raise_value_error(MSG_NO_RECONSTRUCTION_ERR);
        return to_python(*r.nmf_reconstruction_err);
    });
}

ClusterStats cluster_stats_any(const SorvanRecord& r) {
    if (!r.labels) raise_value_error(MSG_CLUSTERS_BEFORE_FINALIZE);
    const std::size_t k = pipeline::cluster_count(*r.labels);
    ClusterStats s;
    const bool present = with_tree(r, [&](const auto& st) {
        check_labels_fit(r, st);
        s = st.cluster_stats(*r.labels, k);
    });
    if (!present) raise_value_error(MSG_NOT_FITTED);
    return s;
}

PyObject* get_cluster_centers(PyObject* self, void*) {
    return attribute(self, [](const SorvanRecord& r) {
        ClusterStats s = cluster_stats_any(r);
        const auto d = static_cast<npy_intp>(s.dim);
        const npy_intp rows = d == 0 ? 0 : static_cast<npy_intp>(s.centers.size()) / d;
        return to_array(std::move(s.centers), {rows, d});
    });
}

PyObject* get_cluster_radii(PyObject* self, void*) {
    return attribute(self, [](const SorvanRecord& r) { return to_array(std::move(cluster_stats_any(r).radii)); });
}

PyObject* get_cluster_sizes(PyObject* self, void*) {
    return attribute(self, [](const SorvanRecord& r) { return to_array(std::move(cluster_stats_any(r).sizes)); });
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

}  // namespace sorvan::python::estimator
