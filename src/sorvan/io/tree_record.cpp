#include "tree_record.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "../base/interrupt.hpp"
#include "../clustering/keywords.hpp"
#include "feature_record.hpp"
#include "gate_record.hpp"

namespace sorvan::io {
namespace {

// The variant names of TreeState, in the order of FeatureKind.
constexpr std::string_view kStateNames[] = {"Spherical", "Diagonal", "Full", "Fd"};
constexpr Variants kStateVariants{kStateNames, 0};

// A node; `parent` absent is the root's none.
template <class F>
constexpr auto kNodeTable = field_table<tree::Node<F>>(
    field("cf", &tree::Node<F>::cf), field("children", &tree::Node<F>::children), field("leaf", &tree::Node<F>::leaf),
    field("parent", &tree::Node<F>::parent, defaults_to(std::nullopt)));

}  // namespace

// The node arena as a value of the tree's table.
template <class F>
Status read_value(RecordReader& r, std::vector<tree::Node<F>>& nodes) {
    return r
        .read_list<tree::Node<F>>(
            [&r]() -> Result<tree::Node<F>> {
                tree::Node<F> node;
                if (Status s = read_fields(r, kNodeTable<F>, node); !s) return std::move(s).error();
                return node;
            },
            [](std::uint8_t b) -> Result<tree::Node<F>> { return byte_element(b, "struct Node"); })
        .into(nodes);
}

template <class F>
void write_value(RecordWriter& w, const std::vector<tree::Node<F>>& nodes) {
    w.begin_array(nodes.size());
    for (const tree::Node<F>& node : nodes) write_fields(w, kNodeTable<F>, node);
}

namespace {

// A CF-tree; the last five fields may be absent.
template <class F>
struct TreeTable {
    using Tree = TreeOf<F>;
    static constexpr auto fields = field_table<Tree>(
        field("nodes", &Tree::nodes), field("entries", &Tree::entries), field("root", &Tree::root),
        field("dim", &Tree::dim), field("branching", &Tree::branching), field("leaf_cap", &Tree::leaf_cap),
        field("threshold", &Tree::threshold), field("max_leaves", &Tree::max_leaves),
        field("rebuilds", &Tree::rebuilds), field("dist", &Tree::dist), field("abs", &Tree::abs),
        field("huber_k", &Tree::huber_k, defaults_to(std::nullopt)),
        field("merged_since_rebalance", &Tree::merged_since_rebalance, defaults_to(std::uint64_t{0})),
        field("balance", &Tree::balance, defaults_to(std::nullopt)),
        field("auto_balance", &Tree::auto_balance, defaults_to(false)),
        field("inserts_since_auto_check", &Tree::inserts_since_auto_check, defaults_to(std::uint64_t{0})));
};

// The fields of a CF-tree map.
template <class F>
Result<TreeOf<F>> read_tree(RecordReader& r) {
    using T = typename F::Scalar;
    // A tree as its defaults leave it; every required field is then read over it.
    TreeOf<F> t(0, TreeConfig<T>{});
    t.nodes.clear();
    if (Status s = read_fields(r, TreeTable<F>::fields, t); !s) return std::move(s).error();
    return t;
}

template <class Tree>
void write_tree(RecordWriter& w, const Tree& t) {
    write_fields(w, TreeTable<typename Tree::Feature>::fields, t);
}

// ---- The check of a loaded tree

std::string corrupt(std::string what) { return "corrupt model: " + std::move(what); }

std::string node_text(std::uint64_t i) { return "node " + std::to_string(i); }

template <std::floating_point T>
bool finite_non_negative(T x) {
    return x >= T(0) && std::isfinite(x);
}

template <class Tree>
std::optional<std::string> check_numbers(const Tree& t) {
    using T = typename Tree::Scalar;
    // Earlier builds stored a single-precision threshold given above its range as +inf; it absorbs at any distance,
    // as it did when saved, so it loads.
    const bool earlier_inf = std::is_same_v<T, float> && std::isinf(t.threshold) && t.threshold > T(0);
    const T threshold = earlier_inf ? std::numeric_limits<T>::max() : t.threshold;
    if (!finite_non_negative(threshold)) return corrupt("threshold is not a finite non-negative number");
    // The constructor takes +inf for both (no clipping, no balancing), and a single-precision tree stores any value
    // above its range so: whatever a fit saved loads.
    const std::pair<std::string_view, std::optional<T>> numbers[] = {{"huber_k", t.huber_k}, {"balance", t.balance}};
    for (const auto& [name, x] : numbers) {
        if (x && !(*x >= T(0))) return corrupt(std::string(name) + " is not a finite non-negative number");
    }
    if (std::optional<std::string> gate = check_loaded(t.abs)) return gate;
    return std::nullopt;
}

// The values of a feature that its check reads.
template <class F>
std::size_t values_of(const F& f) {
    std::size_t n = f.mean.size();
    if constexpr (requires { f.ssd.size(); }) n += f.ssd.size();
    if constexpr (requires { f.scatter.size(); }) n += f.scatter.size();
    if constexpr (requires { f.sketch.size(); }) n += f.sketch.size();
    return n;
}

// Indices first: every parent and child within its arena, then every feature (polling by the values read: a tree of
// wide leaves holds hundreds of millions).
template <class Tree>
std::optional<std::string> check_arenas(const Tree& t) {
    const std::uint64_t n = t.nodes.size();
    const std::uint64_t m = t.entries.size();
    interrupt::Work work;
    for (std::uint64_t i = 0; i < n; ++i) {
        work(values_of(t.nodes[i].cf));
        const auto& node = t.nodes[i];
        if (node.parent && *node.parent >= n) {
            return corrupt(node_text(i) + " has parent " + std::to_string(*node.parent) + " of " + std::to_string(n));
        }
        const std::uint64_t bound = node.leaf ? m : n;
        for (const std::uint64_t c : node.children) {
            if (c >= bound) {
                return corrupt(node_text(i) + " has child " + std::to_string(c) + " of " + std::to_string(bound) +
                               (node.leaf ? " entries" : " nodes"));
            }
        }
        if (std::optional<std::string> bad = check_loaded(node.cf, t.dim, {"node", i})) return bad;
    }
    for (std::uint64_t j = 0; j < m; ++j) {
        work(values_of(t.entries[j]));
        if (std::optional<std::string> bad = check_loaded(t.entries[j], t.dim, {"entry", j})) return bad;
    }
    return std::nullopt;
}

// The walk from the root. Beyond a cycle it refuses what insertion and routing cannot pass through: an inner node
// without children, a leaf without entries (only the root of an empty tree has none), and links whose parent does
// not lead back along the walk (an insertion updates the path through `parent`, so a wrong link would corrupt
// other nodes or never end).
template <class Tree>
std::optional<std::string> check_walk(const Tree& t) {
    if (t.nodes[t.root].parent) return corrupt("the root " + node_text(t.root) + " has a parent");
    std::vector<std::uint8_t> seen(t.nodes.size(), 0);
    std::vector<std::uint64_t> stack{t.root};
    while (!stack.empty()) {
        const std::uint64_t i = stack.back();
        stack.pop_back();
        if (seen[i]) return corrupt(node_text(i) + " is reachable twice; the arena has a cycle");
        seen[i] = 1;
        const auto& node = t.nodes[i];
        if (node.children.empty()) {
            if (!node.leaf) return corrupt("inner " + node_text(i) + " has no children");
            if (i != t.root || !t.entries.empty()) return corrupt("leaf " + node_text(i) + " holds no entries");
        }
        if (node.leaf) continue;
        for (const std::uint64_t c : node.children) {
            if (t.nodes[c].parent != i) {
                return corrupt(node_text(c) + " is a child of " + node_text(i) + " but names another parent");
            }
            stack.push_back(c);
        }
    }
    return std::nullopt;
}

template <class Tree>
std::optional<std::string> check_tree(const Tree& t) {
    const std::uint64_t n = t.nodes.size();
    if (n == 0) return corrupt("the node arena is empty; a tree always has a root");
    if (t.root >= n) return corrupt("root is node " + std::to_string(t.root) + " of " + std::to_string(n));
    if (sorvan::Status sizes = keywords::check_tree_sizes(t.branching, t.leaf_cap, t.max_leaves); !sizes) {
        return corrupt(sizes.error());
    }
    if (std::optional<std::string> bad = check_numbers(t)) return bad;
    if (std::optional<std::string> bad = check_arenas(t)) return bad;
    return check_walk(t);
}

}  // namespace

template <std::floating_point T>
void TreeRecords<T>::write_tree_state(RecordWriter& w, const TreeState<T>& state) {
    w.begin_newtype_variant(kStateNames[static_cast<std::size_t>(state.feature())]);
    std::visit([&](const auto& tree) { write_tree(w, tree); }, state.tree());
}

template <std::floating_point T>
void TreeRecords<T>::write_state_field(RecordWriter& w, const std::optional<TreeState<T>>& state) {
    w.write_key(kStateKey<T>);
    if (state) {
        write_tree_state(w, *state);
    } else {
        w.write_null();
    }
}

template <std::floating_point T>
Result<TreeState<T>> TreeRecords<T>::read_tree_state(RecordReader& r) {
    std::optional<typename TreeState<T>::Variant> tree;
    Result<std::size_t> kind = r.read_enum(kStateVariants, [&](std::size_t i) -> Status {
        return with_feature_kind<T>(static_cast<FeatureKind>(i), [&]<class F>(std::type_identity<F>) -> Status {
            Result<TreeOf<F>> t = read_tree<F>(r);
            if (!t) return std::move(t).error();
            tree.emplace(std::in_place_type<TreeOf<F>>, std::move(t).value());
            return {};
        });
    });
    if (!kind) return std::move(kind).error();
    return TreeState<T>(std::move(*tree));
}

template <std::floating_point T>
Result<std::optional<TreeState<T>>> TreeRecords<T>::read_state_field(RecordReader& r) {
    Result<bool> absent = r.read_absent();
    if (!absent) return std::move(absent).error();
    if (*absent) return std::optional<TreeState<T>>();
    Result<TreeState<T>> state = TreeRecords<T>::read_tree_state(r);
    if (!state) return std::move(state).error();
    return std::optional<TreeState<T>>(std::move(state).value());
}

template <std::floating_point T>
std::optional<std::string> TreeRecords<T>::check_loaded(const TreeState<T>& state) {
    return std::visit([](const auto& tree) { return check_tree(tree); }, state.tree());
}

template struct TreeRecords<float>;
template struct TreeRecords<double>;

}  // namespace sorvan::io
