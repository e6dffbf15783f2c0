#include "tree_record.hpp"

#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "../keywords.hpp"
#include "feature_record.hpp"
#include "gate_record.hpp"

namespace sorvan::io {
namespace {

// The variant names of TreeState, in the order of FeatureKind.
constexpr std::string_view kStateNames[] = {"Spherical", "Diagonal", "Full", "Fd"};
constexpr Variants kStateVariants{kStateNames, 0};

constexpr std::string_view kTreeKeys[] = {"nodes",    "entries",    "root",     "dim",  "branching", "leaf_cap",
                                          "threshold", "max_leaves", "rebuilds", "dist", "abs",       "huber_k",
                                          "merged_since_rebalance",  "balance",  "auto_balance",
                                          "inserts_since_auto_check"};
// The last five fields have defaults; the first eleven are required.
constexpr Fields kTreeFields{kTreeKeys, std::uint64_t{0x1f} << 11};

constexpr std::string_view kNodeKeys[] = {"cf", "children", "leaf", "parent"};
// `parent` absent is the root's none.
constexpr Fields kNodeFields{kNodeKeys, std::uint64_t{1} << 3};

// None for null or undefined as the very first item; a tag in front of null is not none.
template <std::floating_point T>
Status read_optional_number(RecordReader& r, std::optional<T>& out) {
    Result<bool> absent = r.read_absent();
    if (!absent) return std::move(absent).error();
    if (*absent) return {};
    return r.read_scalar<T>().into(out);
}

Status read_optional_index(RecordReader& r, std::optional<std::uint64_t>& out) {
    Result<bool> absent = r.read_absent();
    if (!absent) return std::move(absent).error();
    if (*absent) return {};
    return r.read_unsigned().into(out);
}

template <class F>
Result<tree::Node<F>> read_node(RecordReader& r) {
    tree::Node<F> node;
    Result<std::uint64_t> seen = r.read_record(kNodeFields, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return read_feature<F>(r).into(node.cf);
            case 1: return r.read_unsigned_array().into(node.children);
            case 2: return r.read_bool().into(node.leaf);
            default: return read_optional_index(r, node.parent);
        }
    });
    if (!seen) return std::move(seen).error();
    return node;
}

template <class F>
Status read_nodes(RecordReader& r, std::vector<tree::Node<F>>& out) {
    return r.read_list<tree::Node<F>>(
                [&r] { return read_node<F>(r); },
                [](std::uint8_t b) -> Result<tree::Node<F>> { return byte_element(b, "struct Node"); })
        .into(out);
}

template <class F>
Status read_entries(RecordReader& r, std::vector<F>& out) {
    return r.read_list<F>([&r] { return read_feature<F>(r); },
                          [](std::uint8_t b) -> Result<F> { return byte_element(b, feature_expected<F>); })
        .into(out);
}

// The fields of a CF-tree map, whose head the caller has read.
template <class F>
Result<TreeOf<F>> read_tree(RecordReader& r) {
    using T = typename F::Scalar;
    // A tree as its defaults leave it; every required field is then read over it.
    TreeOf<F> t(0, TreeConfig<T>{});
    t.nodes.clear();
    Result<std::uint64_t> seen = r.read_record(kTreeFields, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return read_nodes<F>(r, t.nodes);
            case 1: return read_entries<F>(r, t.entries);
            case 2: return r.read_unsigned().into(t.root);
            case 3: return r.read_unsigned().into(t.dim);
            case 4: return r.read_unsigned().into(t.branching);
            case 5: return r.read_unsigned().into(t.leaf_cap);
            case 6: return r.read_scalar<T>().into(t.threshold);
            case 7: return r.read_unsigned().into(t.max_leaves);
            case 8: return r.read_unsigned().into(t.rebuilds);
            case 9: return read_route(r).into(t.dist);
            case 10: return read_absorb<T>(r).into(t.abs);
            case 11: return read_optional_number<T>(r, t.huber_k);
            case 12: return r.read_unsigned().into(t.merged_since_rebalance);
            case 13: return read_optional_number<T>(r, t.balance);
            case 14: return r.read_bool().into(t.auto_balance);
            default: return r.read_unsigned().into(t.inserts_since_auto_check);
        }
    });
    if (!seen) return std::move(seen).error();
    return t;
}

void write_count(RecordWriter& w, std::string_view key, std::uint64_t n) {
    w.write_key(key);
    w.write_unsigned(n);
}

template <std::floating_point T>
void write_optional_number(RecordWriter& w, std::string_view key, const std::optional<T>& x) {
    w.write_key(key);
    if (x) {
        w.write_float(*x);
    } else {
        w.write_null();
    }
}

template <class Tree>
void write_tree(RecordWriter& w, const Tree& t) {
    w.begin_map(16);
    w.write_key("nodes");
    w.begin_array(t.nodes.size());
    for (const auto& node : t.nodes) {
        w.begin_map(4);
        w.write_key("cf");
        write_feature(w, node.cf);
        w.write_key("children");
        w.begin_array(node.children.size());
        for (const std::uint64_t c : node.children) w.write_unsigned(c);
        w.write_key("leaf");
        w.write_bool(node.leaf);
        w.write_key("parent");
        if (node.parent) {
            w.write_unsigned(*node.parent);
        } else {
            w.write_null();
        }
    }
    w.write_key("entries");
    w.begin_array(t.entries.size());
    for (const auto& e : t.entries) write_feature(w, e);
    write_count(w, "root", t.root);
    write_count(w, "dim", t.dim);
    write_count(w, "branching", t.branching);
    write_count(w, "leaf_cap", t.leaf_cap);
    w.write_key("threshold");
    w.write_float(t.threshold);
    write_count(w, "max_leaves", t.max_leaves);
    write_count(w, "rebuilds", t.rebuilds);
    write_route_field(w, "dist", t.dist);
    write_absorb_field(w, t.abs);
    write_optional_number(w, "huber_k", t.huber_k);
    write_count(w, "merged_since_rebalance", t.merged_since_rebalance);
    write_optional_number(w, "balance", t.balance);
    w.write_key("auto_balance");
    w.write_bool(t.auto_balance);
    write_count(w, "inserts_since_auto_check", t.inserts_since_auto_check);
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
    const std::pair<std::string_view, std::optional<T>> numbers[] = {
        {"threshold", t.threshold}, {"huber_k", t.huber_k}, {"balance", t.balance}};
    for (const auto& [name, x] : numbers) {
        if (x && !finite_non_negative(*x)) return corrupt(std::string(name) + " is not a finite non-negative number");
    }
    if (std::optional<std::string> gate = check_loaded(t.abs)) return gate;
    return std::nullopt;
}

// Indices first: every parent and child within its arena, then every feature.
template <class Tree>
std::optional<std::string> check_arenas(const Tree& t) {
    const std::uint64_t n = t.nodes.size();
    const std::uint64_t m = t.entries.size();
    for (std::uint64_t i = 0; i < n; ++i) {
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
void write_tree_state(RecordWriter& w, const TreeState<T>& state) {
    w.begin_newtype_variant(kStateNames[static_cast<std::size_t>(state.feature())]);
    std::visit([&](const auto& tree) { write_tree(w, tree); }, state.tree());
}

template <std::floating_point T>
void write_state_field(RecordWriter& w, const std::optional<TreeState<T>>& state) {
    w.write_key(kStateKey<T>);
    if (state) {
        write_tree_state(w, *state);
    } else {
        w.write_null();
    }
}

template <std::floating_point T>
Result<TreeState<T>> read_tree_state(RecordReader& r) {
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
Result<std::optional<TreeState<T>>> read_state_field(RecordReader& r) {
    Result<bool> absent = r.read_absent();
    if (!absent) return std::move(absent).error();
    if (*absent) return std::optional<TreeState<T>>();
    Result<TreeState<T>> state = read_tree_state<T>(r);
    if (!state) return std::move(state).error();
    return std::optional<TreeState<T>>(std::move(state).value());
}

template <std::floating_point T>
std::optional<std::string> check_loaded(const TreeState<T>& state) {
    return std::visit([](const auto& tree) { return check_tree(tree); }, state.tree());
}

template void write_tree_state(RecordWriter&, const TreeState<double>&);
template void write_tree_state(RecordWriter&, const TreeState<float>&);
template void write_state_field(RecordWriter&, const std::optional<TreeState<double>>&);
template void write_state_field(RecordWriter&, const std::optional<TreeState<float>>&);
template Result<TreeState<double>> read_tree_state<double>(RecordReader&);
template Result<TreeState<float>> read_tree_state<float>(RecordReader&);
template Result<std::optional<TreeState<double>>> read_state_field<double>(RecordReader&);
template Result<std::optional<TreeState<float>>> read_state_field<float>(RecordReader&);
template std::optional<std::string> check_loaded(const TreeState<double>&);
template std::optional<std::string> check_loaded(const TreeState<float>&);

}  // namespace sorvan::io
