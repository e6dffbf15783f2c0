/*
 * Copies the message into the thrown ProgramFault, which outlives the caller's view.
 */
#include "fault.hpp"

namespace sorvan {

void fault(std::string_view message, std::source_location where) {
    throw ProgramFault(std::string(message), where);
}

}  // namespace sorvan
