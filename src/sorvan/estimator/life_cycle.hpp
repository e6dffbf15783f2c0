#pragma once
// The estimator's life cycle on dense rows: stream a chunk, refit the leaves, finalise, refine, and the whole-batch
// fit that runs them in turn after its reset.
//
// Streaming and finalisation run on the calling thread as they are; the leaf refits and the refinement run through
// the host's `unlocked`. A finalisation reports its warnings to the host once its results are stored, before the
// next step runs.

#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../base/expected.hpp"
#include "../clustering/model.hpp"
#include "../labelling/pipeline.hpp"
#include "../labelling/room.hpp"
#include "estimator.hpp"
#include "reads.hpp"

namespace sorvan::estimator {

inline constexpr const char* MSG_NO_ROWS_YET = "partial_fit() with no data before any rows were added";

// Streams n rows into the tree (creating it in precision T when there is none): a whole batch as fit streams it, or
// a partial_fit chunk. Refused before any change: rows of another width, negative values under an NMF projection,
// rows the canonical order cannot take, and what the tree refuses. An interrupted chunk keeps the rows inserted
// before the stop, in whole blocks of interrupt::row_stride(tree::row_values) rows (the width, or the values of a
// leaf's scatter where more), and the chunk's ageing; a stop in the split or rebuild that a row of many columns, or
// of leaves of wide scatter, sets off keeps that row too. A row that changed after its check (another
// thread writing the caller's array) so that no checked row holds its values stops the chunk the same way, with
// bounds::RowsChanged, before it goes in. Leaves that memory cannot hold with their clustering (room::tree_room;
// measured only where they are wide) stop it the same way, with AllocationRefused.
template <std::floating_point T>
Status stream_rows(Estimator& e, rows::View<T> rows, bool partial);

// What a chunk stopped between two rows leaves: the tree as it stands, of the chunk's width, without labels.
void stopped_in_chunk(Fitted& f, std::uint64_t dim);

// The clustering the estimator's leaves go through (its head, projection and feature kind), on leaves of `dim`
// values in the precision of `scalar` bytes: what the rooms of its tree and of its finalisation count.
room::Clustering leaf_clustering(const Estimator& e, std::uint64_t dim, std::size_t scalar);

// The warnings of a finalisation, in the order they are issued.
using Warnings = std::vector<std::string>;

// Clusters the leaves of the tree and stores labels, posterior table, point rule and projection results (without
// a tree: drops them all). A failed head drops the projection results of an earlier finalisation too. A clustering
// whose peak memory cannot hold (room::require_clustering) throws AllocationRefused before the head runs, the
// model as it was. The warnings count the rows `leaf_of_rows` routes, when given: the rows the fit was given.
Expected<Warnings> finalize_leaves(Estimator& e, const pipeline::LeafOfRows& leaf_of_rows = {});

// The centres a refinement moves: those of a plain-means head's centre rule when `refine` asks for sweeps.
struct Refinable {
    std::span<double> centers;
    bool spherical = false;
};
std::optional<Refinable> refinable(Estimator& e);

template <RowSource S>
Status stream(Estimator& e, S& data, bool partial) {
    // The first chunk after a reset fixes the precision: the data's own.
    const bool wide = std::holds_alternative<TreeState<double>>(e.fitted.tree) ||
                      (!has_tree(e.fitted) && data.is_double());
    const rows::Mode mode = row_mode(e.settings);
    if (wide) return stream_rows<double>(e, data.template rows<double>(mode), partial);
    return stream_rows<float>(e, data.template rows<float>(mode), partial);
}

// `leaf_refit` passes over the rows; the labels then describe a tree that is no more.
template <RowSource S, Host H>
void refit(Estimator& e, S& data, H& host) {
    const std::uint64_t passes = e.settings.leaf_refit;
    if (passes == 0) return;
    on_tree(
        e.fitted.tree,
        [&]<class T>(TreeState<T>& state) {
            const rows::View<T> rows = data.template rows<T>(row_mode(e.settings));
            host.unlocked([&] { state.refit_leaves(rows.values, rows.n, passes); });
            // The refit reads the rows in place once more, after their check.
            state.require_row_values();
        },
        [] {});
    drop_labels(e.fitted);
}

// Each row's leaf entry by the prediction route, for the warnings of a finalisation of the rows `data` holds.
template <RowSource S>
pipeline::LeafOfRows leaf_of_rows(const Estimator& e, S& data) {
    return [&e, &data] {
        return on_tree(
            e.fitted.tree,
            [&]<class T>(const TreeState<T>& state) {
                const rows::View<T> rows = data.template rows<T>(row_mode(e.settings));
                std::vector<std::int64_t> entries(state.n_leaves());
                std::iota(entries.begin(), entries.end(), std::int64_t{0});
                return state.route(entries, rows.values, rows.n, rows.dim, e.settings.route_beam);
            },
            [] { return std::vector<std::int64_t>{}; });
    };
}

template <Host H>
Status finalize(Estimator& e, H& host, const pipeline::LeafOfRows& leaf_of_rows = {}) {
    Expected<Warnings> warnings = finalize_leaves(e, leaf_of_rows);
    if (!warnings) return Error{warnings.error()};
    for (const std::string& text : *warnings) host.warn(text);
    return {};
}

// partial_fit without data: finalises what the chunks built. Empty CSR chunks leave a tree without leaf entries,
// which no head can cluster.
template <Host H>
Status finalize_stream(Estimator& e, H& host) {
    if (n_leaves(e.fitted) == 0) return Error{MSG_NO_ROWS_YET};
    return finalize(e, host);
}

// partial_fit with rows: the chunk streamed into the tree.
template <RowSource S>
Status partial_fit(Estimator& e, S& data) {
    return write(e, [&] { return stream(e, data, true); });
}

// partial_fit without data: the finalisation of what the chunks built.
template <Host H>
Status partial_fit(Estimator& e, H& host) {
    return write(e, [&] { return finalize_stream(e, host); });
}

// Lloyd sweeps over the rows, in double precision whatever the tree's, from the centres of the rule. Centres the
// rows could not give (they changed after their check) throw bounds::RowsChanged.
template <RowSource S, Host H>
Status refine(Estimator& e, S& data, H& host) {
    const std::optional<Refinable> target = refinable(e);
    if (!target) return {};
    const rows::View<double> rows = data.template rows<double>(row_mode(e.settings));
    if (Status st = check_dim(e.fitted, rows.dim); !st) return st;
    host.unlocked([&] {
        model::refine_centers<double>(target->centers, rows.values, rows.n, rows.dim, target->spherical,
                                      e.settings.refine);
    });
    // Means of checked rows stay below their limit; the sweeps read the rows in place once more.
    const std::span<const double> centers = target->centers;
    if (!bounds::within_row_limit<double>(centers, bounds::row_limit<double>(rows.dim))) throw bounds::RowsChanged{};
    return {};
}

// The steps of fit after its reset: stream the rows as a whole batch, refit, finalise, refine.
template <RowSource S, Host H>
Status fit_steps(Estimator& e, S& data, H& host) {
    if (Status st = stream(e, data, false); !st) return st;
    refit(e, data, host);
    if (Status st = finalize(e, host, leaf_of_rows(e, data)); !st) return st;
    return refine(e, data, host);
}

// The rows a whole batch streams, asked for before the reset: the data's own precision, which the reset lets the
// batch take. So the intake's refusals (type, dtype, shape, no rows, NaN, values too large) find the estimator as
// it was, and the steps after the reset read the rows converted here.
template <RowSource S>
void take_batch(const Estimator& e, S& data) {
    const rows::Mode mode = row_mode(e.settings);
    if (data.is_double()) (void)data.template rows<double>(mode);
    else (void)data.template rows<float>(mode);
}

template <RowSource S, Host H>
Status fit(Estimator& e, S& data, H& host) {
    take_batch(e, data);
    return aside(e, host, [&](auto& heeding) { return fit_steps(e, data, heeding); });
}

// fit, then the labels of the same rows by the prediction route.
template <RowSource S, Host H>
Expected<std::vector<std::int64_t>> fit_predict(Estimator& e, S& data, H& host) {
    take_batch(e, data);
    return aside(e, host, [&](auto& heeding) -> Expected<std::vector<std::int64_t>> {
        if (Status st = fit_steps(e, data, heeding); !st) return Error{st.error()};
        return predict(e, data, heeding);
    });
}

extern template Status stream_rows<double>(Estimator&, rows::View<double>, bool);
extern template Status stream_rows<float>(Estimator&, rows::View<float>, bool);

}  // namespace sorvan::estimator
