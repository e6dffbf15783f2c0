#pragma once
// Calls that know, before they allocate it, the one large thing they make (the state a load reads, a table of a row
// per row or per leaf, a d x d factor per cluster) check first that the process may take it: under a memory control
// group an allocation never fails, the kernel ends the process once its pages are written, so every byte counts as
// written. A call that does not fit is refused with AllocationRefused (a MemoryError), naming the bytes, the room
// and what to do, before it takes them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "../base/memory.hpp"
#include "../labelling/room.hpp"

namespace sorvan::estimator {

// Throws AllocationRefused when `bytes`, with the spare room::required keeps beside them, do not fit in what
// `available` says the process may still take: "{call} does not fit in memory: {what} about {bytes}, and this
// process may take {room} more; {remedy(r)}", `what` ending in its verb ("the posteriors of 10 rows in 2 clusters
// take"), r being the room less that spare, so that give_more(bytes - r) names what the check requires next time.
// Figures of at most room::PROBE_FLOOR are not measured, nor any where the probe has no answer.
void require_room(double bytes, std::string_view call, std::string_view what,
                  const std::function<std::string(double room)>& remedy, const room::Probe& available);

// memory::available() once the allocator has given back what it holds free, for calls that run on the calling thread
// alone and leave the worker pool as it is.
inline std::optional<std::uint64_t> available_now() { return memory::available_given_back(); }

using room::give_more;

}  // namespace sorvan::estimator
