#pragma once
// Settings read from the environment: how a message shows a value that was set, the on/off form, and
// SORVAN_CHECK_WRITES (the pool reads SORVAN_NUM_THREADS itself, pool.hpp).

#include <optional>
#include <string>
#include <string_view>

namespace sorvan::setting {

// A setting's text as a message can show it: valid UTF-8 as it is; a byte that is not, a control character and the
// backslash as backslash escapes (\xff, \x0a, \\), so that the message is valid UTF-8 and reads back unambiguously.
// A text of more than 24 characters (an escaped byte counts as one) shows its first 21 and "...", so that no
// setting fills the message.
std::string echo(std::string_view text);

// An on/off setting: on for '1', 'true', 'yes' or 'on', off for '0', 'false', 'no' or 'off', in any case, blanks
// around them trimmed; nothing for any other text.
std::optional<bool> switch_value(std::string_view text);

// SORVAN_CHECK_WRITES, read once, at the first call of either function: whether every state the estimator writes is
// read back by the loader (estimator::check_written). Off unless set to an on value.
bool check_writes();

// The warning about a SORVAN_CHECK_WRITES that is set to no on/off value (the check is then off), naming it, given
// once per process: the first call that finds it takes it; later calls, and every call when the value is one, get
// nothing.
std::optional<std::string> check_writes_warning();

}  // namespace sorvan::setting
