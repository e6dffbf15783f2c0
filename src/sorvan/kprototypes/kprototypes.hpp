#pragma once
// K-prototypes for rows that mix numeric, categorical and directional columns.
//
// A row is split into three blocks: numeric values, categorical codes (small non-negative integers) and one
// directional block of at least two columns, L2-normalised per row. A flat leader pass summarises the rows into at
// most max_leaves mixed micro-clusters (`MixedCf`: numeric mean and centred scatter, a count per code, the sum of
// the unit directions); k-prototypes then clusters the micro-clusters, each charged for every row it stands for,
// and a row is labelled by its nearest micro-cluster. The prototypes are never stored: `protos` rebuilds them from
// the micro-clusters and their labels.
//
// Dissimilarity of a row (numeric x, codes v, direction u) to a micro-cluster or prototype:
//     (|x - mean|^2 + gamma * #{c : v_c != mode_c}) + gamma_dir * (2 - 2 u . direction)
// where the last term is left out without directional columns. Everything runs in double precision; the fit is
// single-threaded, prediction runs on the pool from pool::PARALLEL_MIN_ROWS rows with the same labels.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../base/expected.hpp"
#include "../base/random.hpp"

namespace sorvan::kprototypes {

inline constexpr const char* MSG_BAD_CODES = "categorical columns must hold non-negative integer codes";
inline constexpr const char* MSG_NO_CLUSTERS = "KPrototypes requires n_clusters >= 1";
inline constexpr const char* MSG_NO_NUMERIC =
    "KPrototypes needs at least one numeric column (pure k-modes is not supported)";
inline constexpr const char* MSG_NO_MIXED =
    "KPrototypes needs at least one categorical or directional column (otherwise use Sorvan(method='kmeans'))";
inline constexpr const char* MSG_ONE_DIRECTION =
    "a directional block needs at least two columns: a direction in one dimension is a sign, which belongs in "
    "`categorical`";

// The dense count lists of every micro-cluster together may hold at most this many entries (2 GiB of counts).
inline constexpr std::uint64_t MAX_COUNT_ENTRIES = std::uint64_t{1} << 28;

// The block of an input column.
enum class Role : std::uint8_t { Numeric = 0, Categorical = 1, Directional = 2 };

// The shape of a mixed feature.
struct MixedLayout {
    std::vector<std::size_t> cards;  // per categorical column: the number of codes (largest training code + 1)
    std::size_t n_num = 0;           // numeric columns
    std::size_t n_dir = 0;           // directional columns
};

// One row, or the (mean, modes, direction) of a feature, as the dissimilarity reads it.
struct MixedPoint {
    std::span<const double> num;
    std::span<const std::uint64_t> codes;
    std::span<const double> dir;  // empty without directional columns
};

// The mixed clustering feature: a numeric Welford summary, a count per code and a direction resultant. Lengths are
// fixed by the layout it was made with.
struct MixedCf {
    std::vector<double> mean;                 // per numeric column: mean of the rows
    std::vector<double> ssd;                  // per numeric column: centred sum of squared deviations from `mean`
    double w = 0.0;                           // rows summarised; 0 for an empty feature
    std::vector<std::vector<double>> counts;  // counts[c][v]: rows with code v in categorical column c
    std::vector<std::uint64_t> modes;         // per categorical column: the current mode
    std::vector<double> resultant;            // sum of the rows' unit directions
    std::vector<double> direction;            // resultant / |resultant|, zeros when |resultant| <= 1e-12

    MixedCf() = default;
    // An empty feature: every list zero-filled at its layout length.
    explicit MixedCf(const MixedLayout& layout);

    MixedLayout layout() const;
    MixedPoint point() const noexcept { return {mean, modes, direction}; }

    // Adds one split row with weight 1. A tie in a column's counts keeps the current mode. Codes must lie below
    // the column's card.
    void add_point(std::span<const double> x_num, std::span<const std::uint64_t> x_codes,
                   std::span<const double> x_dir);
    // Adds `other` (same layout) into this feature. Each mode becomes the lowest code among the largest counts.
    void merge(const MixedCf& other);
};

// n split rows, three row-major blocks.
struct SplitRows {
    std::vector<double> num;            // n * n_num values
    std::vector<std::uint64_t> codes;   // n * n_cat codes
    std::vector<double> dir;            // n * n_dir values, each row of unit length or all zero
    std::size_t n = 0;
    std::size_t n_num = 0;
    std::size_t n_cat = 0;
    std::size_t n_dir = 0;

    MixedPoint row(std::size_t i) const noexcept {
        return {std::span<const double>(num).subspan(i * n_num, n_num),
                std::span<const std::uint64_t>(codes).subspan(i * n_cat, n_cat),
                std::span<const double>(dir).subspan(i * n_dir, n_dir)};
    }
};

// Cuts n rows of dim values (row-major) into their blocks and normalises each row's directional block (an
// all-zero block stays zero). Fails with MSG_BAD_CODES at the first categorical value in row-major order that is
// negative, fractional or NaN; -0.0 is code 0, and whole numbers of 2^64 or more saturate to the largest code.
// Throws bounds::RowsChanged when a numeric or directional value is not finite or reaches bounds::row_limit: the
// rows were checked before, so another thread wrote them meanwhile.
Expected<SplitRows> split(std::span<const double> values, std::size_t n, std::size_t dim, std::span<const Role> roles);

// The role of each of dim columns: `categorical` first, then `directional`, in list order, each index checked for
// range and for a role already given; then the block sizes, in the order the messages are listed above.
Expected<std::vector<Role>> assign_roles(std::size_t dim, std::span<const std::uint64_t> categorical,
                                         std::span<const std::uint64_t> directional);

// The weights of the dissimilarity, and the squared-distance path chosen once for a numeric width.
struct Metric {
    double gamma = 1.0;      // weight of one categorical mismatch
    double gamma_dir = 1.0;  // weight of the directional term
    bool vector = false;     // numeric distances by the AVX2 kernel (16 or more numeric columns, where available)

    Metric(double gamma, double gamma_dir, std::size_t n_num);

    double sq_distance(std::span<const double> a, std::span<const double> b) const;
    // Row or feature x against feature p: (|x - p|^2 + gamma m) + gamma_dir (2 - 2 x.dir . p.dir), the last term
    // only when p has directional columns.
    double point_cost(const MixedPoint& x, const MixedPoint& p) const;
    // Every row of leaf l against prototype p: (w |l - p|^2 + gamma Q) + gamma_dir (2 w - 2 l.resultant . p.dir),
    // Q the rows of l whose code differs from p's mode.
    double leaf_cost(const MixedCf& l, const MixedCf& p) const;
};

// Every setting of a fit.
struct Params {
    std::uint64_t n_clusters = 8;            // requested clusters; the fit uses at most one per micro-cluster
    std::vector<std::uint64_t> categorical;  // indices of the categorical columns
    std::vector<std::uint64_t> directional;  // indices of the columns that form the direction
    std::optional<double> gamma;             // mismatch weight; absent: half the mean numeric standard deviation
    std::optional<double> gamma_dir;         // directional weight; absent: the mean numeric variance
    double threshold = 0.0;                  // largest dissimilarity at which a row joins an existing micro-cluster
    std::uint64_t max_leaves = 2048;         // micro-cluster budget of the leader pass
    std::uint64_t max_iter = 100;            // iterations per restart (0 counts as 1)
    std::uint64_t n_init = 4;                // restarts (0 counts as 1)
    std::uint64_t seed = 0;                  // start of the one random stream all restarts share
};

// A fitted model: the micro-clusters and their cluster labels.
struct KpModel {
    std::vector<MixedCf> leaves;      // in creation order
    std::vector<std::size_t> labels;  // cluster of each leaf
    std::vector<Role> roles;          // one per input column
    double gamma = 1.0;               // the weights in effect
    double gamma_dir = 1.0;
    std::size_t n_clusters_found = 0;  // distinct labels
    std::size_t dim = 0;
    std::size_t n_num = 0;
    std::size_t n_cat = 0;
    std::size_t n_dir = 0;
};

// The default weights from the numeric block: gamma = half the mean population standard deviation, gamma_dir = the
// mean population variance, each 1.0 when not positive; a given value is used unchanged.
Metric resolve_weights(const SplitRows& rows, std::optional<double> gamma, std::optional<double> gamma_dir);

// The leader pass: each row joins the first nearest micro-cluster when its dissimilarity is at most `threshold` or
// the budget max(max_leaves, 1) is spent, else starts a new one. Codes must lie below the layout's cards.
std::vector<MixedCf> leader_pass(const SplitRows& rows, const MixedLayout& layout, const Metric& metric,
                                 double threshold, std::uint64_t max_leaves);

// k prototypes, deep copies of leaves picked by weight, then by weight times the dissimilarity to the nearest pick.
// One draw per pick from `state`.
std::vector<MixedCf> seed_prototypes(std::span<const MixedCf> leaves, std::size_t k, const Metric& metric,
                                     SplitMix64& state);

// Labels of the leaves (one layout, at least one leaf) under the cheapest of max(n_init, 1) k-prototypes restarts,
// each at most max(max_iter, 1) iterations, all drawing from one stream started at `seed`. Requires
// 1 <= k <= leaves.size().
std::vector<std::size_t> cluster_leaves(std::span<const MixedCf> leaves, std::size_t k, const Metric& metric,
                                        std::uint64_t max_iter, std::uint64_t n_init, std::uint64_t seed);

// The fit on split rows (n >= 1) with their column roles: cards, weights, leader pass and clustering. Fails only
// when the codes are too large for dense count lists (see MAX_COUNT_ENTRIES).
Expected<KpModel> fit(const SplitRows& rows, std::vector<Role> roles, const Params& params);

// The prototypes rebuilt from a model: row c of each table belongs to cluster c, rows = 1 + the largest label. A
// cluster that no micro-cluster carries has a zero centroid, mode 0 and a zero direction.
struct Protos {
    std::vector<double> centroids;       // rows * n_num
    std::vector<std::int64_t> modes;     // rows * n_cat codes (every code fits: see MAX_COUNT_ENTRIES)
    std::vector<double> directions;      // rows * n_dir
    std::size_t rows = 0;
};
Protos protos(const KpModel& model);

// The label of each split row: the cluster of its nearest micro-cluster, the earliest on ties. Rows must have the
// model's block widths.
std::vector<std::int64_t> predict(const KpModel& model, const SplitRows& rows);

}  // namespace sorvan::kprototypes
