#include "rule_record.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mixture_record.hpp"

namespace sorvan::io {
namespace {

// Names in declaration order: the variant index is the position, and unknown-variant messages list them so.
constexpr std::string_view kRuleNames[] = {"Centers", "Fuzzy", "Posterior", "Projected", "Lorentz"};
static_assert(std::size(kRuleNames) == std::variant_size_v<PointRule::Variant>);
// Every variant carries data.
constexpr Variants kRuleVariants{kRuleNames, 0};

constexpr std::string_view kCentersFields[] = {"labels", "rows"};
constexpr std::string_view kFuzzyFields[] = {"labels", "rows", "m"};
constexpr std::string_view kProjectedFields[] = {"centre", "basis", "inner"};

constexpr StructVariant kCentersBody{"struct variant PointRule::Centers", kCentersFields};
constexpr StructVariant kFuzzyBody{"struct variant PointRule::Fuzzy", kFuzzyFields};
constexpr StructVariant kProjectedBody{"struct variant PointRule::Projected", kProjectedFields};
constexpr StructVariant kLorentzBody{"struct variant PointRule::Lorentz", kCentersFields};

void write_labels(RecordWriter& w, std::span<const std::int64_t> labels) {
    w.begin_array(labels.size());
    for (const std::int64_t l : labels) w.write_signed(l);
}

// The fields of a Centers or Lorentz body, and the first two of a Fuzzy one.
void write_centers(RecordWriter& w, std::string_view name, const StructVariant& body,
                   std::span<const std::int64_t> labels, std::span<const double> rows) {
    w.begin_struct_variant(name, body.fields.size());
    w.write_key(body.fields[0]);
    write_labels(w, labels);
    w.write_key(body.fields[1]);
    w.write_float_array(rows);
}

// Centers and Lorentz share their body.
template <class V>
Status read_centers(RecordReader& r, const StructVariant& body, PointRule& out) {
    V v;
    Status s = r.read_struct_body(body, [&](std::size_t field) -> Status {
        if (field == 0) return r.read_signed_array().into(v.labels);
        return r.read_float_array<double>().into(v.rows);
    });
    if (s) out.value = std::move(v);
    return s;
}

Status read_fuzzy(RecordReader& r, PointRule& out) {
    PointRule::Fuzzy v;
    Status s = r.read_struct_body(kFuzzyBody, [&](std::size_t field) -> Status {
        switch (field) {
            case 0: return r.read_signed_array().into(v.labels);
            case 1: return r.read_float_array<double>().into(v.rows);
            default: return r.read_float().into(v.m);
        }
    });
    if (s) out.value = std::move(v);
    return s;
}

Status read_posterior(RecordReader& r, PointRule& out) {
    Result<Mixture> mixture = read_mixture(r);
    if (!mixture) return std::move(mixture).error();
    out.value = PointRule::Posterior{std::move(mixture).value()};
    return {};
}

// The inner rule is read whole before it is boxed; on any failure everything read so far, a first inner rule of a
// duplicated key included, goes with `v`.
Status read_projected(RecordReader& r, PointRule& out) {
    PointRule::Projected v;
    Status s = r.read_struct_body(kProjectedBody, [&](std::size_t field) -> Status {
        switch (field) {
            case 0: return r.read_float_array<double>().into(v.center);
            case 1: return r.read_float_array2<double>().into(v.basis);
            default: {
                Result<PointRule> inner = read_point_rule(r);
                if (!inner) return std::move(inner).error();
                v.inner = std::make_unique<PointRule>(std::move(inner).value());
                return {};
            }
        }
    });
    if (s) out.value = std::move(v);
    return s;
}

}  // namespace

void write_rule_field(RecordWriter& w, const std::optional<PointRule>& rule) {
    w.write_key("rule");
    if (rule) {
        write_point_rule(w, *rule);
    } else {
        w.write_null();
    }
}

void write_point_rule(RecordWriter& w, const PointRule& rule) {
    // The inner rule is a projected rule's last field, so a chain of them is written front to back in one loop:
    // no recursion, however deep the chain.
    const PointRule* at = &rule;
    while (const auto* p = std::get_if<PointRule::Projected>(&at->value)) {
        require(p->inner != nullptr, "point rule record: a projected rule without its inner rule");
        w.begin_struct_variant(kRuleNames[at->tag()], kProjectedBody.fields.size());
        w.write_key(kProjectedFields[0]);
        w.write_float_array(p->center);
        w.write_key(kProjectedFields[1]);
        w.begin_array(p->basis.size());
        for (const std::vector<double>& v : p->basis) w.write_float_array(v);
        w.write_key(kProjectedFields[2]);
        at = p->inner.get();
    }
    const std::string_view name = kRuleNames[at->tag()];
    std::visit(
        [&](const auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<V, PointRule::Centers>) {
                write_centers(w, name, kCentersBody, v.labels, v.rows);
            } else if constexpr (std::is_same_v<V, PointRule::Lorentz>) {
                write_centers(w, name, kLorentzBody, v.labels, v.rows);
            } else if constexpr (std::is_same_v<V, PointRule::Fuzzy>) {
                write_centers(w, name, kFuzzyBody, v.labels, v.rows);
                w.write_key(kFuzzyFields[2]);
                w.write_float(v.m);
            } else if constexpr (std::is_same_v<V, PointRule::Posterior>) {
                w.begin_newtype_variant(name);
                write_mixture(w, v.mixture);
            }
        },
        at->value);
}

Result<std::optional<PointRule>> read_rule_field(RecordReader& r) {
    Result<bool> absent = r.read_absent();
    if (!absent) return std::move(absent).error();
    if (*absent) return std::optional<PointRule>();
    Result<PointRule> rule = read_point_rule(r);
    if (!rule) return std::move(rule).error();
    return std::optional<PointRule>(std::move(rule).value());
}

Result<PointRule> read_point_rule(RecordReader& r) {
    PointRule out;
    Result<std::size_t> tag = r.read_enum(kRuleVariants, [&](std::size_t i) -> Status {
        switch (i) {  // positions in kRuleNames
            case 0: return read_centers<PointRule::Centers>(r, kCentersBody, out);
            case 1: return read_fuzzy(r, out);
            case 2: return read_posterior(r, out);
            case 3: return read_projected(r, out);
            default: return read_centers<PointRule::Lorentz>(r, kLorentzBody, out);
        }
    });
    if (!tag) return std::move(tag).error();
    return out;
}

}  // namespace sorvan::io
