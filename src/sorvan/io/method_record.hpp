#pragma once
// The records of the head selector: `Kind`, the `Method` it may hold, and the unit enumerations `Linkage` and
// `DcObjective`.
//
// Written form: a variant without fields is its name as text ("KMeans", "ScaleSpace"); `Parametric` is the one-pair
// map {"Parametric": method}; a variant with fields is {name: {field: value, ...}} with every field in declaration
// order. Counts are unsigned integers, real parameters floats in their narrowest exact width.
//
// Readers take that form and the others the codec accepts for an enumeration: a unit variant also as {name: null},
// a body also as the array of its field values, names also as byte strings, tags in front of values and names.

#include "../clustering/method.hpp"
#include "error.hpp"
#include "fields.hpp"
#include "reader.hpp"
#include "writer.hpp"

namespace sorvan::io {

// The estimator record's entry for its head selector: the key "kind", then the value.
void write_kind_field(RecordWriter& w, const Kind& kind);

void write_kind(RecordWriter& w, const Kind& kind);
void write_method(RecordWriter& w, const Method& method);
void write_linkage(RecordWriter& w, Linkage linkage);
void write_dc_objective(RecordWriter& w, DcObjective objective);

// Each reads one value, positioned at its first item.
Result<Kind> read_kind(RecordReader& r);
Result<Method> read_method(RecordReader& r);
Result<Linkage> read_linkage(RecordReader& r);
Result<DcObjective> read_dc_objective(RecordReader& r);

// The values of the unit enumerations in a field table (fields.hpp).
inline Status read_value(RecordReader& r, Linkage& linkage) { return read_linkage(r).into(linkage); }
inline void write_value(RecordWriter& w, Linkage linkage) { write_linkage(w, linkage); }
inline Status read_value(RecordReader& r, DcObjective& objective) { return read_dc_objective(r).into(objective); }
inline void write_value(RecordWriter& w, DcObjective objective) { write_dc_objective(w, objective); }

}  // namespace sorvan::io
