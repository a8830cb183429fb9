// Broadcast: one message to every other perch.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "home/remote.hpp"
#include "kiv/broadcast.hpp"
#include "store/registry.hpp"
#include "store/spool.hpp"
#include "support/listen_support.hpp"
#include "support/loopback.hpp"
#include "support/perch_support.hpp"
#include "support/program_run.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

using test::ChildProcess;
using test::online_perch;
using test::rows;
using test::ScratchHome;
using Clock = std::chrono::steady_clock;

TEST(Broadcast, ReachesEveryOtherPerchInOrderAndSilentListenersTogether) {
    ScratchHome home;
    ChildProcess agent = ChildProcess::spawn_sleeper();
    auto receiver = test::FrameReceiver::open();
    ASSERT_TRUE(receiver);

    online_perch(home, "b-listening", agent.pid());
    test::register_agent(home.kivery(), "b-listening", receiver->address(), agent.pid());
    home.make_perch("c-offline");
    home.make_perch("me");
    const Path gone = home.make_perch("e-gone");
    test::register_agent(home.kivery(), "e-gone", test::closed_loopback_address(), test::dead_pid());

    // Listeners that never answer: Linux drops their connection attempts, Windows refuses them.
    std::vector<test::LoopbackListener> silent;
    for (int i = 0; i < 10; ++i) {
        auto listener = test::LoopbackListener::silent();
        if (!listener) break;
        const std::string name = "s" + std::to_string(i);
        online_perch(home, name, agent.pid());
        test::register_agent(home.kivery(), name, listener->address(), agent.pid());
        silent.push_back(std::move(*listener));
    }

    // The listener's side reads while the broadcast runs; the one connection it gets carries
    // the frame.
    auto frame = std::async(std::launch::async, [&] { return receiver->receive(); });
    const auto started = Clock::now();
    const auto outcome = broadcast_result("me", " all hands \n", false, 0);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(outcome) << outcome.error().message;

    std::vector<std::string> expected_sent{"b-listening"};
    for (std::size_t i = 0; i < silent.size(); ++i) expected_sent.push_back("s" + std::to_string(i));
    EXPECT_EQ(outcome->sent, expected_sent);
    EXPECT_EQ(outcome->queued, (std::vector<std::string>{"c-offline", "e-gone"}));
    EXPECT_TRUE(outcome->failed.empty());
    EXPECT_EQ(frame.get(), test::frame_bytes("__REPLY_TO__:me\nall hands\n"));
    EXPECT_FALSE(receiver->has_waiting_connection()) << "no second connection";
    EXPECT_FALSE(path_exists(home.kivery() / "b-listening" / "spool.db")) << "the listener took it";
    EXPECT_EQ(rows(gone).at(0).body, "all hands");
    EXPECT_FALSE(registry_pid("e-gone", home.kivery())) << "a dead listener's row goes, as with send";
    if (!silent.empty()) {
        EXPECT_EQ(rows(home.kivery() / "s0").at(0).body, "all hands")
            << "an unanswered listener gets its spool";
        // One connect time-out for all ten, not ten in a row (a wide margin for slow machines).
        EXPECT_LT(took, std::chrono::seconds(8));
    }
    EXPECT_FALSE(path_exists(home.kivery() / "me" / "spool.db")) << "the sender is left out";

    auto again = std::async(std::launch::async, [&] { return receiver->receive(); });
    const auto online = broadcast_result("me", "only running", true, 0);
    ASSERT_TRUE(online);
    EXPECT_EQ(again.get(), test::frame_bytes("__REPLY_TO__:me\nonly running\n"));
    EXPECT_EQ(online->sent, expected_sent);
    EXPECT_TRUE(online->queued.empty());
    EXPECT_FALSE(broadcast_result("me", "  ", false, 0));
}

TEST(Broadcast, CommandLineExitsOneWhenNobodyGotIt) {
    ScratchHome home;
    home.make_perch("me");
    const auto run = [](std::vector<std::string> args) { return test::run_program(KIV_CLI_PATH, args, {}); };
    const test::ProgramRun alone = run({"broadcast", "hello", "--from", "me"});
    EXPECT_EQ(alone.exit_code, 1);
    EXPECT_EQ(alone.out, "{\"sent\":[],\"queued\":[],\"failed\":[]}\n");
    home.make_perch("you");
    const test::ProgramRun two = run({"broadcast", "hello", "--from", "me", "--ttl", "60"});
    EXPECT_EQ(two.exit_code, 0) << two.err;
    EXPECT_EQ(two.out, "{\"sent\":[],\"queued\":[\"you\"],\"failed\":[]}\n");
    EXPECT_EQ(rows(home.kivery() / "you").at(0).ttl_seconds, 60);
}

// Agents of other hosts come from a presence entry any client of the server could write: past
// the bound a broadcast to them sends nothing until it is confirmed.
TEST(Broadcast, ToMoreHostAgentsThanTheBoundAsksForYes) {
    ScratchHome home;
    home.make_perch("me");
    const auto run = [](std::vector<std::string> args) { return test::run_program(KIV_CLI_PATH, args, {}); };
    const auto outbox_lanes = [] {
        std::ptrdiff_t lanes = 0;
        if (!std::filesystem::exists(outbox_dir())) return lanes;
        for (const auto& entry : std::filesystem::directory_iterator(outbox_dir()))
            lanes += entry.is_directory();
        return lanes;
    };
    for (const std::size_t count : {kMaxHostsRecipients, kMaxHostsRecipients + 1}) {
        PresenceMirror mirror{.written_at = now_unix_seconds(), .ttl_seconds = 30, .hosts = {}};
        HostPresence crowd{.host = "crowd", .agents = {}};
        for (std::size_t i = 0; i < count; ++i)
            crowd.agents.push_back(PerchInfo{"a" + std::to_string(i), 0, "live", true, true});
        mirror.hosts.push_back(std::move(crowd));
        const auto made = kiv::create_directories(bridge_dir());
        ASSERT_TRUE(made) << made.error().message;
        test::write_text(presence_file(), presence_to_json(mirror));
        std::filesystem::remove_all(outbox_dir());
        const test::ProgramRun asked = run({"broadcast", "hello", "--from", "me", "--hosts"});
        if (count <= kMaxHostsRecipients) {
            EXPECT_EQ(asked.exit_code, 0) << asked.err;
            EXPECT_EQ(outbox_lanes(), static_cast<std::ptrdiff_t>(count));
            continue;
        }
        EXPECT_NE(asked.exit_code, 0);
        EXPECT_NE(asked.err.find("--yes"), std::string::npos) << asked.err;
        EXPECT_EQ(outbox_lanes(), 0);
        const test::ProgramRun confirmed = run({"broadcast", "hello", "--from", "me", "--hosts", "--yes"});
        EXPECT_EQ(confirmed.exit_code, 0) << confirmed.err;
        EXPECT_EQ(outbox_lanes(), static_cast<std::ptrdiff_t>(count));
    }
}

TEST(Broadcast, SkipsSessionsThatEndedLongAgoButNeverARunningOne) {
    ScratchHome home;
    ChildProcess agent = ChildProcess::spawn_sleeper();
    const std::int64_t now = now_unix_seconds();
    const std::int64_t limit = std::chrono::seconds(kEndedSessionQueueLimit).count();
    test::ended_perch(home, "a-long-ago", now - 30 * limit);
    test::ended_perch(home, "b-just-past", now - limit - 60);
    test::ended_perch(home, "c-within", now - limit + 60);
    home.make_perch("d-never-perched");
    // A running session whose info still carries an old end (another writer kept the key).
    const Path running = online_perch(home, "e-running", agent.pid());
    std::string info = test::info_json("live", agent.pid());
    info.insert(info.size() - 1, R"(,"ended":")" + rfc3339_utc(now - 30 * limit) + "\"");
    test::write_text(running / "info.json", info);
    home.make_perch("me");

    const auto outcome = broadcast_result("me", "hello", false, 0);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->sent, (std::vector<std::string>{"e-running"}));
    EXPECT_EQ(outcome->queued, (std::vector<std::string>{"c-within", "d-never-perched"}));
    EXPECT_EQ(outcome->skipped_ended, (std::vector<std::string>{"a-long-ago", "b-just-past"}));
    EXPECT_TRUE(outcome->failed.empty());
    for (const char* skipped : {"a-long-ago", "b-just-past"}) {
        EXPECT_FALSE(path_exists(home.kivery() / skipped / "spool.db")) << skipped << " got nothing";
    }
    EXPECT_EQ(rows(home.kivery() / "c-within").at(0).body, "hello");
    EXPECT_EQ(rows(home.kivery() / "e-running").at(0).body, "hello") << "no listener: its spool";
    EXPECT_EQ(to_json(*outcome),
              R"({"sent":["e-running"],"queued":["c-within","d-never-perched"],"failed":[],)"
              R"("skipped_ended":["a-long-ago","b-just-past"]})");

    // Asked for running agents only, the ended ones are not running: not named as skipped.
    const auto online = broadcast_result("me", "again", true, 0);
    ASSERT_TRUE(online);
    EXPECT_EQ(online->sent, (std::vector<std::string>{"e-running"}));
    EXPECT_TRUE(online->skipped_ended.empty());
    EXPECT_EQ(to_json(*online), R"({"sent":["e-running"],"queued":[],"failed":[]})");
}

}  // namespace
}  // namespace kiv
