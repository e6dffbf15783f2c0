#pragma once
// The head selectors: which clustering head a fit runs, with the head's own parameters.
//
// `Method` names one of the nineteen parametric heads that `model::fit_head` fits on a leaf summary; `Kind` is the
// selector the Python layer parses from `method`, a `Method` or one of the three density heads that never reach
// `fit_head`. Both are plain tagged unions: the variant index is the tag that records persist, so the order of
// the alternatives is part of the format and must not change. Payloads are double precision whatever the scalar
// type of the data.
//
// The selectors live apart from the dispatch so that the binding, the records and the heads can name them without
// pulling in every head. Their names are in the heads' rows (head_traits.hpp); a payload with more than one name
// says which by `selector()`, and a payload that reads head keywords is made from them by `selected(selector, kw)`.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace sorvan {

// The merge rule of the agglomerative head. Method selection never produces `Ward` here: "ward" is the separate
// `Method::Ward` head.
enum class Linkage : std::uint8_t { Average, Weighted, Centroid, Median, Ward };

// The objective of the DC-distance head: k-center or k-median.
enum class DcObjective : std::uint8_t { Center, Median };

struct Method {
    struct KMeans {
        bool operator==(const KMeans&) const = default;
    };
    struct XMeans {
        bool operator==(const XMeans&) const = default;
    };
    struct Gmm {
        bool operator==(const Gmm&) const = default;
    };
    struct GmmFull {
        bool operator==(const GmmFull&) const = default;
    };
    struct Ward {
        bool operator==(const Ward&) const = default;
    };
    struct Agglomerative {
        Linkage linkage = Linkage::Average;
        constexpr std::size_t selector() const noexcept { return static_cast<std::size_t>(linkage); }
        static constexpr Agglomerative selected(std::size_t selector, const auto&) {
            return {static_cast<Linkage>(selector)};
        }
        bool operator==(const Agglomerative&) const = default;
    };
    struct Spectral {
        bool operator==(const Spectral&) const = default;
    };
    struct Leiden {
        double resolution = 1.0;
        bool cpm = false;             // constant Potts model instead of modularity
        double cov_weight = 0.0;      // the keyword `covariance_weight`
        double tangent_weight = 0.0;
        std::uint64_t tangent_rank = 2;
        constexpr std::size_t selector() const noexcept { return cpm ? 1 : 0; }
        static constexpr Leiden selected(std::size_t selector, const auto& kw) {
            return {kw.resolution, selector == 1, kw.covariance_weight, kw.tangent_weight, kw.tangent_rank};
        }
        bool operator==(const Leiden&) const = default;
    };
    struct KMedoids {
        bool operator==(const KMedoids&) const = default;
    };
    struct FuzzyCMeans {
        double fuzzifier = 2.0;
        static constexpr FuzzyCMeans selected(std::size_t, const auto& kw) { return {kw.fuzzifier}; }
        bool operator==(const FuzzyCMeans&) const = default;
    };
    struct SphericalKMeans {
        bool operator==(const SphericalKMeans&) const = default;
    };
    struct Movmf {
        bool operator==(const Movmf&) const = default;
    };
    struct Watson {
        bool operator==(const Watson&) const = default;
    };
    struct GmmToeplitz {
        bool operator==(const GmmToeplitz&) const = default;
    };
    struct GmmToeplitzFull {
        bool operator==(const GmmToeplitzFull&) const = default;
    };
    struct GmmToeplitzGs {
        bool operator==(const GmmToeplitzGs&) const = default;
    };
    struct Mppca {
        std::uint64_t rank = 2;
        static constexpr Mppca selected(std::size_t, const auto& kw) { return {kw.rank}; }
        bool operator==(const Mppca&) const = default;
    };
    struct Mfa {
        std::uint64_t rank = 2;
        static constexpr Mfa selected(std::size_t, const auto& kw) { return {kw.rank}; }
        bool operator==(const Mfa&) const = default;
    };
    struct Hyperbolic {
        bool operator==(const Hyperbolic&) const = default;
    };

    // Alternative i has tag i (0 to 18).
    using Variant = std::variant<KMeans, XMeans, Gmm, GmmFull, Ward, Agglomerative, Spectral, Leiden, KMedoids,
                                 FuzzyCMeans, SphericalKMeans, Movmf, Watson, GmmToeplitz, GmmToeplitzFull,
                                 GmmToeplitzGs, Mppca, Mfa, Hyperbolic>;

    Variant value;

    Method() = default;
    template <class V>
        requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, Method>)
    Method(V&& v) : value(std::forward<V>(v)) {}

    constexpr std::size_t tag() const noexcept { return value.index(); }
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value);
    }

    bool operator==(const Method&) const = default;
};

inline constexpr std::size_t METHOD_VARIANTS = std::variant_size_v<Method::Variant>;
static_assert(METHOD_VARIANTS == 19);

struct Kind {
    struct Parametric {
        Method method;
        bool operator==(const Parametric&) const = default;
    };
    struct Hdbscan {
        std::uint64_t min_samples = 0;  // 0: not given (None or "auto")
        std::uint64_t min_cluster_size = 5;
        std::uint64_t graph_degree = 0;
        static constexpr Hdbscan selected(std::size_t, const auto& kw) {
            return {kw.min_samples, kw.min_cluster_size, kw.graph_degree};
        }
        bool operator==(const Hdbscan&) const = default;
    };
    struct DcDist {
        DcObjective objective = DcObjective::Center;
        std::uint64_t min_samples = 0;  // 0: not given
        std::uint64_t graph_degree = 0;
        constexpr std::size_t selector() const noexcept { return static_cast<std::size_t>(objective); }
        static constexpr DcDist selected(std::size_t selector, const auto& kw) {
            return {static_cast<DcObjective>(selector), kw.min_samples, kw.graph_degree};
        }
        bool operator==(const DcDist&) const = default;
    };
    struct ScaleSpace {
        bool operator==(const ScaleSpace&) const = default;
    };

    using Variant = std::variant<Parametric, Hdbscan, DcDist, ScaleSpace>;

    Variant value;

    Kind() = default;
    template <class V>
        requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, Kind>)
    Kind(V&& v) : value(std::forward<V>(v)) {}

    std::size_t tag() const noexcept { return value.index(); }
    // The parametric head, or nullptr for the density heads.
    const Method* method() const noexcept {
        const auto* p = std::get_if<Parametric>(&value);
        return p != nullptr ? &p->method : nullptr;
    }

    bool operator==(const Kind&) const = default;
};

}  // namespace sorvan
