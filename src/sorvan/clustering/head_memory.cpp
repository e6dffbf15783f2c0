#include "head_memory.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "../summary/fd_sketch.hpp"
#include "head_traits.hpp"
#include "model.hpp"

namespace sorvan::model {

namespace {

// The restarts of the EM heads that run side by side (gmm.hpp, gmm_full.hpp, vmf.hpp, watson.hpp, mppca.hpp,
// mfa.hpp), and of the stationary heads (restarts() in gmm_toeplitz.cpp: 4 on a grid, else 8).
constexpr double EM_RESTARTS = 4.0;
constexpr double STATIONARY_RESTARTS = 8.0;

// What a leaf copy or a per-leaf matrix costs beside its values: the feature or matrix object and the allocator's
// header and rounding of each of its blocks. Narrow leaves are mostly this.
constexpr double OBJECT = 96.0;

// The neighbour lists of the graph heads (shared/graph.cpp, shared/knn.hpp) while they are built, per leaf, at the
// ten neighbours they keep: the exact graph's strip of 64 rows of distances, each leaf's nearest ten and both ends of
// every choice; or the approximate search's near and long-range links, their symmetric copies and the lists made of
// them. Both come to about 1,350 bytes a leaf (1,370 measured on 6,000 leaves).
constexpr double GRAPH_BUILD = 1536.0;
// The affinity graph once built: both ends of every link (twenty a leaf at most), and the offsets.
constexpr double GRAPH_HELD = 2.0 * 10.0 * 16.0 + 8.0;

// The approximate neighbour lists of `k` neighbours a leaf (knn::build and knn::symmetrise): the near and long-range
// links (three of each leaf's own, as many from later leaves), their copies at both ends and the symmetric lists,
// 80 bytes a listed neighbour, besides the offsets.
double neighbour_lists(double n, double k) { return n * (80.0 * (k + 6.0) + 32.0); }

// A k-means run (kmeans.cpp) at its peak beside the table it reads and the labels and centres it keeps: the
// seeding's weights, costs, nearest, trial and chosen distances in double and its measures in the leaves' precision
// (Lloyd's bounds, outcomes and member lists take less), and while the centres move, the next ones and their sums.
double kmeans_run(double n, double k, double row, double t) { return n * (56.0 + t) + 2.0 * k * row; }

// What a finished k-means run keeps until the best is chosen: its labels and centres.
double kmeans_kept(double n, double k, double row) { return 8.0 * n + k * row; }

// The leaf table (leaf_table.hpp): means, weights and scatter traces.
double table(double n, double row, double t) { return n * (row + 2.0 * t); }

// The labels a head hands back, and the pipeline's copy of them.
double handed(double n) { return 16.0 * n; }

// What a step holds: `sequential` bytes on the calling thread, and `side_by_side` bytes held by tasks alive at once
// on the pool's threads.
double tally(double sequential, double side_by_side = 0.0) { return sequential + side_by_side; }

// The bytes of the within-leaf covariance a leaf gives the heads that read it whole (covariance::leaf_moments, the
// Leiden graph): a dense d x d matrix, or the sketch's rows.
double covariance_bytes(const LeafShape& s) {
    const double d = static_cast<double>(s.d);
    const double t = static_cast<double>(s.scalar);
    if (s.feature == FeatureKind::Fd) {
        return static_cast<double>(FdSketch<double>::ell_for(static_cast<std::size_t>(s.d))) * d * t;
    }
    return d * d * t;
}

// The density heads (hdbscan.cpp, dcdist.cpp, scalespace.cpp) on n leaves of d values.
double density_need(const Kind& kind, const HeadParams& params, double n, double d, double lanes) {
    const double wide = 8.0 * d;
    if (std::holds_alternative<Kind::ScaleSpace>(kind.value)) {
        // The blobs; at each bandwidth the shifted positions, the modes, the kernel's constants and bounds (one of
        // them per value), each block's scratch and the points sampled between two modes; the labels of up to 15
        // bandwidths, and their copies when the grid narrows; and once a process, the values that check the vector
        // exponential (half a megabyte).
        return tally(n * (5.0 * wide + 400.0) + 24.0 * wide + 524288.0 + handed(n));
    }
    // The spanning tree over every pair: the core distances and edges it keeps, and while it grows each thread's
    // list of every leaf's distance, or the keys, parents and leaves outside the tree. With graph_degree, the
    // neighbour lists (of at least the leaves min_samples reaches, about ten with its default) and the candidate
    // edges they give.
    const auto [degree, least] = std::visit(
        [](const auto& k) -> std::pair<std::uint64_t, std::uint64_t> {
            if constexpr (requires { k.graph_degree; }) {
                return {k.graph_degree, k.min_samples == 0 ? 11 : k.min_samples};
            } else {
                return {0, 0};
            }
        },
        kind.value);
    const double spanning = 32.0 * n;
    double growing = n * std::max(24.0 * lanes, 48.0);
    if (degree > 0) {
        const double k = std::min(static_cast<double>(std::max(degree, least)), n);
        growing = neighbour_lists(n, k) + 24.0 * n * (k + 6.0);
    }
    // The leaf means in double and their weights; the edges copied, sorted and merged into a hierarchy (some 250
    // bytes a leaf), and what is cut from it: for HDBSCAN the condensed tree and the clusters its warning tries,
    // with a second spanning tree among them that each min_cluster_size tried on it copies, and the few vectors of d
    // values its test of two modes holds at once (a centre, the directions found and the one being found); for
    // dc-median the k-median tables of up to n_clusters centres under each node and the distances each centre
    // measures.
    const double points = n * (wide + 8.0) + spanning + handed(n);
    if (std::holds_alternative<Kind::Hdbscan>(kind.value)) {
        return tally(points + spanning + 222.0 * n + std::max(growing, 250.0 * n) + 6.0 * wide);
    }
    if (std::get<Kind::DcDist>(kind.value).objective == DcObjective::Center) {
        return tally(points + std::max(growing, 64.0 * n));
    }
    const double k = std::clamp(static_cast<double>(params.n_clusters), 1.0, std::max(n, 1.0));
    return tally(points + std::max(growing, 250.0 * n + 32.0 * n * (k + 1.0)));
}

}  // namespace

double feature_bytes(const LeafShape& s) noexcept {
    const double d = static_cast<double>(s.d);
    const double t = static_cast<double>(s.scalar);
    switch (s.feature) {
        case FeatureKind::Spherical:
            return t * d + 16.0 + OBJECT;
        case FeatureKind::Diagonal:
            return 2.0 * t * d + OBJECT;
        case FeatureKind::Full:
            return t * d + t * (d * (d + 1.0) / 2.0) + OBJECT;
        case FeatureKind::Fd:
            return t * d * (1.0 + static_cast<double>(FdSketch<double>::ell_for(static_cast<std::size_t>(s.d)))) +
                   OBJECT;
    }
    return 2.0 * t * d + OBJECT;
}

double head_need(const Kind& kind, const HeadParams& params, const LeafShape& shape, std::size_t lanes) {
    const double n = static_cast<double>(shape.n);
    const double d = static_cast<double>(shape.d);
    const double t = static_cast<double>(shape.scalar);
    const double row = d * t;          // one leaf mean, one centre, in the summary's precision
    const double wide = d * 8.0;       // the same in double
    const double square = d * d * t;   // one d x d matrix
    const double lanes_d = static_cast<double>(std::max<std::size_t>(lanes, 1));
    // One leaf's mean, weight and covariance as the covariance heads copy them (covariance::leaf_moments).
    const double moments = n * (row + t + covariance_bytes(shape) + OBJECT);

    const Method* method = kind.method();
    if (method == nullptr) return density_need(kind, params, n, d, lanes_d);
    const HeadSettings s = head_settings(*method, shape.n, params);
    const bool automatic = s.automatic();
    // The count fitted, or the largest an automatic search tries.
    const double k = static_cast<double>(automatic ? s.search_top(shape.n) : s.k);
    const double restarts = static_cast<double>(s.n_init);
    // The rule an estimator or the sparse road forms from labelled leaves: the clusters' centres and sums in double.
    const double centre_rule = 2.0 * k * wide;
    // The posterior rows a mixture hands back, and their copy in double.
    const double posterior = n * k * (t + 8.0);
    // What an EM run starts from: a k-means run of one restart and the labels and centres it keeps.
    const double start = kmeans_run(n, k, row, t) + kmeans_kept(n, k, row);
    // What each EM run keeps to its end: the responsibilities, the labels made of them, each leaf's log-normaliser
    // and the room of its row.
    const double em_rows = n * (k * t + 24.0);
    // `r` restarts side by side, each keeping `kept` to its end and holding `running` besides while it runs. In a
    // search every count starts its restarts anew, on whichever threads are free, and each thread keeps in its
    // malloc arena the pages of the runs it met, those of the smaller counts beside the larger ones that do not fit
    // in them (half as much again as the largest, measured on searches of 20 counts; fewer counts leave fewer): as
    // many runs as threads are held then, or as restarts, and the best count's fit besides.
    const double retained = 1.0 + 0.5 * std::min(k / 20.0, 1.0);
    const auto restarts_of = [&](double r, double kept, double running, bool search) {
        if (!search) return r * kept + std::min(r, lanes_d) * running;
        return retained * std::max(r, lanes_d) * (kept + running) + kept;
    };

    return std::visit(
        [&](const auto& m) -> double {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Method::KMeans>) {
                // The leaf table; each restart keeps its labels and centres until the best is chosen, and the runs
                // on the threads hold their seeding or Lloyd's bounds besides. A search tries the counts one after
                // another, keeping the best labels.
                return tally(table(n, row, t) + centre_rule + handed(n),
                             restarts_of(restarts, kmeans_kept(n, k, row), kmeans_run(n, k, row, t), automatic));
            } else if constexpr (std::is_same_v<M, Method::XMeans>) {
                // The table, the current and best labels, the members of every cluster and a table of those of the
                // cluster it tries to split; the current, best and candidate centres; the split's four restarts of
                // two centres side by side, one split after another, or a Lloyd run over all the leaves.
                const double split =
                    restarts_of(EM_RESTARTS, kmeans_kept(n, 2.0, row), kmeans_run(n, 2.0, row, t), true) + 8.0 * n;
                return tally(2.0 * table(n, row, t) + 48.0 * n + 6.0 * k * row + centre_rule + handed(n), split);
            } else if constexpr (std::is_same_v<M, Method::Gmm>) {
                // The table with the within-leaf variances; per run the rows it keeps, its means and variances
                // and the mixture made of them (means and inverse variances in double whatever the leaves'
                // precision), and while it runs its k-means start and centres, the working means and variances,
                // their logs, sums and the values before each M-step; throughout, the pooled variances and their
                // floor, which each run finds for itself, and the allocator's rounding of its small vectors (two
                // runs on two threads meet at this peak together).
                const double kept = em_rows + 2.0 * k * row + 2.0 * k * wide;
                const double running = std::max(7.0 * k * row, start) + 2.0 * row + 16.0 * OBJECT;
                const double shared = table(n, row, t) + n * row + 4.0 * row + posterior + handed(n);
                if (automatic) return tally(shared + 2.0 * kept + running);
                // A run drops its k-means result once read, and its working tables before it forms what it keeps:
                // at its iterations it holds the rows and six tables of k rows (means, variances, their logs, the
                // sums and the values before the M-step), or its start and the variances; at its end no more than
                // it keeps, its means and variances copied out before they go. A run on a thread takes the larger,
                // one done its rows and mixture.
                const double iterating =
                    std::max(6.0 * k * row, start + k * row) + em_rows + 2.0 * row + 16.0 * OBJECT;
                const double side = std::min(EM_RESTARTS, lanes_d);
                return tally(shared, (EM_RESTARTS - side) * kept + side * std::max(kept, iterating));
            } else if constexpr (std::is_same_v<M, Method::GmmFull>) {
                // The table, each leaf's covariance, the pooled covariance, and on each thread the E-step's block of
                // leaves. Per run what it keeps to its end: its rows, means, covariances and the factors the mixture
                // keeps (in double whatever the leaves' precision); while it runs, its k-means start and at most
                // one more table of k matrices, in the place of the mixture's before it is made (the scatters of the
                // M-step), and the matrices being made: a factor, its inverse and the factor's working copy.
                const double shared =
                    table(n, row, t) + moments + square + lanes_d * 16.0 * row + posterior + handed(n);
                const double kept = em_rows + k * square + k * d * (d * 8.0 + OBJECT) + 2.0 * k * row;
                const double running = start + 3.0 * square;
                if (automatic) return tally(shared + 2.0 * kept + running);
                return tally(shared, EM_RESTARTS * kept + std::min(EM_RESTARTS, lanes_d) * running);
            } else if constexpr (std::is_same_v<M, Method::Ward>) {
                // A copy of every leaf feature, merged in place; the active list, the chain and its flags, the
                // merges and their sort; the labels of a cut, and the centres of each cut the search scores.
                return tally((n + 3.0) * feature_bytes(shape) + 80.0 * n + 2.0 * k * wide + handed(n));
            } else if constexpr (std::is_same_v<M, Method::Agglomerative>) {
                // The means, weights, spreads, nearest neighbours and their dissimilarities; the merges, their sort
                // and a cut's labels; the centres of each cut a search scores.
                return tally(n * (row + 3.0 * t) + row + 80.0 * n + 2.0 * k * wide + handed(n));
            } else if constexpr (std::is_same_v<M, Method::Spectral>) {
                // The leaf means; the affinity graph, then beside it the Chebyshev blocks of k + 4 vectors (four of
                // them, and on each thread a filter's four vectors) or, up to 256 leaves, the dense n x n matrix and
                // its eigenvectors; then the embedding, its weights, and the k-means restarts on it side by side.
                const double m = k + 4.0;
                const double chebyshev = 4.0 * m * n * t + std::min(m, lanes_d) * 4.0 * n * t + n * k * t;
                const double dense = n <= 256.0 ? 4.0 * n * n * t : 0.0;
                const double cluster = n * k * t + 2.0 * n * t + restarts * kmeans_kept(n, k, k * t) +
                                       std::min(restarts, lanes_d) * kmeans_run(n, k, k * t, t);
                return tally(n * row + 4.0 * row + std::max(n * GRAPH_BUILD, n * GRAPH_HELD + chebyshev + dense) +
                             cluster + handed(n));
            } else if constexpr (std::is_same_v<M, Method::Leiden>) {
                // The leaf means the graph measures (in double), the graph, and the levels of the community search
                // (degrees, sizes, memberships and orders of each); with a covariance or tangent weight, each
                // leaf's matrix log or leading directions, kept in double. Each is made on a thread from the leaf's
                // covariance as a d x d matrix, with the eigen solver's working copy, its rotations and the
                // eigenvectors it hands back, then the scaled vectors and the log (or the directions), and a few
                // vectors of d values: four matrices at once, one leaf at a time on each thread.
                double held = n * wide + 4.0 * row + n * GRAPH_BUILD + 160.0 * n + handed(n);
                double each = 0.0;
                const double working = 4.0 * square + 4.0 * wide + 4.0 * OBJECT;
                if (m.cov_weight > 0.0) {
                    held += n * (d * d * 8.0 + OBJECT);
                    each = working;
                }
                if (m.tangent_weight > 0.0) {
                    held += static_cast<double>(m.tangent_rank) * n * wide + n * OBJECT;
                    each = working;
                }
                const double threads = std::min(n, lanes_d);
                return tally(held, threads * each);
            } else if constexpr (std::is_same_v<M, Method::KMedoids>) {
                // The table and its copy in double; each leaf's two or three nearest medoids (and the pair's copy
                // while a swap renews it), its distances to a candidate and the seeding's; the medoids' centres.
                return tally(table(n, row, t) + n * (wide + 16.0) + 160.0 * n + 2.0 * k * wide + 4.0 * row +
                             handed(n));
            } else if constexpr (std::is_same_v<M, Method::FuzzyCMeans>) {
                // The table and its copy in double; a run's seeding, memberships and distances; the best run's
                // memberships, and those the compaction and the result keep (the search's best besides).
                return tally(table(n, row, t) + n * (wide + 16.0) + kmeans_run(n, k, row, t) + 6.0 * k * wide +
                             5.0 * n * k * 8.0 + 24.0 * n + posterior + handed(n));
            } else if constexpr (std::is_same_v<M, Method::SphericalKMeans>) {
                // Restarts one after another: the best and the current run's labels, bounds, centres, sums and
                // previous centres. A search chooses the count with the von Mises-Fisher mixture's search first.
                const double lloyd = n * (56.0 + t) + 6.0 * k * row;
                double need = table(n, row, t) + lloyd + 8.0 * n + centre_rule + handed(n);
                if (automatic) {
                    const double fit = em_rows + 5.0 * k * row;
                    need = std::max(need, table(n, row, t) + restarts_of(EM_RESTARTS, fit, lloyd + 8.0 * n, true) +
                                              handed(n));
                }
                return tally(need);
            } else if constexpr (std::is_same_v<M, Method::Movmf>) {
                // Per run the rows it keeps and its directions, with the mixture's copy of them in double; while it
                // runs, its spherical k-means start (centres, sums and the previous centres) or the resultants and
                // the directions before each M-step. A search holds the best count's fit beside the restarts of the
                // count it tries.
                const double fit = em_rows + k * row + k * wide;
                const double begin = n * (64.0 + t) + 2.0 * k * row;
                const double shared = table(n, row, t) + 8.0 * row + posterior + handed(n);
                if (automatic) return tally(shared, restarts_of(EM_RESTARTS, fit, begin, true));
                // A run drops its start's labels once read, and its working tables before it forms what it keeps:
                // it holds three tables of k rows (its start's centres, sums and previous centres, or the directions,
                // resultants and directions before the M-step) beside its start's per-leaf arrays or its rows; at
                // its end no more than it keeps. A run on a thread takes the larger, one done what it keeps.
                const double iterating = std::max(n * (64.0 + t), em_rows) + 3.0 * k * row;
                const double side = std::min(EM_RESTARTS, lanes_d);
                return tally(shared, (EM_RESTARTS - side) * fit + side * std::max(fit, iterating));
            } else if constexpr (std::is_same_v<M, Method::Watson>) {
                // The table and the unit axes; per run the rows it keeps and its axes, with the mixture's copy of
                // them in double, and while it runs its seeding, each component's d x d scatter (and the one they
                // are copied from), the axes before each M-step and the power iterations' vectors; on each thread
                // a leaf's covariance as a d x d matrix and its block of projections. A search holds the best
                // count's fit beside the restarts of the count it tries.
                const double fit = em_rows + k * row + k * wide;
                const double running = n * 40.0 + (k + 1.0) * square + 6.0 * k * row;
                const double shared =
                    table(n, row, t) + n * row + posterior + lanes_d * (k * row + square + OBJECT) + handed(n);
                return tally(shared, restarts_of(EM_RESTARTS, fit, running, automatic));
            } else if constexpr (std::is_same_v<M, Method::GmmToeplitz> || std::is_same_v<M, Method::GmmToeplitzGs> ||
                                 std::is_same_v<M, Method::GmmToeplitzFull>) {
                // The stationary table of every leaf (its lags and spectra, in double). Each run, while it runs: a
                // table of the same size weighted for its components, the leaves centred on a component's level,
                // its scores and rows, and for the full Toeplitz head each component's d x d matrix and its factor.
                // Once done it keeps its rows and components (for the full Toeplitz head the factors, which the
                // mixture keeps in double, a copy on float leaves). The restarts of a count are kept until the best
                // is chosen, and a start that leaves the components alike is run again from k-means. A search runs
                // every count's restarts side by side on the pool, in order, and keeps each count's best fit.
                constexpr bool full = std::is_same_v<M, Method::GmmToeplitzFull>;
                const double runs = std::is_same_v<M, Method::GmmToeplitzGs> ? 4.0 : STATIONARY_RESTARTS;
                const double component = full ? 1.25 * square + (t < 8.0 ? d * d * 8.0 : 0.0) + 6.0 * wide
                                              : 2.0 * row;
                const auto fit = [&](double c) { return c * (component + n * t) + 24.0 * n; };
                const double running =
                    (n + 12.0) * wide + n * (row + k * t + 4.0 * t + 8.0) + (full ? 4.0 * square : 0.0);
                const double shared = table(n, row, t) + 3.0 * n * wide + 16.0 * wide + posterior + handed(n);
                if (!automatic) {
                    return tally(shared + start, (runs + 1.0) * fit(k) + std::min(runs, lanes_d) * running);
                }
                const double counts = k * (component + n * t) * (k + 1.0) / 2.0 + 24.0 * n * k;
                const double pending = std::min(runs * k, runs + lanes_d);
                return tally(shared + start + counts + fit(k),
                             pending * fit(k) + std::min(runs * k, lanes_d) * running);
            } else if constexpr (std::is_same_v<M, Method::Mppca> || std::is_same_v<M, Method::Mfa>) {
                // Each leaf's mean and covariance; per run its k-means start (on a table of its own), rows and each
                // component's loadings, their products and sums, and in each E-step the products of a block of
                // leaves with every component's directions (low_rank.hpp: at most 2^19 values, in a matrix each).
                const double q = static_cast<double>(std::min<std::uint64_t>(shape.d == 0 ? 0 : shape.d - 1, m.rank));
                const double per_component = (std::is_same_v<M, Method::Mfa> ? 5.0 : 4.0) * (q + 1.0) * row + 4.0 * row;
                const double kept = k * per_component + em_rows;
                const double block = std::min(n, std::max(1.0, 524288.0 / std::max(1.0, k * q * d)));
                const double products = block * (k * (q * row + OBJECT + 1.0) + t);
                const double begin = start + table(n, row, t) + products;
                const double shared = moments + 8.0 * n * row + 8.0 * row + 2.0 * square + posterior +
                                      lanes_d * (q + 2.0) * row + handed(n);
                if (automatic) return tally(shared + 2.0 * kept + begin);
                return tally(shared, EM_RESTARTS * kept + std::min(EM_RESTARTS, lanes_d) * begin);
            } else {
                static_assert(std::is_same_v<M, Method::Hyperbolic>);
                // The leaves on the hyperboloid, their weights and sums; the labels and costs of a run.
                return tally(2.0 * n * row + n * (t + 24.0) + 8.0 * k * row + centre_rule + handed(n));
            }
        },
        method->value);
}

}  // namespace sorvan::model
