#pragma once
// The persisted form of a tree's routing criterion and absorption gate.
//
// `RouteKind` is the bare name of its variant ("Euclidean", "Manhattan", "Ward", "Average"); a tree holds it under
// `dist`, the estimator under `route`. `AbsorbKind` is the bare name of one of its six unit variants, or
//   {"Chi2": {"prior_scale": x, "prior_count": y}}
//   {"Subspace": {"diagonal": {"prior_scale": x, "prior_count": y}}}
// under the key `abs`, the two numbers in the tree's precision. Readers take a name as a text or byte string,
// case-sensitive, and a unit variant also as a one-pair map whose value is null or undefined; a bare "Chi2" or
// "Subspace" takes its record from the next item. They check no value: the loaded tree checks its gate afterwards
// with `check_loaded`.
//
// The templates are defined and instantiated for float and double in gate_record.cpp.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "../summary/distance.hpp"
#include "fields.hpp"
#include "reader.hpp"
#include "writer.hpp"

namespace sorvan::io {

// The variant names in declaration order, as the records and the "unknown variant" message list them.
inline constexpr std::string_view kRouteNames[] = {"Euclidean", "Manhattan", "Ward", "Average"};
inline constexpr std::string_view kAbsorbNames[] = {"Euclidean", "Manhattan", "Average", "Diameter",
                                                    "Ward",      "Radius",    "Chi2",    "Subspace"};

// The criterion's name.
void write_route(RecordWriter& w, RouteKind route);
// `key`, then the criterion: the tree writes it under "dist", the estimator under "route".
void write_route_field(RecordWriter& w, std::string_view key, RouteKind route);
template <std::floating_point T>
struct GateRecords;

// The gate: its name, or {name: record}.
template <std::floating_point T>
inline void write_absorb(RecordWriter& w, const AbsorbKind<T>& gate) {
    GateRecords<T>::write_absorb(w, gate);
}
// The key "abs", then the gate.
template <std::floating_point T>
inline void write_absorb_field(RecordWriter& w, const AbsorbKind<T>& gate) {
    GateRecords<T>::write_absorb_field(w, gate);
}
// {prior_scale, prior_count}.
template <std::floating_point T>
inline void write_chi2(RecordWriter& w, const MahalanobisChi2<T>& chi2) {
    GateRecords<T>::write_chi2(w, chi2);
}

// The value of `dist` or `route`.
Result<RouteKind> read_route(RecordReader& r);
// The value of `abs`.
template <std::floating_point T>
inline Result<AbsorbKind<T>> read_absorb(RecordReader& r) {
    return GateRecords<T>::read_absorb(r);
}
template <std::floating_point T>
inline Result<MahalanobisChi2<T>> read_chi2(RecordReader& r) {
    return GateRecords<T>::read_chi2(r);
}

// The values of these types in a field table (fields.hpp).
inline Status read_value(RecordReader& r, RouteKind& route) { return read_route(r).into(route); }
inline void write_value(RecordWriter& w, RouteKind route) { write_route(w, route); }
template <std::floating_point T>
Status read_value(RecordReader& r, AbsorbKind<T>& gate) {
    return read_absorb<T>(r).into(gate);
}
template <std::floating_point T>
void write_value(RecordWriter& w, const AbsorbKind<T>& gate) {
    write_absorb(w, gate);
}
template <std::floating_point T>
Status read_value(RecordReader& r, MahalanobisChi2<T>& chi2) {
    return read_chi2<T>(r).into(chi2);
}
template <std::floating_point T>
void write_value(RecordWriter& w, const MahalanobisChi2<T>& chi2) {
    write_chi2(w, chi2);
}

// The check of a loaded gate: the numbers of a chi-square or subspace gate must lie where the gate is defined,
// "corrupt model: the absorption gate has a prior_scale that is negative or NaN" and "corrupt model: the absorption
// gate has a prior_count that is not positive and finite"; unit gates always pass. A scale of 0 or +inf is kept, as
// a gate built from the options can hold either (+inf passes their check, a tiny scale narrows to 0 in single
// precision).
template <std::floating_point T>
inline std::optional<std::string> check_loaded(const AbsorbKind<T>& gate) {
    return GateRecords<T>::check_loaded(gate);
}

// The gate records above, compiled once per precision in gate_record.cpp; the free functions forward to them.
template <std::floating_point T>
struct GateRecords {
    static void write_absorb(RecordWriter& w, const AbsorbKind<T>& gate);
    static void write_absorb_field(RecordWriter& w, const AbsorbKind<T>& gate);
    static void write_chi2(RecordWriter& w, const MahalanobisChi2<T>& chi2);
    static Result<AbsorbKind<T>> read_absorb(RecordReader& r);
    static Result<MahalanobisChi2<T>> read_chi2(RecordReader& r);
    static std::optional<std::string> check_loaded(const AbsorbKind<T>& gate);
};

}  // namespace sorvan::io
