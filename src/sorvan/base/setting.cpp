#include "setting.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace sorvan::setting {
namespace {

// The length of the valid UTF-8 sequence that `text` starts with, or 0 when its first byte starts none.
std::size_t utf8_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b >= 0xE0 && b <= 0xEF) length = 3, low = b == 0xE0 ? 0xA0 : 0x80, high = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) length = 4, low = b == 0xF0 ? 0x90 : 0x80, high = b == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

// The most characters of a setting a message shows: more than any value a setting takes (a count of threads has at
// most ten digits).
constexpr std::size_t ECHO_MOST = 24;

// What is trimmed around an on/off value: ASCII white space.
constexpr std::string_view BLANKS = " \t\n\v\f\r";

// Whether `text` is `word` (lower-case ASCII) in any case: the locale the interpreter set does not enter.
bool same_word(std::string_view text, std::string_view word) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    return std::ranges::equal(text, word, [&](char t, char w) { return lower(t) == w; });
}

// SORVAN_CHECK_WRITES as read once: whether the check is on, and the text when it is set to no on/off value.
struct CheckWrites {
    bool on = false;
    std::optional<std::string> unknown;
};

const CheckWrites& check_writes_setting() {
    static const CheckWrites read = [] {
        CheckWrites s;
        const char* text = std::getenv("SORVAN_CHECK_WRITES");
        if (text == nullptr) return s;
        if (const std::optional<bool> on = switch_value(text)) s.on = *on;
        // Empty or blank reads as unset, as a shell's `SORVAN_CHECK_WRITES= command` means.
        else if (std::string_view(text).find_first_not_of(BLANKS) != std::string_view::npos) s.unknown = text;
        return s;
    }();
    return read;
}

std::atomic<bool> check_writes_reported{false};

}  // namespace

std::string echo(std::string_view text) {
    std::size_t characters = 0;
    for (std::string_view rest = text; !rest.empty(); ++characters) {
        const std::size_t length = utf8_length(rest);
        rest.remove_prefix(length == 0 ? 1 : length);
    }
    const std::size_t shown = characters > ECHO_MOST ? ECHO_MOST - 3 : characters;
    std::string out;
    for (std::size_t i = 0; i < shown; ++i) {
        const std::size_t length = utf8_length(text);
        const auto b = static_cast<unsigned char>(text[0]);
        if (b == '\\') {
            out += "\\\\";
        } else if (length == 0 || b < 0x20 || b == 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", b);
            out += escape;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length == 0 ? 1 : length);
    }
    if (shown < characters) out += "...";
    return out;
}

std::optional<bool> switch_value(std::string_view text) {
    const std::size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(BLANKS) + 1 - first);
    for (const std::string_view on : {"1", "true", "yes", "on"})
        if (same_word(text, on)) return true;
    for (const std::string_view off : {"0", "false", "no", "off"})
        if (same_word(text, off)) return false;
    return std::nullopt;
}

bool check_writes() { return check_writes_setting().on; }

std::optional<std::string> check_writes_warning() {
    const CheckWrites& s = check_writes_setting();
    if (!s.unknown || check_writes_reported.exchange(true)) return std::nullopt;
    return "SORVAN_CHECK_WRITES='" + echo(*s.unknown) +
           "' is neither on ('1', 'true', 'yes', 'on') nor off ('0', 'false', 'no', 'off'), so the states that "
           "calls write are not read back; set one of these, or unset it";
}

}  // namespace sorvan::setting
