#include "room_check.hpp"

#include <cstdint>
#include <optional>

#include "../base/fault.hpp"
#include "../io/text.hpp"

namespace sorvan::estimator {

namespace {

std::string bytes_of(double b) { return io::bytes_text(b, io::ByteUnits::Decimal); }

}  // namespace

void require_room(double bytes, std::string_view call, std::string_view what,
                  const std::function<std::string(double room)>& remedy, const room::Probe& available) {
    if (bytes <= room::PROBE_FLOOR) return;
    const std::optional<std::uint64_t> probed = available();
    const double need = room::required(bytes);
    if (!probed || room::checked(bytes) <= static_cast<double>(*probed)) return;
    const auto room = static_cast<double>(*probed);
    // The remedy reckons with the room the bytes themselves have, the check's spare set aside: the more memory it
    // names is what this check requires next time.
    throw AllocationRefused(std::string(call) + " does not fit in memory: " + std::string(what) + " about " +
                            bytes_of(bytes) + ", and this process may take " + bytes_of(room) + " more; " +
                            remedy(room - (need - bytes)));
}

}  // namespace sorvan::estimator
