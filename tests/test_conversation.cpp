// Conversations: ring, broadcast, message lifetimes and pruning.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/db.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "kiv/broadcast.hpp"
#include "kiv/list.hpp"
#include "kiv/prune.hpp"
#include "kiv/ring.hpp"
#include "kiv/send.hpp"
#include "support/listen_support.hpp"
#include "support/loopback.hpp"
#include "support/program_run.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

using test::ChildProcess;
using test::ScratchHome;
using Clock = std::chrono::steady_clock;

struct Row {
    std::string from;
    std::string body;
    std::int64_t ttl_seconds;
    std::int64_t delivered;
};

std::vector<Row> rows(const Path& perch) {
    auto spool = Spool::create(perch);
    if (!spool) throw std::runtime_error(spool.error().message);
    auto stmt =
        Stmt::prepare(spool->db(), "SELECT from_id, body, ttl_seconds, delivered FROM messages ORDER BY id");
    if (!stmt) throw std::runtime_error(stmt.error().message);
    std::vector<Row> out;
    while (stmt->step().value_or(Stmt::Step::Done) == Stmt::Step::Row) {
        out.push_back(Row{stmt->column_text(0).value_or("?"), stmt->column_text(1).value_or("?"),
                          stmt->column_int64(2).value_or(-1), stmt->column_int64(3).value_or(-1)});
    }
    return out;
}

void run_sql(const Path& perch, std::string_view sql) {
    auto spool = Spool::create(perch);
    if (!spool || !spool->db().exec(sql)) throw std::runtime_error("cannot run " + std::string(sql));
}

// A perch whose agent runs (the given process) and is ready.
Path online_perch(const ScratchHome& home, std::string_view id, Pid pid) {
    const Path perch = home.make_perch(id);
    test::write_text(perch / "info.json", test::info_json("live", pid));
    test::write_text(perch / "ready", "");
    return perch;
}

PerchId id(std::string_view text) {
    return *PerchId::parse(text);
}

TEST(Ring, WaitsForTheTargetsNextMessageAndLeavesTheRestPending) {
    ScratchHome home;
    ChildProcess agent = ChildProcess::spawn_sleeper();
    const Path target = online_perch(home, "t", agent.pid());
    const Path own = home.make_perch("a");
    ASSERT_TRUE(Spool::insert("a", "t", "an older answer", home.kivery()));
    ASSERT_TRUE(Spool::insert("a", "x", "from someone else", home.kivery()));

    // The target's side: reads the ring from its spool and answers with send.
    auto replier = std::async(std::launch::async, [&] {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            const PendingQuery query{.limit = 1, .after_id = 0, .from = std::string("a")};
            auto got = Spool::claim_dir(target, query);
            if (got && !got->empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ASSERT_TRUE(send_result("a", "t", "pong to " + got->front().body));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the ring never arrived";
    });
    const auto outcome = ring_result(id("a"), "t", "ping", std::chrono::seconds(20));
    replier.get();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(to_json(*outcome), R"({"target":"t","status":"sent_and_replied","reply":"pong to ping"})");

    const std::vector<Row> left = rows(own);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].delivered, 0) << "an older message from the target stays pending";
    EXPECT_EQ(left[1].delivered, 0) << "another sender's message stays pending";
    EXPECT_NE(left[2].delivered, 0);
}

// A message the target sent before the ring is no reply, however recently it arrived.
TEST(Ring, IgnoresAMessageThatArrivedBeforeTheRing) {
    ScratchHome home;
    ChildProcess agent = ChildProcess::spawn_sleeper();
    online_perch(home, "a", agent.pid());
    test::ThreadListener listener(agent::ListenRequest{
        .id = id("b"), .state = PerchState::Listener, .port = 0, .watch_pid = std::nullopt, .limits = {}});
    ASSERT_TRUE(listener.ready()) << listener.error();
    for (int i = 0; i < 3; ++i) {
        const std::string older = "older " + std::to_string(i);
        ASSERT_TRUE(send_result("b", "a", older));
        const auto rung = ring_result(id("b"), "a", "q", std::chrono::seconds(1));
        ASSERT_FALSE(rung) << "took " << *rung->reply << " as the reply";
        EXPECT_EQ(rung.error().message, "no reply from a within 1 s (the message was delivered)");
        const PendingQuery query{.limit = 100, .after_id = 0, .from = std::string("a")};
        EXPECT_EQ(Spool::peek_dir(home.kivery() / "b", query)->size(), static_cast<std::size_t>(i + 1))
            << "the older message stays pending";
    }
}

TEST(Ring, OfflineNoPerchEmptyAndTimeOut) {
    ScratchHome home;
    home.make_perch("off");
    ChildProcess agent = ChildProcess::spawn_sleeper();
    const Path silent = online_perch(home, "mute", agent.pid());

    const auto started = Clock::now();
    auto queued = ring_result(id("a"), "off", "hi", std::chrono::seconds(30));
    ASSERT_TRUE(queued);
    EXPECT_EQ(to_json(*queued), R"({"target":"off","status":"queued","reply":null})");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << "an offline target is not waited for";
    EXPECT_TRUE(path_exists(home.kivery() / "a" / "spool.db")) << "the answer needs a spool to land in";

    EXPECT_EQ(ring_result(id("a"), "ghost", "hi", std::chrono::seconds(1))->status, RingStatus::NoPerch);
    EXPECT_EQ(ring_result(id("a"), "off", " \n", std::chrono::seconds(1))->status, RingStatus::EmptyMessage);

    const auto timed_out = ring_result(id("a"), "mute", "anyone?", std::chrono::seconds(1));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message, "no reply from mute within 1 s (the message was delivered)");
    ASSERT_EQ(rows(silent).size(), 1u);
    EXPECT_EQ(rows(silent)[0].body, "anyone?");
}

TEST(Ring, CommandLineNeedsAValidSender) {
    ScratchHome home;
    home.make_perch("off");
    test::EnvOverride kiv_env("KIV", std::nullopt);
    const auto run = [](std::vector<std::string> args) { return test::run_program(KIV_CLI_PATH, args, {}); };
    EXPECT_EQ(run({"ring", "off", "hi"}).exit_code, 2);
    EXPECT_EQ(run({"ring", "off", "hi", "--from", "a:b"}).exit_code, 2);
    const test::ProgramRun queued = run({"ring", "off", "hi", "--from", "me"});
    EXPECT_EQ(queued.exit_code, 0) << queued.err;
    EXPECT_EQ(queued.out, "{\"target\":\"off\",\"status\":\"queued\",\"reply\":null}\n");
    const test::ProgramRun missing = run({"ring", "ghost", "hi", "--from", "me"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "{\"target\":\"ghost\",\"status\":\"no_perch\",\"reply\":null}\n");
}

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
    EXPECT_EQ(frame.get(), std::string("\0\0\0\x1a__REPLY_TO__:me\nall hands\n", 30));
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
    EXPECT_EQ(again.get(), std::string("\0\0\0\x1d__REPLY_TO__:me\nonly running\n", 33));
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

TEST(Ttl, StoredWhenQueuedAndExpiredMessagesAreNeverShown) {
    ScratchHome home;
    const Path perch = home.make_perch("p");
    const auto run = [](std::vector<std::string> args) { return test::run_program(KIV_CLI_PATH, args, {}); };
    ASSERT_EQ(run({"send", "p", "short", "--ttl", "1"}).exit_code, 0);
    ASSERT_EQ(run({"send", "p", "long", "--ttl", "2147483647"}).exit_code, 0);
    ASSERT_EQ(run({"send", "p", "forever"}).exit_code, 0);
    const std::vector<Row> stored = rows(perch);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].ttl_seconds, 1);
    EXPECT_EQ(stored[1].ttl_seconds, 2147483647);
    EXPECT_EQ(stored[2].ttl_seconds, 0);
    for (const char* bad : {"0", "-5", "2147483648", "1.5", "ten", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run({"send", "p", "x", "--ttl", bad}).exit_code, 2);
    }
    EXPECT_EQ(rows(perch).size(), 3u);

    run_sql(perch, "UPDATE messages SET created_at = created_at - 2");
    EXPECT_EQ(Spool::pending_count_dir(perch).value(), 2);
    test::write_text(perch / "info.json", test::info_json("listener", std::nullopt));
    EXPECT_EQ(list_result(false, false, false).offline.at(0).pending, 2u);
    const test::ProgramRun inbox = run({"inbox", "--id", "p"});
    EXPECT_EQ(inbox.out.find("short"), std::string::npos) << inbox.out;
    EXPECT_NE(inbox.out.find("long"), std::string::npos) << inbox.out;
}

TEST(Prune, RemovesOldDeliveredAndLongExpiredRowsOnly) {
    ScratchHome home;
    constexpr std::int64_t kDay = 86400;
    const std::int64_t now = now_unix_seconds();
    // body, created days ago, ttl seconds, delivered, kept with the default of 7 days
    struct Case {
        const char* body;
        std::int64_t days_ago;
        std::int64_t ttl;
        bool delivered;
        bool kept;
    };
    const Case cases[] = {
        {"old delivered", 8, 0, true, false},   {"new delivered", 6, 0, true, true},
        {"old pending", 400, 0, false, true},   {"long expired", 9, kDay, false, false},
        {"just expired", 7, kDay, false, true}, {"old but alive", 30, 40 * kDay, false, true},
    };
    for (const char* name : {"p", "q"}) {
        const Path perch = home.make_perch(name);
        for (const Case& c : cases) {
            auto spool = Spool::create(perch);
            ASSERT_TRUE(spool);
            auto stmt =
                Stmt::prepare(spool->db(),
                              "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                              "VALUES ('s', ?1, ?2, ?3, ?4)");
            ASSERT_TRUE(stmt && stmt->bind(1, c.body) && stmt->bind(2, now - c.days_ago * kDay) &&
                        stmt->bind(3, c.ttl) && stmt->bind(4, std::int64_t{c.delivered ? now : 0}) &&
                        stmt->step());
        }
    }
    home.make_perch("no-spool");

    const PruneOutcome one = prune_result(id("p"), kDefaultPruneDays);
    EXPECT_EQ(to_json(one), R"({"removed":2,"spools":1})");
    std::vector<std::string> kept;
    for (const Row& row : rows(home.kivery() / "p")) kept.push_back(row.body);
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (c.kept) expected.push_back(c.body);
    }
    EXPECT_EQ(kept, expected);

    const PruneOutcome all = prune_result(std::nullopt, kDefaultPruneDays);
    EXPECT_EQ(to_json(all), R"({"removed":2,"spools":2})");
    EXPECT_FALSE(path_exists(home.kivery() / "no-spool" / "spool.db")) << "prune creates nothing";
    EXPECT_EQ(prune_result(id("ghost"), 0).spools, 0u);
    EXPECT_FALSE(path_exists(home.kivery() / "ghost"));

    // With no age at all, every delivered and expired row goes; pending ones never do.
    const PruneOutcome everything = prune_result(std::nullopt, 0);
    EXPECT_EQ(everything.removed, 4u);
    for (const Row& row : rows(home.kivery() / "q")) EXPECT_EQ(row.delivered, 0) << row.body;
    EXPECT_EQ(rows(home.kivery() / "q").size(), 2u);
}

}  // namespace
}  // namespace kiv
