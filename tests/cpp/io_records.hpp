/*
 * Reads and writes sample records through RecordReader and RecordWriter. A reader passes a table
 * of names and a callback; the callback gets an index into that table and decodes the value
 * straight into the record, and a failed Status ends up as the error of the whole read. The
 * writers emit the same names by hand, in table order. Tables, callback branches and writers
 * therefore depend on each other's order and have to change together.
 */
#pragma once
// Small records built on the codec the way the persisted records are: a feature map, a unit-only enumeration, a gate
// with a record payload, a kernel of struct variants, and a record holding them. The codec tests and the fuzz target
// read and write them on both byte sources.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvan/io/reader.hpp"
#include "sorvan/io/writer.hpp"

namespace sorvan::io::testing {

// T sets the precision of mean alone; w and ssd stay double. Equality is exact, so a record
// holding a NaN does not equal even itself.
template <class T>
struct Spherical {
    double w = 0.0;
    std::vector<T> mean;
    double ssd = 0.0;
    bool operator==(const Spherical&) const = default;
};

inline constexpr std::string_view kSphericalKeys[] = {"w", "mean", "ssd"};

template <class T>
Result<Spherical<T>> read_spherical(RecordReader& r) {
    Spherical<T> f;
    Result<std::uint64_t> seen = r.read_record({kSphericalKeys}, [&](std::size_t i) -> Status {
        // The index is the key's place in kSphericalKeys, so reordering that table would send
        // values to the wrong members.
        if (i == 0) return r.read_float().into(f.w);
        if (i == 1) return r.read_float_array<T>().into(f.mean);
        return r.read_float().into(f.ssd);
    });
    if (!seen) return std::move(seen).error();
    return f;
}

template <class T>
void write_spherical(RecordWriter& w, const Spherical<T>& f) {
    // The map head announces its number of pairs before they are written, so it must equal the
    // keys that follow.
    w.begin_map(3);
    w.write_key("w");
    w.write_float(f.w);
    w.write_key("mean");
    w.write_float_array(std::span<const T>(f.mean));
    w.write_key("ssd");
    w.write_float(f.ssd);
}

// A unit-only enumeration: Euclidean, Manhattan, Ward, Average.
inline constexpr std::string_view kRouteNames[] = {"Euclidean", "Manhattan", "Ward", "Average"};
// One mask bit per name, the lowest for the first: 0xf sets bits 0 to 3, marking all four as unit
// variants.
inline constexpr Variants kRoute{kRouteNames, 0xf};

// Unit variants have no payload to decode, so the callback just succeeds. The result is the index
// into kRouteNames.
inline Result<std::size_t> read_route(RecordReader& r) {
    return r.read_enum(kRoute, [](std::size_t) { return Status(); });
}

// Six unit gates, then Chi2 holding {prior_scale, prior_count} and Subspace holding {diagonal: that record}.
struct Gate {
    // Index into kGateNames. The unit gates, 0 to 5, leave scale and count at 0.
    std::size_t kind = 0;
    double scale = 0.0;
    double count = 0.0;
    bool operator==(const Gate&) const = default;
};

inline constexpr std::string_view kGateNames[] = {"Euclidean", "Manhattan", "Average", "Diameter",
                                                  "Ward",      "Radius",    "Chi2",    "Subspace"};
// 0x3f sets bits 0 to 5; bits 6 and 7 stay clear because Chi2 and Subspace carry a payload.
inline constexpr Variants kGate{kGateNames, 0x3f};
inline constexpr std::string_view kChi2Keys[] = {"prior_scale", "prior_count"};
inline constexpr std::string_view kSubspaceKeys[] = {"diagonal"};

// Fills scale and count but not kind, so that read_gate can use it for both payload gates.
inline Status read_chi2(RecordReader& r, Gate& g) {
    Result<std::uint64_t> seen = r.read_record({kChi2Keys}, [&](std::size_t i) -> Status {
        return r.read_float().into(i == 0 ? g.scale : g.count);
    });
    if (!seen) return std::move(seen).error();
    return {};
}

inline Result<Gate> read_gate(RecordReader& r) {
    Gate g;
    Result<std::size_t> kind = r.read_enum(kGate, [&](std::size_t i) -> Status {
        if (i == 6) return read_chi2(r, g);
        // Any index other than 6 is taken as Subspace, whose payload is a one-key map around the
        // record that Chi2 holds directly. A new payload gate needs its own branch before this
        // line.
        Result<std::uint64_t> seen = r.read_record({kSubspaceKeys}, [&](std::size_t) { return read_chi2(r, g); });
        if (!seen) return std::move(seen).error();
        return {};
    });
    if (!kind) return std::move(kind).error();
    // The variant's index is known here only once read_enum has returned, so kind is set after the
    // payload.
    g.kind = *kind;
    return g;
}

// Two struct variants, Diagonal {means, inv_var} and Full {means, chol}.
struct Kernel {
    // Index into kKernelNames, which decides the second field in use: inv_var for 0, chol for 1.
    // The other one stays empty after a read.
    std::size_t kind = 0;
    std::vector<std::vector<double>> means;
    std::vector<std::vector<double>> inv_var;
    std::vector<std::vector<std::vector<double>>> chol;
    bool operator==(const Kernel&) const = default;
};

inline constexpr std::string_view kKernelNames[] = {"Diagonal", "Full"};
inline constexpr std::string_view kDiagonalFields[] = {"means", "inv_var"};
inline constexpr std::string_view kFullFields[] = {"means", "chol"};
inline constexpr StructVariant kDiagonal{"struct variant Kernel::Diagonal", kDiagonalFields};
inline constexpr StructVariant kFull{"struct variant Kernel::Full", kFullFields};

inline Result<Kernel> read_kernel(RecordReader& r) {
    Kernel k;
    Result<std::size_t> kind = r.read_enum({kKernelNames}, [&](std::size_t i) -> Status {
        if (i == 0) {
            // Here f counts within kDiagonalFields, while the outer i counts variants.
            return r.read_struct_body(kDiagonal, [&](std::size_t f) -> Status {
                return r.read_float_array2<double>().into(f == 0 ? k.means : k.inv_var);
            });
        }
        return r.read_struct_body(kFull, [&](std::size_t f) -> Status {
            if (f == 0) return r.read_float_array2<double>().into(k.means);
            // chol is nested one level deeper than means: a list of matrices, each a list of rows.
            return r.read_float_array3<double>().into(k.chol);
        });
    });
    if (!kind) return std::move(kind).error();
    k.kind = *kind;
    return k;
}

// Chooses the second field by kind, as read_kernel does. Nested lists are written as an array head
// with the length, then the inner arrays, so empty lists still get a head.
inline void write_kernel(RecordWriter& w, const Kernel& k) {
    w.begin_struct_variant(kKernelNames[k.kind], 2);
    w.write_key("means");
    w.begin_array(k.means.size());
    for (const auto& m : k.means) w.write_float_array(m);
    if (k.kind == 0) {
        w.write_key("inv_var");
        w.begin_array(k.inv_var.size());
        for (const auto& v : k.inv_var) w.write_float_array(v);
    } else {
        w.write_key("chol");
        w.begin_array(k.chol.size());
        for (const auto& rows : k.chol) {
            w.begin_array(rows.size());
            for (const auto& row : rows) w.write_float_array(row);
        }
    }
}

// A record of every kind of field: {feature, route, gate, kernel, labels, count, flag, name, scale}, `scale` optional
// and `flag` with a default.
struct Holder {
    Spherical<float> feature;
    std::size_t route = 0;
    Gate gate;
    Kernel kernel;
    std::vector<std::int64_t> labels;
    std::uint64_t count = 0;
    bool flag = false;
    std::string name;
    std::optional<double> scale;
    bool operator==(const Holder&) const = default;
};

inline constexpr std::string_view kHolderKeys[] = {"feature", "route", "gate",  "kernel", "labels",
                                                   "count",   "flag",  "name",  "scale"};
// Bits 6 and 8, flag and scale, mark the fields a record may leave out; a missing flag keeps the
// member's false. The bits follow positions in kHolderKeys, so a key inserted before them shifts
// the mask too.
inline constexpr Fields kHolderFields{kHolderKeys, (1u << 6) | (1u << 8)};

// The field reader of a Holder; read_record and read_fields call it with the field index.
inline auto holder_field(RecordReader& r, Holder& h) {
    // Holds references to both arguments, so the returned callback must not outlive the reader or
    // the record.
    return [&r, &h](std::size_t i) -> Status {
        switch (i) {
            case 0: return read_spherical<float>(r).into(h.feature);
            case 1: return read_route(r).into(h.route);
            case 2: return read_gate(r).into(h.gate);
            case 3: return read_kernel(r).into(h.kernel);
            case 4: return r.read_signed_array().into(h.labels);
            case 5: return r.read_unsigned().into(h.count);
            case 6: return r.read_bool().into(h.flag);
            case 7: return r.read_text().into(h.name);
            default: {
                // An absent value is a success that leaves scale empty. Only a present one is read
                // as a float.
                Result<bool> absent = r.read_absent();
                if (!absent) return std::move(absent).error();
                if (*absent) return {};
                return r.read_float().into(h.scale);
            }
        }
    };
}

inline Result<Holder> read_holder(RecordReader& r) {
    Holder h;
    Result<std::uint64_t> seen = r.read_record(kHolderFields, holder_field(r, h));
    if (!seen) return std::move(seen).error();
    return h;
}

// The fields of a Holder whose map head has been read, as the state envelope hands its record over.
inline Result<Holder> read_holder_fields(RecordReader& r, RecordReader::Container map) {
    Holder h;
    // Shares holder_field with read_holder, so both entries decode the fields alike; this one just
    // takes a map head that was already read.
    Result<std::uint64_t> seen = r.read_fields(map, kHolderFields, holder_field(r, h));
    if (!seen) return std::move(seen).error();
    return h;
}

inline void write_holder(RecordWriter& w, const Holder& h) {
    // The count is fixed at nine because an empty scale is written as null, not left out.
    w.begin_map(9);
    w.write_key("feature");
    write_spherical(w, h.feature);
    w.write_key("route");
    w.write_unit_variant(kRouteNames[h.route]);
    w.write_key("gate");
    // Mirrors read_gate. A gate of kind 7 with scale 2 and count 3 comes out as Subspace, a map of
    // one with the key diagonal, then a map of two holding 2 and 3; kind 6 goes straight to the
    // map of two.
    if (h.gate.kind < 6) {
        w.write_unit_variant(kGateNames[h.gate.kind]);
    } else {
        w.begin_newtype_variant(kGateNames[h.gate.kind]);
        if (h.gate.kind == 7) {
            w.begin_map(1);
            w.write_key("diagonal");
        }
        w.begin_map(2);
        w.write_key("prior_scale");
        w.write_float(h.gate.scale);
        w.write_key("prior_count");
        w.write_float(h.gate.count);
    }
    w.write_key("kernel");
    write_kernel(w, h.kernel);
    w.write_key("labels");
    w.begin_array(h.labels.size());
    for (const std::int64_t l : h.labels) w.write_signed(l);
    w.write_key("count");
    w.write_unsigned(h.count);
    w.write_key("flag");
    w.write_bool(h.flag);
    w.write_key("name");
    w.write_text(h.name);
    w.write_key("scale");
    if (h.scale) {
        w.write_float(*h.scale);
    } else {
        w.write_null();
    }
}

}  // namespace sorvan::io::testing
