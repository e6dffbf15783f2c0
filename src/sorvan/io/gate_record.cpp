/*
 * Turns a routing criterion and an absorption gate into their saved records and back. Unit
 * variants travel by name alone, while the gates with numbers go through field tables that serve
 * both writer and reader. Names and enumerators are tied by position: a tag indexes the name array
 * on writing, and the index found by read_enum is cast back on reading. Reading does not judge the
 * numbers; check_loaded does that on the finished gate.
 */
#include "gate_record.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace sorvan::io {
namespace {

// The mask has a bit for each of the four names, so every route is a unit variant.
constexpr Variants kRoute{kRouteNames, 0xf};
// Six unit gates, then Chi2 and Subspace, which hold a record.
constexpr Variants kAbsorb{kAbsorbNames, 0x3f};
// Position of "Chi2" in kAbsorbNames. read_absorb takes every index below it for a unit gate, so a
// new unit name must go before it and raise both this and the mask.
constexpr std::size_t kChi2 = 6;

template <std::floating_point T>
constexpr auto kChi2Table = field_table<MahalanobisChi2<T>>(field("prior_scale", &MahalanobisChi2<T>::prior_scale),
                                                            field("prior_count", &MahalanobisChi2<T>::prior_count));
template <std::floating_point T>
constexpr auto kSubspaceTable = field_table<SubspaceChi2<T>>(field("diagonal", &SubspaceChi2<T>::diagonal));

template <std::floating_point T>
std::optional<std::string> check_numbers(const MahalanobisChi2<T>& chi2) {
    // Ordered tests, so NaN fails them all. A variance prior of 0 lets a score divide a zero deviation by a zero
    // variance; an infinite one only makes every score 0.
    if (!(chi2.prior_scale > T(0))) {
        return "corrupt model: the absorption gate has a prior_scale that is not positive";
    }
    if (!(chi2.prior_count > T(0) && std::isfinite(chi2.prior_count))) {
        return "corrupt model: the absorption gate has a prior_count that is not positive and finite";
    }
    // Two positive factors can still underflow: in single precision 1e-30 times 1e-30 is 1e-60,
    // below the smallest float, and gives 0.
    if (!(chi2.prior_count * chi2.prior_scale > T(0))) {
        return "corrupt model: the absorption gate's prior_count times prior_scale rounds to 0";
    }
    return std::nullopt;
}

}  // namespace

void write_route(RecordWriter& w, RouteKind route) {
    w.write_unit_variant(kRouteNames[static_cast<std::size_t>(route)]);
}

void write_route_field(RecordWriter& w, std::string_view key, RouteKind route) {
    w.write_key(key);
    write_route(w, route);
}

template <std::floating_point T>
void GateRecords<T>::write_chi2(RecordWriter& w, const MahalanobisChi2<T>& chi2) {
    write_fields(w, kChi2Table<T>, chi2);
}

template <std::floating_point T>
void GateRecords<T>::write_absorb(RecordWriter& w, const AbsorbKind<T>& gate) {
    using A = AbsorbKind<T>;
    const auto tag = static_cast<std::size_t>(gate.tag());
    if (const auto* chi2 = std::get_if<typename A::Chi2>(&gate.value)) {
        w.begin_newtype_variant(kAbsorbNames[tag]);
        write_chi2(w, *chi2);
    } else if (const auto* subspace = std::get_if<typename A::Subspace>(&gate.value)) {
        w.begin_newtype_variant(kAbsorbNames[tag]);
        write_fields(w, kSubspaceTable<T>, *subspace);
    } else {
        w.write_unit_variant(kAbsorbNames[tag]);
    }
}

template <std::floating_point T>
void GateRecords<T>::write_absorb_field(RecordWriter& w, const AbsorbKind<T>& gate) {
    w.write_key("abs");
    write_absorb(w, gate);
}

Result<RouteKind> read_route(RecordReader& r) {
    Result<std::size_t> i = r.read_enum(kRoute, [](std::size_t) { return Status(); });
    if (!i) return std::move(i).error();
    return static_cast<RouteKind>(*i);
}

template <std::floating_point T>
Result<MahalanobisChi2<T>> GateRecords<T>::read_chi2(RecordReader& r) {
    MahalanobisChi2<T> chi2;
    if (Status s = read_fields(r, kChi2Table<T>, chi2); !s) return std::move(s).error();
    return chi2;
}

template <std::floating_point T>
Result<AbsorbKind<T>> GateRecords<T>::read_absorb(RecordReader& r) {
    using A = AbsorbKind<T>;
    AbsorbKind<T> gate;
    // The callback builds the record in place inside gate.value: index 6 is Chi2, and the other
    // variant with a record is Subspace at 7. A failed read may leave gate half filled, but the
    // error return drops it.
    Result<std::size_t> i = r.read_enum(kAbsorb, [&](std::size_t variant) -> Status {
        if (variant == kChi2) return GateRecords<T>::read_chi2(r).into(gate.value.template emplace<typename A::Chi2>());
        return read_fields(r, kSubspaceTable<T>, gate.value.template emplace<typename A::Subspace>());
    });
    if (!i) return std::move(i).error();
    // Unit gates are set only now, from their index: "Ward" is 4 and becomes tag 4. Gates 6 and 7
    // already hold what the callback read and must not be overwritten.
    if (*i < kChi2) gate = A::of(static_cast<typename A::Tag>(*i));
    return gate;
}

template <std::floating_point T>
std::optional<std::string> GateRecords<T>::check_loaded(const AbsorbKind<T>& gate) {
    using A = AbsorbKind<T>;
    if (const auto* chi2 = std::get_if<typename A::Chi2>(&gate.value)) return check_numbers(*chi2);
    if (const auto* subspace = std::get_if<typename A::Subspace>(&gate.value)) return check_numbers(subspace->diagonal);
    return std::nullopt;
}

template struct GateRecords<float>;
template struct GateRecords<double>;

}  // namespace sorvan::io
