#include "mixture_record.hpp"

#include <cstdint>
#include <initializer_list>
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

// Names in declaration order: the variant index is the position, and unknown-variant messages list them so.
constexpr std::string_view kKernelNames[] = {"Diagonal", "Full",    "Stationary",    "Vmf",
                                             "Watson",   "LowRank", "FactorAnalysis"};
constexpr std::string_view kCovNames[] = {"Ar", "Toeplitz"};
static_assert(std::size(kKernelNames) == std::variant_size_v<KernelForm>);
static_assert(std::size(kCovNames) == std::variant_size_v<CovForm>);
// Every variant carries fields.
constexpr Variants kKernelVariants{kKernelNames, 0};
constexpr Variants kCovVariants{kCovNames, 0};

// The body of each variant: its field names in declaration order (the array form's order and the order in which
// missing fields are reported), the members that hold them in the same order, and the texts of its messages.
template <class V>
struct Body;

template <>
struct Body<Kernel::Diagonal> {
    static constexpr std::string_view fields[] = {"means", "inv_var"};
    static constexpr auto members = std::tuple{&Kernel::Diagonal::means, &Kernel::Diagonal::inv_var};
    static constexpr StructVariant variant{"struct variant Kernel::Diagonal", fields};
};

template <>
struct Body<Kernel::Full> {
    static constexpr std::string_view fields[] = {"means", "chol"};
    static constexpr auto members = std::tuple{&Kernel::Full::means, &Kernel::Full::chol};
    static constexpr StructVariant variant{"struct variant Kernel::Full", fields};
};

template <>
struct Body<Kernel::Stationary> {
    static constexpr std::string_view fields[] = {"means", "covs"};
    static constexpr auto members = std::tuple{&Kernel::Stationary::means, &Kernel::Stationary::covs};
    static constexpr StructVariant variant{"struct variant Kernel::Stationary", fields};
};

template <>
struct Body<Kernel::Vmf> {
    static constexpr std::string_view fields[] = {"means", "kappas"};
    static constexpr auto members = std::tuple{&Kernel::Vmf::means, &Kernel::Vmf::kappas};
    static constexpr StructVariant variant{"struct variant Kernel::Vmf", fields};
};

template <>
struct Body<Kernel::Watson> {
    static constexpr std::string_view fields[] = {"means", "kappas"};
    static constexpr auto members = std::tuple{&Kernel::Watson::means, &Kernel::Watson::kappas};
    static constexpr StructVariant variant{"struct variant Kernel::Watson", fields};
};

template <>
struct Body<Kernel::LowRank> {
    static constexpr std::string_view fields[] = {"means", "loads", "m_chol", "inv_noise"};
    static constexpr auto members = std::tuple{&Kernel::LowRank::means, &Kernel::LowRank::loads,
                                               &Kernel::LowRank::m_chol, &Kernel::LowRank::inv_noise};
    static constexpr StructVariant variant{"struct variant Kernel::LowRank", fields};
};

template <>
struct Body<Kernel::FactorAnalysis> {
    static constexpr std::string_view fields[] = {"means", "proj", "m_chol", "inv_noise"};
    static constexpr auto members = std::tuple{&Kernel::FactorAnalysis::means, &Kernel::FactorAnalysis::proj,
                                               &Kernel::FactorAnalysis::m_chol, &Kernel::FactorAnalysis::inv_noise};
    static constexpr StructVariant variant{"struct variant Kernel::FactorAnalysis", fields};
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

// ---- Loaded shapes

// What is wrong, or nothing.
using Problem = std::optional<std::string>;

std::string count_of(std::size_t n, std::string_view unit) {
    return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
}

std::string component(std::string_view field, std::size_t c) {
    std::string s = "`";
    s += field;
    s += "` of mixture component ";
    s += std::to_string(c);
    return s;
}

// One entry per component in each field.
Problem counts(std::size_t k, std::initializer_list<std::pair<std::string_view, std::size_t>> fields) {
    for (const auto& [field, n] : fields) {
        if (n != k) {
            return "the mixture has " + count_of(k, "component") + " but `" + std::string(field) + "` holds " +
                   std::to_string(n);
        }
    }
    return {};
}

Problem length(const std::string& where, std::size_t n, std::size_t expected) {
    if (n == expected) return {};
    return where + " holds " + count_of(n, "value") + ", expected " + std::to_string(expected);
}

// Each row of `rows` holds d values.
Problem row_lengths(std::string_view field, std::size_t c, const Matrix& rows, std::size_t d) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() != d) {
            return length("row " + std::to_string(i) + " of " + component(field, c), rows[i].size(), d);
        }
    }
    return {};
}

// `side` rows of `side` values, zero above the diagonal: forward substitution reads row i up to entry i.
Problem factor(std::string_view field, std::size_t c, const Matrix& l, std::size_t side) {
    bool square = l.size() == side;
    for (std::size_t i = 0; square && i < l.size(); ++i) {
        square = l[i].size() == side;
        for (std::size_t j = i + 1; square && j < side; ++j) square = l[i][j] == 0.0;
    }
    if (square) return {};
    return component(field, c) + " is not a lower-triangular " + std::to_string(side) + " x " + std::to_string(side) +
           " factor";
}

// Predictors of orders 0 to p, order m with m coefficients, and one variance per order: scoring takes coordinate
// t with order min(t, p) and reads the t coordinates before it.
Problem predictors(std::size_t c, const Cov::Ar& ar) {
    if (ar.phi.empty()) return component("phi", c) + " holds no predictor";
    for (std::size_t m = 0; m < ar.phi.size(); ++m) {
        if (ar.phi[m].size() != m) {
            return length("row " + std::to_string(m) + " of " + component("phi", c), ar.phi[m].size(), m);
        }
    }
    return length(component("v", c), ar.v.size(), ar.phi.size());
}

Problem shapes(const Kernel::Diagonal& k, std::size_t n, std::size_t d) {
    if (Problem p = counts(n, {{"means", k.means.size()}, {"inv_var", k.inv_var.size()}})) return p;
    for (std::size_t c = 0; c < n; ++c) {
        if (Problem p = length(component("means", c), k.means[c].size(), d)) return p;
        if (Problem p = length(component("inv_var", c), k.inv_var[c].size(), d)) return p;
    }
    return {};
}

Problem shapes(const Kernel::Full& k, std::size_t n, std::size_t d) {
    if (Problem p = counts(n, {{"means", k.means.size()}, {"chol", k.chol.size()}})) return p;
    for (std::size_t c = 0; c < n; ++c) {
        if (Problem p = length(component("means", c), k.means[c].size(), d)) return p;
        if (Problem p = factor("chol", c, k.chol[c], d)) return p;
    }
    return {};
}

Problem shapes(const Kernel::Stationary& k, std::size_t n, std::size_t d) {
    if (Problem p = counts(n, {{"means", k.means.size()}, {"covs", k.covs.size()}})) return p;
    for (std::size_t c = 0; c < n; ++c) {
        const CovForm& form = k.covs[c].form;
        if (const auto* ar = std::get_if<Cov::Ar>(&form)) {
            if (Problem p = predictors(c, *ar)) return p;
        } else if (Problem p = factor("chol", c, std::get<Cov::Toeplitz>(form).chol, d)) {
            return p;
        }
    }
    return {};
}

template <class K>
    requires std::is_same_v<K, Kernel::Vmf> || std::is_same_v<K, Kernel::Watson>
Problem shapes(const K& k, std::size_t n, std::size_t d) {
    if (Problem p = counts(n, {{"means", k.means.size()}, {"kappas", k.kappas.size()}})) return p;
    for (std::size_t c = 0; c < n; ++c) {
        if (Problem p = length(component("means", c), k.means[c].size(), d)) return p;
    }
    return {};
}

Problem shapes(const Kernel::LowRank& k, std::size_t n, std::size_t d) {
    if (Problem p = counts(n, {{"means", k.means.size()},
                               {"loads", k.loads.size()},
                               {"m_chol", k.m_chol.size()},
                               {"inv_noise", k.inv_noise.size()}})) {
        return p;
    }
    for (std::size_t c = 0; c < n; ++c) {
        if (Problem p = length(component("means", c), k.means[c].size(), d)) return p;
        if (Problem p = row_lengths("loads", c, k.loads[c], d)) return p;
        if (Problem p = factor("m_chol", c, k.m_chol[c], k.loads[c].size())) return p;
    }
    return {};
}

Problem shapes(const Kernel::FactorAnalysis& k, std::size_t n, std::size_t d) {
    if (Problem p = counts(n, {{"means", k.means.size()},
                               {"proj", k.proj.size()},
                               {"m_chol", k.m_chol.size()},
                               {"inv_noise", k.inv_noise.size()}})) {
        return p;
    }
    for (std::size_t c = 0; c < n; ++c) {
        if (Problem p = length(component("means", c), k.means[c].size(), d)) return p;
        if (Problem p = row_lengths("proj", c, k.proj[c], d)) return p;
        if (Problem p = factor("m_chol", c, k.m_chol[c], k.proj[c].size())) return p;
        if (Problem p = length(component("inv_noise", c), k.inv_noise[c].size(), d)) return p;
    }
    return {};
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
    Problem p = n == 0 ? Problem("the mixture has no components")
                       : std::visit([&](const auto& k) { return shapes(k, n, d); }, mixture.kernel.form);
    if (p) return "corrupt model: " + *p;
    return std::nullopt;
}

}  // namespace sorvan::io
