// kiv setup on what only POSIX makes easy to build: a named pipe where a settings file should be
// (read, it would wait for a writer forever) and a file with its own permissions.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/program_run.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

class HarnessFileTest : public ::testing::Test {
protected:
    ScratchHome scratch;
    EnvOverride home{"HOME", path_to_utf8(scratch.root())};
    EnvOverride gemini{"GEMINI_CLI_HOME", std::nullopt};
    Path settings = scratch.root() / ".gemini" / "settings.json";
};

TEST_F(HarnessFileTest, APipeIsRefusedAtOnce) {
    std::filesystem::create_directories(settings.parent_path());
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    const ProgramRun run = run_program(KIV_CLI_PATH, {"setup", "--harness", "gemini"}, "");
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
}

TEST_F(HarnessFileTest, TheFileKeepsItsPermissions) {
    write_text(settings, R"({"theme": "dark"})");
    ASSERT_EQ(::chmod(settings.c_str(), 0640), 0);
    const ProgramRun run = run_program(KIV_CLI_PATH, {"setup", "--harness", "gemini"}, "");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    struct stat after {};
    ASSERT_EQ(::stat(settings.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    EXPECT_NE(read_text(settings).find("\"kiv\""), std::string::npos);
}

}  // namespace
}  // namespace kiv::test
