#pragma once
// The fitted attributes of the estimator: counts, the tree's threshold, per-leaf and per-cluster statistics, the
// leaf posterior table and the projection's results. Each is computed from the state on every call; nothing changes.

#include <cstdint>

#include "../base/expected.hpp"
#include "estimator.hpp"
#include "reads.hpp"
#include "room_check.hpp"

namespace sorvan::estimator {

// Distinct non-negative labels of the last finalisation; 0 without one.
std::size_t clusters_found(const Fitted& f);
// The tree's rebuild count and its current absorption threshold; 0 without a tree.
std::uint64_t rebuilds(const Fitted& f);
double threshold(const Fitted& f);

// Centre (with `centers`), weight and radius of every leaf entry. The centres are a table of the leaves' width,
// refused (AllocationRefused, estimator::require_room) when it does not fit in what `available` says the process
// may take.
Expected<LeafStats> microclusters(const Fitted& f, bool centers = true,
                                  const room::Probe& available = available_now);
// The leaf posterior table as rows of k values.
Expected<Table> leaf_posterior(const Fitted& f);
// The projection's components as rows, and its reconstruction error.
Expected<Table> components(const Fitted& f);
Expected<double> reconstruction_err(const Fitted& f);
// Size, centre and radius of every cluster of the finalised labels.
Expected<ClusterStats> clusters(const Fitted& f);

}  // namespace sorvan::estimator
