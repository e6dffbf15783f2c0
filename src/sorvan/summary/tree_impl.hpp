#pragma once
// The bodies of the CF-tree declared in tree.hpp. Only tree.cpp includes this file: it instantiates the tree once
// for every precision and feature kind, and every other file links against those instances.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../base/pool.hpp"
#include "tree.hpp"

namespace sorvan {

// ---------------------------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
CFTree<T, Kind>::CFTree(std::uint64_t dim_, const TreeConfig<T>& config)
    : root(0),
      dim(dim_),
      branching(config.branching),
      leaf_cap(config.leaf_cap),
      threshold(config.threshold),
      max_leaves(config.max_leaves),
      dist(config.route),
      abs(config.gate),
      huber_k(config.huber_k),
      auto_balance(config.auto_balance) {
    // The test is made in the tree's precision: a positive balance that rounds to 0 leaves balancing off.
    if (config.balance && *config.balance > T(0)) balance = config.balance;
    nodes.push_back(Node{Feature::empty(static_cast<std::size_t>(dim)), {}, true, std::nullopt});
}

// ---------------------------------------------------------------------------------------------------------------
// Distances: the tree's two criteria over its feature kind.
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
T CFTree<T, Kind>::route_between(const Feature& a, const Feature& b) const {
    return between(dist, a, b);
}

template <std::floating_point T, template <class> class Kind>
T CFTree<T, Kind>::absorb_point(const Feature& a, std::span<const T> x) const {
    return point(abs, a, x);
}

template <std::floating_point T, template <class> class Kind>
const typename CFTree<T, Kind>::Feature& CFTree<T, Kind>::child_feature(const Node& node, std::size_t k) const {
    return tree::child_feature(*this, node, k);
}

// ---------------------------------------------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------------------------------------------

namespace detail {

// The block measure of a row under K: route_points over the row's first min(row length, dim) values, the length
// every single distance of the row would take (all features hold dim values).
template <RouteKind K, class Feature, class T>
struct RowMeasure {
    // Whether more than the means enters the distance (the weights and scatter of Ward and Average).
    static constexpr bool needs_features = K == RouteKind::Ward || K == RouteKind::Average;
    std::span<const T> x;
    void operator()(const Feature* const* fs, MeansAt<T> at, std::size_t count, T* out) const {
        sorvan::route_points<K>(fs, at, count, x, out);
    }
};

template <RouteKind K, class Feature, class T>
RowMeasure<K, Feature, T> row_measure(std::span<const T> row, std::uint64_t dim) {
    return {row.first(std::min<std::size_t>(row.size(), static_cast<std::size_t>(dim)))};
}

// add_point, and the feature's new mean (d values) into `slot`, the copy a run keeps in its parent's block. A
// feature that can write the copy as it updates does so; the others are copied after.
template <class Feature, class T>
void add_point_into(Feature& f, std::span<const T> x, T* slot, std::size_t d) {
    if constexpr (requires { f.add_point(x, slot); }) {
        f.add_point(x, slot);
    } else {
        f.add_point(x);
        std::copy(f.mean.begin(), f.mean.begin() + static_cast<std::ptrdiff_t>(d), slot);
    }
}

}  // namespace detail

template <std::floating_point T, template <class> class Kind>
template <RouteKind K>
std::uint64_t CFTree<T, Kind>::descend_as(std::span<const T> row) const {
    const auto measure = detail::row_measure<K, Feature>(row, dim);
    return tree::walk_down_by(*this,
                              [&](std::uint64_t n) { return tree::first_nearest_blocks(*this, nodes[n], measure); });
}

template <std::floating_point T, template <class> class Kind>
std::uint64_t CFTree<T, Kind>::descend(std::span<const T> row) const {
    return with_route(dist, [&](auto k) { return descend_as<decltype(k)::value>(row); });
}

template <std::floating_point T, template <class> class Kind>
std::uint64_t CFTree<T, Kind>::descend_cf(const Feature& f) const {
    return tree::walk_down(*this, [&](const Feature& cf) { return route_between(cf, f); });
}

template <std::floating_point T, template <class> class Kind>
template <RouteKind K>
std::uint64_t CFTree<T, Kind>::nearest_in_leaf(std::uint64_t leaf, std::span<const T> row) const {
    return tree::first_nearest_blocks(*this, nodes[leaf], detail::row_measure<K, Feature>(row, dim));
}

template <std::floating_point T, template <class> class Kind>
std::uint64_t CFTree<T, Kind>::nearest_entry(std::span<const T> row) const {
    return with_route(dist, [&](auto k) {
        constexpr RouteKind K = decltype(k)::value;
        return nearest_in_leaf<K>(descend_as<K>(row), row);
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Insertion
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::check_sizes_or_fault() const {
    // A tree configured from user values has been checked already; anything else reaching here would loop.
    if (branching < 2 || leaf_cap < 1 || max_leaves < 1) {
        tree::detail::fault_tree_sizes(branching, leaf_cap, max_leaves);
    }
}

template <std::floating_point T, template <class> class Kind>
bool CFTree<T, Kind>::lopsided() const {
    require(root < nodes.size(), "root outside the node arena");
    const T total = static_cast<T>(nodes[root].cf.w);
    if (!(total > T(0))) return false;
    T heaviest = T(0);
    for (const Feature& e : entries) {
        const T w = static_cast<T>(e.w);
        if (w > heaviest) heaviest = w;
    }
    return heaviest / total > static_cast<T>(tree::AUTO_BALANCE_SHARE);
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::auto_balance_check() {
    ++inserts_since_auto_check;
    if (inserts_since_auto_check < max_leaves) return;
    inserts_since_auto_check = 0;
    if (lopsided()) balance = static_cast<T>(tree::AUTO_BALANCE_VALUE);
}

template <std::floating_point T, template <class> class Kind>
std::span<const T> CFTree<T, Kind>::huber_clip(std::uint64_t leaf, std::span<const T> row) {
    if (nodes[leaf].children.empty()) return row;
    const Feature& e =
        entries[with_route(dist, [&](auto k) { return nearest_in_leaf<decltype(k)::value>(leaf, row); })];
    if (!(static_cast<T>(e.w) >= static_cast<T>(tree::HUBER_MIN_WEIGHT))) return row;
    const std::size_t d = static_cast<std::size_t>(dim);
    clip_.resize(d);
    var_.resize(d);
    e.variances(std::span<T>(var_));
    const T k = *huber_k;
    for (std::size_t i = 0; i < d; ++i) {
        const T v = var_[i];
        if (v > T(0)) {
            const T s = std::sqrt(v) * k;
            const T mu = e.mean[i];
            // fmax/fmin hand back the other operand when one is NaN.
            clip_[i] = std::fmin(std::fmax(row[i], mu - s), mu + s);
        } else {
            clip_[i] = row[i];
        }
    }
    return std::span<const T>(clip_);
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::insert(std::span<const T> row) {
    require(row.size() == dim, "row length differs from the tree dimension");
    check_sizes_or_fault();

    if (auto_balance && !balance) auto_balance_check();

    // One descent, with the unclipped row; the clipped row goes to the same leaf.
    const std::uint64_t leaf = run_ ? descend_packed(row) : descend(row);
    const std::span<const T> x = huber_k ? huber_clip(leaf, row) : row;

    // From the first change of the path to the entry that takes the row, nothing that is called stops.
    std::optional<interrupt::Hold> hold(std::in_place);
    if (run_) {
        // Each node on the path is the child at path_[i] of its parent, whose block takes its new mean.
        const std::size_t d = static_cast<std::size_t>(dim);
        std::uint64_t c = leaf;
        for (std::size_t i = path_.size(); i-- > 0;) {
            const std::uint64_t p = *nodes[c].parent;
            detail::add_point_into(nodes[c].cf, x, packed_[p].data() + path_[i] * d, d);
            c = p;
        }
        nodes[c].cf.add_point(x);
    } else {
        for (std::optional<std::uint64_t> n = leaf; n; n = nodes[*n].parent) nodes[*n].cf.add_point(x);
    }

    if (!try_absorb(leaf, x)) {
        Feature f = Feature::empty(static_cast<std::size_t>(dim));
        f.add_point(x);
        const std::uint64_t index = entries.size();
        entries.push_back(std::move(f));
        nodes[leaf].children.push_back(index);
        if (run_) packed_[leaf].insert(packed_[leaf].end(), entries[index].mean.begin(), entries[index].mean.end());
    }

    hold.reset();

    if (run_ && nodes[leaf].children.size() > leaf_cap) {
        // The splits change the children of nodes on the path from the leaf as it was (the split nodes and their
        // parents) and make new nodes; a moved child keeps its index but may hang under a new node.
        chain_.clear();
        for (std::optional<std::uint64_t> n = leaf; n; n = nodes[*n].parent) chain_.push_back(*n);
        const std::size_t before = nodes.size();
        split_up(leaf);
        packed_.resize(nodes.size());
        for (const std::uint64_t n : chain_) pack_node(n);
        for (std::size_t n = before; n < nodes.size(); ++n) pack_node(n);
    } else {
        split_up(leaf);
    }

    if (entries.size() > max_leaves) {
        rebuild();
        if (run_) pack_all();
    }
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::begin_run() {
    run_ = true;
    pack_all();
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::end_run() {
    run_ = false;
    // A fitted tree lives on; its blocks are not kept beyond the run.
    std::vector<std::vector<T>>().swap(packed_);
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::pack_node(std::uint64_t n) {
    const Node& node = nodes[n];
    const std::size_t d = static_cast<std::size_t>(dim);
    std::vector<T>& block = packed_[n];
    // A block keeps no room beyond its children's means: the room a full leaf's block grew into before it split,
    // or before a rebuild merged its entries, would otherwise stay reserved for as long as the run.
    if (block.capacity() != node.children.size() * d) std::vector<T>().swap(block);
    block.resize(node.children.size() * d);
    for (std::size_t k = 0; k < node.children.size(); ++k) {
        const std::vector<T>& mean = child_feature(node, k).mean;
        std::copy(mean.begin(), mean.begin() + static_cast<std::ptrdiff_t>(d), block.begin() + k * d);
    }
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::pack_all() {
    packed_.resize(nodes.size());
    for (std::size_t n = 0; n < nodes.size(); ++n) pack_node(n);
}

template <std::floating_point T, template <class> class Kind>
bool CFTree<T, Kind>::run_blocks_consistent() const {
    if (!run_) return true;
    if (packed_.size() != nodes.size()) return false;
    const std::size_t d = static_cast<std::size_t>(dim);
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        const Node& node = nodes[n];
        if (packed_[n].size() != node.children.size() * d) return false;
        for (std::size_t k = 0; k < node.children.size(); ++k) {
            const T* mean = child_feature(node, k).mean.data();
            if (std::memcmp(mean, packed_[n].data() + k * d, d * sizeof(T)) != 0) return false;
        }
    }
    return true;
}

template <std::floating_point T, template <class> class Kind>
std::uint64_t CFTree<T, Kind>::descend_packed(std::span<const T> row) {
    const std::size_t d = static_cast<std::size_t>(dim);
    path_.clear();
    return with_route(dist, [&](auto k) {
        const auto measure = detail::row_measure<decltype(k)::value, Feature>(row, dim);
        return tree::walk_down_by(*this, [&](std::uint64_t n) {
            const std::size_t at = tree::first_nearest_position(*this, nodes[n], measure, packed_[n].data(), d);
            path_.push_back(at);
            return nodes[n].children[at];
        });
    });
}

template <std::floating_point T, template <class> class Kind>
std::optional<T> CFTree<T, Kind>::balance_cap() const {
    if (!balance) return std::nullopt;
    require(root < nodes.size(), "root outside the node arena");
    const T q = (static_cast<T>(nodes[root].cf.w) / static_cast<T>(max_leaves)) * *balance;
    const T floor = static_cast<T>(tree::BALANCE_CAP_FLOOR);
    return q > floor ? q : floor;
}

template <std::floating_point T, template <class> class Kind>
bool CFTree<T, Kind>::try_absorb(std::uint64_t leaf, std::span<const T> row) {
    require(leaf < nodes.size(), "leaf outside the node arena");
    const auto& children = nodes[leaf].children;
    if (children.empty()) return false;

    // Entries heavier than cap - 1 would leave the cap by absorbing this row.
    std::optional<T> limit = balance_cap();
    if (limit) *limit -= T(1);

    // The strictly nearest entry within the limit, the first among equals; NaN and +inf never win.
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::size_t at = none;
    T best_d = std::numeric_limits<T>::infinity();
    const auto pick = [&](std::size_t k0, const T* d, std::size_t count) {
        if (!limit) {
            const std::size_t j = tree::first_below(d, count, best_d);
            if (j < count) {
                at = k0 + j;
                best_d = d[j];
            }
            return;
        }
        for (std::size_t j = 0; j < count; ++j) {
            if (static_cast<T>(entries[children[k0 + j]].w) > *limit) continue;
            if (d[j] < best_d) {
                at = k0 + j;
                best_d = d[j];
            }
        }
    };
    with_route(dist, [&](auto k) {
        tree::measure_children(*this, nodes[leaf], detail::row_measure<decltype(k)::value, Feature>(row, dim), pick,
                               run_ ? packed_[leaf].data() : nullptr, static_cast<std::size_t>(dim));
    });
    if (at == none) return false;
    const std::uint64_t best = children[at];

    // Where the gate is the routing criterion's own point form, the route distance is its value, bit for bit.
    const T g = gate_is_route(row.size()) ? best_d : absorb_point(entries[best], row);
    if (!(g <= threshold)) return false;
    if (run_) {
        const std::size_t d = static_cast<std::size_t>(dim);
        detail::add_point_into(entries[best], row, packed_[leaf].data() + at * d, d);
    } else {
        entries[best].add_point(row);
    }
    return true;
}

template <std::floating_point T, template <class> class Kind>
bool CFTree<T, Kind>::gate_is_route(std::size_t row_length) const {
    if (row_length != dim) return false;
    using G = typename AbsorbKind<T>::Tag;
    switch (dist) {
        case RouteKind::Euclidean: return abs.tag() == G::Euclidean;
        case RouteKind::Manhattan: return abs.tag() == G::Manhattan;
        case RouteKind::Ward: return abs.tag() == G::Ward;
        case RouteKind::Average: return abs.tag() == G::Average;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Split and node features
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::split_up(std::uint64_t node) {
    tree::split_up(*this, node, [&](const Feature& a, const Feature& b) { return route_between(a, b); }, split_);
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::recompute_cf(std::uint64_t node) {
    tree::recompute_cf(*this, node);
}

// ---------------------------------------------------------------------------------------------------------------
// Rebuild: sibling merges, threshold growth, compaction, re-insertion
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::leaf_candidates(const Node& leaf, std::vector<Candidate>& out, interrupt::Work& work) {
    const auto& ch = leaf.children;
    const std::size_t m = ch.size();
    for (const std::uint64_t e : ch) require(e < entries.size(), "leaf child outside the entry arena");
    // The squared distance of two means is the same bits from either side, so each pair is measured once; the
    // cost is still formed from each side on its own, since the weights enter it in a different order.
    pair_d_.resize(m * m);
    for (std::size_t i = 0; i < m; ++i) {
        work((m - i) * static_cast<std::size_t>(dim));
        const std::span<const T> a(entries[ch[i]].mean);
        pair_d_[i * m + i] = T(0);
        for (std::size_t j = i + 1; j < m; ++j) {
            const T dd = kernels::sq_euclidean<T>(a, std::span<const T>(entries[ch[j]].mean));
            pair_d_[i * m + j] = dd;
            pair_d_[j * m + i] = dd;
        }
    }
    // Weights in the tree's precision; the costs of one entry to all its siblings, then their strict minimum in
    // list order (its own slot is +inf, which never wins).
    pair_w_.resize(m);
    pair_cost_.resize(m);
    bool positive = true;  // two positive weights never sum to 0 or less
    for (std::size_t j = 0; j < m; ++j) {
        pair_w_[j] = static_cast<T>(entries[ch[j]].w);
        positive = positive && pair_w_[j] > T(0);
    }
    constexpr T inf = std::numeric_limits<T>::infinity();
    const T* __restrict wt = pair_w_.data();
    T* __restrict cost = pair_cost_.data();
    for (std::size_t k = 0; k < m; ++k) {
        const T we = wt[k];
        const T* __restrict dk = pair_d_.data() + k * m;
        // Two loops, so that the first one vectorizes: a weight sum of 0 or less costs 0.
        for (std::size_t j = 0; j < m; ++j) cost[j] = wt[j] * (we * dk[j]) / (we + wt[j]);
        if (!positive)
            for (std::size_t j = 0; j < m; ++j)
                if (we + wt[j] <= T(0)) cost[j] = T(0);
        cost[k] = inf;
        // The strict minimum in list order (NaN never counts). No finite cost (coordinates near the limits of the
        // range): no candidate, rather than one that could name the entry itself.
        const std::size_t partner = tree::first_below(static_cast<const T*>(cost), m, inf);
        if (partner != m && ch[partner] != ch[k]) out.push_back(Candidate{cost[partner], ch[k], ch[partner]});
    }
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::rebuild() {
    // The candidates of a leaf cost the square of its width: a loaded leaf wider than its cap is cut first, and one
    // that no walk reaches (it takes no rows) offers none.
    tree::cut_wide_nodes(*this, [&](std::uint64_t n) { split_up(n); });
    const auto collect = [&](std::vector<Candidate>& out) {
        interrupt::Work work;
        for (const Node& node : nodes)
            if (node.leaf && node.children.size() >= 2 && node.children.size() <= leaf_cap)
                leaf_candidates(node, out, work);
    };
    const auto gate = [&](const Feature& a, const Feature& b) { return between(abs, a, b); };
    tree::rebuild(*this, rebuild_, collect, gate, balance_cap());
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::drop_merged(std::span<const std::uint8_t> alive) {
    tree::drop_merged(*this, alive, rebuild_.renumber);
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::collect_from(std::uint64_t node, std::vector<Feature>& out) const {
    tree::collect_from(*this, node, out);
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::reinsert() {
    tree::reinsert(*this);
}

// ---------------------------------------------------------------------------------------------------------------
// Leaf refits
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
bool CFTree<T, Kind>::refit_pass(std::span<const T> rows, std::size_t n, std::vector<std::uint64_t>& assign,
                                 std::vector<Feature>& fresh, std::vector<std::uint8_t>& alive) {
    const std::size_t d = static_cast<std::size_t>(dim);
    auto row = [&](std::size_t i) { return rows.subspan(i * d, d); };
    interrupt::poll();

    // Every row is routed through the tree as it stands before any feature changes, in blocks of rows between two
    // polls, since a row of many columns takes long to route.
    pool::for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) assign[i] = nearest_entry(row(i));
    });

    // The features are built aside: a stop leaves the tree as it was. A row updates a feature's mean and scatter.
    const std::size_t count = entries.size();
    const std::size_t values = tree::feature_values(*this);
    fresh.clear();
    fresh.reserve(count);
    {
        interrupt::Work work;
        for (std::size_t j = 0; j < count; ++j) {
            work(values);
            fresh.push_back(Feature::empty(d));
        }
    }
    if (n < pool::PARALLEL_MIN_ROWS) {
        const interrupt::RowPolls polls(values);
        for (std::size_t i = 0; i < n; ++i) {
            polls(i);
            fresh[assign[i]].add_point(row(i));
        }
    } else {
        // Rows grouped by entry, ascending within each group: every feature adds its rows in row order, as the
        // sequential loop does, and the features are built in parallel.
        std::vector<std::size_t> start(count + 1, 0);
        for (std::size_t i = 0; i < n; ++i) ++start[assign[i] + 1];
        for (std::size_t j = 0; j < count; ++j) start[j + 1] += start[j];
        std::vector<std::size_t> order(n);
        {
            std::vector<std::size_t> next(start.begin(), start.end() - 1);
            for (std::size_t i = 0; i < n; ++i) order[next[assign[i]]++] = i;
        }
        pool::for_each(count, [&](std::size_t j) {
            interrupt::Work work;
            for (std::size_t k = start[j]; k < start[j + 1]; ++k) {
                work(values);
                fresh[j].add_point(row(order[k]));
            }
        });
    }

    alive.resize(count);
    bool all = true;
    for (std::size_t j = 0; j < count; ++j) {
        alive[j] = fresh[j].w > 0.0 ? 1 : 0;
        all = all && alive[j];
    }
    // The previous features go with all their mass, including any that did not come from these rows.
    entries.swap(fresh);
    return all;
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::refit_leaves(std::span<const T> rows, std::uint64_t n) {
    if (entries.empty() || n == 0 || dim == 0) return;
    require(n <= rows.size() / dim, "fewer values than n rows of the tree dimension");
    const std::size_t count = static_cast<std::size_t>(n);

    std::vector<std::uint64_t> assign(count);
    std::vector<Feature> fresh;
    std::vector<std::uint8_t> alive;
    for (std::uint64_t reinserts = 0;;) {
        if (refit_pass(rows, count, assign, fresh, alive)) break;
        drop_merged(alive);
        const bool empty_leaf =
            std::any_of(nodes.begin(), nodes.end(), [](const Node& x) { return x.leaf && x.children.empty(); });
        // The first removal always rebuilds the structure; later ones only when a leaf was emptied.
        if (reinserts > 0 && !empty_leaf) break;
        reinsert();
        ++reinserts;
    }
    refold_node_cfs();
}

// ---------------------------------------------------------------------------------------------------------------
// Balanced refold
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
typename CFTree<T, Kind>::Feature CFTree<T, Kind>::fold_balanced(std::span<const std::uint64_t> run,
                                                                 bool from_entries) const {
    return tree::fold_balanced(*this, run, from_entries);
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::refold_node_cfs() {
    tree::refold_node_cfs(*this, rebuild_.fold);
}

// ---------------------------------------------------------------------------------------------------------------
// Invariant checker
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
Status CFTree<T, Kind>::check_invariants(double rel_tol) const {
    auto fail = [](std::string what) { return Status(Error{std::move(what)}); };
    if (branching < 2 || leaf_cap < 1 || max_leaves < 1) return fail("tree sizes with which an insert cannot end");
    if (root >= nodes.size()) return fail("root outside the node arena");
    if (nodes[root].parent) return fail("root has a parent");

    const std::size_t d = static_cast<std::size_t>(dim);
    auto dims_ok = [&](const Feature& f) { return f.dimension() == d && f.mean.size() == d; };

    std::vector<std::uint8_t> node_seen(nodes.size(), 0);
    std::vector<std::uint8_t> entry_seen(entries.size(), 0);
    std::vector<std::size_t> depth(nodes.size(), 0);
    std::optional<std::size_t> leaf_depth;
    std::vector<std::uint64_t> stack{root};
    node_seen[root] = 1;
    while (!stack.empty()) {
        const std::uint64_t n = stack.back();
        stack.pop_back();
        const Node& node = nodes[n];
        const std::string at = "node " + std::to_string(n) + ": ";
        if (!dims_ok(node.cf)) return fail(at + "feature dimension differs from the tree");
        if (node.leaf) {
            if (node.children.size() > leaf_cap) return fail(at + "leaf over leaf_cap");
            if (node.children.empty() && (n != root || !entries.empty())) return fail(at + "empty leaf");
            if (leaf_depth && *leaf_depth != depth[n]) return fail(at + "leaves at different depths");
            leaf_depth = depth[n];
            for (const std::uint64_t e : node.children) {
                if (e >= entries.size()) return fail(at + "entry index out of range");
                if (entry_seen[e]) return fail(at + "entry listed twice");
                entry_seen[e] = 1;
            }
        } else {
            if (node.children.empty()) return fail(at + "inner node without children");
            if (node.children.size() > branching) return fail(at + "inner node over branching");
            for (const std::uint64_t c : node.children) {
                if (c >= nodes.size()) return fail(at + "child index out of range");
                if (node_seen[c]) return fail(at + "node reached twice");
                if (nodes[c].parent != n) return fail(at + "child does not name it as parent");
                node_seen[c] = 1;
                depth[c] = depth[n] + 1;
                stack.push_back(c);
            }
        }

        // The node feature against the fold of its children: weight, mean and total scatter.
        Feature fold = Feature::empty(d);
        for (std::size_t k = 0; k < node.children.size(); ++k) fold.merge(child_feature(node, k));
        const Feature& cf = node.cf;
        if (!(std::abs(cf.w - fold.w) <= rel_tol * std::max({std::abs(cf.w), std::abs(fold.w), 1.0})))
            return fail(at + "weight differs from its children");
        double norm2 = 0.0;
        for (std::size_t i = 0; i < d; ++i) {
            const double a = static_cast<double>(cf.mean[i]);
            const double b = static_cast<double>(fold.mean[i]);
            norm2 += b * b;
            if (!(std::abs(a - b) <= rel_tol * (1.0 + std::abs(a) + std::abs(b))))
                return fail(at + "mean differs from its children");
        }
        const double ta = static_cast<double>(cf.trace());
        const double tb = static_cast<double>(fold.trace());
        const double scale = std::abs(ta) + std::abs(tb) + std::abs(fold.w) * (1.0 + norm2);
        if (!(std::abs(ta - tb) <= rel_tol * scale)) return fail(at + "scatter differs from its children");
    }
    for (std::size_t n = 0; n < nodes.size(); ++n)
        if (!node_seen[n]) return fail("node " + std::to_string(n) + " unreachable from the root");
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (!entry_seen[e]) return fail("entry " + std::to_string(e) + " in no leaf");
        if (!dims_ok(entries[e])) return fail("entry " + std::to_string(e) + ": dimension differs from the tree");
    }
    return Status();
}

}  // namespace sorvan
