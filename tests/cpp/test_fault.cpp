/*
 * Checks the two ways an error travels: fault() and a failing require() throw ProgramFault with
 * the message and source place, while Expected and Status hand a message back for the caller to
 * find through ok().
 */
#include <gtest/gtest.h>

#include <string>

#include "sorvan/base/expected.hpp"
#include "sorvan/base/fault.hpp"

namespace sorvan {
namespace {

TEST(Fault, CarriesTheMessageAndThePlace) {
    try {
        fault("k must be >= 1");
        // Reached only if fault() returns; without it, a fault() that threw nothing would skip the
        // handler and pass.
        FAIL() << "fault returned";
    } catch (const ProgramFault& e) {
        EXPECT_STREQ(e.what(), "k must be >= 1");
        EXPECT_NE(std::string(e.where().file_name()).find("test_fault.cpp"), std::string::npos);
    }
    EXPECT_NO_THROW(require(true, "never"));
    EXPECT_THROW(require(false, "need at least k features"), ProgramFault);
}

TEST(Expected, HoldsAValueOrAMessage) {
    Expected<int> good = 3;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 3);
    Expected<int> bad = Error{"threshold must be >= 0"};
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "threshold must be >= 0");
    Status fine;
    EXPECT_TRUE(fine.ok());
    Status failed = Error{"nope"};
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "nope");
}

}  // namespace
}  // namespace sorvan
