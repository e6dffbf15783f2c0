#include "mixture_record.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace sorvan::io {
namespace {

using Matrix = Kernel::Matrix;
using Cov = StationaryCov<double>;
using KernelForm = decltype(Kernel::form);
using CovForm = decltype(Cov::form);

constexpr std::string_view kMixtureFields[] = {"logw", "kernel"};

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

// The body of each variant: its field names in declaration order (the array form's order and the order in which
// missing fields are reported), the members that hold them in the same order, and the texts of its messages.
template <class V>
struct Body;

// A kernel's body is the one it declares.
template <mixture::MixtureKernel K>
struct Body<K> {
    static constexpr const auto& fields = K::fields;
    static constexpr auto members = K::members;
    static constexpr StructVariant variant{KernelText<K>::value, K::fields};
};

template <>
struct Body<Cov::Ar> {
    static constexpr std::string_view fields[] = {"phi", "v"};
    static constexpr auto members = std::tuple{&Cov::Ar::phi, &Cov::Ar::v};
    static constexpr StructVariant variant{"struct variant StationaryCov::Ar", fields};
};

template <>
struct Body<Cov::Toeplitz> {
    static constexpr std::string_view fields[] = {"chol", "logdet"};
    static constexpr auto members = std::tuple{&Cov::Toeplitz::chol, &Cov::Toeplitz::logdet};
    static constexpr StructVariant variant{"struct variant StationaryCov::Toeplitz", fields};
};

// ---- Writing

// The value of one field, by its type.
void write_value(RecordWriter& w, double x) { w.write_float(x); }
void write_value(RecordWriter& w, const std::vector<double>& v) { w.write_float_array(v); }

void write_value(RecordWriter& w, const Matrix& rows) {
    w.begin_array(rows.size());
    for (const std::vector<double>& row : rows) w.write_float_array(row);
}

void write_value(RecordWriter& w, const std::vector<Matrix>& matrices) {
    w.begin_array(matrices.size());
    for (const Matrix& m : matrices) write_value(w, m);
}

void write_value(RecordWriter& w, const std::vector<Cov>& covs);

// {name: {field: value, ...}}, every field in declaration order.
template <class V>
void write_body(RecordWriter& w, std::string_view name, const V& v) {
    using B = Body<V>;
    w.begin_struct_variant(name, std::size(B::fields));
    std::size_t i = 0;
    std::apply([&](auto... member) { ((w.write_key(B::fields[i++]), write_value(w, v.*member)), ...); }, B::members);
}

template <class Form>
void write_variant(RecordWriter& w, std::span<const std::string_view> names, const Form& form) {
    std::visit([&](const auto& v) { write_body(w, names[form.index()], v); }, form);
}

void write_value(RecordWriter& w, const std::vector<Cov>& covs) {
    w.begin_array(covs.size());
    for (const Cov& c : covs) write_variant(w, kCovNames, c.form);
}

// ---- Reading

// The value of one field, by its type; a byte string stands for the list of its bytes where a list is read.
Status read_value(RecordReader& r, double& x) { return r.read_float().into(x); }
Status read_value(RecordReader& r, std::vector<double>& v) { return r.read_float_array<double>().into(v); }
Status read_value(RecordReader& r, Matrix& rows) { return r.read_float_array2<double>().into(rows); }
Status read_value(RecordReader& r, std::vector<Matrix>& matrices) {
    return r.read_float_array3<double>().into(matrices);
}
Status read_value(RecordReader& r, std::vector<Cov>& covs);

// The body of `v`, the alternative the name selected: a map of its fields or the array of their values.
template <class V>
Status read_body(RecordReader& r, V& v) {
    using B = Body<V>;
    return r.read_struct_body(B::variant, [&](std::size_t field) {
        Status s;
        std::size_t i = 0;
        std::apply([&](auto... member) { ((i++ == field ? (void)(s = read_value(r, v.*member)) : void()), ...); },
                   B::members);
        return s;
    });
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

// A declared length reserves at most 1 MiB of covariances before they arrive; a non-empty byte string fails on its
// first byte, which cannot be a covariance.
Status read_value(RecordReader& r, std::vector<Cov>& covs) {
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

}  // namespace

void write_mixture(RecordWriter& w, const Mixture& mixture) {
    w.begin_map(std::size(kMixtureFields));
    w.write_key(kMixtureFields[0]);
    write_value(w, mixture.logw);
    w.write_key(kMixtureFields[1]);
    write_variant(w, kKernelNames, mixture.kernel.form);
}

Result<Mixture> read_mixture(RecordReader& r) {
    Mixture m;
    Result<std::uint64_t> seen = r.read_record({kMixtureFields}, [&](std::size_t field) -> Status {
        if (field == 0) return read_value(r, m.logw);
        return read_variant<KernelForm>(r, kKernelVariants).into(m.kernel.form);
    });
    if (!seen) return std::move(seen).error();
    return m;
}

std::optional<std::string> check_loaded(const Mixture& mixture, std::uint64_t dim) {
    const std::size_t n = mixture.logw.size();
    const auto d = static_cast<std::size_t>(dim);
    mixture::Problem p = n == 0 ? mixture::Problem("the mixture has no components")
                                : std::visit([&](const auto& k) { return k.check_loaded(n, d); }, mixture.kernel.form);
    if (p) return "corrupt model: " + *p;
    return std::nullopt;
}

}  // namespace sorvan::io
