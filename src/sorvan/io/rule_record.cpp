#include "rule_record.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fields.hpp"
#include "mixture_record.hpp"

namespace sorvan::io {
namespace {

// Names in declaration order: the variant index is the position, and unknown-variant messages list them so.
constexpr std::string_view kRuleNames[] = {"Centers", "Fuzzy", "Posterior", "Projected", "Lorentz"};
static_assert(std::size(kRuleNames) == std::variant_size_v<PointRule::Variant>);
// Every variant carries data.
constexpr Variants kRuleVariants{kRuleNames, 0};

// The bodies of the variants with fields: the text of their messages, and their fields in declaration order.
template <class V>
struct Body;

template <>
struct Body<PointRule::Centers> {
    using V = PointRule::Centers;
    static constexpr std::string_view expected = "struct variant PointRule::Centers";
    static constexpr auto fields = field_table<V>(field("labels", &V::labels), field("rows", &V::rows));
};

template <>
struct Body<PointRule::Fuzzy> {
    using V = PointRule::Fuzzy;
    static constexpr std::string_view expected = "struct variant PointRule::Fuzzy";
    static constexpr auto fields =
        field_table<V>(field("labels", &V::labels), field("rows", &V::rows), field("m", &V::m));
};

// The inner rule is read whole before it is boxed. It is the last field, so write_point_rule writes a chain of
// projected rules front to back in one loop and never calls the writer here.
template <>
struct Body<PointRule::Projected> {
    using V = PointRule::Projected;
    static constexpr std::string_view expected = "struct variant PointRule::Projected";
    static constexpr auto fields = field_table<V>(
        field("centre", &V::center), field("basis", &V::basis),
        field(
            "inner",
            [](RecordWriter& w, const V& v) {
                require(v.inner != nullptr, "point rule record: a projected rule without its inner rule");
                write_point_rule(w, *v.inner);
            },
            [](RecordReader& r, V& v) -> Status {
                Result<PointRule> inner = read_point_rule(r);
                if (!inner) return std::move(inner).error();
                v.inner = std::make_unique<PointRule>(std::move(inner).value());
                return {};
            }));
};

template <>
struct Body<PointRule::Lorentz> {
    using V = PointRule::Lorentz;
    static constexpr std::string_view expected = "struct variant PointRule::Lorentz";
    static constexpr auto fields = field_table<V>(field("labels", &V::labels), field("rows", &V::rows));
};

// The data of alternative V. A posterior rule holds the mixture record itself; every other body is read whole
// before it replaces `out`, so on any failure everything read so far, a first inner rule of a duplicated key
// included, goes with `v`.
template <class V>
Status read_body(RecordReader& r, PointRule& out) {
    if constexpr (std::is_same_v<V, PointRule::Posterior>) {
        Result<Mixture> mixture = read_mixture(r);
        if (!mixture) return std::move(mixture).error();
        out.value = PointRule::Posterior{std::move(mixture).value()};
        return {};
    } else {
        V v;
        Status s = read_struct_body(r, Body<V>::expected, Body<V>::fields, v);
        if (s) out.value = std::move(v);
        return s;
    }
}

template <std::size_t... I>
Status read_alternative(RecordReader& r, std::size_t i, PointRule& out, std::index_sequence<I...>) {
    Status s;
    ((i == I ? (void)(s = read_body<std::variant_alternative_t<I, PointRule::Variant>>(r, out)) : void()), ...);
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
    using Projected = Body<PointRule::Projected>;
    const PointRule* at = &rule;
    while (const auto* p = std::get_if<PointRule::Projected>(&at->value)) {
        require(p->inner != nullptr, "point rule record: a projected rule without its inner rule");
        w.begin_struct_variant(kRuleNames[at->tag()], Projected::fields.count);
        write_pairs(w, Projected::fields, *p, Projected::fields.count - 1);
        w.write_key(Projected::fields.keys.back());
        at = p->inner.get();
    }
    const std::string_view name = kRuleNames[at->tag()];
    std::visit(
        [&](const auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<V, PointRule::Posterior>) {
                w.begin_newtype_variant(name);
                write_mixture(w, v.mixture);
            } else if constexpr (!std::is_same_v<V, PointRule::Projected>) {
                write_struct_variant(w, name, Body<V>::fields, v);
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
        return read_alternative(r, i, out, std::make_index_sequence<std::variant_size_v<PointRule::Variant>>{});
    });
    if (!tag) return std::move(tag).error();
    return out;
}

}  // namespace sorvan::io
