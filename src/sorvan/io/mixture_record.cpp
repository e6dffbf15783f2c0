#include "mixture_record.hpp"

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fields.hpp"

namespace sorvan::io {
namespace {

using Matrix = Kernel::Matrix;
using Cov = StationaryCov<double>;
using KernelForm = decltype(Kernel::form);
using CovForm = decltype(Cov::form);

// Names in declaration order: the variant index is the position, and unknown-variant messages list them so.
constexpr std::string_view kKernelNames[] = {"Diagonal", "Full",    "Stationary",    "Vmf",
                                             "Watson",   "LowRank", "FactorAnalysis"};
constexpr std::string_view kCovNames[] = {"Ar", "Toeplitz"};
static_assert(std::size(kKernelNames) == std::variant_size_v<KernelForm>);
static_assert(std::size(kCovNames) == std::variant_size_v<CovForm>);
// Every variant carries fields.
constexpr Variants kKernelVariants{kKernelNames, 0};
constexpr Variants kCovVariants{kCovNames, 0};

// The body of each variant: the text of its messages, and its fields in declaration order (the array form's order
// and the order in which missing fields are reported).
template <class V>
struct Body;

template <>
struct Body<Kernel::Diagonal> {
    using V = Kernel::Diagonal;
    static constexpr std::string_view expected = "struct variant Kernel::Diagonal";
    static constexpr auto fields = field_table<V>(field("means", &V::means), field("inv_var", &V::inv_var));
};

template <>
struct Body<Kernel::Full> {
    using V = Kernel::Full;
    static constexpr std::string_view expected = "struct variant Kernel::Full";
    static constexpr auto fields = field_table<V>(field("means", &V::means), field("chol", &V::chol));
};

template <>
struct Body<Kernel::Stationary> {
    using V = Kernel::Stationary;
    static constexpr std::string_view expected = "struct variant Kernel::Stationary";
    static constexpr auto fields = field_table<V>(field("means", &V::means), field("covs", &V::covs));
};

template <>
struct Body<Kernel::Vmf> {
    using V = Kernel::Vmf;
    static constexpr std::string_view expected = "struct variant Kernel::Vmf";
    static constexpr auto fields = field_table<V>(field("means", &V::means), field("kappas", &V::kappas));
};

template <>
struct Body<Kernel::Watson> {
    using V = Kernel::Watson;
    static constexpr std::string_view expected = "struct variant Kernel::Watson";
    static constexpr auto fields = field_table<V>(field("means", &V::means), field("kappas", &V::kappas));
};

template <>
struct Body<Kernel::LowRank> {
    using V = Kernel::LowRank;
    static constexpr std::string_view expected = "struct variant Kernel::LowRank";
    static constexpr auto fields = field_table<V>(field("means", &V::means), field("loads", &V::loads),
                                                  field("m_chol", &V::m_chol), field("inv_noise", &V::inv_noise));
};

template <>
struct Body<Kernel::FactorAnalysis> {
    using V = Kernel::FactorAnalysis;
    static constexpr std::string_view expected = "struct variant Kernel::FactorAnalysis";
    static constexpr auto fields = field_table<V>(field("means", &V::means), field("proj", &V::proj),
                                                  field("m_chol", &V::m_chol), field("inv_noise", &V::inv_noise));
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

void write_mixture(RecordWriter& w, const Mixture& mixture) { write_fields(w, kMixtureTable, mixture); }

Result<Mixture> read_mixture(RecordReader& r) {
    Mixture m;
    if (Status s = read_fields(r, kMixtureTable, m); !s) return std::move(s).error();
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
