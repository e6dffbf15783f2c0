#pragma once
// The streaming clusterer classes: their type objects and the pieces they share.
//
// Each object keeps its construction parameters and at most one stream state, built by the first chunk (which
// fixes the row length) and validated only then. Streaming, clustering and labelling run with the interpreter
// lock released under the object's borrow.

#include <utility>

#include "kit/gil.hpp"
#include "kit/python.hpp"
#include "kit/ref.hpp"
#include "sorvan/streams/dbstream.hpp"
#include "sorvan/streams/denstream.hpp"
#include "sorvan/summary/feature_bounds.hpp"

namespace sorvan::python {

inline constexpr const char* MSG_STREAM_DIM_MISMATCH = "dimension mismatch with previously streamed data";
inline constexpr const char* MSG_STREAM_PREDICT_FIRST = "call fit() (or partial_fit() + cluster()) first";
inline constexpr const char* MSG_STREAM_CLUSTER_FIRST = "call partial_fit() or fit() before cluster()";
inline constexpr const char* MSG_STREAM_NO_STATE = "call partial_fit() or fit() first";

inline constexpr const char* GET_PARAMS_DOC =
    "Construction params as a dict (read by the Python wrapper's scikit-learn `get_params`).";

inline constexpr const char* DRIFT_DOC =
    "Drift diagnostic: how far incoming points are landing from the micro-clusters the stream has\n"
    "built, and whether that has changed. Reported, never acted on. Zeros before the first\n"
    "`partial_fit`.";

// Runs `insert`, which streams a chunk, without the lock. Rows that changed after their check stop it with the
// message that says the rows before the first changed one went in, as before a stop.
template <class Insert>
void stream_chunk(Insert&& insert) {
    try {
        without_gil(std::forward<Insert>(insert));
    } catch (const bounds::RowsChanged&) {
        throw bounds::RowsChanged{bounds::MSG_ROWS_CHANGED_STREAM};
    }
}

// {"alarms": int, "last_alarm": float or None, "distance": float, "window": int}, in this order.
Ref drift_dict(const stream::DriftSummary& summary);

// The type objects, created on first use (the lock is held) and kept for the life of the process.
PyObject* denstream_type();
PyObject* window_stream_type();
PyObject* dbstream_type();

}  // namespace sorvan::python
