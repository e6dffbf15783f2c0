// Every state the estimator's life cycle writes in this suite is read back by the loader (check_written), as in the
// Python suite: SORVAN_CHECK_WRITES=1 is set before the first test unless the caller set it otherwise, so the
// binary checks when it is run by hand as well. A value set otherwise that is neither on nor off leaves the check
// off, which the binary says as the module warns.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "sorvan/base/setting.hpp"

namespace {

class CheckedWrites : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("SORVAN_CHECK_WRITES", "1", 0);
        if (const std::optional<std::string> warning = sorvan::setting::check_writes_warning()) {
            std::fprintf(stderr, "warning: %s\n", warning->c_str());
        }
    }
};

[[maybe_unused]] ::testing::Environment* const checked_writes =
    ::testing::AddGlobalTestEnvironment(new CheckedWrites);

}  // namespace
