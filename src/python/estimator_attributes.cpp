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

using estimator::Fitted;

// An attribute of the fitted results alone.
template <Ref (*Read)(const Fitted&)>
Ref of_fitted(const Estimator& e) {
    // Lets a reader that needs only the fitted results stand where the getter expects a function
    // of the whole estimator. As the reader is a template argument, a new attribute needs just a
    // function from Fitted to Ref and a row in sorvan_getters().
    return Read(e.fitted);
}

// Shapes a flat row-major buffer into a two-dimensional array. The row count is not passed in but
// follows from the length: 12 values with dim 4 become 3 rows of 4, and an empty buffer with dim 4
// keeps its width as shape (0, 4).
Ref rows_array(std::vector<double> values, std::size_t dim) {
    const auto d = static_cast<npy_intp>(dim);
    // A width of 0 gives shape (0, 0) instead of a division by zero. The size is read here, before
    // the buffer is moved into the array, because a moved-from vector's size cannot be relied on.
    const npy_intp rows = d == 0 ? 0 : static_cast<npy_intp>(values.size()) / d;
    return to_array(std::move(values), {rows, d});
}

// Unlike rows_array, the table brings both of its extents, so nothing is derived from the length
// of its values.
Ref table_array(estimator::Table t) {
    return to_array(std::move(t.values), {static_cast<npy_intp>(t.n), static_cast<npy_intp>(t.k)});
}

// The four scalar readers from here to threshold() use the core's result directly, without
// value_or_raise: they have no failure to pass on, and they answer on an estimator that has not
// been fitted as well.
Ref n_clusters(const Fitted& f) { return to_python(estimator::clusters_found(f)); }

Ref n_leaves(const Fitted& f) { return to_python(estimator::n_leaves(f)); }

Ref n_rebuilds(const Fitted& f) { return to_python(estimator::rebuilds(f)); }

Ref threshold(const Fitted& f) { return to_python(estimator::threshold(f)); }

// Only the centres are moved out of the statistics, so `s.dim` still holds its value whichever
// argument is evaluated first.
Ref microcluster_centers(const Fitted& f) {
    LeafStats s = value_or_raise(estimator::microclusters(f));
    return rows_array(std::move(s.centers), s.dim);
}

// Without the centres: a tree of wide leaves gives its weights and radii without a table of their width.
Ref microcluster_weights(const Fitted& f) {
    return to_array(value_or_raise(estimator::microclusters(f, false)).weights);
}

// Takes the same reduced statistics as microcluster_weights(), with the centres left out by the
// `false`, so reading the radii does not need memory for a table as wide as the data.
Ref microcluster_radii(const Fitted& f) { return to_array(value_or_raise(estimator::microclusters(f, false)).radii); }

// A failure from the core, such as a head that has no posterior, becomes a Python exception in
// value_or_raise before any array is made.
Ref microcluster_proba(const Fitted& f) { return table_array(value_or_raise(estimator::leaf_posterior(f))); }

Ref components(const Fitted& f) { return table_array(value_or_raise(estimator::components(f))); }

// A scalar that can fail, unlike the counts above: without a projection there is no error to
// report, so the call raises rather than returning a placeholder number.
Ref reconstruction_err(const Fitted& f) { return to_python(value_or_raise(estimator::reconstruction_err(f))); }

// The centres, radii and sizes of the clusters each make their own call to estimator::clusters, so
// code that reads all three attributes has the statistics worked out three times.
Ref cluster_centers(const Fitted& f) {
    ClusterStats s = value_or_raise(estimator::clusters(f));
    return rows_array(std::move(s.centers), s.dim);
}

Ref cluster_radii(const Fitted& f) { return to_array(value_or_raise(estimator::clusters(f)).radii); }

Ref cluster_sizes(const Fitted& f) { return to_array(value_or_raise(estimator::clusters(f)).sizes); }

}  // namespace

// The rows of the class's attribute table. Each ties a reader, fixed at compile time, to the
// Python name and docstring users see; renaming a reader changes nothing in Python, while changing
// the string changes the public interface.
std::vector<GetterRow> sorvan_getters() {
    return {
        Sorvan::getter<of_fitted<n_clusters>>("n_clusters_",
            "Number of clusters found (distinct non-noise labels); `0` before fitting."),
        Sorvan::getter<of_fitted<n_leaves>>("n_leaves_", "Number of leaf micro-clusters currently in the tree."),
        Sorvan::getter<of_fitted<n_rebuilds>>("n_rebuilds_",
            "Number of times the CF-tree rebuilt (threshold-grew) under the leaf bound — high values mean\n"
            "the tree thrashed; raise `max_leaves` or `threshold`."),
        Sorvan::getter<of_fitted<threshold>>("threshold_",
            "Current absorption threshold of the CF-tree (grows as it rebuilds)."),
        Sorvan::getter<of_fitted<microcluster_centers>>("microcluster_centers_",
            "Microcluster (leaf) centroids — `(n_microclusters, dim)`. A table that does not fit in what the\n"
            "process may still take is refused with MemoryError, naming its bytes (`microcluster_weights_` and\n"
            "`microcluster_radii_` need no table of the leaves' width)."),
        Sorvan::getter<of_fitted<microcluster_weights>>("microcluster_weights_",
            "Microcluster effective point mass — `(n_microclusters,)`."),
        Sorvan::getter<of_fitted<microcluster_radii>>("microcluster_radii_",
            "Microcluster RMS radius `sqrt(ssd / weight)` — `(n_microclusters,)`."),
        Sorvan::getter<of_fitted<microcluster_proba>>("microcluster_proba_",
            "Per-microcluster GMM soft responsibilities — `(n_microclusters, k)`. Only the GMM heads have a\n"
            "posterior; raises otherwise. This is a *leaf-level* quantity: `predict_proba` scores the point\n"
            "itself, and only falls back to these rows when a projection replaced the head's feature space."),
        Sorvan::getter<of_fitted<components>>("components_",
            "The projection's components — `(rank, dim)`, rows unit-L2. With `projection=\"weighted-nmf\"` /\n"
            "`\"weighted-nmf-kl\"` they are the NMF parts `H`, ordered by descending energy: every leaf code is a\n"
            "nonnegative combination of them, so a row reads directly as a \"topic\" over features. With\n"
            "`\"svd\"` they are the CF-weighted principal directions of the leaf means. Requires a projection."),
        Sorvan::getter<of_fitted<reconstruction_err>>("reconstruction_err_",
            "Relative reconstruction error of the projection, `‖X̃ − W H‖_F / ‖X̃‖_F` over the leaf centroid\n"
            "matrix — how much of the compressed data the `rank` parts actually explain. Requires a projection."),
        Sorvan::getter<of_fitted<cluster_centers>>("cluster_centers_",
            "Macro-cluster centroids — `(n_clusters, dim)`; requires a finalized clustering. These are the\n"
            "Phase-3 summary centroids, the mass-weighted mean of each cluster's leaves. `refine` moves the\n"
            "centres `predict` scores against, not these: a Phase-4 sweep optimizes over raw points, so\n"
            "pooling its result back into the summary would make the paired `cluster_radii_` /\n"
            "`cluster_sizes_` describe a partition neither of them was computed under."),
        Sorvan::getter<of_fitted<cluster_radii>>("cluster_radii_",
            "Macro-cluster RMS radius — `(n_clusters,)`; requires a finalized clustering."),
        Sorvan::getter<of_fitted<cluster_sizes>>("cluster_sizes_",
            "Macro-cluster total point mass — `(n_clusters,)`; requires a finalized clustering."),
    };
}

}  // namespace sorvan::python::estimator_class
