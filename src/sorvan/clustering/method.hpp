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
// pulling in every head.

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
        bool operator==(const Leiden&) const = default;
    };
    struct KMedoids {
        bool operator==(const KMedoids&) const = default;
    };
    struct FuzzyCMeans {
        double fuzzifier = 2.0;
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
        bool operator==(const Mppca&) const = default;
    };
    struct Mfa {
        std::uint64_t rank = 2;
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

    std::size_t tag() const noexcept { return value.index(); }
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
        bool operator==(const Hdbscan&) const = default;
    };
    struct DcDist {
        DcObjective objective = DcObjective::Center;
        std::uint64_t min_samples = 0;  // 0: not given
        std::uint64_t graph_degree = 0;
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

// The method string that selects `m` ("kmeans", "gmm-full", "average", "leiden-cpm", ...).
constexpr std::string_view method_name(const Method& m) noexcept {
    return std::visit(
        [](const auto& v) -> std::string_view {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Method::KMeans>) return "kmeans";
            else if constexpr (std::is_same_v<V, Method::XMeans>) return "xmeans";
            else if constexpr (std::is_same_v<V, Method::Gmm>) return "gmm";
            else if constexpr (std::is_same_v<V, Method::GmmFull>) return "gmm-full";
            else if constexpr (std::is_same_v<V, Method::Ward>) return "ward";
            else if constexpr (std::is_same_v<V, Method::Agglomerative>) {
                switch (v.linkage) {
                    case Linkage::Average: return "average";
                    case Linkage::Weighted: return "weighted";
                    case Linkage::Centroid: return "centroid";
                    case Linkage::Median: return "median";
                    case Linkage::Ward: return "ward";
                }
                return "average";
            } else if constexpr (std::is_same_v<V, Method::Spectral>) return "spectral";
            else if constexpr (std::is_same_v<V, Method::Leiden>) return v.cpm ? "leiden-cpm" : "leiden";
            else if constexpr (std::is_same_v<V, Method::KMedoids>) return "kmedoids";
            else if constexpr (std::is_same_v<V, Method::FuzzyCMeans>) return "fuzzy-cmeans";
            else if constexpr (std::is_same_v<V, Method::SphericalKMeans>) return "spherical-kmeans";
            else if constexpr (std::is_same_v<V, Method::Movmf>) return "vmf";
            else if constexpr (std::is_same_v<V, Method::Watson>) return "watson";
            else if constexpr (std::is_same_v<V, Method::GmmToeplitz>) return "gmm-toeplitz";
            else if constexpr (std::is_same_v<V, Method::GmmToeplitzFull>) return "gmm-toeplitz-full";
            else if constexpr (std::is_same_v<V, Method::GmmToeplitzGs>) return "gmm-toeplitz-gs";
            else if constexpr (std::is_same_v<V, Method::Mppca>) return "mppca";
            else if constexpr (std::is_same_v<V, Method::Mfa>) return "mfa";
            else {
                static_assert(std::is_same_v<V, Method::Hyperbolic>);
                return "hyperbolic";
            }
        },
        m.value);
}

// The method string that selects `kind`: method_name for a parametric head, else "hdbscan", "dc-center",
// "dc-median" or "scale-space".
inline std::string_view kind_name(const Kind& kind) noexcept {
    if (const Method* m = kind.method()) return method_name(*m);
    if (std::holds_alternative<Kind::Hdbscan>(kind.value)) return "hdbscan";
    if (const auto* dc = std::get_if<Kind::DcDist>(&kind.value)) {
        return dc->objective == DcObjective::Center ? "dc-center" : "dc-median";
    }
    return "scale-space";
}

}  // namespace sorvan
