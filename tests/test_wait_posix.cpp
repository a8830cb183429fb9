// Termination requests during a wait on POSIX: a signal ends the sleep, not the process, also
// one that arrives before the sleep begins.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "os/wait.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The child's exit codes.
constexpr int kEndedByRequest = 0;
constexpr int kNoWatch = 3;
constexpr int kWoken = 4;
constexpr int kNoRequestSeen = 5;

// Runs in a child, since the handler stays for the rest of the process: says on `ready` that
// it is about to sleep on a quiet directory for 30 s (with `request_first`, after sending
// itself the request).
int waiting_child(const Path& dir, bool request_first, int ready) {
    catch_termination_requests();
    std::optional<DirWatch> watch = DirWatch::open(dir, "marker");
    if (!watch) return kNoWatch;
    if (request_first) ::kill(::getpid(), SIGTERM);
    ignore_failure(::write(ready, "r", 1) == 1,
                   "a lost byte leaves the waiter to its time-out, which the test tells");
    if (watch->wait(30s)) return kWoken;
    return termination_requested() ? kEndedByRequest : kNoRequestSeen;
}

TEST(TerminationRequest, EndsAWaitAtOnceWithoutEndingTheProcess) {
    ScratchHome home;
    const Path dir = home.make_perch("p");
    for (const bool request_first : {false, true}) {
        SCOPED_TRACE(request_first ? "request before the wait" : "request during the wait");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const auto started = Clock::now();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(waiting_child(dir, request_first, ready[1]));
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        if (!request_first) {
            std::this_thread::sleep_for(100ms);
            ::kill(child, SIGTERM);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the request ended the process instead of the wait";
        EXPECT_EQ(WEXITSTATUS(status), kEndedByRequest);
        EXPECT_LT(Clock::now() - started, 10s) << "the wait slept on after the request";
    }
}

}  // namespace
}  // namespace kiv::test
