#include "topology.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../base/memory.hpp"
#include "../base/union_find.hpp"
#include "../io/text.hpp"

namespace sorvan {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// The smallest normal double, 2^-1022: the floor of a link's Bhattacharyya coefficient.
constexpr double MIN_COEFFICIENT = std::numeric_limits<double>::min();
constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();

std::span<const double> row_of(std::span<const double> flat, std::size_t i, std::size_t d) {
    return flat.subspan(i * d, d);
}

// Euclidean distance over the common length, the squares summed in coordinate order from 0.
double euclidean(std::span<const double> a, std::span<const double> b) {
    const std::size_t n = std::min(a.size(), b.size());
    double s = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        const double diff = a[t] - b[t];
        s += diff * diff;
    }
    return std::sqrt(s);
}

// The larger and the smaller of two values, a NaN operand ignored (NaN only when both are).
double larger_of(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b > a ? b : a;
}

double smaller_of(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

// A stable merge sort that asks nothing but before(x, y): an element overtakes an earlier one only when it tests
// before it, so values that do not compare (NaN) keep their place and the sort stays well defined.
template <class V, class Before>
void stable_sort_by(std::vector<V>& v, Before before) {
    const std::size_t n = v.size();
    std::vector<V> merged(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n);
            const std::size_t hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, o = lo;
            while (i < mid && j < hi) merged[o++] = before(v[j], v[i]) ? v[j++] : v[i++];
            while (i < mid) merged[o++] = v[i++];
            while (j < hi) merged[o++] = v[j++];
        }
        v.swap(merged);
    }
}

// Numbers the distinct keys below n 0, 1, ... in the order they are first met.
class Groups {
public:
    explicit Groups(std::size_t n) : slot_(n, NONE) {}
    std::size_t slot(std::size_t x) {
        if (slot_[x] == NONE) slot_[x] = count_++;
        return static_cast<std::size_t>(slot_[x]);
    }
    std::size_t count() const noexcept { return count_; }

private:
    std::vector<std::uint64_t> slot_;
    std::size_t count_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Lenses
// ---------------------------------------------------------------------------------------------------------------

std::vector<double> topology::lens_values(std::span<const double> centroids, std::span<const double> radii,
                                          std::size_t d, Lens lens) {
    const std::size_t n = radii.size();
    require(centroids.size() == n * d, "lens: the centroids do not hold one row per leaf");
    std::vector<double> out(n, 0.0);
    auto c = [&](std::size_t i) { return row_of(centroids, i, d); };
    switch (lens.kind) {
        case Lens::Density: {
            if (n < 2) return out;
            const std::size_t kk = static_cast<std::size_t>(std::clamp<std::uint64_t>(lens.payload, 1, n - 1));
            std::vector<double> dist(n - 1);
            // NaN distances (only from non-finite centroids) sort last.
            auto before = [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); };
            interrupt::Work work;
            for (std::size_t i = 0; i < n; ++i) {
                interrupt::poll();
                std::size_t o = 0;
                for (std::size_t j = 0; j < n; ++j) {
                    if (j == i) continue;
                    work(d);
                    dist[o++] = euclidean(c(i), c(j));
                }
                // Only the kk smallest are summed, smallest first; equal values add up the same in any order.
                std::partial_sort(dist.begin(), dist.begin() + static_cast<std::ptrdiff_t>(kk), dist.end(), before);
                double sum = 0.0;
                for (std::size_t k = 0; k < kk; ++k) sum += dist[k];
                const double mean = sum / static_cast<double>(kk);
                out[i] = mean > 0.0 ? 1.0 / mean : INF;
            }
            return out;
        }
        case Lens::Radius:
            std::copy(radii.begin(), radii.end(), out.begin());
            return out;
        case Lens::L2Norm: {
            interrupt::Work work;
            for (std::size_t i = 0; i < n; ++i) {
                work(d);
                double s = 0.0;
                for (const double v : c(i)) s += v * v;
                out[i] = std::sqrt(s);
            }
            return out;
        }
        case Lens::Coordinate:
            if (lens.payload < d) {
                for (std::size_t i = 0; i < n; ++i) out[i] = c(i)[static_cast<std::size_t>(lens.payload)];
            }
            return out;
        case Lens::Eccentricity: {
            if (n < 2) return out;
            const double others = static_cast<double>(n) - 1.0;
            interrupt::Work work;
            for (std::size_t i = 0; i < n; ++i) {
                interrupt::poll();
                double s = 0.0;
                for (std::size_t j = 0; j < n; ++j) {
                    if (j == i) continue;
                    work(d);
                    s += euclidean(c(i), c(j));
                }
                out[i] = s / others;
            }
            return out;
        }
    }
    fault("lens: unknown kind");
}

// ---------------------------------------------------------------------------------------------------------------
// Distances
// ---------------------------------------------------------------------------------------------------------------

double topology::bhattacharyya_distance(std::span<const double> mean_a, std::span<const double> var_a,
                                        std::span<const double> mean_b, std::span<const double> var_b) {
    const std::size_t n = mean_a.size();
    require(var_a.size() >= n && mean_b.size() >= n && var_b.size() >= n,
            "bhattacharyya: variances or second mean shorter than the first mean");
    double sum = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        // A negative or NaN variance counts as 0 before the floor.
        const double va = (var_a[t] > 0.0 ? var_a[t] : 0.0) + 1e-12;
        const double vb = (var_b[t] > 0.0 ? var_b[t] : 0.0) + 1e-12;
        const double s = (va + vb) * 0.5;
        const double delta = mean_a[t] - mean_b[t];
        sum += (std::log(s) - (std::log(vb) + std::log(va)) * 0.5) * 0.5 + (delta * (delta * 0.125)) / s;
    }
    return sum;
}

// ---------------------------------------------------------------------------------------------------------------
// Cover
// ---------------------------------------------------------------------------------------------------------------

double topology::detail::graph_bytes(double memberships, double pairs, std::size_t dim) {
    // A membership may be a node of its own: its member, its centroid and its two summaries of `dim` values, the
    // interval list, the leaf-to-node pair and, in the returned dict, a member list of Python ints. A pair of
    // memberships of one leaf is at most one edge: the pair while edges are counted, the edge, its overlap, both
    // arcs of the bridge search, the persistence records and their merge, and the edge arrays handed to Python.
    const double per_membership = 200.0 + 24.0 * static_cast<double>(dim);
    constexpr double PER_PAIR = 80.0;
    return memberships * per_membership + pairs * PER_PAIR;
}

Expected<topology::detail::Cover> topology::detail::cover(std::span<const double> lens, std::uint64_t resolution,
                                                          double gain, const GraphRoom& room) {
    Cover out;
    const std::size_t n = lens.size();
    double lo = INF, hi = -INF;
    for (const double v : lens) {
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (lo > hi) lo = hi = 0.0;  // no finite value

    const std::uint64_t r = std::max<std::uint64_t>(resolution, 1);
    // Past 2^53 an interval's index no longer has a double of its own, so over any range the bounds of neighbouring
    // intervals round together in runs: such a cover is rounding, not a finer cover. A lens of one value has one
    // interval at any resolution.
    if (hi > lo && r > MAX_RESOLUTION) {
        return Error{"resolution " + std::to_string(resolution) + " is past 2^53 = " + std::to_string(MAX_RESOLUTION) +
                     " intervals, beyond which the bounds of neighbouring cover intervals round to the same values "
                     "and cannot be told apart; use a smaller resolution"};
    }
    const std::uint64_t last = r - 1;
    const double width = hi > lo ? (hi - lo) / static_cast<double>(r) : 1.0;
    // NaN stays NaN, so that every bound is NaN and nothing is covered.
    const double g = std::isnan(gain) ? gain : std::min(0.999, std::max(gain, 0.0));
    const double half = (g * width) * 0.5;
    // The first interval starts at lo itself: k * width could be NaN there when the width overflows.
    auto low = [&](std::uint64_t k) { return k == 0 ? lo - half : (static_cast<double>(k) * width + lo) - half; };
    // The last interval ends at hi itself, not at lo + r * width.
    auto high = [&](std::uint64_t k) {
        return (k == last ? hi : static_cast<double>(k + 1) * width + lo) + half;
    };

    // The only refusal: a graph that cannot be held in memory. Only the intervals that hold a leaf are stored, so a
    // fine resolution costs nothing by itself; but where rounding merges the bounds of many intervals a leaf lies in
    // each of them, and every two of them that keep it as a node share an edge.
    const auto refused = [&] {
        return Error{"resolution " + std::to_string(resolution) +
                     " places the leaves in more cover intervals than can be held in memory; use a smaller "
                     "resolution"};
    };
    const auto too_large = [&](std::uint64_t memberships, double pairs, double bytes) {
        return Error{"resolution " + std::to_string(resolution) + " gives the " + std::to_string(n) +
                     " leaves a graph of up to " + io::rounded_decimal(static_cast<double>(memberships), 3) +
                     " nodes and " + io::rounded_decimal(pairs, 3) + " edges, which would take " +
                     io::bytes_text(bytes, io::ByteUnits::Decimal) + ", more than the " +
                     io::bytes_text(static_cast<double>(*room.bytes), io::ByteUnits::Decimal) +
                     " this process may take; use a smaller resolution"};
    };
    out.values.resize(n);
    // Below the last interval every bound is k * width + lo shifted by half, rounded: both grow with k. The intervals
    // that hold v are a run: from the first whose upper bound reaches v to the first whose lower bound lies above
    // it. The last interval has bounds of its own and is tested alone. When neighbouring bounds round to one value
    // (a fine resolution over a narrow range) a value lies in many intervals, as the bounds say.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs(n);  // [first, end) per leaf
    std::uint64_t total = 0;
    double pairs = 0.0;  // per leaf, the pairs of intervals that hold it
    bool too_many = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = std::isfinite(lens[i]) ? lens[i] : lo;
        out.values[i] = v;
        std::uint64_t a = 0, b = last;
        while (a < b) {
            const std::uint64_t mid = a + (b - a) / 2;
            if (v <= high(mid)) b = mid;
            else a = mid + 1;
        }
        std::uint64_t e = a;
        b = last;
        while (e < b) {
            const std::uint64_t mid = e + (b - e) / 2;
            if (low(mid) <= v) e = mid + 1;
            else b = mid;
        }
        runs[i] = {a, e};
        const std::uint64_t count = (e - a) + ((low(last) <= v && v <= high(last)) ? 1 : 0);
        too_many = too_many || count > std::numeric_limits<std::uint64_t>::max() - total;
        if (!too_many) total += count;
        const double c = static_cast<double>(count);
        pairs += c * (c - 1.0) * 0.5;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> placed;  // (bin, leaf), leaves ascending
    if (too_many || total > placed.max_size()) return refused();
    const double need = graph_bytes(static_cast<double>(total), pairs, room.dim);
    if (room.bytes && need > static_cast<double>(*room.bytes)) return too_large(total, pairs, need);
    try {
        placed.reserve(static_cast<std::size_t>(total));
    } catch (const std::bad_alloc&) {
        return refused();
    }
    for (std::size_t i = 0; i < n; ++i) {
        interrupt::poll_row(i);
        const double v = out.values[i];
        for (std::uint64_t k = runs[i].first; k < runs[i].second; ++k) placed.emplace_back(k, i);
        if (low(last) <= v && v <= high(last)) placed.emplace_back(last, i);
    }
    std::stable_sort(placed.begin(), placed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [bin, leaf] : placed) {
        if (out.intervals.empty() || out.intervals.back().bin != bin) out.intervals.push_back({bin, {}});
        out.intervals.back().members.push_back(leaf);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Bridges
// ---------------------------------------------------------------------------------------------------------------

std::vector<std::uint64_t> topology::find_bridges(std::size_t n, std::span<const MapperEdge> edges) {
    struct Arc {
        std::uint64_t node;
        std::uint64_t edge;
    };
    // One flat adjacency list per node, each in ascending edge position.
    std::vector<std::size_t> start(n + 1, 0);
    for (const MapperEdge& e : edges) {
        require(e.a < n && e.b < n, "bridges: an edge names a node outside the graph");
        ++start[e.a + 1];
        ++start[e.b + 1];
    }
    for (std::size_t v = 0; v < n; ++v) start[v + 1] += start[v];
    std::vector<Arc> arcs(2 * edges.size());
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t e = 0; e < edges.size(); ++e) {
        arcs[fill[edges[e].a]++] = {edges[e].b, e};
        arcs[fill[edges[e].b]++] = {edges[e].a, e};
    }

    // Tarjan's depth-first search with an explicit stack. Only the one edge a node was entered by is skipped.
    struct Frame {
        std::uint64_t node;
        std::uint64_t entered_by;  // NONE at a root
        std::size_t next;          // next position in the node's arcs
    };
    std::vector<std::uint64_t> disc(n, NONE), low(n, 0), out;
    std::vector<Frame> stack;
    std::uint64_t counter = 0;
    for (std::size_t root = 0; root < n; ++root) {
        if (disc[root] != NONE) continue;
        disc[root] = low[root] = counter++;
        stack.push_back({root, NONE, start[root]});
        while (!stack.empty()) {
            Frame& top = stack.back();
            const std::uint64_t v = top.node;
            if (top.next < start[v + 1]) {
                const Arc arc = arcs[top.next++];
                if (arc.edge == top.entered_by) continue;
                if (disc[arc.node] == NONE) {
                    disc[arc.node] = low[arc.node] = counter++;
                    stack.push_back({arc.node, arc.edge, start[arc.node]});
                } else {
                    low[v] = std::min(low[v], disc[arc.node]);
                }
                continue;
            }
            const Frame done = top;
            stack.pop_back();
            if (stack.empty()) continue;
            const std::uint64_t parent = stack.back().node;
            low[parent] = std::min(low[parent], low[done.node]);
            if (low[done.node] > disc[parent]) out.push_back(done.entered_by);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::uint64_t> topology::branch_points(std::size_t n, std::span<const MapperEdge> edges) {
    std::vector<std::uint64_t> degree(n, 0), out;
    for (const MapperEdge& e : edges) {
        require(e.a < n && e.b < n, "branch points: an edge names a node outside the graph");
        ++degree[e.a];
        ++degree[e.b];
    }
    for (std::size_t v = 0; v < n; ++v) {
        if (degree[v] > 2) out.push_back(v);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Persistence
// ---------------------------------------------------------------------------------------------------------------

std::vector<PersistencePair> MapperGraph::persistence_diagram(bool by_lens) const {
    const std::size_t n = nodes.size();
    require(by_lens || edge_overlap.size() == edges.size(), "persistence: not one overlap per edge");
    std::vector<double> birth(n, 0.0);
    if (by_lens) {
        for (std::size_t i = 0; i < n; ++i) birth[i] = nodes[i].lens;
    }

    struct Record {
        double value;
        std::uint64_t a;
        std::uint64_t b;
    };
    std::vector<Record> records;
    records.reserve(edges.size());
    for (std::size_t k = 0; k < edges.size(); ++k) {
        const MapperEdge& e = edges[k];
        require(e.a < n && e.b < n, "persistence: an edge names a node outside the graph");
        const double value = by_lens ? larger_of(birth[e.a], birth[e.b]) : 1.0 - edge_overlap[k];
        records.push_back({value, e.a, e.b});
    }
    stable_sort_by(records, [](const Record& x, const Record& y) { return x.value < y.value; });

    std::vector<PersistencePair> pairs;
    pairs.reserve(n);
    UnionFind uf(n);
    std::vector<double> component_birth = birth;  // read at a component's current root
    for (const Record& rec : records) {
        const std::size_t ra = uf.find(rec.a), rb = uf.find(rec.b);
        if (ra == rb) continue;  // the edge closes a cycle
        // The elder rule: the younger component dies, on equal births the one of the larger root.
        const double ba = component_birth[ra], bb = component_birth[rb];
        const bool a_dies = ba > bb || (ba == bb && ra > rb);
        pairs.push_back({a_dies ? ba : bb, rec.value});
        uf.unite(ra, rb);
        component_birth[uf.find(rec.a)] = smaller_of(ba, bb);
    }
    // One survivor per component, in the order of its smallest node, born at its members' smallest birth.
    Groups groups(n);
    std::vector<double> survivor;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = groups.slot(uf.find(i));
        if (s == survivor.size()) survivor.push_back(INF);
        survivor[s] = smaller_of(survivor[s], birth[i]);
    }
    for (const double b : survivor) pairs.push_back({b, INF});
    stable_sort_by(pairs, [](const PersistencePair& x, const PersistencePair& y) {
        return x.death - x.birth > y.death - y.birth;
    });
    return pairs;
}

// ---------------------------------------------------------------------------------------------------------------
// The graph
// ---------------------------------------------------------------------------------------------------------------

template <class F>
double topology::Topology<F>::leaf_radius(const F& f) {
    using T = typename F::Scalar;
    // A single-precision tree works with its weight rounded to single precision.
    const T w = static_cast<T>(f.w);
    if (!(w > T(0))) return 0.0;
    const double q = static_cast<double>(f.trace()) / static_cast<double>(w);
    return std::sqrt(q > 0.0 ? q : 0.0);  // a negative or NaN quotient gives 0
}

template <class F>
Expected<MapperGraph> topology::Topology<F>::mapper(std::span<const F> leaves, const MapperParams& params) {
    using T = typename F::Scalar;
    MapperGraph g;
    const std::size_t n = leaves.size();
    if (n == 0) return g;

    // Per-leaf data, widened to double precision once. The rows are appended as they are read, not zero-filled
    // first: leaves of hundreds of thousands of columns make tables of hundreds of megabytes, whose filling alone
    // would pass most of a second without a poll. The work polls, from the first leaves on.
    const std::size_t d = leaves[0].dimension();
    const bool bhattacharyya = params.link == MapperLink::Bhattacharyya;
    std::vector<double> centroids, mass(n), radius(n), variance;
    centroids.reserve(n * d);
    if (bhattacharyya) variance.reserve(n * d);
    std::vector<T> scratch(d);
    interrupt::Work work;
    for (std::size_t i = 0; i < n; ++i) {
        const F& f = leaves[i];
        require(f.dimension() == d && f.mean.size() >= d, "mapper: leaf features of different dimensions");
        work(bhattacharyya ? 3 * d : 2 * d);
        centroids.insert(centroids.end(), f.mean.begin(), f.mean.begin() + static_cast<std::ptrdiff_t>(d));
        mass[i] = static_cast<double>(static_cast<T>(f.w));
        radius[i] = leaf_radius(f);
        if (bhattacharyya) {
            f.variances(scratch);
            variance.insert(variance.end(), scratch.begin(), scratch.end());
        }
    }
    auto centroid = [&](std::size_t i) { return row_of(centroids, i, d); };
    auto link_distance = [&](std::size_t i, std::size_t j) {
        if (!bhattacharyya) return euclidean(centroid(i), centroid(j));
        const double dist =
            bhattacharyya_distance(centroid(i), row_of(variance, i, d), centroid(j), row_of(variance, j, d));
        // The coefficient, clamped to [2^-1022, 1] (NaN to the floor), so the result lies in [0, 1022 ln 2].
        double b = std::exp(-dist);
        if (b > 1.0) b = 1.0;
        if (!(b >= MIN_COEFFICIENT)) b = MIN_COEFFICIENT;
        return -std::log(b);
    };

    const std::vector<double> lens = lens_values(centroids, radius, d, params.lens);
    Expected<detail::Cover> covered =
        detail::cover(lens, params.resolution, params.gain, {d, memory::available()});
    if (!covered) return Error{covered.error()};
    const detail::Cover& cover = *covered;

    // Nodes: single linkage within each interval at the interval's median nearest-neighbour gap.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> membership;  // (leaf, node), nodes in creation order
    std::vector<double> gaps;
    std::vector<std::vector<std::uint64_t>> components;
    for (const detail::Interval& interval : cover.intervals) {
        const std::vector<std::uint64_t>& members = interval.members;
        const std::size_t m = members.size();
        UnionFind uf(m);
        if (m >= 2) {
            gaps.assign(m, INF);
            for (std::size_t p = 0; p + 1 < m; ++p) {
                interrupt::poll();
                for (std::size_t q = p + 1; q < m; ++q) {
                    work(d);
                    const double dist = link_distance(members[p], members[q]);
                    if (dist < gaps[p]) gaps[p] = dist;  // a NaN distance changes nothing
                    if (dist < gaps[q]) gaps[q] = dist;
                }
            }
            // The middle gap, the upper middle one for even m; gaps are never NaN.
            std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(m / 2), gaps.end());
            const double threshold = gaps[m / 2] * params.link_scale;
            for (std::size_t p = 0; p + 1 < m; ++p) {
                interrupt::poll();
                for (std::size_t q = p + 1; q < m; ++q) {
                    work(d);
                    if (link_distance(members[p], members[q]) <= threshold) uf.unite(p, q);
                }
            }
        }
        // Components in the order of their smallest member, each listing its members ascending.
        Groups groups(m);
        components.clear();
        for (std::size_t p = 0; p < m; ++p) {
            const std::size_t s = groups.slot(uf.find(p));
            if (s == components.size()) components.emplace_back();
            components[s].push_back(members[p]);
        }
        for (std::vector<std::uint64_t>& component : components) {
            double total = 0.0;
            for (const std::uint64_t l : component) total += mass[l];
            if (params.min_node_mass > total) continue;  // NaN on either side drops nothing
            MapperNode node;
            node.centroid.assign(d, 0.0);
            double lens_sum = 0.0;
            for (const std::uint64_t l : component) {
                work(d);
                const std::span<const double> c = centroid(l);
                for (std::size_t t = 0; t < d; ++t) node.centroid[t] = mass[l] * c[t] + node.centroid[t];
                lens_sum += cover.values[l];
            }
            if (total > 0.0) {
                for (double& v : node.centroid) v /= total;
            }
            node.mass = total;
            node.bin = interval.bin;
            node.lens = lens_sum / static_cast<double>(component.size());
            for (const std::uint64_t l : component) membership.emplace_back(l, g.nodes.size());
            node.members = std::move(component);
            g.nodes.push_back(std::move(node));
        }
    }
    const std::size_t n_nodes = g.nodes.size();

    // Edges: node pairs that share leaves, with the number they share. A leaf lies in at most one node per
    // interval, so an edge always joins two intervals.
    std::stable_sort(membership.begin(), membership.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    // The pairs and the edges are held at their exact counts: the cover's refusal counts them so.
    const auto runs_of_leaves = [&](auto&& each) {
        for (std::size_t from = 0; from < membership.size();) {
            std::size_t to = from;
            while (to < membership.size() && membership[to].first == membership[from].first) ++to;
            each(from, to);
            from = to;
        }
    };
    std::size_t pairs = 0;
    runs_of_leaves([&](std::size_t from, std::size_t to) { pairs += (to - from) * (to - from - 1) / 2; });
    std::vector<std::pair<std::uint64_t, std::uint64_t>> shared;
    shared.reserve(pairs);
    runs_of_leaves([&](std::size_t from, std::size_t to) {
        interrupt::poll();
        for (std::size_t p = from; p + 1 < to; ++p) {
            for (std::size_t q = p + 1; q < to; ++q) {
                const std::uint64_t x = membership[p].second, y = membership[q].second;
                shared.emplace_back(std::min(x, y), std::max(x, y));
            }
        }
    });
    std::sort(shared.begin(), shared.end());
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < shared.size(); ++i) distinct += i == 0 || shared[i] != shared[i - 1];
    g.edges.reserve(distinct);
    for (std::size_t from = 0; from < shared.size();) {
        std::size_t to = from;
        while (to < shared.size() && shared[to] == shared[from]) ++to;
        g.edges.push_back({shared[from].first, shared[from].second, static_cast<std::uint64_t>(to - from)});
        from = to;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>>().swap(shared);

    g.branch_points = branch_points(n_nodes, g.edges);

    // Edge overlaps from one merged summary feature per node; only nodes on an edge are read, so only they are
    // merged.
    // Filled a block at a time between polls: as large as the leaves' table when the nodes are many.
    std::vector<double> summary_mean = interrupt::filled<std::vector<double>>(n_nodes * d);
    std::vector<double> summary_var = interrupt::filled<std::vector<double>>(n_nodes * d);
    std::vector<bool> on_edge(n_nodes, false);
    for (const MapperEdge& e : g.edges) on_edge[e.a] = on_edge[e.b] = true;
    for (std::size_t v = 0; v < n_nodes; ++v) {
        if (!on_edge[v]) continue;
        interrupt::poll();
        F summary = F::empty(d);
        for (const std::uint64_t l : g.nodes[v].members) {
            work(d);
            summary.merge(leaves[l]);
        }
        require(summary.mean.size() >= d, "mapper: merged mean shorter than the dimension");
        std::copy_n(summary.mean.begin(), d, summary_mean.begin() + static_cast<std::ptrdiff_t>(v * d));
        summary.variances(scratch);
        std::copy(scratch.begin(), scratch.end(), summary_var.begin() + static_cast<std::ptrdiff_t>(v * d));
    }
    g.edge_overlap.reserve(g.edges.size());
    for (const MapperEdge& e : g.edges) {
        work(d);
        const double dist = bhattacharyya_distance(row_of(summary_mean, e.a, d), row_of(summary_var, e.a, d),
                                                   row_of(summary_mean, e.b, d), row_of(summary_var, e.b, d));
        const double coefficient = std::exp(-dist);
        g.edge_overlap.push_back(coefficient > 1.0 ? 1.0 : coefficient);
    }

    g.bridges = find_bridges(n_nodes, g.edges);
    return g;
}

SORVAN_INSTANTIATE_FOR_LEAVES(topology::Topology)

}  // namespace sorvan
