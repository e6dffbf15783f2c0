#include "method_record.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace sorvan::io {
namespace {

// Bit i set: alternative i of `Variant` carries no data (an empty struct), so its record is the name alone.
template <class Variant, std::size_t... I>
constexpr std::uint64_t unit_bits(std::index_sequence<I...>) {
    return ((std::is_empty_v<std::variant_alternative_t<I, Variant>> ? std::uint64_t{1} << I : 0) | ...);
}

template <class Variant>
constexpr std::uint64_t unit_alternatives() {
    return unit_bits<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Alternative `i` of `Variant`, default-constructed.
template <class Variant, std::size_t... I>
Variant default_alternative(std::size_t i, std::index_sequence<I...>) {
    Variant v;
    ((i == I ? (void)v.template emplace<I>() : void()), ...);
    return v;
}

template <class Variant>
Variant default_alternative(std::size_t i) {
    return default_alternative<Variant>(i, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Names in declaration order: the variant index is the position, and unknown-variant messages list them so.
constexpr std::string_view kKindNames[] = {"Parametric", "Hdbscan", "DcDist", "ScaleSpace"};
constexpr std::string_view kMethodNames[] = {"KMeans",      "XMeans",          "Gmm",           "GmmFull",
                                             "Ward",        "Agglomerative",   "Spectral",      "Leiden",
                                             "KMedoids",    "FuzzyCMeans",     "SphericalKMeans", "Movmf",
                                             "Watson",      "GmmToeplitz",     "GmmToeplitzFull", "GmmToeplitzGs",
                                             "Mppca",       "Mfa",             "Hyperbolic"};
constexpr std::string_view kLinkageNames[] = {"Average", "Weighted", "Centroid", "Median", "Ward"};
constexpr std::string_view kDcObjectiveNames[] = {"Center", "Median"};

static_assert(std::size(kKindNames) == std::variant_size_v<Kind::Variant>);
static_assert(std::size(kMethodNames) == METHOD_VARIANTS);
static_assert(static_cast<std::size_t>(Linkage::Ward) + 1 == std::size(kLinkageNames));
static_assert(static_cast<std::size_t>(DcObjective::Median) + 1 == std::size(kDcObjectiveNames));

constexpr Variants kKindVariants{kKindNames, unit_alternatives<Kind::Variant>()};
constexpr Variants kMethodVariants{kMethodNames, unit_alternatives<Method::Variant>()};
// Every alternative is a unit.
constexpr Variants kLinkageVariants{kLinkageNames, (std::uint64_t{1} << std::size(kLinkageNames)) - 1};
constexpr Variants kDcObjectiveVariants{kDcObjectiveNames, (std::uint64_t{1} << std::size(kDcObjectiveNames)) - 1};

// The bodies of the variants with fields, fields in declaration order (the array form's order and the order in
// which missing fields are reported).
constexpr std::string_view kHdbscanFields[] = {"min_samples", "min_cluster_size", "graph_degree"};
constexpr std::string_view kDcDistFields[] = {"objective", "min_samples", "graph_degree"};
constexpr std::string_view kAgglomerativeFields[] = {"linkage"};
constexpr std::string_view kLeidenFields[] = {"resolution", "cpm", "cov_weight", "tangent_weight", "tangent_rank"};
constexpr std::string_view kFuzzyCMeansFields[] = {"fuzzifier"};
constexpr std::string_view kRankFields[] = {"rank"};

constexpr StructVariant kHdbscanBody{"struct variant Kind::Hdbscan", kHdbscanFields};
constexpr StructVariant kDcDistBody{"struct variant Kind::DcDist", kDcDistFields};
constexpr StructVariant kAgglomerativeBody{"struct variant Method::Agglomerative", kAgglomerativeFields};
constexpr StructVariant kLeidenBody{"struct variant Method::Leiden", kLeidenFields};
constexpr StructVariant kFuzzyCMeansBody{"struct variant Method::FuzzyCMeans", kFuzzyCMeansFields};
constexpr StructVariant kMppcaBody{"struct variant Method::Mppca", kRankFields};
constexpr StructVariant kMfaBody{"struct variant Method::Mfa", kRankFields};

// ---- Writing

// One field of a body: its key, then its value.
template <class V>
void write_field(RecordWriter& w, std::string_view key, V v) {
    w.write_key(key);
    if constexpr (std::is_same_v<V, double>) {
        w.write_float(v);
    } else if constexpr (std::is_same_v<V, bool>) {
        w.write_bool(v);
    } else if constexpr (std::is_same_v<V, std::uint64_t>) {
        w.write_unsigned(v);
    } else if constexpr (std::is_same_v<V, Linkage>) {
        write_linkage(w, v);
    } else {
        static_assert(std::is_same_v<V, DcObjective>);
        write_dc_objective(w, v);
    }
}

// A variant with fields: {name: {field: value, ...}}, every field in declaration order.
void write_variant(RecordWriter& w, std::string_view name, const Method::Agglomerative& v) {
    w.begin_struct_variant(name, kAgglomerativeBody.fields.size());
    write_field(w, kAgglomerativeFields[0], v.linkage);
}

void write_variant(RecordWriter& w, std::string_view name, const Method::Leiden& v) {
    w.begin_struct_variant(name, kLeidenBody.fields.size());
    write_field(w, kLeidenFields[0], v.resolution);
    write_field(w, kLeidenFields[1], v.cpm);
    write_field(w, kLeidenFields[2], v.cov_weight);
    write_field(w, kLeidenFields[3], v.tangent_weight);
    write_field(w, kLeidenFields[4], v.tangent_rank);
}

void write_variant(RecordWriter& w, std::string_view name, const Method::FuzzyCMeans& v) {
    w.begin_struct_variant(name, kFuzzyCMeansBody.fields.size());
    write_field(w, kFuzzyCMeansFields[0], v.fuzzifier);
}

template <class V>
    requires std::is_same_v<V, Method::Mppca> || std::is_same_v<V, Method::Mfa>
void write_variant(RecordWriter& w, std::string_view name, const V& v) {
    w.begin_struct_variant(name, std::size(kRankFields));
    write_field(w, kRankFields[0], v.rank);
}

void write_variant(RecordWriter& w, std::string_view name, const Kind::Hdbscan& v) {
    w.begin_struct_variant(name, kHdbscanBody.fields.size());
    write_field(w, kHdbscanFields[0], v.min_samples);
    write_field(w, kHdbscanFields[1], v.min_cluster_size);
    write_field(w, kHdbscanFields[2], v.graph_degree);
}

void write_variant(RecordWriter& w, std::string_view name, const Kind::DcDist& v) {
    w.begin_struct_variant(name, kDcDistBody.fields.size());
    write_field(w, kDcDistFields[0], v.objective);
    write_field(w, kDcDistFields[1], v.min_samples);
    write_field(w, kDcDistFields[2], v.graph_degree);
}

// ---- Reading

// The fields of the body of `v`, the alternative the name selected.
Status read_body(RecordReader& r, Method::Agglomerative& v) {
    return r.read_struct_body(kAgglomerativeBody, [&](std::size_t) { return read_linkage(r).into(v.linkage); });
}

Status read_body(RecordReader& r, Method::Leiden& v) {
    return r.read_struct_body(kLeidenBody, [&](std::size_t field) -> Status {
        switch (field) {
            case 0: return r.read_float().into(v.resolution);
            case 1: return r.read_bool().into(v.cpm);
            case 2: return r.read_float().into(v.cov_weight);
            case 3: return r.read_float().into(v.tangent_weight);
            default: return r.read_unsigned().into(v.tangent_rank);
        }
    });
}

Status read_body(RecordReader& r, Method::FuzzyCMeans& v) {
    return r.read_struct_body(kFuzzyCMeansBody, [&](std::size_t) { return r.read_float().into(v.fuzzifier); });
}

Status read_body(RecordReader& r, Method::Mppca& v) {
    return r.read_struct_body(kMppcaBody, [&](std::size_t) { return r.read_unsigned().into(v.rank); });
}

Status read_body(RecordReader& r, Method::Mfa& v) {
    return r.read_struct_body(kMfaBody, [&](std::size_t) { return r.read_unsigned().into(v.rank); });
}

Status read_body(RecordReader& r, Kind::Parametric& v) { return read_method(r).into(v.method); }

Status read_body(RecordReader& r, Kind::Hdbscan& v) {
    return r.read_struct_body(kHdbscanBody, [&](std::size_t field) -> Status {
        switch (field) {
            case 0: return r.read_unsigned().into(v.min_samples);
            case 1: return r.read_unsigned().into(v.min_cluster_size);
            default: return r.read_unsigned().into(v.graph_degree);
        }
    });
}

Status read_body(RecordReader& r, Kind::DcDist& v) {
    return r.read_struct_body(kDcDistBody, [&](std::size_t field) -> Status {
        switch (field) {
            case 0: return read_dc_objective(r).into(v.objective);
            case 1: return r.read_unsigned().into(v.min_samples);
            default: return r.read_unsigned().into(v.graph_degree);
        }
    });
}

// A `Kind` or a `Method`: the name selects the alternative, whose data (if it has any) is read in place. A failed
// read leaves `out` half filled; the caller drops it.
template <class T>
Result<T> read_variant(RecordReader& r, const Variants& variants) {
    T out;
    Result<std::size_t> tag = r.read_enum(variants, [&](std::size_t i) -> Status {
        out.value = default_alternative<typename T::Variant>(i);
        return std::visit(
            [&](auto& v) -> Status {
                if constexpr (std::is_empty_v<std::remove_cvref_t<decltype(v)>>) {
                    fault("head selector record: data read for a variant without any");
                } else {
                    return read_body(r, v);
                }
            },
            out.value);
    });
    if (!tag) return std::move(tag).error();
    if ((variants.units >> *tag) & 1) out.value = default_alternative<typename T::Variant>(*tag);
    return out;
}

template <class E>
Result<E> read_unit_enum(RecordReader& r, const Variants& variants) {
    Result<std::size_t> tag = r.read_enum(variants, [](std::size_t) { return Status(); });
    if (!tag) return std::move(tag).error();
    return static_cast<E>(*tag);
}

}  // namespace

void write_kind_field(RecordWriter& w, const Kind& kind) {
    w.write_key("kind");
    write_kind(w, kind);
}

void write_kind(RecordWriter& w, const Kind& kind) {
    const std::string_view name = kKindNames[kind.tag()];
    std::visit(
        [&](const auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Kind::Parametric>) {
                w.begin_newtype_variant(name);
                write_method(w, v.method);
            } else if constexpr (std::is_empty_v<V>) {
                w.write_unit_variant(name);
            } else {
                write_variant(w, name, v);
            }
        },
        kind.value);
}

void write_method(RecordWriter& w, const Method& method) {
    const std::string_view name = kMethodNames[method.tag()];
    std::visit(
        [&](const auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_empty_v<V>) {
                w.write_unit_variant(name);
            } else {
                write_variant(w, name, v);
            }
        },
        method.value);
}

void write_linkage(RecordWriter& w, Linkage linkage) {
    w.write_unit_variant(kLinkageNames[static_cast<std::size_t>(linkage)]);
}

void write_dc_objective(RecordWriter& w, DcObjective objective) {
    w.write_unit_variant(kDcObjectiveNames[static_cast<std::size_t>(objective)]);
}

Result<Kind> read_kind(RecordReader& r) { return read_variant<Kind>(r, kKindVariants); }

Result<Method> read_method(RecordReader& r) { return read_variant<Method>(r, kMethodVariants); }

Result<Linkage> read_linkage(RecordReader& r) { return read_unit_enum<Linkage>(r, kLinkageVariants); }

Result<DcObjective> read_dc_objective(RecordReader& r) {
    return read_unit_enum<DcObjective>(r, kDcObjectiveVariants);
}

}  // namespace sorvan::io
