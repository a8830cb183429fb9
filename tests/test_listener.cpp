// The listener: frames in, spool rows out; what it writes while it runs and takes back when it
// ends; `kiv listen` driven as a user would; and faults that need no root (a full disk, a peer
// of another account, its own files that cannot be written), all through the Os seam, with
// real `kiv send` processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "agent/listener.hpp"
#include "home/types.hpp"
#include "kiv/send.hpp"
#include "os/socket.hpp"
#include "store/registry.hpp"
#include "store/spool.hpp"
#include "support/fault_vfs.hpp"
#include "support/listen_support.hpp"
#include "support/program_run.hpp"
#include "support/spool_support.hpp"
#include "support/test_support.hpp"
#include "wire/frame.hpp"
#include "wire/protocol.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using agent::EndReason;
using Rows = std::vector<std::pair<std::string, std::string>>;

agent::ListenRequest request_for(std::string_view id, agent::ServeLimits limits = {}) {
    return agent::ListenRequest{.id = *PerchId::parse(id),
                                .state = PerchState::Listener,
                                .port = 0,
                                .watch_pid = std::nullopt,
                                .limits = limits};
}

std::int64_t pending(const Path& dir) {
    return path_exists(dir / "spool.db") ? test::pending_count_dir(dir).value_or(-1) : 0;
}

// Each way of ending: the registry row and ready marker go only while they are its own.
TEST(Listener, AnnouncesItselfAndTakesBackOnlyWhatIsItsOwn) {
    struct Case {
        const char* name;
        EndReason reason;
    };
    for (const Case c : {Case{"poison", EndReason::Poison}, Case{"perch removed", EndReason::PerchRemoved},
                         Case{"watched process", EndReason::WatchedProcessEnded}}) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        ChildProcess watched = ChildProcess::spawn_sleeper();
        ChildProcess other = ChildProcess::spawn_sleeper();
        const Path neighbour = home.make_perch("neighbour");
        write_text(neighbour / "ready", "");
        register_agent(kivery_dir(), "neighbour", "127.0.0.1:1", other.pid());

        auto request = request_for("me");
        request.state = PerchState::Vortle;
        request.watch_pid = watched.pid();
        ThreadListener listener(request);
        ASSERT_TRUE(listener.ready()) << listener.error();
        const Path dir = home.kivery() / "me";
        EXPECT_EQ(listener.ready()->id, "me");
        EXPECT_EQ(listener.ready()->pid, current_pid());
        EXPECT_TRUE(listener.ready()->address.starts_with("127.0.0.1:"));
        EXPECT_EQ(registry_address("me", kivery_dir()), listener.ready()->address);
        EXPECT_EQ(registry_pid("me", kivery_dir()), current_pid());
        EXPECT_TRUE(path_exists(dir / "ready"));
        const auto info = read_info(dir);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->kiv_id, "me");
        EXPECT_EQ(info->mode, "listen");
        EXPECT_EQ(info->pid, PidValue(current_pid()));
        EXPECT_EQ(info->state, PerchState::Vortle);
        EXPECT_EQ(info->parent_pid, watched.pid());
        EXPECT_EQ(info->parent_id, std::nullopt);
        EXPECT_EQ(info->agent_id, std::nullopt);
        EXPECT_TRUE(info->cwd.has_value());
        EXPECT_EQ(info->started.size(), 20u) << info->started;
        EXPECT_TRUE(info->started.ends_with('Z'));

        const auto asked = std::chrono::steady_clock::now();
        switch (c.reason) {
            case EndReason::Poison:
                write_text(dir / "poison", "");
                break;
            case EndReason::PerchRemoved:
                std::filesystem::remove_all(dir);
                break;
            default:
                watched.kill_and_wait();
                break;
        }
        const auto report = listener.join();
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_EQ(report->reason, c.reason);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        EXPECT_EQ(registry_pid("me", kivery_dir()), std::nullopt);
        EXPECT_FALSE(path_exists(dir / "ready"));
        EXPECT_EQ(registry_pid("neighbour", kivery_dir()), other.pid());
        EXPECT_TRUE(path_exists(neighbour / "ready"));
    }
}

TEST(Listener, LeavesARowThatAnotherProcessTookOver) {
    ScratchHome home;
    ChildProcess successor = ChildProcess::spawn_sleeper();
    ThreadListener listener(request_for("me"));
    ASSERT_TRUE(listener.ready()) << listener.error();
    ASSERT_TRUE(registry_register("me", "127.0.0.1:2", successor.pid(), "later", kivery_dir()));
    ASSERT_TRUE(listener.stop());
    EXPECT_EQ(registry_pid("me", kivery_dir()), successor.pid());
}

TEST(Listener, RefusesAPerchThatAnotherProcessHolds) {
    ScratchHome home;
    ChildProcess holder = ChildProcess::spawn_sleeper();
    const Path dir = home.make_perch("held");
    const std::string info = R"({"kiv_id":"held","started":"x","mode":"listen","pid":)" +
                             std::to_string(holder.pid()) + R"(,"session_id":"","state":"live"})";
    write_text(dir / "info.json", info);
    ThreadListener by_info(request_for("held"));
    EXPECT_FALSE(by_info.ready());
    EXPECT_NE(by_info.error().find("pid " + std::to_string(holder.pid())), std::string::npos)
        << by_info.error();
    EXPECT_EQ(read_text(dir / "info.json"), info);
    EXPECT_EQ(registry_pid("held", kivery_dir()), std::nullopt);

    register_agent(kivery_dir(), "registered", "127.0.0.1:3", holder.pid());
    ThreadListener by_row(request_for("registered"));
    EXPECT_FALSE(by_row.ready());
    EXPECT_NE(by_row.error().find("127.0.0.1:3"), std::string::npos) << by_row.error();
    EXPECT_FALSE(path_exists(home.kivery() / "registered"));

    // The claim alone keeps out a second start, even one in the same process.
    ThreadListener first(request_for("claimed"));
    ASSERT_TRUE(first.ready()) << first.error();
    ThreadListener second(request_for("claimed"));
    EXPECT_FALSE(second.ready());
    EXPECT_NE(second.error().find("already has a listener"), std::string::npos) << second.error();
}

TEST(Listener, StoresEveryFrameFromFourConcurrentClients) {
    ScratchHome home;
    ThreadListener listener(request_for("busy"));
    ASSERT_TRUE(listener.ready()) << listener.error();
    constexpr int kClients = 4;
    constexpr int kStreamed = 100;
    constexpr int kSent = 10;
    std::set<std::pair<std::string, std::string>> expected;
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        const std::string from = "client" + std::to_string(client);
        for (int i = 0; i < kStreamed; ++i) expected.emplace(from, "streamed " + std::to_string(i));
        for (int i = 0; i < kSent; ++i) expected.emplace(from, "sent " + std::to_string(i));
        clients.emplace_back([from, address = listener.ready()->address] {
            // Many frames on one connection, then one connection per message as `kiv send` does.
            TcpStream stream = connect_to(address);
            std::string bytes;
            for (int i = 0; i < kStreamed; ++i) {
                bytes += frame_bytes(build_payload(from, "streamed " + std::to_string(i)));
            }
            write_bytes(stream, bytes);
            await_receiver(stream);
            for (int i = 0; i < kSent; ++i) {
                const auto outcome = send_result("busy", from, "sent " + std::to_string(i));
                EXPECT_TRUE(outcome && outcome->status == SendStatus::Sent);
            }
        });
    }
    for (std::thread& client : clients) client.join();
    const Path dir = home.kivery() / "busy";
    const std::size_t total = expected.size();
    EXPECT_TRUE(wait_until([&] { return pending(dir) >= static_cast<std::int64_t>(total); }));
    const auto report = listener.stop();
    ASSERT_TRUE(report);
    const Rows rows = spool_messages(dir);
    const std::set<std::pair<std::string, std::string>> stored(rows.begin(), rows.end());
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(rows.size(), total);
    EXPECT_EQ(report->stored, total);
    EXPECT_EQ(report->dropped, 0u);
    EXPECT_EQ(report->refused, 0u);
}

TEST(Listener, DropsBadFramesWhileAGoodConnectionDelivers) {
    ScratchHome home;
    agent::ServeLimits limits;
    limits.stall = 300ms;
    ThreadListener listener(request_for("target", limits));
    ASSERT_TRUE(listener.ready()) << listener.error();
    const std::string& address = listener.ready()->address;
    const Path dir = home.kivery() / "target";
    TcpStream good = connect_to(address);
    int good_count = 0;
    auto deliver_good = [&] {
        write_bytes(good, frame_bytes(build_payload("good", "good " + std::to_string(good_count++))));
    };

    deliver_good();
    {
        SCOPED_TRACE("announces more than 64 MiB");
        TcpStream oversized = connect_to(address);
        write_bytes(oversized, frame_header(kMaxPayload + 1) + "x");
        EXPECT_TRUE(closed_by_peer(oversized, 5s));
    }
    deliver_good();
    {
        SCOPED_TRACE("cut off mid-frame");
        TcpStream truncated = connect_to(address);
        write_bytes(truncated, frame_header(100) + "only ten b");
        await_receiver(truncated);
    }
    {
        SCOPED_TRACE("stalls mid-frame");
        TcpStream stalled = connect_to(address);
        write_bytes(stalled, frame_header(100) + "only ten b");
        EXPECT_TRUE(closed_by_peer(stalled, 5s));
    }
    deliver_good();
    {
        SCOPED_TRACE("garbage and empty frames, then a good one on the same connection");
        TcpStream mixed = connect_to(address);
        write_bytes(mixed, frame_bytes("\xFF\xFE garbage\n") + frame_bytes("") +
                               frame_bytes(build_payload("mixed", "after the bad ones")));
        await_receiver(mixed);
    }
    {
        SCOPED_TRACE("exactly 64 MiB");
        TcpStream biggest = connect_to(address);
        const std::string header = "__REPLY_TO__:big\n";
        write_bytes(biggest, frame_bytes(header + std::string(kMaxPayload - header.size(), 'b')));
        await_receiver(biggest);
    }
    deliver_good();
    await_receiver(good);

    Rows expected;
    for (int i = 0; i < good_count; ++i) expected.emplace_back("good", "good " + std::to_string(i));
    expected.emplace_back("mixed", "after the bad ones");
    // Every sender above saw the listener take its connection: what has arrived is stored
    // before the listener ends.
    const auto report = listener.stop();
    ASSERT_TRUE(report);
    Rows rows = spool_messages(dir);
    const auto big = std::ranges::find(rows, std::string("big"), &std::pair<std::string, std::string>::first);
    ASSERT_NE(big, rows.end());
    EXPECT_EQ(big->second.size(), kMaxPayload - 17);
    rows.erase(big);
    std::ranges::sort(rows);
    std::ranges::sort(expected);
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(report->dropped, 5u);  // oversized, cut off, stalled, garbage, empty
}

// With every place taken a sender is served at once: the oldest idle connection makes room.
// Connections whose frames are already stored keep theirs (a reset would make their senders
// send again), so a newcomer then waits its turn.
TEST(Listener, ANewcomerTakesThePlaceOfTheOldestIdleConnection) {
    ScratchHome home;
    agent::ServeLimits limits;
    limits.idle = 2500ms;
    limits.max_connections = 2;
    ThreadListener listener(request_for("small", limits));
    ASSERT_TRUE(listener.ready()) << listener.error();
    const std::string& address = listener.ready()->address;
    const Path dir = home.kivery() / "small";
    {
        TcpStream oldest = connect_to(address);
        std::this_thread::sleep_for(50ms);
        TcpStream younger = connect_to(address);
        std::this_thread::sleep_for(300ms);
        const auto started = std::chrono::steady_clock::now();
        TcpStream newcomer = connect_to(address);
        write_bytes(newcomer, frame_bytes(build_payload("new", "served at once")));
        EXPECT_EQ(await_receiver(newcomer), ReceiverEnd::Closed);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_TRUE(closed_by_peer(oldest, 100ms));
        EXPECT_FALSE(closed_by_peer(younger, 100ms));
        EXPECT_TRUE(closed_by_peer(younger, 5s)) << "idle connections still end after their time";
    }
    EXPECT_EQ(spool_messages(dir), (Rows{{"new", "served at once"}}));

    TcpStream first = connect_to(address);
    TcpStream second = connect_to(address);
    write_bytes(first, frame_bytes(build_payload("first", "stored, not yet answered")));
    write_bytes(second, frame_bytes(build_payload("second", "stored, not yet answered")));
    ASSERT_TRUE(wait_until([&] { return spool_messages(dir).size() == 3; }));
    std::this_thread::sleep_for(300ms);
    TcpStream waiting = connect_to(address);
    write_bytes(waiting, frame_bytes(build_payload("third", "waited its turn")));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(spool_messages(dir).size(), 3u) << "a third connection was served beside two";
    EXPECT_EQ(await_receiver(first), ReceiverEnd::Closed);
    EXPECT_EQ(await_receiver(waiting), ReceiverEnd::Closed);
    EXPECT_EQ(await_receiver(second), ReceiverEnd::Closed);
    EXPECT_EQ(spool_messages(dir).back(),
              std::make_pair(std::string("third"), std::string("waited its turn")));
}

// A sender that writes its frame and then waits, never ending its side, gets no byte: once its
// frame is stored and the connection has idled out, the listener ends it in order.
TEST(Listener, ASenderThatWaitsAfterItsFrameIsEndedInOrderWithNothingWritten) {
    ScratchHome home;
    ThreadListener listener(request_for("patient", agent::ServeLimits{.idle = 300ms}));
    ASSERT_TRUE(listener.ready()) << listener.error();
    TcpStream waiting = connect_to(listener.ready()->address);
    write_bytes(waiting, frame_bytes(build_payload("w", "then waits")));
    std::string answer;
    std::expected<IoProgress, Error> got = IoProgress{IoStatus::WouldBlock};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got && got->status != IoStatus::End && std::chrono::steady_clock::now() < deadline) {
        PollItem item{waiting.handle()};
        ignore_failure(wait_sockets(std::span(&item, 1), 100ms), "a wait cut short only means looking again");
        char bytes[16];
        got = read_some(waiting, bytes, sizeof bytes);
        if (got && got->status == IoStatus::Done) answer.append(bytes, got->count);
    }
    EXPECT_TRUE(got && got->status == IoStatus::End) << "reset or never ended";
    EXPECT_EQ(answer, "");
    EXPECT_EQ(spool_messages(home.kivery() / "patient"), (Rows{{"w", "then waits"}}));
    const auto report = listener.stop();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->stored, 1u);
}

// Inside a frame a sender must keep up the minimum rate on average; a byte now and then does
// not hold the connection, whatever the time-out for a stall.
TEST(Listener, DropsAFrameThatArrivesBelowTheMinimumRate) {
    ScratchHome home;
    agent::ServeLimits limits;
    limits.min_rate = 64 << 10;
    limits.rate_grace = 300ms;
    ThreadListener listener(request_for("paced", limits));
    ASSERT_TRUE(listener.ready()) << listener.error();
    const std::string& address = listener.ready()->address;

    TcpStream trickle = connect_to(address);
    write_bytes(trickle, frame_header(1000));
    const auto began = std::chrono::steady_clock::now();
    bool dropped = false;
    for (int i = 0; i < 30 && !dropped; ++i) {
        ignore_failure(send_some(trickle, "t", 1),
                       "the listener may have closed the trickle: the test asks it so");
        dropped = closed_by_peer(trickle, 100ms);
    }
    EXPECT_TRUE(dropped);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);

    // 640 KiB/s for a second, well past the grace: stored.
    const std::string payload = build_payload("steady", std::string(640 << 10, 's'));
    const std::string bytes = frame_bytes(payload);
    TcpStream steady = connect_to(address);
    for (std::size_t at = 0; at < bytes.size(); at += 64 << 10) {
        write_bytes(steady, std::string_view(bytes).substr(at, 64 << 10));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(await_receiver(steady), ReceiverEnd::Closed);
    const auto report = listener.stop();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->stored, 1u);
    EXPECT_EQ(report->dropped, 1u);
}

// --- the command as a user runs it ---

ProgramRun kiv(const std::vector<std::string>& args) {
    return run_program(KIV_CLI_PATH, args, "");
}

// The pid in a ready line {"id":..,"address":..,"pid":N}.
Pid ready_pid(const std::string& line) {
    const std::size_t at = line.rfind(":");
    return static_cast<Pid>(std::stoul(line.substr(at + 1)));
}

// Ends a detached listener through its poison marker and waits until it has tidied up.
void stop_detached(const ScratchHome& home, const std::string& id) {
    write_text(home.kivery() / id / "poison", "");
    EXPECT_TRUE(wait_until([&] { return !registry_pid(id, home.kivery()).has_value(); }));
}

TEST(ListenCommand, DetachedListenerReceivesWhatKivSendSends) {
    ScratchHome home;
    const ProgramRun started = kiv({"listen", "--id", "B", "--detach"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const Pid pid = ready_pid(started.out);
    EXPECT_EQ(started.out, R"({"id":"B","address":")" + *registry_address("B", home.kivery()) +
                               R"(","pid":)" + std::to_string(pid) + "}\n");
    // The caller has ended by now; the listener serves on.
    EXPECT_TRUE(is_process_alive(pid));
    // "sent" means stored: each message is in the spool the moment its send returns.
    Rows expected;
    for (int i = 0; i < 10; ++i) {
        const std::string body = "hi " + std::to_string(i);
        const ProgramRun sent = kiv({"send", "B", body, "--from", "A"});
        EXPECT_EQ(sent.out, R"({"target":"B","status":"sent","queued":false})"
                            "\n");
        expected.emplace_back("A", body);
        EXPECT_EQ(spool_messages(home.kivery() / "B"), expected);
    }
    stop_detached(home, "B");
    EXPECT_FALSE(path_exists(home.kivery() / "B" / "ready"));
}

// How a sender that knows only the frame may end its connection once its frame is written.
enum class Ending { CloseAtOnce, ShutdownThenClose, ResetAtOnce, WriteThenWait };

// Senders that never read and end their connections at once, each in its own way, four at a
// time, against `kiv listen`: every whole frame is stored once, and a sender that waits after
// its frame is neither written to nor reset. (A reset sender's frame is the system's to keep
// until it is read: Winsock drops it, so there that way is not tried.)
TEST(ListenCommand, EveryFrameIsStoredOnceHoweverItsSenderEndsTheConnection) {
    ScratchHome home;
    const ProgramRun started = kiv({"listen", "--id", "raw", "--detach"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const std::string address = *registry_address("raw", home.kivery());
    // Wine lists the TCP table through a slow service, and the listener asks it for each
    // connection: fewer there.
    const int kEach = under_wine() ? 4 : 200;
    const struct {
        const char* name;
        Ending ending;
    } styles[] = {{"close", Ending::CloseAtOnce},
                  {"shutdown", Ending::ShutdownThenClose},
                  {"reset", Ending::ResetAtOnce},
                  {"wait", Ending::WriteThenWait}};
    Rows expected;
    std::vector<TcpStream> waiting;
    std::mutex mutex;
    for (const auto& style : styles) {
        if (style.ending == Ending::ResetAtOnce && !reset_keeps_received_bytes()) continue;
        std::vector<std::thread> senders;
        for (int thread = 0; thread < 4; ++thread) {
            senders.emplace_back([&, thread] {
                for (int i = thread; i < kEach; i += 4) {
                    TcpStream stream = connect_to(address);
                    write_bytes(stream, frame_bytes(build_payload(
                                            "raw", std::string(style.name) + " " + std::to_string(i))));
                    if (style.ending == Ending::ShutdownThenClose) shutdown_sending(stream);
                    if (style.ending == Ending::ResetAtOnce) reset_on_close(stream);
                    if (style.ending == Ending::WriteThenWait) {
                        const std::lock_guard lock(mutex);
                        waiting.push_back(std::move(stream));
                    }
                }
            });
        }
        for (std::thread& sender : senders) sender.join();
        for (int i = 0; i < kEach; ++i) {
            expected.emplace_back("raw", std::string(style.name) + " " + std::to_string(i));
        }
    }
    std::ranges::sort(expected);
    const Path dir = home.kivery() / "raw";
    EXPECT_TRUE(wait_until([&] { return spool_messages(dir).size() >= expected.size(); }, 30s));
    ASSERT_EQ(waiting.size(), static_cast<std::size_t>(kEach));
    std::vector<PollItem> items;
    for (const TcpStream& stream : waiting) items.push_back(PollItem{stream.handle()});
    ignore_failure(wait_sockets(items, 0ms), "a wait cut short only means looking again");
    EXPECT_EQ(std::ranges::count(items, true, &PollItem::ready), 0)
        << "waiting senders were written to, ended or reset";
    waiting.clear();
    Rows stored = spool_messages(dir);
    std::ranges::sort(stored);
    EXPECT_EQ(stored, expected);
    stop_detached(home, "raw");
}

TEST(ListenCommand, SecondListenerForOneIdIsRefusedEvenWhenTheyStartTogether) {
    ScratchHome home;
    const ProgramRun first = kiv({"listen", "--id", "solo", "--detach"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string info = read_text(home.kivery() / "solo" / "info.json");
    const ProgramRun second = kiv({"listen", "--id", "solo"});
    EXPECT_EQ(second.exit_code, 2);
    EXPECT_EQ(second.out, "");
    EXPECT_NE(second.err.find("already has a listener: pid " + std::to_string(ready_pid(first.out))),
              std::string::npos)
        << second.err;
    EXPECT_EQ(read_text(home.kivery() / "solo" / "info.json"), info);
    stop_detached(home, "solo");

    std::vector<ProgramRun> runs(4);
    std::vector<std::thread> starters;
    for (ProgramRun& run : runs)
        starters.emplace_back([&run] { run = kiv({"listen", "--id", "race", "--detach"}); });
    for (std::thread& starter : starters) starter.join();
    const auto winners = std::ranges::count(runs, 0, &ProgramRun::exit_code);
    EXPECT_EQ(winners, 1);
    for (const ProgramRun& run : runs) {
        if (run.exit_code != 0) {
            EXPECT_EQ(run.exit_code, 2);
            EXPECT_NE(run.err.find("already has a listener"), std::string::npos) << run.err;
        }
    }
    stop_detached(home, "race");
}

TEST(ListenCommand, UsageErrorsExitTwoAndWriteNothing) {
    ScratchHome home;
    EnvOverride no_kiv("KIV", std::nullopt);
    const std::vector<std::vector<std::string>> cases = {
        {"listen"},
        {"listen", "--id", "a/b"},
        {"listen", "--id", "x", "--state", "Live"},
        {"listen", "--id", "x", "--port", "65536"},
        {"listen", "--id", "x", "--watch-pid", "0"},
        {"listen", "--id", "x", "--watch-pid", std::to_string(dead_pid())},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const ProgramRun run = kiv(args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("kiv: ")) << run.err;
        EXPECT_FALSE(path_exists(home.kivery() / "x"));
    }
}

// --- faults through the Os seam ---

const std::string kSentTo = R"({"target":"F","status":"sent","queued":false})"
                            "\n";

agent::ListenRequest request_for(std::string_view id, const Os& os) {
    return agent::ListenRequest{.id = *PerchId::parse(id),
                                .state = PerchState::Listener,
                                .port = 0,
                                .watch_pid = std::nullopt,
                                .limits = {},
                                .os = os};
}

ProgramRun send_to_f(const std::string& body) {
    return run_program(KIV_CLI_PATH, {"send", "F", body, "--from", "w"}, "");
}

// While the listener's spool writes fail, no sender is told "sent" for a message the listener
// took: each is reset and stores its own copy, so every message is there exactly once; once the
// disk works again the listener stores what comes.
TEST(ListenFaults, AFullDiskNeverYieldsSentForAMessageNotStored) {
    ScratchHome home;
    FailingDisk disk;
    ThreadListener listener(request_for("F", disk));
    ASSERT_TRUE(listener.ready()) << listener.error();
    const Path dir = home.kivery() / "F";

    std::vector<std::pair<std::string, ProgramRun>> runs(4);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].first = "full " + std::to_string(i);
        senders.emplace_back([&run = runs[i]] { run.second = send_to_f(run.first); });
    }
    for (std::thread& sender : senders) sender.join();
    Rows expected;
    for (const auto& [body, run] : runs) {
        EXPECT_EQ(run.out, kSentTo) << run.err;
        expected.emplace_back("w", body);
    }
    Rows stored = spool_messages(dir);
    std::ranges::sort(stored);
    EXPECT_EQ(stored, expected) << "each message once, from its sender's own route";

    disk.failure = SQLITE_OK;
    EXPECT_EQ(send_to_f("room again").out, kSentTo);
    EXPECT_EQ(spool_messages(dir).back(), (std::pair<std::string, std::string>{"w", "room again"}));
    const auto report = listener.stop();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->lost, runs.size()) << "the listener's writes never failed";
    EXPECT_EQ(report->stored, 1u);
}

// A sender the seam names as another account's: its frame is read, refused and not stored by
// the listener; the sender, reset, keeps the message in the spool itself.
TEST(ListenFaults, AFrameFromAnotherAccountIsNotStored) {
    struct Stranger : Os {
        PeerOwner peer_owner(const SocketAddress&, const SocketAddress&) const override {
            return PeerOwner::Other;
        }
    };
    ScratchHome home;
    const Stranger os;
    ThreadListener listener(request_for("F", os));
    ASSERT_TRUE(listener.ready()) << listener.error();
    EXPECT_EQ(send_to_f("from afar").out, kSentTo);
    const auto report = listener.stop();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->refused, 1u);
    EXPECT_EQ(report->stored, 0u);
    EXPECT_EQ(spool_messages(home.kivery() / "F"), (Rows{{"w", "from afar"}}));
}

// An accept that fails (a connection aborted before it was taken, say) ends only that round:
// the listener waits again and takes the connection that still waits.
TEST(ListenFaults, AFailedAcceptIsTriedAgain) {
    struct Aborting : Os {
        mutable std::atomic<int> failures{3};
        std::expected<std::optional<Accepted>, Error> accept(const Socket& listening) const override {
            if (failures.fetch_sub(1) > 0) {
                return std::unexpected(Error::os(std::make_error_code(std::errc::connection_aborted)));
            }
            return Os::accept(listening);
        }
    };
    ScratchHome home;
    const Aborting os;
    ThreadListener listener(request_for("F", os));
    ASSERT_TRUE(listener.ready()) << listener.error();
    EXPECT_EQ(send_to_f("taken at last").out, kSentTo);
    const auto report = listener.stop();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_LT(os.failures.load(), 0) << "every failure was met before the real accept";
    EXPECT_EQ(report->stored, 1u);
    EXPECT_EQ(spool_messages(home.kivery() / "F"), (Rows{{"w", "taken at last"}}));
}

// A sender writes nothing unless it has reached a listener of its own account: one the seam
// names as another's gets no byte, and a refused connect is unreachable.
TEST(ListenFaults, ASenderWritesNothingToAListenerItCannotTrust) {
    struct Foreign : Os {
        PeerOwner listener_owner(const SocketAddress&) const override { return PeerOwner::Other; }
    };
    struct Refused : Os {
        std::expected<Connecting, Error> connect(const SocketAddress&) const override {
            return std::unexpected(Error::os(std::make_error_code(std::errc::connection_refused)));
        }
    };
    const Foreign foreign;
    const Refused refused;
    struct Case {
        const char* name;
        const Os& os;
        Handover expected;
    };
    for (const Case& c : {Case{"listener of another account", foreign, Handover::Stranger},
                          Case{"refused", refused, Handover::Unreachable}}) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        ThreadListener listener(request_for("F", real_os()));
        ASSERT_TRUE(listener.ready()) << listener.error();
        const std::string frame = *encode_frame("w", "for our own eyes");
        const Outgoing outgoing{*parse_socket_address(listener.ready()->address), frame};
        EXPECT_EQ(hand_over(std::span(&outgoing, 1), c.os).front(), c.expected);
        const auto report = listener.stop();
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_EQ(report->stored + report->dropped, 0u) << "bytes went out";
        EXPECT_EQ(spool_messages(home.kivery() / "F"), Rows{});
    }
}

// A listener that cannot write info.json or its ready marker does not start, and leaves no
// registry row for senders to try.
TEST(ListenFaults, AnAnnouncementThatCannotBeWrittenStopsTheStart) {
    struct NoRoomFor : Os {
        std::string name;
        std::expected<void, Error> refuse(const Path& path) const {
            if (path.filename() == name)
                return os_outcome(std::make_error_code(std::errc::no_space_on_device));
            return {};
        }
        std::expected<void, Error> replace_file(const Path& path, std::string_view content) const override {
            if (auto refused = refuse(path); !refused) return refused;
            return Os::replace_file(path, content);
        }
        std::expected<void, Error> create_private_file(const Path& path) const override {
            if (auto refused = refuse(path); !refused) return refused;
            return Os::create_private_file(path);
        }
    };
    for (const auto& [file, message] : {std::pair{"info.json", "cannot write info.json: "},
                                        std::pair{"ready", "cannot create the ready marker: "}}) {
        SCOPED_TRACE(file);
        ScratchHome home;
        NoRoomFor os;
        os.name = file;
        ThreadListener listener(request_for("F", os));
        EXPECT_FALSE(listener.ready());
        // The system's own text after the context, as every failure that is not fatal shows it.
        EXPECT_EQ(listener.error(),
                  std::string(message) + os_error_text(std::make_error_code(std::errc::no_space_on_device)));
        EXPECT_EQ(registry_pid("F", home.kivery()), std::nullopt);
        EXPECT_FALSE(path_exists(home.kivery() / "F" / "ready"));
    }
}

}  // namespace
}  // namespace kiv::test
