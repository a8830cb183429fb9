#include <gtest/gtest.h>

#include "kiv/doctor.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

// Only POSIX lets a test set a variable whose bytes are not valid Unicode.
TEST(DoctorEnvVars, ValueThatIsNotUnicodeCountsAsMissing) {
    test::EnvOverride kiv("KIV", "\xff\xfe");
    test::EnvOverride live("LIVE", "1");
    const CheckItem item = check_env_vars();
    EXPECT_EQ(item.status, CheckStatus::Warn);
    EXPECT_EQ(item.detail, "missing: $KIV (restart Claude Code to re-run the SessionStart hook)");
}

}  // namespace
}  // namespace kiv
