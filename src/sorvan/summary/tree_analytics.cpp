// What the fitted tree tells without changing it: routing rows to leaf entries and the maps over rows built on it,
// per-cluster statistics and covariance factors, outlier scores, per-leaf statistics, the constrained labelling and
// the Mapper graph of the leaf entries. The life cycle (construction, streaming, the point rule) is in
// tree_state.cpp, which instantiates the class; the members here are instantiated one by one below.
#include "tree_state.hpp"

#include <algorithm>
#include <limits>

#include "../base/interrupt.hpp"
#include "../base/pool.hpp"
#include "../labelling/pipeline.hpp"

namespace sorvan {

namespace {

// A double field as it enters single-precision arithmetic, widened back: the value a float tree works with.
template <std::floating_point T>
double as_tree(double v) noexcept {
    // The narrowing is the point: for T = float a weight of 16777217 becomes 16777216 and one of
    // 1e-50 becomes 0, while for T = double the value passes through unchanged.
    return static_cast<double>(static_cast<T>(v));
}

// Reads the width from the first entry alone, so code that relies on it still checks the other
// entries' means against it. A tree without entries has width 0, which makes the buffers sized by
// it empty.
template <std::floating_point T>
std::size_t leaf_dim(const TreeState<T>& state) {
    return std::visit(
        [](const auto& t) -> std::size_t {
            if (t.entries.empty()) return 0;
            return t.entries.front().dimension();
        },
        state.tree());
}

// Row i of a flat buffer; the callers have checked that it holds n rows of dim values.
template <std::floating_point T>
std::span<const T> row_of(std::span<const T> rows, std::size_t i, std::size_t dim) {
    return rows.subspan(i * dim, dim);
}

template <std::floating_point T>
void check_rows(std::span<const T> rows, std::size_t n, std::size_t dim) {
    // Dividing instead of forming n * dim keeps huge sizes from overflowing, and n = 0 passes
    // before the division. With 10 values and n = 3 the quotient is 3, so dim = 3 passes and dim =
    // 4 fails.
    require(n == 0 || rows.size() / n >= dim, "row buffer shorter than n rows");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------------------------------------------

namespace {

// The entry a row routes to in one tree: greedy descent below a beam of 2, else the beam search.
template <class Tree>
std::uint64_t route_in(const Tree& t, std::span<const typename Tree::Scalar> row, std::uint64_t route_beam) {
    // A tree without entries (a sparse chunk of no rows) has nothing to route to.
    require(!t.entries.empty(), "routing in a tree without leaf entries");
    if (route_beam < 2) return t.nearest_entry(row);
    return tree::nearest_entry_beam(t, row, route_beam);
}

}  // namespace

// The result is a position in the tree's entry arena, the same index that per-entry labels and
// leaf tables use. A rebuild compacts that arena, so an index or label array made before one must
// not be used after it.
template <std::floating_point T>
std::uint64_t TreeState<T>::nearest_entry(std::span<const T> row, std::uint64_t route_beam) const {
    return std::visit([&](const auto& t) { return route_in(t, row, route_beam); }, tree_);
}

// The tree is selected once per call, not once per row.
template <std::floating_point T>
std::vector<std::int64_t> TreeState<T>::assign_microclusters(std::span<const T> rows, std::size_t n,
                                                             std::size_t dim, std::uint64_t route_beam) const {
    // This has to come before any row is cut out, because row_of does no checking of its own.
    check_rows(rows, n, dim);
    return std::visit(
        [&](const auto& t) {
            // Each row is routed on its own and the lambda writes nothing shared, so the blocks
            // need no order among themselves.
            return pool::map_row_blocks<std::int64_t>(n, [&](std::size_t i) {
                return static_cast<std::int64_t>(route_in(t, row_of(rows, i, dim), route_beam));
            });
        },
        tree_);
}

// Goes from row to entry to label: `labels` holds one value per leaf entry, not per row, and a
// negative noise label is handed on unchanged.
template <std::floating_point T>
std::vector<std::int64_t> TreeState<T>::route(std::span<const std::int64_t> labels, std::span<const T> rows,
                                              std::size_t n, std::size_t dim, std::uint64_t route_beam) const {
    check_rows(rows, n, dim);
    return std::visit(
        [&](const auto& t) {
            return pool::map_row_blocks<std::int64_t>(n, [&](std::size_t i) {
                const std::uint64_t e = route_in(t, row_of(rows, i, dim), route_beam);
                // The label count is not compared with the tree beforehand; the check is made for
                // the entry that a row actually reaches.
                require(e < labels.size(), "leaf entry without a label");
                return labels[e];
            });
        },
        tree_);
}

// Treats `table` as one row of k values per leaf entry and copies the row of the entry each input
// row routes to. With k = 3, input row 2 routed to entry 5 gets table values 15 to 17 in out[6] to
// out[8].
template <std::floating_point T>
void TreeState<T>::leaf_rows(const Proba& table, std::span<const T> rows, std::size_t n, std::size_t dim,
                             std::uint64_t route_beam, std::span<double> out) const {
    const std::size_t k = table.k;
    // The size must match exactly: every entry index the routing can return is then a full row of
    // the table, and the copy below needs no check of its own.
    require(table.values.size() == n_leaves() * k, "leaf table of another size than the tree");
    // Written as a division for the same reason as in check_rows, with k = 0 let through first.
    // `out` may be longer than n * k; the rest is left untouched.
    require(k == 0 || out.size() / k >= n, "a row table of fewer than n * k values");
    check_rows(rows, n, dim);
    std::visit(
        [&](const auto& t) {
            // Row i writes only its own k values of `out`, so blocks never touch each other's
            // output.
            pool::for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    const std::uint64_t e = route_in(t, row_of(rows, i, dim), route_beam);
                    std::copy_n(table.values.begin() + static_cast<std::ptrdiff_t>(e * k), k,
                                out.begin() + static_cast<std::ptrdiff_t>(i * k));
                }
            });
        },
        tree_);
}

// ---------------------------------------------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
ClusterStats TreeState<T>::cluster_stats(std::span<const std::int64_t> labels, std::size_t k) const {
    // Spherical summaries have their own statistics in the pipeline; every kind follows the same steps.
    if (const auto* t = std::get_if<CFTree<T, Spherical>>(&tree_)) {
        // This path returns before any of the code below, so a change to the steps there does not
        // reach spherical trees.
        return pipeline::compute_cluster_stats<T>(t->entries, labels, k);
    }
    // The other kinds take two passes, since the spread between entries can only be measured once
    // the centres are final. Entries of weight 1 at 0 and weight 3 at 4, without spread of their
    // own, give size 4, centre 12 / 4 = 3, between 1 * 9 + 3 * 1 = 12 and radius sqrt(12 / 4),
    // about 1.73.
    ClusterStats out;
    const std::size_t d = leaf_dim(*this);
    out.dim = d;
    out.sizes.assign(k, 0.0);
    out.centers.assign(k * d, 0.0);
    out.radii.assign(k, 0.0);
    std::vector<double> spread(k, 0.0);
    std::vector<double> between(k, 0.0);
    std::visit(
        [&](const auto& t) {
            const auto& entries = t.entries;
            require(labels.size() >= entries.size(), "fewer labels than leaf entries");
            auto cluster_of = [&](std::size_t i) -> std::optional<std::size_t> {
                // The sign is tested before the cast, because a negative label turned into an
                // unsigned index would become a huge number and fail the range check instead of
                // being skipped as noise.
                if (labels[i] < 0) return std::nullopt;
                const auto c = static_cast<std::size_t>(labels[i]);
                require(c < k, "label not below the cluster count");
                return c;
            };
            // Wide leaves make these passes long: they poll by the values read.
            interrupt::Work work;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const auto c = cluster_of(i);
                if (!c) continue;
                // Counted per entry by its width, so that a few wide entries poll as readily as
                // many narrow ones. The pass only reads the tree, so a stop here leaves it as it
                // was.
                work(d);
                const auto& f = entries[i];
                require(f.mean.size() >= d, "leaf mean shorter than the tree dimension");
                const double w = as_tree<T>(f.w);
                out.sizes[*c] += w;
                // The trace is already summed over the entry's weight (leaf_stats divides it by
                // the weight to get a squared radius), so it is added here without multiplying by
                // w.
                spread[*c] += static_cast<double>(f.trace());
                double* m = out.centers.data() + *c * d;
                // Until the division below, `centers` holds weighted sums of means, not centres.
                for (std::size_t j = 0; j < d; ++j) m[j] += w * static_cast<double>(f.mean[j]);
            }
            for (std::size_t c = 0; c < k; ++c) {
                // Negated so that a NaN size lands here too. A cluster without weight gets a
                // centre of zeros instead of the result of 0 / 0.
                if (!(out.sizes[c] > 0.0)) {
                    std::fill_n(out.centers.data() + c * d, d, 0.0);
                    continue;
                }
                for (std::size_t j = 0; j < d; ++j) out.centers[c * d + j] /= out.sizes[c];
            }
            // Second pass: the squared distance of each entry's mean from its cluster's finished
            // centre, weighted by the entry, is the part of the scatter that the traces do not
            // hold.
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const auto c = cluster_of(i);
                if (!c) continue;
                work(d);
                const auto& f = entries[i];
                const double* center = out.centers.data() + *c * d;
                double s = 0.0;
                for (std::size_t j = 0; j < d; ++j) {
                    const double delta = static_cast<double>(f.mean[j]) - center[j];
                    s += delta * delta;
                }
                // Uses the same rounded weight as the first pass, so that numerator and divisor of
                // the radius agree in a single-precision tree.
                between[*c] += as_tree<T>(f.w) * s;
            }
        },
        tree_);
    for (std::size_t c = 0; c < k; ++c) {
        // Total scatter is the spread inside the entries plus the spread between their means.
        // Clusters without weight keep the radius 0 they were given at the start, which
        // cluster_score reads as "do not scale".
        if (out.sizes[c] > 0.0) out.radii[c] = std::sqrt((spread[c] + between[c]) / out.sizes[c]);
    }
    return out;
}

template <std::floating_point T>
ClusterFactors TreeState<T>::cluster_chol(std::span<const std::int64_t> labels, std::size_t k,
                                          std::span<const double> centers, std::span<const std::uint8_t> wanted) const {
    const std::size_t d = leaf_dim(*this);
    // `centers` is row-major, one row of d values per cluster. The scatter is taken about these
    // centres as given; nothing here checks that they are the weighted means of the same labels.
    require(centers.size() >= k * d, "cluster centres shorter than k rows");
    require(wanted.empty() || wanted.size() == k, "a flag for each cluster, or none");
    ClusterFactors out(k);
    std::vector<double> delta(d);
    std::visit(
        [&](const auto& t) {
            const auto& entries = t.entries;
            require(labels.size() >= entries.size(), "fewer labels than leaf entries");
            // The entries of each cluster in index order: members[first[c], first[c + 1]).
            std::vector<std::size_t> first(k + 1, 0);
            // A counting sort. Labels {1, 0, -1, 1} with k = 2 count up to first = {0, 1, 2}, the
            // running sum makes it {0, 1, 3}, and the members become {1, 0, 3}: entry 1 for
            // cluster 0, entries 0 and 3 for cluster 1.
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (labels[i] < 0) continue;
                const auto c = static_cast<std::size_t>(labels[i]);
                require(c < k, "label not below the cluster count");
                ++first[c + 1];
            }
            for (std::size_t c = 0; c < k; ++c) first[c + 1] += first[c];
            std::vector<std::size_t> members(first[k]);
            // `next` moves forward as entries are placed, so it has to be a copy: `first` must
            // keep the range bounds for the loop over clusters.
            std::vector<std::size_t> next(first.begin(), first.end() - 1);
            // No range check is needed in this second walk, as the counting loop has already
            // refused any label of k or more.
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (labels[i] >= 0) members[next[static_cast<std::size_t>(labels[i])]++] = i;
            }
            // One cluster at a time, its scatter given back once it is factored: the factors and one scatter at
            // once, not a scatter per cluster besides. A leaf costs about 2 d^2 values, which the polls count.
            interrupt::Work work;
            for (std::size_t c = 0; c < k; ++c) {
                // A cluster skipped here keeps an empty factor, which cluster_score cannot tell
                // from a failed one, so callers must not score rows of clusters they did not ask
                // for.
                if (!wanted.empty() && !wanted[c]) continue;
                linalg::Matrix<double> s(d, d);
                double weight = 0.0;
                for (std::size_t m = first[c]; m < first[c + 1]; ++m) {
                    const std::size_t i = members[m];
                    work(2 * d * d);
                    const auto& f = entries[i];
                    require(f.mean.size() >= d, "leaf mean shorter than the tree dimension");
                    const double w = as_tree<T>(f.w);
                    weight += w;
                    for (std::size_t a = 0; a < d; ++a) delta[a] = static_cast<double>(f.mean[a]) - centers[c * d + a];
                    const linalg::Matrix<T> cov = f.cov_dense();
                    require(cov.rows() >= d && cov.cols() >= d, "leaf covariance smaller than the tree dimension");
                    for (std::size_t a = 0; a < d; ++a) {
                        for (std::size_t b = 0; b < d; ++b) {
                            // Moves the entry's covariance from its own mean to the cluster centre
                            // by adding the outer product of the offset. Here w does multiply,
                            // since the covariance is per unit of weight, unlike trace(). For d =
                            // 1, weight 2, mean 3, covariance 1 and centre 1 the sum grows by 2 *
                            // (2 * 2 + 1) = 10.
                            s(a, b) += w * (delta[a] * delta[b] + static_cast<double>(cov(a, b)));
                        }
                    }
                }
                // A cluster without weight, or with a NaN weight, is left without a factor. The
                // test for d = 0 also guards the division by d in the ridge.
                if (!(weight > 0.0) || d == 0) continue;
                work(d * d);
                for (double& x : s.values()) x /= weight;
                double trace = 0.0;
                for (std::size_t a = 0; a < d; ++a) trace += s(a, a);
                // The ridge is a millionth of the mean diagonal value, so it follows the scale of
                // the data. It lets a cluster that is flat in some direction be factored:
                // variances 4 and 0 give a trace of 4 and a ridge of 2e-6, and the diagonal
                // becomes 4.000002 and 0.000002.
                const double ridge = (1e-6 * trace) / static_cast<double>(d);
                // A cluster whose points all coincide has no spread to regularise; NaN ends in a failed factorisation.
                if (ridge <= 0.0) continue;
                for (std::size_t a = 0; a < d; ++a) s(a, a) += ridge;
                // Only the factor outlives this turn of the loop. Where none comes out,
                // cluster_score falls back to the plain distance.
                out[c] = linalg::cholesky_lower(linalg::MatrixRef<double>(s));
            }
        },
        tree_);
    return out;
}

namespace {

// The outlier score of a row in the cluster `label` (+inf for noise, a negative label): its distance from the
// cluster's centre, scaled by the cluster's radius or through its covariance factor (the plain distance where the
// cluster has none). `delta`: scratch of the row's width for the factor's solve, made once for many rows.
template <std::floating_point T>
double cluster_score(std::span<const T> row, std::int64_t label, const ClusterStats& stats, OutlierMetric metric,
                     const ClusterFactors& factors, std::vector<double>& delta) {
    // Has to precede the cast below, which would turn a negative label into a large index.
    if (label < 0) return std::numeric_limits<double>::infinity();
    const auto c = static_cast<std::size_t>(label);
    const std::size_t d = stats.dim;
    // The order matters: c is bounded by the number of radii before it enters the product (c + 1)
    // * d.
    require(c < stats.radii.size() && stats.centers.size() >= (c + 1) * d && row.size() >= d,
            "cluster statistics do not cover the row's cluster");
    const double* center = stats.centers.data() + c * d;
    auto euclidean = [&] {
        double s = 0.0;
        for (std::size_t j = 0; j < d; ++j) {
            const double diff = static_cast<double>(row[j]) - center[j];
            s += diff * diff;
        }
        return std::sqrt(s);
    };
    if (metric == OutlierMetric::Radius) {
        const double dist = euclidean();
        const double r = stats.radii[c];
        // A distance of 3 in a cluster of radius 1.5 scores 2. With a radius of 0, as for
        // coinciding points, the distance stays unscaled instead of becoming infinite or NaN.
        return r > 0.0 ? dist / r : dist;
    }
    require(c < factors.size(), "cluster factors do not cover the row's cluster");
    // Scores from this fallback are in the units of the data, while those through a factor have no
    // unit, so the two can meet in one result.
    if (!factors[c]) return euclidean();
    // After the first row of a given width this allocates nothing, which is why the callers hand
    // in the vector.
    delta.resize(d);
    for (std::size_t j = 0; j < d; ++j) delta[j] = static_cast<double>(row[j]) - center[j];
    const double q = linalg::mahalanobis_sq_from_chol(linalg::MatrixRef<double>(*factors[c]), delta);
    // Dividing by d takes the mean over the dimensions, so that wide rows do not score higher just
    // for being wide: the expected squared distance under the cluster's own covariance is d, which
    // puts a typical row near 1. With d = 4 and q = 16 the score is 2.
    return std::sqrt(q / static_cast<double>(d));
}

}  // namespace

// Routes the row first and scores it against the cluster of the entry it reaches, which need not
// be the cluster with the nearest centre. `labels` is per entry, and `factors` is read only for
// the Mahalanobis metric.
template <std::floating_point T>
double TreeState<T>::outlier_score(std::span<const T> row, std::span<const std::int64_t> labels,
                                   const ClusterStats& stats, OutlierMetric metric, const ClusterFactors& factors,
                                   std::uint64_t route_beam) const {
    const std::uint64_t e = nearest_entry(row, route_beam);
    require(e < labels.size(), "leaf entry without a label");
    // Stays empty, and so costs no allocation, unless a covariance factor is used.
    std::vector<double> delta;
    return cluster_score(row, labels[e], stats, metric, factors, delta);
}

// Scores each row on its own through outlier_score, so all the factors that the rows may need must
// exist at once. mahalanobis_scores is the counterpart that makes them in batches.
template <std::floating_point T>
std::vector<double> TreeState<T>::outlier_scores(std::span<const T> rows, std::size_t n, std::size_t dim,
                                                 std::span<const std::int64_t> labels, const ClusterStats& stats,
                                                 OutlierMetric metric, const ClusterFactors& factors,
                                                 std::uint64_t route_beam) const {
    check_rows(rows, n, dim);
    return pool::map_row_blocks<double>(n, [&](std::size_t i) {
        return outlier_score(row_of(rows, i, dim), labels, stats, metric, factors, route_beam);
    });
}

// Takes rows whose clusters are already known (`clusters`, one per row) and does no routing;
// `labels`, one per leaf entry, only serves to build the factors. Factors exist for at most
// `batch` clusters at a time, at the price of one walk over the rows per batch.
template <std::floating_point T>
std::vector<double> TreeState<T>::mahalanobis_scores(std::span<const T> rows, std::size_t n, std::size_t dim,
                                                     std::span<const std::int64_t> clusters,
                                                     std::span<const std::int64_t> labels, std::size_t k,
                                                     const ClusterStats& stats, std::size_t batch) const {
    check_rows(rows, n, dim);
    require(clusters.size() == n, "a cluster for each row");
    std::vector<std::uint8_t> reached(k, 0);
    for (const std::int64_t c : clusters) {
        if (c < 0) continue;
        // Checked here for all rows at once, so that the passes below can compare and index
        // without checking again.
        require(static_cast<std::size_t>(c) < k, "cluster not below the cluster count");
        reached[static_cast<std::size_t>(c)] = 1;
    }
    // Noise rows keep +inf; every other row is scored in the pass of its cluster's batch.
    std::vector<double> out(n, std::numeric_limits<double>::infinity());
    std::vector<std::uint8_t> wanted(k, 0);
    // At least one cluster per pass: with 0 the inner loop would take nothing, `to` would stay at
    // `from`, and the outer loop would never end.
    const std::size_t most = std::max<std::size_t>(batch, 1);
    for (std::size_t from = 0; from < k;) {
        std::size_t to = from;
        // Only reached clusters count towards the batch, while unreached ones are passed over for
        // free. With reached = {1, 0, 1, 1, 0} and a batch of 2 the ranges are [0, 3) and [3, 5).
        for (std::size_t taken = 0; to < k && taken < most; ++to) {
            wanted[to] = reached[to];
            taken += reached[to];
        }
        // A range without a reached cluster can only be the last one, where the loop above ran
        // into k; it needs neither factors nor a walk over the rows.
        if (std::find(wanted.begin() + from, wanted.begin() + to, 1) != wanted.begin() + to) {
            const ClusterFactors factors = cluster_chol(labels, k, stats.centers, wanted);
            pool::for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
                // One scratch vector per block, because blocks must not share it.
                std::vector<double> delta;
                for (std::size_t i = begin; i < end; ++i) {
                    const std::int64_t c = clusters[i];
                    // Rows of other ranges must be skipped, not just for speed: their clusters
                    // have no factor in this pass, and cluster_score would overwrite their result
                    // with the plain distance.
                    if (c < 0 || static_cast<std::size_t>(c) < from || static_cast<std::size_t>(c) >= to) continue;
                    out[i] = cluster_score(row_of(rows, i, dim), c, stats, OutlierMetric::Mahalanobis, factors, delta);
                }
            });
        }
        // Without this reset the next call of cluster_chol would factor the clusters of this range
        // again, and the number held at once would grow with each pass.
        std::fill(wanted.begin() + from, wanted.begin() + to, 0);
        from = to;
    }
    return out;
}

// Weights and radii come out in the order of the entry arena, so position i is the entry that
// routing calls i. The centres follow row-major in the same order, or stay empty when not asked
// for.
template <std::floating_point T>
LeafStats TreeState<T>::leaf_stats(bool centers) const {
    LeafStats out;
    std::visit(
        [&](const auto& t) {
            const auto& entries = t.entries;
            const std::size_t m = entries.size();
            const std::size_t d = m == 0 ? 0 : entries.front().dimension();
            out.dim = d;
            if (centers) out.centers.reserve(m * d);
            out.weights.reserve(m);
            out.radii.reserve(m);
            interrupt::Work work;
            for (const auto& f : entries) {
                // Checked even when no centres are wanted, so that the flag does not change which
                // trees are accepted.
                require(f.mean.size() >= d, "leaf mean shorter than the tree dimension");
                if (centers) {
                    work(d);
                    for (std::size_t j = 0; j < d; ++j) out.centers.push_back(static_cast<double>(f.mean[j]));
                }
                out.weights.push_back(f.w);
                const double trace = static_cast<double>(f.trace());
                // The weight is tested in the tree's precision but divided by in double. In a
                // float tree an entry of weight 1e-50 therefore gets radius 0, while a trace of 8
                // over a weight of 2 gives sqrt(4) = 2.
                out.radii.push_back(static_cast<T>(f.w) > T(0) ? std::sqrt(trace / f.w) : 0.0);
            }
        },
        tree_);
    return out;
}

// Clusters the leaf entries, not the rows, so the cost of a run follows the size of the tree and
// not the length of the stream behind it.
template <std::floating_point T>
kmeans::CopResult TreeState<T>::label_constrained(std::uint64_t k, std::span<const kmeans::LeafPair> must_link,
                                                  std::span<const kmeans::LeafPair> cannot_link,
                                                  std::uint64_t max_iter, std::uint64_t n_init,
                                                  std::uint64_t seed) const {
    return std::visit(
        [&](const auto& t) { return kmeans::cop_kmeans(t.entries, k, must_link, cannot_link, max_iter, n_init, seed); },
        tree_);
}

// Builds the graph from the leaf entries alone. A failure comes back in the Expected, which is
// passed on as it is.
template <std::floating_point T>
Expected<MapperGraph> TreeState<T>::mapper(const MapperParams& params) const {
    return std::visit(
        [&](const auto& t) {
            using F = typename std::remove_cvref_t<decltype(t)>::Feature;
            // The span is spelled out with the feature type of the visited tree, as a template
            // parameter is not deduced through the conversion from a vector. It views the entries
            // in place and copies none.
            return topology::mapper(std::span<const F>(t.entries), params);
        },
        tree_);
}

// The member bodies above are visible only in this source, so other sources can link to a member
// only if it is listed here for both double and float. A new member or a changed signature has to
// be repeated in this list.
template std::uint64_t TreeState<double>::nearest_entry(std::span<const double>, std::uint64_t) const;
template std::uint64_t TreeState<float>::nearest_entry(std::span<const float>, std::uint64_t) const;
template std::vector<std::int64_t> TreeState<double>::assign_microclusters(std::span<const double>, std::size_t,
                                                                           std::size_t, std::uint64_t) const;
template std::vector<std::int64_t> TreeState<float>::assign_microclusters(std::span<const float>, std::size_t,
                                                                          std::size_t, std::uint64_t) const;
template std::vector<std::int64_t> TreeState<double>::route(std::span<const std::int64_t>, std::span<const double>,
                                                            std::size_t, std::size_t, std::uint64_t) const;
template std::vector<std::int64_t> TreeState<float>::route(std::span<const std::int64_t>, std::span<const float>,
                                                           std::size_t, std::size_t, std::uint64_t) const;
template void TreeState<double>::leaf_rows(const Proba&, std::span<const double>, std::size_t, std::size_t,
                                           std::uint64_t, std::span<double>) const;
template void TreeState<float>::leaf_rows(const Proba&, std::span<const float>, std::size_t, std::size_t,
                                          std::uint64_t, std::span<double>) const;
template ClusterStats TreeState<double>::cluster_stats(std::span<const std::int64_t>, std::size_t) const;
template ClusterStats TreeState<float>::cluster_stats(std::span<const std::int64_t>, std::size_t) const;
template ClusterFactors TreeState<double>::cluster_chol(std::span<const std::int64_t>, std::size_t,
                                                        std::span<const double>, std::span<const std::uint8_t>) const;
template ClusterFactors TreeState<float>::cluster_chol(std::span<const std::int64_t>, std::size_t,
                                                       std::span<const double>, std::span<const std::uint8_t>) const;
template std::vector<double> TreeState<double>::mahalanobis_scores(std::span<const double>, std::size_t, std::size_t,
                                                                   std::span<const std::int64_t>,
                                                                   std::span<const std::int64_t>, std::size_t,
                                                                   const ClusterStats&, std::size_t) const;
template std::vector<double> TreeState<float>::mahalanobis_scores(std::span<const float>, std::size_t, std::size_t,
                                                                  std::span<const std::int64_t>,
                                                                  std::span<const std::int64_t>, std::size_t,
                                                                  const ClusterStats&, std::size_t) const;
template double TreeState<double>::outlier_score(std::span<const double>, std::span<const std::int64_t>,
                                                 const ClusterStats&, OutlierMetric, const ClusterFactors&,
                                                 std::uint64_t) const;
template double TreeState<float>::outlier_score(std::span<const float>, std::span<const std::int64_t>,
                                                const ClusterStats&, OutlierMetric, const ClusterFactors&,
                                                std::uint64_t) const;
template std::vector<double> TreeState<double>::outlier_scores(std::span<const double>, std::size_t, std::size_t,
                                                               std::span<const std::int64_t>, const ClusterStats&,
                                                               OutlierMetric, const ClusterFactors&,
                                                               std::uint64_t) const;
template std::vector<double> TreeState<float>::outlier_scores(std::span<const float>, std::size_t, std::size_t,
                                                              std::span<const std::int64_t>, const ClusterStats&,
                                                              OutlierMetric, const ClusterFactors&,
                                                              std::uint64_t) const;
template LeafStats TreeState<double>::leaf_stats(bool) const;
template LeafStats TreeState<float>::leaf_stats(bool) const;
template kmeans::CopResult TreeState<double>::label_constrained(std::uint64_t, std::span<const kmeans::LeafPair>,
                                                                std::span<const kmeans::LeafPair>, std::uint64_t,
                                                                std::uint64_t, std::uint64_t) const;
template kmeans::CopResult TreeState<float>::label_constrained(std::uint64_t, std::span<const kmeans::LeafPair>,
                                                               std::span<const kmeans::LeafPair>, std::uint64_t,
                                                               std::uint64_t, std::uint64_t) const;
template Expected<MapperGraph> TreeState<double>::mapper(const MapperParams&) const;
template Expected<MapperGraph> TreeState<float>::mapper(const MapperParams&) const;

}  // namespace sorvan
