// On/off settings read from the environment.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

#include "sorvan/base/setting.hpp"

namespace sorvan::setting {
namespace {

TEST(Setting, SwitchValuesTakeTheUsualSpellingsInAnyCaseBetweenBlanks) {
    const std::pair<std::string_view, std::optional<bool>> cases[] = {
        {"1", true},  {"true", true},   {"YES", true}, {"On", true},   {" \ttrue\n", true},
        {"0", false}, {"FALSE", false}, {"no", false}, {"oFF ", false},
        // Neither (an empty or blank setting then reads as unset, any other as a value to warn of).
        {"", std::nullopt},  {"  ", std::nullopt},    {"2", std::nullopt},  {"y", std::nullopt},
        {"onn", std::nullopt}, {"t rue", std::nullopt}, {"01", std::nullopt}, {"\xc3\xbcn", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(switch_value(text), value) << '\'' << text << '\'';
}

}  // namespace
}  // namespace sorvan::setting
