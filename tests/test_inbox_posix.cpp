// Following an inbox until its perch goes. POSIX only: Wine will not remove a directory while
// another process watches it, which real Windows allows (the watch shares deletion).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/spool.hpp"
#include "support/program_run.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

using test::ProgramRun;
using test::ScratchHome;
using Clock = std::chrono::steady_clock;

ProgramRun kiv(const std::vector<std::string>& args) {
    return test::run_program(KIV_CLI_PATH, args, {});
}

TEST(Inbox, FollowStreamsUntilThePerchIsRemoved) {
    ScratchHome home;
    const Path perch = home.make_perch("p");
    ASSERT_TRUE(Spool::insert("p", "a", "first", kivery_dir()));
    auto following = std::async(std::launch::async, [] { return kiv({"inbox", "--id", "p", "--follow"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(kiv({"send", "p", "second", "--from", "b"}).exit_code, 0);
    // The follower claims the second message before the perch goes.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Spool::pending_count_dir(perch).value_or(1) > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The follower's own open of the spool can race the removal of its files: retry.
    while (remove_tree(perch) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(path_exists(perch));
    const ProgramRun run = following.get();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(run.out.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_TRUE(lines[0].starts_with("{\"id\":1,\"from\":\"a\",\"body\":\"first\",\"created_at\":")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("{\"id\":2,\"from\":\"b\",\"body\":\"second\",\"created_at\":")) << lines[1];
}

}  // namespace
}  // namespace kiv
