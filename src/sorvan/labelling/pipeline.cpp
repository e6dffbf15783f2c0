#include "pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "../clustering/dcdist.hpp"
#include "../clustering/hdbscan.hpp"
#include "../clustering/scalespace.hpp"
#include "../base/fault.hpp"
#include "../clustering/head_traits.hpp"
#include "../clustering/leaf_table.hpp"
#include "../clustering/model.hpp"
#include "projection.hpp"

namespace sorvan::pipeline {

namespace {

template <std::floating_point T>
std::vector<double> widened(const std::vector<T>& values) {
    return std::vector<double>(values.begin(), values.end());
}

// The common record of a parametric head's result; the result is consumed.
template <std::floating_point T>
KindFit from_head_fit(model::HeadFit<T>&& fit, const Method& method) {
    KindFit out;
    out.labels.assign(fit.labels.begin(), fit.labels.end());
    out.mixture = std::move(fit.mixture);
    if (fit.posteriors) {
        Proba proba;
        proba.k = fit.posteriors->rows() == 0 ? 0 : fit.posteriors->width;
        proba.values = widened(fit.posteriors->values);
        out.proba.emplace(std::move(proba));
        fit.posteriors.reset();
    }
    if (fit.centers) {
        std::vector<std::int64_t> labels(fit.centers->labels.begin(), fit.centers->labels.end());
        std::vector<double> rows = widened(fit.centers->values);
        fit.centers.reset();
        if (head_traits(method).rule == model::Rule::Lorentz) {
            out.rule.emplace(PointRule::Lorentz{std::move(labels), std::move(rows)});
        } else if (const auto* fuzzy = std::get_if<Method::FuzzyCMeans>(&method.value)) {
            out.rule.emplace(PointRule::Fuzzy{std::move(labels), std::move(rows), fuzzy->fuzzifier});
        } else {
            out.rule.emplace(PointRule::Centers{std::move(labels), std::move(rows)});
        }
    }
    return out;
}

// The weight of the leaves: the rows they hold.
template <class F>
double total_weight(std::span<const F> leaves) {
    double total = 0.0;
    for (const F& leaf : leaves) {
        if (leaf.w > 0.0) total += leaf.w;
    }
    return total;
}

// The mean of the leaves' rows, of total weight `total` (> 0).
template <class F>
std::vector<double> common_mean(std::span<const F> leaves, double total) {
    std::vector<double> centre(leaves.front().dimension(), 0.0);
    for (const F& leaf : leaves) {
        if (!(leaf.w > 0.0)) continue;
        for (std::size_t j = 0; j < centre.size(); ++j) centre[j] += leaf.w * static_cast<double>(leaf.mean[j]);
    }
    for (double& c : centre) c /= total;
    return centre;
}

// The variance of the leaves' rows about their common mean, per column (the mean over the columns); NaN without
// weight.
template <class F>
double pooled_variance(std::span<const F> leaves) {
    const double total = total_weight(leaves);
    if (!(total > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t d = leaves.front().dimension();
    const std::vector<double> centre = common_mean(leaves, total);
    double scatter = 0.0;
    for (const F& leaf : leaves) {
        if (!(leaf.w > 0.0)) continue;
        double e = 0.0;
        for (std::size_t j = 0; j < d; ++j) {
            const double diff = static_cast<double>(leaf.mean[j]) - centre[j];
            e += diff * diff;
        }
        scatter += leaf.w * e + static_cast<double>(leaf.trace());
    }
    return scatter / (total * static_cast<double>(d));
}

// The geometric mean over the columns of the variance of the leaves' rows about their common mean, columns without
// variance left out; 0 when no column has any (NaN without weight).
template <class F>
double geometric_column_variance(std::span<const F> leaves) {
    using T = typename F::Scalar;
    const double total = total_weight(leaves);
    if (!(total > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t d = leaves.front().dimension();
    const std::vector<double> centre = common_mean(leaves, total);
    std::vector<double> scatter(d, 0.0);
    std::vector<T> within(d);
    for (const F& leaf : leaves) {
        if (!(leaf.w > 0.0)) continue;
        leaf.variances(within);
        for (std::size_t j = 0; j < d; ++j) {
            const double diff = static_cast<double>(leaf.mean[j]) - centre[j];
            scatter[j] += leaf.w * (diff * diff + static_cast<double>(within[j]));
        }
    }
    double logs = 0.0;
    std::size_t counted = 0;
    for (const double s : scatter) {
        if (!(s > 0.0)) continue;
        logs += std::log(s / total);
        ++counted;
    }
    return counted == 0 ? 0.0 : std::exp(logs / static_cast<double>(counted));
}

// The variance a head's variance floor is measured against (HeadTraits::floor_geometric says which); none for a
// head without a floor.
template <class F>
std::optional<double> floor_variance(std::span<const F> leaves, const Kind& kind) {
    if (!(head_traits(kind).variance_floor > 0.0) || leaves.empty()) return std::nullopt;
    return head_traits(kind).floor_geometric ? geometric_column_variance(leaves) : pooled_variance(leaves);
}

// What the caller receives of an HDBSCAN answer: the clusters that hold rows and those of them that stand on one
// leaf.
template <class F>
keywords::SingleLeafShape single_leaf_shape(std::span<const F> leaves, std::span<const std::int64_t> labels,
                                            std::span<const std::int64_t> row_labels) {
    const std::size_t k = cluster_count(labels);
    std::vector<std::uint64_t> leaf_count(k, 0);
    std::vector<double> rows(k, 0.0);
    for (std::size_t i = 0; i < labels.size() && i < leaves.size(); ++i) {
        if (labels[i] < 0) continue;
        const auto l = static_cast<std::size_t>(labels[i]);
        ++leaf_count[l];
        if (row_labels.empty() && leaves[i].w > 0.0) rows[l] += leaves[i].w;
    }
    // Rows are labelled by the leaf they reach, which need not be every leaf: a cluster no row reaches is not
    // returned.
    for (const std::int64_t l : row_labels) {
        if (l >= 0 && static_cast<std::size_t>(l) < k) rows[static_cast<std::size_t>(l)] += 1.0;
    }
    keywords::SingleLeafShape shape;
    shape.rows = total_weight(leaves);
    shape.leaves = leaves.size();
    shape.returned.assign(k, 0);
    for (std::size_t l = 0; l < k; ++l) {
        if (!(rows[l] > 0.0)) continue;
        shape.returned[l] = 1;
        ++shape.clusters;
        if (leaf_count[l] == 1) ++shape.single;
    }
    return shape;
}

// HDBSCAN's answer on the leaves beside other settings tried on the same leaves: a larger min_cluster_size (n /
// 1,000 and n / 100, the guide's range) on the answer's own spanning tree, and a min_samples below a leaf's rows on
// a tree of its own. Every setting tried is returned, those that mend the answer first (`mends`, best first), then
// the others in the order tried. Nothing is tried unless the answer lets a cluster stand on one leaf while
// min_cluster_size lies below a leaf's rows.
//
// A setting mends the answer when it parts a cluster of the answer into two or more large clusters that stand
// apart, or when it holds SINGLE_LEAF_GAIN more of the rows together than the answer does (in the answer's clusters
// that no setting parts) and finds clusters the answer lacks or splinters it splits off. It never mends when one of
// its clusters joins two large clusters of the answer, when it calls noise SINGLE_LEAF_GAIN of the rows in the
// answer's clusters that are no splinters, or when it gives more clusters than half the leaves itself. Among those
// that mend, one that joins two large clusters another keeps apart comes after it; then the one that holds most rows
// together, the earlier on ties. An answer that holds nearly every row together can only be parted, which the
// settings on its own tree show: the one on a tree of its own is not tried.
template <class F>
std::vector<keywords::SingleLeafTrial> single_leaf_trials(std::span<const F> leaves, const Kind& kind,
                                                          const hdbscan::LeafPoints& points,
                                                          const hdbscan::ReachabilityMst& tree,
                                                          const hdbscan::Hdbscan& answer, std::uint64_t min_samples,
                                                          std::uint64_t seed) {
    using keywords::SingleLeafTrial;
    const auto& k = std::get<Kind::Hdbscan>(kind.value);
    const std::size_t n = points.size();
    const double rows = total_weight(leaves);
    const double per_leaf = rows / static_cast<double>(std::max<std::size_t>(n, 1));
    if (n < 2 || !(static_cast<double>(k.min_cluster_size) < per_leaf) || !(rows > 0.0)) return {};
    const double large = keywords::SINGLE_LEAF_LARGE * rows;
    // Per cluster of a clustering of the leaves: its rows, whether it holds together, and whether it is a large
    // cluster that stands apart from others in the same cluster of the answer (two such part it).
    struct Shape {
        std::vector<double> mass;
        std::vector<char> holds;
        std::vector<char> apart;
    };
    const auto shape_of = [&](const hdbscan::Hdbscan& fit) {
        Shape out;
        out.mass.assign(fit.n_clusters, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            if (fit.labels[i] >= 0) out.mass[static_cast<std::size_t>(fit.labels[i])] += points.weights[i];
        }
        out.holds.resize(fit.n_clusters);
        out.apart.resize(fit.n_clusters);
        for (std::size_t c = 0; c < fit.n_clusters; ++c) {
            out.holds[c] = fit.persistence[c] >= keywords::SINGLE_LEAF_PERSISTENT;
            out.apart[c] = out.mass[c] >= large && fit.persistence[c] >= keywords::SINGLE_LEAF_LARGE_PERSISTENT;
        }
        return out;
    };
    const std::size_t clusters = answer.n_clusters;
    const Shape own = shape_of(answer);
    std::vector<std::size_t> leaf_count(clusters, 0), some_leaf(clusters, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (answer.labels[i] < 0) continue;
        const auto l = static_cast<std::size_t>(answer.labels[i]);
        ++leaf_count[l];
        some_leaf[l] = i;
    }
    if (std::find(leaf_count.begin(), leaf_count.end(), std::size_t{1}) == leaf_count.end()) return {};
    double held_all = 0.0;
    for (std::size_t l = 0; l < clusters; ++l) held_all += own.holds[l] ? own.mass[l] : 0.0;

    // A cluster of the answer is a splinter unless it holds together, or stands on one leaf that lies apart from
    // every other leaf (a small group of its own). Looked up once per cluster, when first needed.
    const hdbscan::LeafDistance distance(points);
    const auto radius = [&](std::size_t i) {
        const F& leaf = leaves[i];
        return leaf.w > 0.0 ? std::sqrt(std::max(0.0, static_cast<double>(leaf.trace()) / leaf.w)) : 0.0;
    };
    std::vector<signed char> splinter(clusters, -1);
    const auto is_splinter = [&](std::size_t l) {
        if (splinter[l] < 0) {
            bool apart = false;
            if (leaf_count[l] == 1) {
                const std::size_t own_leaf = some_leaf[l];
                double nearest = std::numeric_limits<double>::infinity(), reach = 0.0;
                for (std::size_t j = 0; j < n; ++j) {
                    if (j == own_leaf || !(leaves[j].w > 0.0)) continue;
                    const double e = distance.squared(own_leaf, j);
                    if (e < nearest) {
                        nearest = e;
                        reach = radius(own_leaf) + radius(j);
                    }
                }
                apart = std::sqrt(nearest) > keywords::SINGLE_LEAF_APART * reach;
            }
            splinter[l] = !apart && !own.holds[l];
        }
        return splinter[l] == 1;
    };

    // Whether a cluster of `wide` holds large pieces of two clusters of `fine` (of two that stand apart, with
    // `need_apart`).
    std::vector<std::size_t> order;
    struct Piece {
        std::int64_t label;  // of the clustering the pieces are cut by
        double weight;
    };
    std::vector<Piece> pieces;
    // Runs `each(cluster, pieces)` for every cluster of `wide`, its pieces cut by the labels of `fine`.
    const auto cut = [&](std::span<const std::int64_t> wide, std::span<const std::int64_t> fine, auto&& each) {
        order.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (wide[i] >= 0) order.push_back(i);
        }
        std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
            return wide[x] != wide[y] ? wide[x] < wide[y] : fine[x] != fine[y] ? fine[x] < fine[y] : x < y;
        });
        for (std::size_t at = 0; at < order.size();) {
            const std::int64_t c = wide[order[at]];
            pieces.clear();
            for (; at < order.size() && wide[order[at]] == c; ++at) {
                const std::size_t i = order[at];
                if (pieces.empty() || pieces.back().label != fine[i]) pieces.push_back(Piece{fine[i], 0.0});
                pieces.back().weight += points.weights[i];
            }
            each(static_cast<std::size_t>(c), pieces);
        }
    };
    const auto joins = [&](std::span<const std::int64_t> wide, std::span<const std::int64_t> fine,
                           const Shape& fine_shape, bool need_apart) {
        bool joined = false;
        cut(wide, fine, [&](std::size_t, const std::vector<Piece>& parts) {
            std::size_t big = 0;
            for (const Piece& p : parts) {
                if (p.label < 0 || !(p.weight >= large)) continue;
                if (need_apart && !fine_shape.apart[static_cast<std::size_t>(p.label)]) continue;
                ++big;
            }
            joined = joined || big >= 2;
        });
        return joined;
    };

    struct Tried {
        SingleLeafTrial trial;
        hdbscan::Hdbscan fit;
        Shape shape;
        bool joins = false;        // joins two large clusters of the answer
        double dropped = 0.0;      // rows of the answer's clusters that are no splinters, called noise
        std::vector<char> parted;  // per cluster of the answer, whether two or more large clusters of it hold there
    };
    std::vector<Tried> tried;
    const auto run = [&](SingleLeafTrial::Setting setting, std::uint64_t value, double share, hdbscan::Hdbscan fit) {
        Tried t;
        t.trial.setting = setting;
        t.trial.value = value;
        t.trial.share = share;
        t.trial.per_leaf = per_leaf;
        t.shape = shape_of(fit);
        t.fit = std::move(fit);
        tried.push_back(std::move(t));
    };
    std::uint64_t last = k.min_cluster_size;
    for (const double share : {1000.0, 100.0}) {
        const auto size = static_cast<std::uint64_t>(std::llround(rows / share));
        if (size <= last) continue;
        last = size;
        run(SingleLeafTrial::Setting::MinClusterSize, size, share,
            hdbscan::from_mst(n, points.weights, std::vector<hdbscan::MstEdge>(tree.edges), size));
    }
    const auto below = std::max<std::uint64_t>(static_cast<std::uint64_t>(per_leaf / 2.0), 1);
    if (below < min_samples && held_all <= (1.0 - keywords::SINGLE_LEAF_GAIN) * rows) {
        hdbscan::ReachabilityMst other = hdbscan::mutual_reachability(points, below, k.graph_degree, seed);
        run(SingleLeafTrial::Setting::MinSamples, below, 0.0,
            hdbscan::from_mst(n, points.weights, std::move(other.edges), k.min_cluster_size));
    }

    // What each setting finds against the answer.
    std::vector<char> split_off(clusters, 0), parted_any(clusters, 0);
    // Per cluster of the answer: the clusters tried that hold together and lie mostly in it, their rows, the rows
    // of the heaviest, and how many of them are large.
    std::vector<std::uint64_t> sharing(clusters, 0), sharing_apart(clusters, 0);
    std::vector<double> shared_rows(clusters, 0.0), heaviest(clusters, 0.0), apart_rows(clusters, 0.0);
    std::vector<double> splinter_rows(tried.size(), 0.0);
    for (std::size_t t = 0; t < tried.size(); ++t) {
        Tried& x = tried[t];
        SingleLeafTrial& trial = x.trial;
        const Shape& shape = x.shape;
        // A larger min_cluster_size cuts the answer's own hierarchy higher up: where it joins two large clusters of
        // the answer, it merges what the answer keeps apart. A lower min_samples builds a hierarchy of its own, finer
        // than the answer's, so clusters it joins were drawn by the answer's smoothing.
        x.joins = trial.setting == SingleLeafTrial::Setting::MinClusterSize &&
                  joins(x.fit.labels, answer.labels, own, false);
        std::fill(split_off.begin(), split_off.end(), 0);
        std::fill(sharing.begin(), sharing.end(), 0);
        std::fill(sharing_apart.begin(), sharing_apart.end(), 0);
        std::fill(apart_rows.begin(), apart_rows.end(), 0.0);
        std::fill(shared_rows.begin(), shared_rows.end(), 0.0);
        std::fill(heaviest.begin(), heaviest.end(), 0.0);
        // Each cluster tried that holds together, or is large, in the pieces the answer cuts it into.
        cut(x.fit.labels, answer.labels, [&](std::size_t c, const std::vector<Piece>& parts) {
            // A large cluster tried that stands apart holds together too; the answer's own large clusters are cut at a
            // min_cluster_size below a leaf's rows, which lets their rows go early, and one that stands apart can
            // be a blob of many groups.
            const bool holds = shape.holds[c] || shape.apart[c];
            if (!holds && !(shape.mass[c] >= large)) return;
            const double weight = shape.mass[c];
            double noise = 0.0;
            std::size_t main = parts.size();
            for (std::size_t p = 0; p < parts.size(); ++p) {
                if (parts[p].label < 0) {
                    noise += parts[p].weight;
                } else if (main == parts.size() || parts[p].weight > parts[main].weight) {
                    main = p;
                }
            }
            // The answer calls it noise only when noise holds most of its rows.
            const bool called_noise = main == parts.size() || noise > 0.5 * weight;
            if (shape.apart[c] && !called_noise) {
                const auto into = static_cast<std::size_t>(parts[main].label);
                ++sharing_apart[into];
                apart_rows[into] += weight;
            }
            if (holds) {
                ++trial.holding;
                trial.held += weight;
                if (called_noise) {
                    ++trial.noise;
                    trial.noise_rows += weight;
                    return;
                }
                const auto into = static_cast<std::size_t>(parts[main].label);
                ++sharing[into];
                shared_rows[into] += weight;
                heaviest[into] = std::max(heaviest[into], weight);
            } else {
                ++trial.gathered;
            }
            if (main == parts.size()) return;
            bool split = false;
            for (std::size_t p = 0; p < parts.size(); ++p) {
                if (p == main || parts[p].label < 0) continue;
                const auto l = static_cast<std::size_t>(parts[p].label);
                // A large cluster that does not hold together shows only the splinters it gathers.
                if (!holds && !is_splinter(l)) continue;
                split = true;
                trial.split_rows += parts[p].weight;
                if (is_splinter(l)) splinter_rows[t] += parts[p].weight;
                if (!split_off[l]) {
                    split_off[l] = 1;
                    trial.split_off.push_back(parts[p].label);
                }
            }
            if (split) ++trial.split;
        });
        // Clusters that hold together and share one cluster of the answer were merged by it; all but the heaviest
        // of each such cluster are what the answer lacks. Two large clusters that stand apart part it.
        double lacked_rows = trial.noise_rows;
        x.parted.assign(clusters, 0);
        for (std::size_t l = 0; l < clusters; ++l) {
            if (sharing_apart[l] >= 2) {
                x.parted[l] = 1;
                trial.parts = true;
                trial.parted += sharing_apart[l];
                trial.parted_into.push_back(static_cast<std::int64_t>(l));
                trial.parted_rows += apart_rows[l];
            }
            if (sharing[l] < 2) continue;
            trial.merged += sharing[l];
            trial.merged_into.push_back(static_cast<std::int64_t>(l));
            trial.merged_rows += shared_rows[l];
            lacked_rows += shared_rows[l] - heaviest[l];
        }
        trial.lacks = lacked_rows >= keywords::SINGLE_LEAF_LACKED * rows;
        // The answer's clusters that are no splinters and that this setting calls noise, mostly.
        cut(answer.labels, x.fit.labels, [&](std::size_t l, const std::vector<Piece>& parts) {
            if (is_splinter(l)) return;
            for (const Piece& p : parts) {
                if (p.label < 0 && p.weight > 0.5 * own.mass[l]) x.dropped += own.mass[l];
            }
        });
        trial.splinters = splinter_rows[t] >= keywords::SINGLE_LEAF_SPLINTERS * rows;
        if (!x.joins && trial.parts) {
            for (std::size_t l = 0; l < clusters; ++l) parted_any[l] = parted_any[l] || x.parted[l];
        }
    }
    // The answer's rows together, but for clusters a setting that joins nothing shows to be two or more.
    double held = 0.0;
    for (std::size_t l = 0; l < clusters; ++l) held += own.holds[l] && !parted_any[l] ? own.mass[l] : 0.0;
    held /= rows;
    std::vector<std::size_t> rank;
    for (std::size_t t = 0; t < tried.size(); ++t) {
        SingleLeafTrial& trial = tried[t].trial;
        trial.held /= rows;
        const bool gains = trial.held >= held + keywords::SINGLE_LEAF_GAIN && (trial.lacks || trial.splinters);
        trial.mends = !tried[t].joins && tried[t].dropped < keywords::SINGLE_LEAF_GAIN * rows &&
                      !keywords::one_per_leaf(kind, 0, tried[t].fit.n_clusters, n) &&
                      trial.held >= held && (trial.parts || gains);
        if (trial.mends) rank.push_back(t);
    }
    // A setting that joins two large clusters that stand apart in another that mends comes after it.
    std::vector<char> behind(tried.size(), 0);
    for (const std::size_t a : rank) {
        for (const std::size_t b : rank) {
            if (a != b && !behind[a]) behind[a] = joins(tried[a].fit.labels, tried[b].fit.labels, tried[b].shape, true);
        }
    }
    std::stable_sort(rank.begin(), rank.end(), [&](std::size_t x, std::size_t y) {
        if (behind[x] != behind[y]) return behind[x] < behind[y];
        return tried[x].trial.held > tried[y].trial.held;
    });
    std::vector<SingleLeafTrial> out;
    out.reserve(tried.size());
    for (const std::size_t t : rank) out.push_back(tried[t].trial);
    for (Tried& x : tried) {
        if (!x.trial.mends) out.push_back(std::move(x.trial));
    }
    return out;
}

}  // namespace

template <class F>
std::vector<std::string> Pipeline<F>::fit_warnings(std::span<const F> leaves, const Kind& kind,
                                                   std::span<const std::int64_t> labels,
                                                   std::span<const keywords::SingleLeafTrial> trials,
                                                   std::optional<double> codes_variance,
                                                   std::span<const std::int64_t> row_labels) {
    std::vector<std::string> out;
    if (leaves.empty()) return out;
    // Where the answer holds about one cluster per leaf, the one-per-leaf warning speaks with the same trials.
    if (!trials.empty() && !keywords::one_per_leaf(kind, 0, cluster_count(labels), leaves.size())) {
        const keywords::SingleLeafShape shape = single_leaf_shape(leaves, labels, row_labels);
        if (auto text = keywords::single_leaf_clusters_warning(kind, shape, trials)) out.push_back(std::move(*text));
    }
    const std::optional<double> variance = codes_variance ? codes_variance : floor_variance(leaves, kind);
    if (variance) {
        if (auto text = keywords::variance_floor_warning(kind, *variance, codes_variance.has_value())) {
            out.push_back(std::move(*text));
        }
    }
    return out;
}

template <class F>
std::optional<std::string> Pipeline<F>::not_unit_rows(std::span<const F> leaves, const Kind& kind,
                                                      std::uint64_t n_clusters) {
    using T = typename F::Scalar;
    if (head_traits(kind).rows != rows::Mode::UnitLength) return std::nullopt;
    // Spherical k-means weighs a leaf's direction by its rows' lengths, which moves a given count's answer little
    // (three direction clouds: ARI 1.000 on rows of norm 3 and on unit rows); its automatic count follows the
    // lengths (0.198 against 1.000).
    if (n_clusters != 0 && std::holds_alternative<Method::SphericalKMeans>(kind.method()->value)) return std::nullopt;
    // A leaf of unit rows has a root mean square norm sqrt(|mean|^2 + tr(S) / w) of 1 up to its summary's rounding:
    // within 5e-15 in float64, while a float32 leaf drifts with its weight (5e-5 at 20,000 rows, 6e-3 at 1.5
    // million: the running mean loses the last bits of its increments). A leaf is off when it lies further from 1
    // than 1e-3 and than its weight times the epsilon of its precision: rows 1 % off already change spherical
    // k-means' answer, 0.1 % off none of the three directional heads'.
    double least = std::numeric_limits<double>::infinity(), most = 0.0;
    bool off = false;
    for (const F& leaf : leaves) {
        // A weight decayed below T's normal numbers has taken the precision of its trace with it.
        if (!(leaf.w > 0.0) || weightless<T>(leaf.w)) continue;
        double squares = 0.0;
        for (const T v : leaf.mean) squares += static_cast<double>(v) * static_cast<double>(v);
        const double rms = std::sqrt(squares + static_cast<double>(leaf.trace()) / leaf.w);
        // All-zero rows (empty documents) have no direction to scale, with normalize=True or without.
        if (rms == 0.0) continue;
        least = std::min(least, rms);
        most = std::max(most, rms);
        const double tolerance =
            std::max(keywords::NOT_UNIT_TOLERANCE, leaf.w * static_cast<double>(std::numeric_limits<T>::epsilon()));
        off = off || std::abs(rms - 1.0) > tolerance;
    }
    if (!off) return std::nullopt;
    return keywords::not_unit_rows_warning(kind, least, most);
}

template <class F>
std::uint64_t Pipeline<F>::auto_min_samples(std::span<const F> leaves) {
    using T = typename F::Scalar;
    double total = -0.0;
    for (const F& leaf : leaves) total = total + static_cast<double>(static_cast<T>(leaf.w));
    const double n = static_cast<double>(std::max<std::size_t>(leaves.size(), 1));
    const double m = std::round((total / n) * 10.0);
    std::uint64_t count = 0;
    if (m >= 18446744073709551616.0) {
        count = std::numeric_limits<std::uint64_t>::max();
    } else if (m > 0.0) {  // negative values and NaN give 0
        count = static_cast<std::uint64_t>(m);
    }
    return std::max<std::uint64_t>(count, 2);
}

template <class F>
Expected<KindFit> Pipeline<F>::dispatch_kind(std::span<const F> leaves, const Kind& kind,
                                             const model::HeadParams& params) {
    return std::visit(
        [&](const auto& k) -> Expected<KindFit> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Kind::Parametric>) {
                auto fit = model::fit_head<F>(leaves, k.method, params);
                if (!fit) return Error{fit.error()};
                return from_head_fit(std::move(fit).value(), k.method);
            } else if constexpr (std::is_same_v<K, Kind::Hdbscan>) {
                static_assert(head_traits(Head::Hdbscan).built, "the HDBSCAN row says `built`");
                const std::uint64_t min_samples = k.min_samples != 0 ? k.min_samples : auto_min_samples(leaves);
                // The spanning tree stays for the settings the warning tries.
                hdbscan::HdbscanRun run =
                    hdbscan::hdbscan_run(leaves, min_samples, k.min_cluster_size, k.graph_degree, params.seed);
                KindFit out;
                out.single_leaf_trials =
                    single_leaf_trials(leaves, kind, run.points, run.tree, run.fit, min_samples, params.seed);
                out.labels = std::move(run.fit.labels);
                return out;
            } else if constexpr (std::is_same_v<K, Kind::DcDist>) {
                static_assert(head_traits(Head::DcDist).built, "the DC-distance row says `built`");
                const std::uint64_t min_samples = k.min_samples != 0 ? k.min_samples : auto_min_samples(leaves);
                const dcdist::DcClustering fit = dcdist::dc_clustering(leaves, params.n_clusters, k.objective,
                                                                       min_samples, k.graph_degree, params.seed);
                KindFit out;
                out.labels.assign(fit.labels.begin(), fit.labels.end());
                return out;
            } else {
                static_assert(std::is_same_v<K, Kind::ScaleSpace>);
                static_assert(head_traits(Head::ScaleSpace).built, "the scale-space row says `built`");
                // Labels only: the rows take the label of their nearest leaf entry.
                const scalespace::ScaleSpace fit = scalespace::scale_space<F>(leaves, params.max_iter);
                KindFit out;
                out.labels.assign(fit.labels.begin(), fit.labels.end());
                return out;
            }
        },
        kind.value);
}

template <class F>
Expected<LeafClustering> Pipeline<F>::label_features_proba(std::span<const F> leaves, const Kind& kind,
                                                           const model::HeadParams& params,
                                                           const ProjectionSpec& projection) {
    if (projection.kind) {
        // The head clusters the codes, as spherical leaves of the summary's precision.
        using T = typename F::Scalar;
        Projection<T> projected = project_leaves<F>(leaves, projection, params.seed);
        // The lift onto the hyperboloid replaces the codes' first coordinate, so one code would leave nothing.
        if (head_traits(kind).rows == rows::Mode::Sheet && projected.components.rows() < 2) {
            return Error{"method 'hyperbolic' needs at least two projected coordinates; raise projection_dim"};
        }
        auto fit = Pipeline<Spherical<T>>::dispatch_kind(projected.leaves, kind, params);
        if (!fit) return Error{fit.error()};
        // The codes keep the data's unit while the floor keeps its own: the floor is judged against them.
        const std::optional<double> codes_variance =
            floor_variance(std::span<const Spherical<T>>(projected.leaves), kind);
        LeafClustering out = projected_clustering<T>(std::move(projected), kind, std::move(fit).value());
        out.codes_variance = codes_variance;
        return out;
    }
    auto fit = Pipeline<F>::dispatch_kind(leaves, kind, params);
    if (!fit) return Error{fit.error()};
    KindFit& k = fit.value();
    LeafClustering out;
    out.mixture = std::move(k.mixture);
    out.rule = std::move(k.rule);
    out.labels = std::move(k.labels);
    out.proba = std::move(k.proba);
    out.single_leaf_trials = std::move(k.single_leaf_trials);
    return out;
}

std::size_t cluster_count(std::span<const std::int64_t> labels) noexcept {
    std::int64_t top = -1;
    for (const std::int64_t l : labels) top = std::max(top, l);
    return static_cast<std::size_t>(top + 1);
}

template <std::floating_point T>
ClusterStats compute_cluster_stats(std::span<const Spherical<T>> features, std::span<const std::int64_t> labels,
                                   std::size_t k) {
    const std::size_t n = features.size();
    require(labels.size() >= n, "fewer labels than features");
    ClusterStats out;
    out.dim = n == 0 ? 0 : features[0].mean.size();
    const std::size_t d = out.dim;
    out.sizes.assign(k, 0.0);
    out.radii.assign(k, 0.0);
    out.centers.assign(k * d, 0.0);
    std::vector<double> ssd_sums(k, 0.0);
    std::vector<double> spread_sums(k, 0.0);
    // Weights and scatters are stored in double; a single-precision summary reads them as floats.
    const auto as_t = [](double v) { return static_cast<double>(static_cast<T>(v)); };

    std::vector<double>& sums = out.centers;  // the weighted sums become the centres in place
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = labels[i];
        if (c < 0) continue;
        const auto cc = static_cast<std::size_t>(c);
        require(cc < k, "label not below k");
        const Spherical<T>& f = features[i];
        require(f.mean.size() <= d, "feature wider than the first one");
        const double w = as_t(f.w);
        out.sizes[cc] = out.sizes[cc] + w;
        ssd_sums[cc] = as_t(f.ssd) + ssd_sums[cc];
        for (std::size_t j = 0; j < f.mean.size(); ++j) {
            sums[cc * d + j] = static_cast<double>(f.mean[j]) * w + sums[cc * d + j];
        }
    }
    for (std::size_t c = 0; c < k; ++c) {
        const double size = out.sizes[c];
        for (std::size_t j = 0; j < d; ++j) sums[c * d + j] = size > 0.0 ? sums[c * d + j] / size : 0.0;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = labels[i];
        if (c < 0) continue;
        const auto cc = static_cast<std::size_t>(c);
        const Spherical<T>& f = features[i];
        double e = 0.0;
        for (std::size_t j = 0; j < f.mean.size(); ++j) {
            const double diff = static_cast<double>(f.mean[j]) - out.centers[cc * d + j];
            e = e + diff * diff;
        }
        spread_sums[cc] = as_t(f.w) * e + spread_sums[cc];
    }
    for (std::size_t c = 0; c < k; ++c) {
        const double size = out.sizes[c];
        out.radii[c] = size > 0.0 ? std::sqrt((ssd_sums[c] + spread_sums[c]) / size) : 0.0;
    }
    return out;
}

// ----- instantiations -----

using Params = const model::HeadParams&;
template struct Pipeline<Spherical<float>>;
template struct Pipeline<Spherical<double>>;
template struct Pipeline<Diagonal<float>>;
template struct Pipeline<Diagonal<double>>;
template struct Pipeline<Full<float>>;
template struct Pipeline<Full<double>>;
template struct Pipeline<FdSketch<float>>;
template struct Pipeline<FdSketch<double>>;
template ClusterStats compute_cluster_stats<float>(std::span<const Spherical<float>>, std::span<const std::int64_t>,
                                                   std::size_t);
template ClusterStats compute_cluster_stats<double>(std::span<const Spherical<double>>,
                                                    std::span<const std::int64_t>, std::size_t);

}  // namespace sorvan::pipeline
