#pragma once
// The persisted form of an estimator's CF-tree, in both precisions.
//
// The estimator record holds the double-precision tree under "state64" and the single-precision one under "state32",
// each as null (no tree) or the one-pair map {kind: tree}, kind "Spherical", "Diagonal", "Full" or "Fd". A tree is
// the map of its 16 fields in declaration order:
//   nodes, entries, root, dim, branching, leaf_cap, threshold, max_leaves, rebuilds, dist, abs, huber_k,
//   merged_since_rebalance, balance, auto_balance, inserts_since_auto_check
// and a node the map {cf, children, leaf, parent}; absent optional values are written as null. Numbers of the tree's
// precision (threshold, huber_k, balance, the gate's numbers, the features' per-coordinate values) are single
// precision in a single-precision tree.
//
// Readers take keys in any order and as byte strings, skip keys that name no field, and give the last five tree
// fields their defaults (none, 0, none, false, 0) and `parent` none when absent; a list may also be a byte string
// standing for its bytes. They check the form of every value but no relation between values: a loaded tree passes
// `check_loaded` before it is used.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "../summary/tree_state.hpp"
#include "reader.hpp"
#include "writer.hpp"

namespace sorvan::io {

// The estimator-record key of a tree of precision T.
template <std::floating_point T>
inline constexpr std::string_view kStateKey = std::is_same_v<T, double> ? "state64" : "state32";

template <std::floating_point T>
struct TreeRecords;

// The tree-state record: {kind: tree}.
template <std::floating_point T>
inline void write_tree_state(RecordWriter& w, const TreeState<T>& state) {
    TreeRecords<T>::write_tree_state(w, state);
}
// kStateKey<T>, then null or the tree-state record.
template <std::floating_point T>
inline void write_state_field(RecordWriter& w, const std::optional<TreeState<T>>& state) {
    TreeRecords<T>::write_state_field(w, state);
}

// A tree-state record (the value is not null).
template <std::floating_point T>
inline Result<TreeState<T>> read_tree_state(RecordReader& r) {
    return TreeRecords<T>::read_tree_state(r);
}
// The value of kStateKey<T>: null or undefined (before any tag) for no tree, else a tree-state record.
template <std::floating_point T>
inline Result<std::optional<TreeState<T>>> read_state_field(RecordReader& r) {
    return TreeRecords<T>::read_state_field(r);
}

// The check of a loaded tree before anything routes through it: sizes with which an insertion ends, every index in
// range, every node reached once from the root through parent and child links that agree, leaves of at most
// leaf_cap entries each holding every entry once, features of the tree's dimension with sound values, a sound gate
// and threshold. Nothing, or "corrupt model: {what}" for the first fault found.
template <std::floating_point T>
inline std::optional<std::string> check_loaded(const TreeState<T>& state) {
    return TreeRecords<T>::check_loaded(state);
}

// The tree records above, compiled once per precision in tree_record.cpp; the free functions forward to them.
template <std::floating_point T>
struct TreeRecords {
    static void write_tree_state(RecordWriter& w, const TreeState<T>& state);
    static void write_state_field(RecordWriter& w, const std::optional<TreeState<T>>& state);
    static Result<TreeState<T>> read_tree_state(RecordReader& r);
    static Result<std::optional<TreeState<T>>> read_state_field(RecordReader& r);
    static std::optional<std::string> check_loaded(const TreeState<T>& state);
};

}  // namespace sorvan::io
