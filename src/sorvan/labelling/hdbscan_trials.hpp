#pragma once
// HDBSCAN's warnings: what its answer on the leaves gets wrong, shown by other settings tried on the same leaves, and
// the text that says so in counts of the rows the caller receives.
//
// A setting shows the answer wrong where it parts one of the answer's clusters into clusters of its own (or into
// splinters, too light each to be read alone, that stand apart together) while that cluster's leaves fall in two or
// more modes along a line between them (the answer merged groups), where it gathers pieces of the answer into one
// cluster whose leaves fall in one mode (the answer split one group), and where it finds a cluster that holds
// together among the leaves the answer calls noise. A setting that gathers pieces whose leaves fall in two modes
// merges groups, and is never advised; nor is one that another setting, or all the leaves in one cluster, shows more
// wrong than it shows the answer, nor one that shows itself worse than the answer: it calls far more rows noise,
// splinters groups, or puts two large clusters of the answer in one. The modes along a line are those of the leaves'
// rows projected on it, each leaf a Gaussian piece of its own spread, as dip-means reads rows: a cluster of one
// Gaussian group falls in one mode, two groups a few deviations apart in two. Splinters gathered into one cluster fix
// no line and are read along that cluster's leading directions, where a bent group falls in two modes too: there
// only a valley of density counts (two_dense_modes).
//
// Everything is double precision, whatever the leaves' precision; leaf weights count rows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../clustering/hdbscan.hpp"
#include "../clustering/method.hpp"

namespace sorvan::hdbscan {

// Of mass along a line in Gaussian pieces (means `at`, variances `spread`, weights `weight`): whether it falls in
// two or more modes. Binned, a valley counts when the mass that would fill it up to the lower of the peaks on its
// two sides is at least TWO_MODES_DEPTH of the mass on its lighter side, each side holds at least TWO_MODES_SIDE of
// the mass, and either each side holds TWO_MODES_LEAVES pieces or nothing lies in the valley's floor (at most
// TWO_MODES_GAP of the lower peak): leaves tile their group, so a side of a few leaves is as uneven as its tiles. One
// Gaussian group in 2 to 16 columns, read from its leaves, fills its valleys to 0.1 or less; two groups 3 deviations
// apart to 0.37 and more, 4 apart to 1.0 and more, a group of 1 % 6 deviations beside the rest to 1.0.
inline constexpr double TWO_MODES_DEPTH = 0.25;
inline constexpr double TWO_MODES_SIDE = 0.005;
inline constexpr std::size_t TWO_MODES_LEAVES = 4;
inline constexpr double TWO_MODES_GAP = 0.01;
bool two_modes(std::span<const double> at, std::span<const double> spread, std::span<const double> weight);

// As two_modes, at a valley of density only: the pieces about its floor hold, on average, at most TWO_MODES_DIP of
// the rows the pieces about the highest bins on its two sides hold, each within TWO_MODES_REACH of the distance
// between those bins (or the pieces' typical spread, where wider; a floor of fewer than TWO_MODES_LEAVES pieces is a
// gap). Leaves of one size hold rows as the density is: a bent group, as a moon, falls in two modes along its chord,
// its ends piled up where it turns, while its leaves between them hold as many rows; between groups apart they hold
// about half as many or fewer.
// With `depth`, a valley counts from that depth of its lighter side rather than TWO_MODES_DEPTH.
inline constexpr double TWO_MODES_DIP = 0.8;
inline constexpr double TWO_MODES_REACH = 0.125;
bool two_dense_modes(std::span<const double> at, std::span<const double> spread, std::span<const double> weight,
                     double depth = TWO_MODES_DEPTH);

// Where a setting parts a cluster, a valley of density counts from TWO_MODES_SHALLOW: the leaves astride the valley
// beside a group of 1 % five deviations from the rest fill it to 0.13 to 0.3, while the density at its floor is
// about half that at the small group's peak, and leaves hold rows as the density is; the valleys of one group fill
// to 0.1 or less.
inline constexpr double TWO_MODES_SHALLOW = 0.12;

// A setting HDBSCAN tried on the leaves of its answer, and what it shows of the answer.
struct HdbscanTrial {
    enum class Setting { MinClusterSize, MinSamples };
    Setting setting = Setting::MinClusterSize;
    std::uint64_t value = 0;
    double share = 0.0;     // for min_cluster_size at n / share, the share; else 0 (at or below a leaf's rows)
    std::uint64_t size = 0;  // for min_samples, the min_cluster_size tried with it (0: the call's own), at `share`
    double per_leaf = 0.0;  // the rows a leaf holds on average
    bool mends = false;     // whether it mends the answer, and merges no groups
    bool bettered = false;  // whether another setting that mends the answer mends this one's answer too
    bool noisier = false;   // whether it calls far more rows noise than the answer (never advised)
    std::vector<std::int64_t> labels;    // one per leaf, -1 for noise
    std::vector<std::int64_t> parted;    // the answer's clusters it shows to hold two or more groups
    std::vector<std::int64_t> gathered;  // its clusters that gather pieces of one group the answer splits
    std::vector<std::int64_t> found;     // its clusters that hold together where the answer calls noise
};

// The settings tried on the leaves of `run`, the head's answer at `min_samples` (resolved) and the keywords of
// `kind`, those that mend the answer first (the one no other mends further first, then by what they mend), then the
// others in the order tried: min_cluster_size at the rows a leaf holds rounded up, at n / 1,000 and at n / 100 on
// the answer's own spanning tree, and, where groups may have merged, min_samples at half the rows a leaf holds on a
// tree of its own, alone and with each of those min_cluster_size. A pair of settings comes after every single setting
// that mends the answer, and is no evidence against one. Nothing is tried unless min_cluster_size lies below the rows
// a leaf holds.
template <class F>
struct HdbscanTrials {
    static std::vector<HdbscanTrial> run(std::span<const F> leaves, const Kind& kind, const HdbscanRun& run,
                                         std::uint64_t min_samples, std::uint64_t seed);
};

template <class F>
inline std::vector<HdbscanTrial> hdbscan_trials(std::span<const F> leaves, const Kind& kind, const HdbscanRun& run,
                                                std::uint64_t min_samples, std::uint64_t seed) {
    return HdbscanTrials<F>::run(leaves, kind, run, min_samples, seed);
}

// The rows a caller's labels count through each leaf: the rows routed to it when the caller labelled rows
// (`labelled`), else the rows the leaf holds.
struct RowsByLeaf {
    std::vector<double> rows;
    bool labelled = false;
};

// HDBSCAN's warning about its answer (`labels`, one per leaf; `tried`, its trials), or none: every row noise at
// min_cluster_size; about one cluster per leaf, with the setting tried that mends it, or none; otherwise a setting
// tried that mends it, or else one that parts clusters of the answer but calls far more rows noise, named as such. A
// setting is named only where, counted on `rows`, it calls few more rows noise than the answer. Every count of
// clusters and rows is of `rows`, and says so where no rows were labelled.
std::optional<std::string> hdbscan_warning(const Kind& kind, std::span<const std::int64_t> labels,
                                           const RowsByLeaf& rows, std::span<const HdbscanTrial> tried);

}  // namespace sorvan::hdbscan
