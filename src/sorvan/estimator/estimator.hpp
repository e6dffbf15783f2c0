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

// The host of a fit whose earlier state is set aside: it notes whether the caller turned a warning into an error,
// which ends the fit with its results stored.
template <Host H>
class Heeding {
public:
    explicit Heeding(H& host) : host_(host) {}

    void warn(std::string_view text) {
        try {
            host_.warn(text);
        } catch (...) {
            raised_ = true;
            throw;
        }
    }
    template <class F>
    decltype(auto) unlocked(F&& f) {
        return host_.unlocked(std::forward<F>(f));
    }

    bool raised() const noexcept { return raised_; }

private:
    H& host_;
    bool raised_ = false;
};

// With SORVAN_CHECK_WRITES on (setting::check_writes; both test suites set it): the state `e` holds is encoded and
// read back by the loader, and a state the loader refuses, drops the clustering of, or reads back to other bytes is
// a ProgramFault naming the field. Otherwise nothing.
void check_written(const Estimator& e);

// Runs call(), one call that changes the fitted state: fit, fit_predict, their CSR forms, fit_constrained, and
// partial_fit with rows, with CSR rows or without any (a load is no such call). Every such call runs through here,
// so the state it leaves, however it ends, is checked once (check_written); a program fault is passed on as it is.
template <class Call>
auto write(Estimator& e, Call&& call) -> decltype(call()) {
    try {
        auto result = call();
        check_written(e);
        return result;
    } catch (const ProgramFault&) {
        throw;
    } catch (...) {
        check_written(e);
        throw;
    }
}

// Runs steps(host) after the reset of a whole-batch fit. A fit that fails, with an error value or an exception (a
// stop, rows changed while it read them, an allocation that cannot be made, the caller's own refusal), puts back
// the state the reset replaced, so the estimator is exactly as it was before the call. A warning the caller turns
// into an error is no failure of the fit: what the steps stored before it stays. What a stopped fit had built goes
// on a thread of its own (interrupt::release_aside): a tree of wide leaves takes a tenth of a second to give back.
template <Host H, class Steps>
auto aside(Estimator& e, H& host, Steps&& steps) -> decltype(steps(std::declval<Heeding<H>&>())) {
    return write(e, [&] {
        Fitted previous = reset(e);
        Heeding<H> heeding(host);
        try {
            auto result = steps(heeding);
            if (!result) e.fitted = std::move(previous);
            return result;
        } catch (const interrupt::Interrupted&) {
            if (!heeding.raised()) interrupt::release_aside(std::exchange(e.fitted, std::move(previous)));
            throw;
        } catch (...) {
            if (!heeding.raised()) e.fitted = std::move(previous);
            throw;
        }
    });
}

}  // namespace sorvan::estimator
