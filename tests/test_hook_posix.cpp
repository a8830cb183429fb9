// POSIX shells between the session and its hooks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/ancestry.hpp"
#include "common/subprocess.hpp"
#include "common/types.hpp"
#include "support/program_run.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

TEST(HookPosix, AncestorsStartAtTheParent) {
    const std::vector<ProcessRecord> ancestors = ancestor_processes();
    ASSERT_FALSE(ancestors.empty());
    EXPECT_EQ(ancestors.front().pid, static_cast<Pid>(::getppid()));
    EXPECT_FALSE(ancestors.front().name.empty());
    for (std::size_t i = 1; i < ancestors.size(); ++i) EXPECT_NE(ancestors[i].pid, ancestors[i - 1].pid);
}

TEST(HookPosix, OutputIsNotAwaitedFromWhatTheProgramLeavesRunning) {
    const auto start = std::chrono::steady_clock::now();
    const auto run = run_captured("/bin/sh", {"-c", "sleep 5 & echo started"}, std::chrono::seconds(30));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->out, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(HookPosix, AProgramPastItsLimitIsEnded) {
    const auto start = std::chrono::steady_clock::now();
    const auto run = run_captured("/bin/sh", {"-c", "exec sleep 30"}, std::chrono::milliseconds(200));
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().message.find("did not finish in time"), std::string::npos) << run.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The listener watches the session, not the shell that the session runs its hooks through.
TEST(HookPosix, TheListenerWatchesTheNearestAncestorThatIsNoShell) {
    ScratchHome home;
    EnvOverride kiv_id("KIV", "watched");
    if (run_program(KIV_CLI_PATH, {"listen", "--help"}, "").exit_code != 0) {
        GTEST_SKIP() << "this kiv has no listen command";
    }
    const ProgramRun run =
        run_program("/bin/sh", {"-c", "\"$0\" hook session-start; exit $?", KIV_CLI_PATH}, "{}");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::optional<InfoJson> info = read_info(home.kivery() / "watched");
    ASSERT_TRUE(info) << run.out << run.err;
    EXPECT_EQ(info->parent_pid, static_cast<Pid>(::getpid()));
    EXPECT_EQ(run_program(KIV_CLI_PATH, {"hook", "session-end"}, "{}").exit_code, 0);
}

}  // namespace
}  // namespace kiv::test
