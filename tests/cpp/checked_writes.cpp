// Every state the estimator's life cycle writes in this suite is read back by the loader (check_written), as in the
// Python suite: SORVAN_CHECK_WRITES=1 is set before the first test unless the caller set it otherwise, so the
// binary checks when it is run by hand as well.

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class CheckedWrites : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("SORVAN_CHECK_WRITES", "1", 0); }
};

[[maybe_unused]] ::testing::Environment* const checked_writes =
    ::testing::AddGlobalTestEnvironment(new CheckedWrites);

}  // namespace
