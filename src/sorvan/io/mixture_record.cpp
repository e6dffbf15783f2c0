#include "mixture_record.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "../summary/feature_bounds.hpp"
#include "fields.hpp"

namespace sorvan::io {
namespace {

using Matrix = Kernel::Matrix;
using Cov = StationaryCov<double>;
using KernelForm = decltype(Kernel::form);
using CovForm = decltype(Cov::form);

// Every kernel saves itself under its own `name`, in variant order: the variant index is the position, and
// unknown-variant messages list them so.
template <class Form>
struct KernelNames;
template <class... K>
struct KernelNames<std::variant<K...>> {
    static constexpr std::string_view value[] = {K::name...};
};
constexpr auto& kKernelNames = KernelNames<KernelForm>::value;
constexpr std::string_view kCovNames[] = {"Ar", "Toeplitz"};
static_assert(std::size(kCovNames) == std::variant_size_v<CovForm>);
// Every variant carries fields.
constexpr Variants kKernelVariants{kKernelNames, 0};
constexpr Variants kCovVariants{kCovNames, 0};

// "struct variant Kernel::{name}", what a kernel body's messages call it.
template <class K>
struct KernelText {
    static constexpr std::string_view prefix = "struct variant Kernel::";
    static constexpr auto chars = [] {
        std::array<char, prefix.size() + K::name.size()> out{};
        std::copy(prefix.begin(), prefix.end(), out.begin());
        std::copy(K::name.begin(), K::name.end(), out.begin() + prefix.size());
        return out;
    }();
    static constexpr std::string_view value{chars.data(), chars.size()};
};

// A kernel's table: the field names it declares, paired in order with its members.
template <class K, std::size_t... I>
constexpr auto kernel_table(std::index_sequence<I...>) {
    return field_table<K>(field(K::fields[I], std::get<I>(K::members))...);
}

// The body of each variant: the text of its messages, and its fields in declaration order (the array form's order
// and the order in which missing fields are reported).
template <class V>
struct Body;

// A kernel's body is the one it declares.
template <mixture::MixtureKernel K>
struct Body<K> {
    static constexpr std::string_view expected = KernelText<K>::value;
    static constexpr auto fields = kernel_table<K>(std::make_index_sequence<std::size(K::fields)>{});
};

template <>
struct Body<Cov::Ar> {
    using V = Cov::Ar;
    static constexpr std::string_view expected = "struct variant StationaryCov::Ar";
    static constexpr auto fields = field_table<V>(field("phi", &V::phi), field("v", &V::v));
};

template <>
struct Body<Cov::Toeplitz> {
    using V = Cov::Toeplitz;
    static constexpr std::string_view expected = "struct variant StationaryCov::Toeplitz";
    static constexpr auto fields = field_table<V>(field("chol", &V::chol), field("logdet", &V::logdet));
};

// ---- Writing

// {name: {field: value, ...}}, every field in declaration order.
template <class V>
void write_body(RecordWriter& w, std::string_view name, const V& v) {
    write_struct_variant(w, name, Body<V>::fields, v);
}

template <class Form>
void write_variant(RecordWriter& w, std::span<const std::string_view> names, const Form& form) {
    std::visit([&](const auto& v) { write_body(w, names[form.index()], v); }, form);
}

}  // namespace

// The covariances of a stationary kernel and the kernel itself, as values of the tables (outside the anonymous
// namespace, where the tables' lookup finds them).
void write_value(RecordWriter& w, const std::vector<StationaryCov<double>>& covs) {
    w.begin_array(covs.size());
    for (const StationaryCov<double>& c : covs) write_variant(w, kCovNames, c.form);
}

void write_value(RecordWriter& w, const Kernel& kernel) { write_variant(w, kKernelNames, kernel.form); }

namespace {

// ---- Reading

// The body of `v`, the alternative the name selected: a map of its fields or the array of their values.
template <class V>
Status read_body(RecordReader& r, V& v) {
    return read_struct_body(r, Body<V>::expected, Body<V>::fields, v);
}

template <class Form, std::size_t... I>
Status read_alternative(RecordReader& r, std::size_t i, Form& form, std::index_sequence<I...>) {
    Status s;
    ((i == I ? (void)(s = read_body(r, form.template emplace<I>())) : void()), ...);
    return s;
}

// {name: body}, or a bare name whose body is the next item.
template <class Form>
Result<Form> read_variant(RecordReader& r, const Variants& variants) {
    Form form;
    Result<std::size_t> tag = r.read_enum(variants, [&](std::size_t i) {
        return read_alternative(r, i, form, std::make_index_sequence<std::variant_size_v<Form>>{});
    });
    if (!tag) return std::move(tag).error();
    return form;
}

}  // namespace

// A declared length reserves at most 1 MiB of covariances before they arrive; a non-empty byte string fails on its
// first byte, which cannot be a covariance.
Status read_value(RecordReader& r, std::vector<StationaryCov<double>>& covs) {
    return r
        .read_list<Cov>(
            [&r]() -> Result<Cov> {
                Result<CovForm> form = read_variant<CovForm>(r, kCovVariants);
                if (!form) return std::move(form).error();
                return Cov{std::move(form).value()};
            },
            [](std::uint8_t b) -> Result<Cov> { return byte_element(b, "enum StationaryCov"); })
        .into(covs);
}

Status read_value(RecordReader& r, Kernel& kernel) {
    return read_variant<KernelForm>(r, kKernelVariants).into(kernel.form);
}

namespace {

constexpr auto kMixtureTable = field_table<Mixture>(field("logw", &Mixture::logw), field("kernel", &Mixture::kernel));

}  // namespace

void write_mixture(RecordWriter& w, const Mixture& mixture) { write_fields(w, kMixtureTable, mixture); }

Result<Mixture> read_mixture(RecordReader& r) {
    Mixture m;
    if (Status s = read_fields(r, kMixtureTable, m); !s) return std::move(s).error();
    return m;
}

std::optional<std::string> check_shape(const Mixture& mixture, std::uint64_t dim) {
    const std::size_t n = mixture.logw.size();
    const auto d = static_cast<std::size_t>(dim);
    const mixture::Problem p = n == 0 ? mixture::Problem("the mixture has no components")
                                      : std::visit([&](const auto& k) { return k.check_loaded(n, d); },
                                                   mixture.kernel.form);
    if (p) return "corrupt model: " + *p;
    return std::nullopt;
}

std::optional<std::string> check_values(const Mixture& mixture, double limit) {
    mixture::Problem p = mixture::detail::each_component(mixture.logw.size(), [&](std::size_t c) {
        return mixture::detail::values("logw", c, std::span<const double>(&mixture.logw[c], 1),
                                       mixture::detail::LOG_WEIGHT);
    });
    if (!p) {
        const mixture::detail::Scale scale(limit);
        p = std::visit([&](const auto& k) { return k.check_values(scale); }, mixture.kernel.form);
    }
    return p;
}

std::optional<std::string> check_loaded(const Mixture& mixture, std::uint64_t dim, double limit) {
    if (std::optional<std::string> bad = check_shape(mixture, dim)) return bad;
    if (std::optional<std::string> bad = check_values(mixture, limit)) return "corrupt model: " + *bad;
    return std::nullopt;
}

std::optional<std::string> check_loaded(const Mixture& mixture, std::uint64_t dim) {
    return check_loaded(mixture, dim, bounds::row_limit<double>(dim));
}

}  // namespace sorvan::io
