#pragma once
// The `Sorvan` estimator: its settings and its fitted state, and what every part of its life cycle shares.
//
// The fitted tree is one tree in one precision, or none; the first chunk streamed after construction or after the
// reset of a whole-batch fit creates it in that chunk's precision. The results of a finalisation (labels, leaf
// posterior table, projection components and error, point rule) describe that tree and are replaced together.
//
// The life cycle (life_cycle.hpp, reads.hpp, sparse.hpp, constrained.hpp) takes its rows from a `RowSource` and
// runs through a `Host`: the caller converts its rows when the estimator asks for them, in the precision it asks
// for, and decides how to run the work that needs none of the caller's locks and what to do with the warnings the
// estimator reports. Errors a caller can cause come back as error values with their message; an interrupted call
// unwinds with interrupt::Interrupted.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "../base/expected.hpp"
#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../summary/feature_bounds.hpp"
#include "../summary/rows.hpp"
#include "../labelling/rule.hpp"
#include "../summary/tree_state.hpp"
#include "settings.hpp"

namespace sorvan::estimator {

inline constexpr const char* MSG_LABELS_MISMATCH = "corrupt model: the per-leaf labels do not match the tree";
inline constexpr const char* MSG_PROBA_MISMATCH = "corrupt model: the leaf posterior table does not match the tree";
inline constexpr const char* MSG_DIM_MISMATCH = "dimension mismatch with previously fitted data";

// No tree, or the tree in double or in single precision.
using Tree = std::variant<std::monostate, TreeState<double>, TreeState<float>>;

struct Fitted {
    std::uint64_t dim = 0;  // the width of the rows streamed; 0 until the first chunk
    Tree tree;
    std::optional<std::vector<std::int64_t>> labels;  // one per leaf entry; dropped by every change of the tree
    std::optional<Proba> proba;                       // the leaf posterior table; dropped with `labels`
    std::optional<std::vector<std::vector<double>>> nmf_components;
    std::optional<double> nmf_reconstruction_err;
    std::optional<PointRule> rule;  // kept across streamed chunks until the next finalisation or reset
};

struct Estimator {
    Settings settings;
    Fitted fitted;
};

// The rows of one call, in the precision the estimator asks for: rows<T>(mode) converts the caller's rows once per
// precision (a failure is the caller's own exception); is_double() tells the data's own precision, which a first
// chunk takes.
template <class S>
concept RowSource = requires(S& s, rows::Mode mode) {
    { s.is_double() } -> std::same_as<bool>;
    { s.template rows<double>(mode) } -> std::same_as<rows::View<double>>;
    { s.template rows<float>(mode) } -> std::same_as<rows::View<float>>;
};

// How the caller runs work that touches nothing of its own (unlocked(f) returns f()), and hears a warning.
template <class H>
concept Host = requires(H& h, std::string_view text) {
    h.warn(text);
    h.unlocked([] { return 0; });
};

// A host that runs everything on the spot and keeps the warnings.
struct LocalHost {
    std::vector<std::string> warnings;
    void warn(std::string_view text) { warnings.emplace_back(text); }
    template <class F>
    decltype(auto) unlocked(F&& f) {
        return std::forward<F>(f)();
    }
};

// f(state) on the tree, or none() without one; both give the same type.
template <class TreeRef, class F, class None>
    requires std::same_as<std::remove_const_t<TreeRef>, Tree>
decltype(auto) on_tree(TreeRef& tree, F&& f, None&& none) {
    return std::visit(
        [&]<class S>(S& state) -> decltype(none()) {
            if constexpr (std::is_same_v<std::remove_const_t<S>, std::monostate>) {
                return none();
            } else {
                return f(state);
            }
        },
        tree);
}

inline bool has_tree(const Fitted& f) noexcept { return !std::holds_alternative<std::monostate>(f.tree); }

// The leaf entries of the tree; 0 without one.
std::size_t n_leaves(const Fitted& f);

// Rows of another width than the fitted ones are refused.
Status check_dim(const Fitted& f, std::uint64_t given);

// A label table restored from bytes could belong to another tree: never read past it.
template <std::floating_point T>
Status check_labels_fit(const Fitted& f, const TreeState<T>& state) {
    if (f.labels->size() != state.n_leaves()) return Error{MSG_LABELS_MISMATCH};
    return {};
}

// Drops what describes the tree as it was: the labels and the leaf posterior table.
inline void drop_labels(Fitted& f) {
    f.labels.reset();
    f.proba.reset();
}

// The reset of a whole-batch fit (no tree, labels, posterior table or point rule; dim 0; the projection results
// stay until the fit's finalisation replaces them); returns the state it replaced.
Fitted reset(Estimator& e);

// Runs the steps of a whole-batch fit after its reset. An interrupted fit, one whose rows changed while it read
// them, or one refused memory its settings ask for (AllocationRefused), leaves the estimator as it was before the
// call; any other failure leaves what the steps before it did, as each step's own failure rules say.
template <class Steps>
auto aside(Estimator& e, Steps&& steps) -> decltype(steps()) {
    Fitted previous = reset(e);
    try {
        return steps();
    } catch (const interrupt::Interrupted&) {
        e.fitted = std::move(previous);
        throw;
    } catch (const bounds::RowsChanged&) {
        e.fitted = std::move(previous);
        throw;
    } catch (const AllocationRefused&) {
        e.fitted = std::move(previous);
        throw;
    }
}

}  // namespace sorvan::estimator
