// The listener on Linux: signals, senders of other users, a listener killed or starved of disk
// around its commit, and floods of connections; the listener dying around its commit through
// the Os seam runs in a forked child of the test that ends itself at the chosen moment.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "agent/listener.hpp"
#include "kiv/send.hpp"
#include "os/socket.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/spool.hpp"
#include "support/fault_vfs.hpp"
#include "support/kiv_process_posix.hpp"
#include "support/listen_support.hpp"
#include "support/program_run.hpp"
#include "support/reachable_scratch_posix.hpp"
#include "support/spool_support.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

// AddressSanitizer keeps freed memory in quarantine and shadows what is used, so there the
// listener's resident size does not show kiv's own bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeIsKivs = false;
#else
constexpr bool kResidentSizeIsKivs = true;
#endif

using namespace std::chrono_literals;
using Rows = std::vector<std::pair<std::string, std::string>>;

std::string address_in(const std::string& ready_line) {
    const std::size_t start = ready_line.find("127.0.0.1:");
    return ready_line.substr(start, ready_line.find('"', start) - start);
}

TEST(ListenSignals, TerminationEndsItTidilyWithExitZero) {
    ScratchHome home;
    ChildProcess other = ChildProcess::spawn_sleeper();
    const Path neighbour = home.make_perch("neighbour");
    write_text(neighbour / "ready", "");
    register_agent(kivery_dir(), "neighbour", "127.0.0.1:1", other.pid());
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        ListenProcess listener({"listen", "--id", "me"});
        const std::string ready = listener.ready_line();
        ASSERT_TRUE(ready.starts_with(R"({"id":"me","address":"127.0.0.1:)")) << ready;
        ASSERT_TRUE(registry_pid("me", kivery_dir()).has_value());
        listener.signal(number);
        const auto [code, err] = listener.wait();
        EXPECT_EQ(code, 0) << err;
        EXPECT_NE(err.find("listener ended (termination request): 0 stored"), std::string::npos) << err;
        EXPECT_EQ(registry_pid("me", kivery_dir()), std::nullopt);
        EXPECT_FALSE(path_exists(home.kivery() / "me" / "ready"));
        EXPECT_EQ(registry_pid("neighbour", kivery_dir()), other.pid());
        EXPECT_TRUE(path_exists(neighbour / "ready"));
    }
}

constexpr uid_t kNobody = 65534;

// Sends one frame from a process of another user; the socket stays open until the listener
// has had its look, so the refusal comes from the owner, not from a closed socket. The
// listener may refuse it before the frame is written (the connect or the write then fails).
void send_as_other_user(const std::string& address, const std::string& payload) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            ::_exit(3);
        }
        // Refused at once, the connection may already be reset when the connect settles.
        auto stream = connect_agent(address);
        if (stream && write_all(*stream, frame_bytes(payload))) await_receiver(*stream);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user's sender failed";
}

// Linux names are at most 255 bytes, and the claim ".listen-ID.lock" adds 13 to the id: 250
// bytes fit the perch directory but not the claim, 242 fit both.
TEST(ListenCommand, AnIdTooLongForAFileNameIsRefusedInPlainWords) {
    ScratchHome home;
    for (const std::size_t length : {300u, 250u}) {
        SCOPED_TRACE(length);
        const std::string id(length, 'a');
        const ProgramRun run = run_program(KIV_CLI_PATH, {"listen", "--id", id, "--detach"}, "");
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("kiv: perch id too long (" + std::to_string(length) + " bytes)"))
            << run.err;
        EXPECT_EQ(run.err.find(id), std::string::npos) << "the whole id drowns the reason";
        EXPECT_TRUE(std::filesystem::is_empty(home.kivery()));
    }
    const std::string longest(242, 'b');
    const ProgramRun started = run_program(KIV_CLI_PATH, {"listen", "--id", longest, "--detach"}, "");
    ASSERT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(run_program(KIV_CLI_PATH, {"stop", longest}, "").exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return !registry_pid(longest, home.kivery()).has_value(); }));
}

TEST(ListenPeers, FramesOfAnotherUserAreNotStored) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    ScratchHome home;
    ListenProcess listener({"listen", "--id", "mine"});
    const std::string address = address_in(listener.ready_line());
    ASSERT_FALSE(address.empty());
    send_as_other_user(address, "__REPLY_TO__:mallory\nforged\n");
    const auto sent = send_result("mine", "me", "genuine");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, SendStatus::Sent);
    const Path dir = home.kivery() / "mine";
    EXPECT_TRUE(wait_until([&] { return !spool_messages(dir).empty(); }));
    listener.signal(SIGTERM);
    const auto [code, err] = listener.wait();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(spool_messages(dir), (Rows{{"me", "genuine"}}));
    EXPECT_NE(err.find("1 stored, 0 dropped, 1 refused"), std::string::npos) << err;
    EXPECT_EQ(err.find("forged"), std::string::npos);
}

// The whole round as an ordinary user: its own senders must not be refused. (A sender that
// closed at once would leave a socket the kernel lists as uid 0, which only root matches.)
TEST(ListenPeers, AnOrdinaryUserReceivesItsOwnSends) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    const ReachableScratch scratch(kNobody);
    const EnvOverride home("QVT_HOME", path_to_utf8(scratch.home()));
    const auto as_nobody = [&scratch](std::vector<std::string> arguments) {
        std::vector<std::string> full{"--reuid=65534", "--regid=65534", "--clear-groups",
                                      scratch.kiv().string()};
        full.insert(full.end(), arguments.begin(), arguments.end());
        return run_program("/usr/bin/setpriv", full, "");
    };
    // The home is the other user's: this process, as root, may not resolve it, only look in.
    const Path kivery = scratch.home() / "kivery";
    const ProgramRun started = as_nobody({"listen", "--id", "plain", "--detach"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const Path dir = kivery / "plain";
    for (int i = 0; i < 5; ++i) {
        const ProgramRun sent = as_nobody({"send", "plain", "note " + std::to_string(i), "--from", "peer"});
        EXPECT_EQ(sent.out, R"({"target":"plain","status":"sent","queued":false})"
                            "\n")
            << sent.err;
        EXPECT_EQ(spool_messages(dir).size(), static_cast<std::size_t>(i + 1)) << "sent means stored";
    }
    const auto pid = registry_pid("plain", kivery);
    ASSERT_TRUE(pid);
    ::kill(static_cast<pid_t>(*pid), SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !registry_pid("plain", kivery).has_value(); }));
}

// Three senders stream `kiv send`, and a client that knows only the frame sends its own, while
// the listener is SIGKILLed at random moments and started again: whatever a sender was told is
// sent or queued is stored once, whatever the client saw end in order is stored once, and no
// message is stored twice.
TEST(ListenAcknowledgement, NothingReportedStoredIsLostOrDuplicatedWhenTheListenerIsKilled) {
    ScratchHome home;
    home.make_perch("K");
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::set<std::string> reported;
    std::vector<std::string> unexpected;
    std::vector<std::thread> senders;
    for (int sender = 0; sender < 3; ++sender) {
        senders.emplace_back([&, sender] {
            for (int i = 0; !stop; ++i) {
                const std::string body = "w" + std::to_string(sender) + "-" + std::to_string(i);
                const ProgramRun run = run_program(KIV_CLI_PATH, {"send", "K", body, "--from", "w"}, "");
                const std::lock_guard lock(mutex);
                if (run.exit_code == 0) {
                    reported.insert(body);
                } else if (run.exit_code != 2 ||
                           run.err.find("could not queue message") == std::string::npos) {
                    unexpected.push_back(run.out + run.err);
                }
            }
        });
    }
    // Never sends a body twice: after a reset it cannot know whether the frame was stored.
    senders.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            const std::string body = "raw-" + std::to_string(i);
            const auto address = registry_address("K", home.kivery());
            auto stream = address ? connect_agent(*address) : std::unexpected(Error{});
            if (!stream || !write_all(*stream, frame_bytes(build_payload("raw", body)))) {
                std::this_thread::sleep_for(1ms);  // between listeners: no need to spin
                continue;
            }
            if (await_receiver(*stream, ListenerKind::Other) == ReceiverEnd::Closed) {
                const std::lock_guard lock(mutex);
                reported.insert(body);
            }
        }
    });
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause_ms(0, 120);
    for (int kill = 0; kill < 30; ++kill) {
        ListenProcess listener({"listen", "--id", "K"});
        ASSERT_NE(listener.ready_line(), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        listener.signal(SIGKILL);
        (void)listener.wait();
    }
    stop = true;
    for (std::thread& thread : senders) thread.join();

    std::map<std::string, int> copies;
    for (const auto& [from, body] : spool_messages(home.kivery() / "K")) ++copies[body];
    std::vector<std::string> lost;
    std::vector<std::string> doubled;
    for (const std::string& body : reported) {
        if (!copies.contains(body)) lost.push_back(body);
    }
    for (const auto& [body, count] : copies) {
        if (count > 1) doubled.push_back(body);
    }
    const auto first = [](const std::vector<std::string>& list) { return list.empty() ? "" : list.front(); };
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << reported.size() << " lost, first " << first(lost);
    EXPECT_TRUE(doubled.empty()) << doubled.size() << " stored twice, first " << first(doubled);
    EXPECT_TRUE(unexpected.empty()) << first(unexpected);
    EXPECT_TRUE(std::ranges::any_of(reported, [](const std::string& body) {
        return body.starts_with("raw-");
    })) << "the raw client never got through";
    std::printf("[ figures  ] %zu messages reported stored through 30 kills, %zu rows\n", reported.size(),
                copies.size());
    EXPECT_GT(reported.size(), 30u);
}

// A killed listener that its parent does not reap (as under an init that never does) is gone:
// a new listener takes the perch at once, and list, doctor and send no longer see the old one.
TEST(ListenAcknowledgement, AListenRightAfterAKillTakesThePerchFromAnUnreapedListener) {
    ScratchHome home;
    ListenProcess dead({"listen", "--id", "Z"});
    ASSERT_NE(dead.ready_line(), "");
    dead.signal(SIGKILL);
    // Ended, not reaped: waitid with WNOWAIT leaves the zombie in place.
    ASSERT_TRUE(wait_until([&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(dead.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == dead.pid();
    }));
    ASSERT_EQ(registry_pid("Z", home.kivery()), static_cast<Pid>(dead.pid()));
    EXPECT_EQ(run_program(KIV_CLI_PATH, {"list", "--online-only"}, "").out,
              "{\"online\":[],\"offline\":[]}\n");
    const ProgramRun doctor = run_program(KIV_CLI_PATH, {"doctor"}, "");
    EXPECT_NE(doctor.out.find("\"perch:Z\",\"status\":\"warn\""), std::string::npos) << doctor.out;

    const auto began = std::chrono::steady_clock::now();
    ListenProcess next({"listen", "--id", "Z"});
    const std::string ready = next.ready_line();
    EXPECT_TRUE(ready.starts_with(R"({"id":"Z","address":"127.0.0.1:)")) << ready;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "the perch was held by a zombie";
    EXPECT_EQ(registry_pid("Z", home.kivery()), static_cast<Pid>(next.pid()));
    const ProgramRun sent = run_program(KIV_CLI_PATH, {"send", "Z", "to the living", "--from", "w"}, "");
    EXPECT_EQ(sent.out, R"({"target":"Z","status":"sent","queued":false})"
                        "\n")
        << sent.err;
    next.signal(SIGTERM);
    const auto [code, err] = next.wait();
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(err.find(": 1 stored,"), std::string::npos) << err;
}

// A spool write-locked for 10 s: no send says "sent" while nothing can be stored, and every
// send that says so is stored.
TEST(ListenAcknowledgement, ALockedSpoolNeverYieldsSentForAMessageNotStored) {
    ScratchHome home;
    ListenProcess listener({"listen", "--id", "L"});
    ASSERT_NE(listener.ready_line(), "");
    const Path dir = home.kivery() / "L";
    ASSERT_TRUE(test::insert_dir(dir, NewMessage{"x", "before", 0}));
    auto lock = Db::open(dir / "spool.db", kBusyTimeoutMs);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE"));
    const auto locked_at = std::chrono::steady_clock::now();

    struct Outcome {
        ProgramRun run;
        std::chrono::steady_clock::duration after;
    };
    std::vector<Outcome> outcomes(4);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        senders.emplace_back([&, i] {
            outcomes[i].run =
                run_program(KIV_CLI_PATH, {"send", "L", "m" + std::to_string(i), "--from", "w"}, "");
            outcomes[i].after = std::chrono::steady_clock::now() - locked_at;
        });
    }
    std::this_thread::sleep_for(10s);
    ASSERT_TRUE(lock->exec("COMMIT"));
    const auto released = std::chrono::steady_clock::now() - locked_at;
    for (std::thread& thread : senders) thread.join();

    std::set<std::string> stored;
    for (const auto& [from, body] : spool_messages(dir)) stored.insert(body);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const ProgramRun& run = outcomes[i].run;
        SCOPED_TRACE(run.out + run.err);
        if (run.exit_code == 0) {
            EXPECT_EQ(run.out, R"({"target":"L","status":"sent","queued":false})"
                               "\n");
            EXPECT_GE(outcomes[i].after, released) << "reported before anything could be stored";
            EXPECT_TRUE(stored.contains("m" + std::to_string(i)));
        } else {
            EXPECT_EQ(run.exit_code, 2);
            EXPECT_NE(run.err.find("could not queue message for L"), std::string::npos);
        }
    }
}

// A perch on a full file system: no send says "sent" for a message that is not stored, and
// what a send reports stored is there once room is made.
TEST(ListenAcknowledgement, AFullDiskNeverYieldsSentForAMessageNotStored) {
    ScratchHome home;
    const Path dir = home.make_perch("F");
    if (::mount("kiv-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        Path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};
    ListenProcess listener({"listen", "--id", "F"});
    ASSERT_NE(listener.ready_line(), "");
    ASSERT_TRUE(test::insert_dir(dir, NewMessage{"x", "room taken before the disk filled", 0}));
    {
        std::ofstream filler(dir / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    // Together, since each waits for the listener to give up on its commit.
    std::vector<std::pair<std::string, ProgramRun>> runs(4);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].first = "full " + std::to_string(i) + " " + std::string(16 << 10, 'p');
        senders.emplace_back([&run = runs[i]] {
            run.second = run_program(KIV_CLI_PATH, {"send", "F", run.first, "--from", "w"}, "");
        });
    }
    for (std::thread& sender : senders) sender.join();
    std::filesystem::remove(dir / "filler");
    std::set<std::string> stored;
    for (const auto& [from, body] : spool_messages(dir)) stored.insert(body);
    int refused = 0;
    for (const auto& [body, run] : runs) {
        SCOPED_TRACE(run.out + run.err.substr(0, 200));
        if (run.exit_code == 0) {
            EXPECT_TRUE(stored.contains(body)) << "reported stored, not stored";
        } else {
            ++refused;
            EXPECT_EQ(run.exit_code, 2);
            EXPECT_NE(run.err.find("could not queue message for F"), std::string::npos);
        }
    }
    EXPECT_GT(refused, 0) << "the disk never filled";
}

// --- a listener under floods: raw connections from the test against `kiv listen` ---

// A figure from /proc/PID/status, in KiB ("VmHWM", "VmRSS").
std::size_t status_kib(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stoul(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// How many sockets the process holds open.
std::size_t open_sockets(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable).string().starts_with("socket:")) ++count;
    }
    return count;
}

// `kiv send` as a whole process: what it printed, and how long it took.
std::pair<std::string, std::chrono::milliseconds> timed_send(const std::string& target,
                                                             const std::string& body) {
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run = run_program(KIV_CLI_PATH, {"send", target, body, "--from", "real"}, "");
    return {run.out + run.err, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)};
}

std::string sent_line(const std::string& target) {
    return R"({"target":")" + target + R"(","status":"sent","queued":false})" + "\n";
}

// 40 connections announce 60 MB frames and send 57 MB of each as fast as the listener takes
// them, never the rest. The listener's unfinished frames stay within their 256 MiB, and a
// real sender still gets through.
TEST(ListenBounds, FortyAlmostFinishedFramesStayWithinTheMemoryBound) {
    ScratchHome home;
    ListenProcess listener({"listen", "--id", "flood"});
    const std::string address = address_in(listener.ready_line());
    ASSERT_FALSE(address.empty());
    const std::size_t start_kib = status_kib(listener.pid(), "VmRSS");

    constexpr std::size_t kEach = 57'000'000;
    std::vector<TcpStream> attackers;
    std::vector<std::size_t> sent(40, 0);
    for (int i = 0; i < 40; ++i) {
        attackers.push_back(connect_to(address));
        write_bytes(attackers.back(), frame_header(60'000'000));
    }
    const std::string chunk(1 << 20, 'x');
    std::size_t total = 0;
    int reset = 0;
    // Until the listener takes nothing more for a second.
    for (auto progress = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - progress < 1s;) {
        std::vector<PollItem> items;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < attackers.size(); ++i) {
            if (!attackers[i].is_open() || sent[i] == kEach) continue;
            items.push_back(PollItem{attackers[i].handle(), true});
            which.push_back(i);
        }
        if (items.empty()) break;
        ignore_failure(wait_sockets(items, 200ms), "a wait cut short only means looking again");
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (!items[k].ready) continue;
            const std::size_t i = which[k];
            const auto result =
                send_some(attackers[i], chunk.data(), std::min(chunk.size(), kEach - sent[i]));
            if (!result) {
                attackers[i].reset();
                ++reset;
            } else if (result->status == IoStatus::Done) {
                sent[i] += result->count;
                total += result->count;
                progress = std::chrono::steady_clock::now();
            }
        }
    }
    const auto [said, took] = timed_send("flood", "through the flood");
    EXPECT_EQ(said, sent_line("flood"));
    EXPECT_EQ(spool_messages(home.kivery() / "flood"), (Rows{{"real", "through the flood"}}));

    const std::size_t peak_kib = status_kib(listener.pid(), "VmHWM");
    std::printf(
        "[ figures  ] %zu MB taken from 40 connections, %d reset; listener at start %zu KiB, peak %zu KiB; "
        "send %lld ms\n",
        total / 1'000'000, reset, start_kib, peak_kib, static_cast<long long>(took.count()));
    EXPECT_GT(total, std::size_t{256} << 20) << "the flood never reached the bound";
    // The bound, what the process needs besides, and one buffer's copy while it grows.
    if (kResidentSizeIsKivs) {
        EXPECT_LT(peak_kib, start_kib + (256 << 10) + (64 << 10));
    }
    listener.signal(SIGTERM);
    const auto [code, err] = listener.wait();
    EXPECT_EQ(code, 0) << err;
    // Stored by the listener itself, not queued by the sender after a failed attempt.
    EXPECT_NE(err.find(": 1 stored,"), std::string::npos) << err;
}

// 300 connections each send a byte every two seconds into a frame they never finish, and
// reconnect whenever the listener drops them: every place it has is taken, and more wait. A
// real `kiv send` is still stored over TCP at once.
TEST(ListenBounds, ASendDuringATrickleOf300ConnectionsIsStoredAtOnce) {
    ScratchHome home;
    ListenProcess listener({"listen", "--id", "busy"});
    const std::string address = address_in(listener.ready_line());
    ASSERT_FALSE(address.empty());

    struct Trickler {
        TcpStream stream;
        std::size_t position = 0;  // in the frame it sends
        std::chrono::steady_clock::time_point next;
    };
    const std::string frame = frame_header(60'000'000) + std::string(1000, 'x');
    std::atomic<bool> stop{false};
    std::atomic<int> dropped{0};
    std::thread trickle([&] {
        std::vector<Trickler> tricklers(300);
        const auto begin = std::chrono::steady_clock::now();
        const auto restart = [&](Trickler& trickler, std::chrono::steady_clock::time_point at) {
            auto stream = connect_agent(address);
            trickler = Trickler{stream ? std::move(*stream) : TcpStream(), 0, at};
        };
        for (std::size_t i = 0; i < tricklers.size(); ++i) restart(tricklers[i], begin + i * (2000ms / 300));
        std::vector<PollItem> items;
        while (!stop) {
            items.clear();
            for (const Trickler& trickler : tricklers) items.push_back(PollItem{trickler.stream.handle()});
            ignore_failure(wait_sockets(items, 20ms), "a wait cut short only means looking again");
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < tricklers.size(); ++i) {
                Trickler& trickler = tricklers[i];
                char answer[16];
                const auto got = items[i].ready ? read_some(trickler.stream, answer, sizeof answer)
                                                : IoProgress{IoStatus::WouldBlock};
                bool lost = !got || got->status == IoStatus::End || !trickler.stream.is_open();
                if (!lost && now >= trickler.next) {
                    const auto sent = send_some(trickler.stream, frame.data() + trickler.position, 1);
                    lost = !sent || sent->status != IoStatus::Done;
                    trickler.position = (trickler.position + 1) % frame.size();
                    trickler.next += 2000ms;
                }
                if (lost) {
                    ++dropped;
                    restart(trickler, now);
                }
            }
        }
    });

    std::this_thread::sleep_for(3s);
    std::vector<long long> latencies;
    for (int i = 0; i < 3; ++i) {
        // The listener writes nothing to a connection it holds: its open sockets tell.
        const std::size_t holding = open_sockets(listener.pid());
        const auto [said, took] = timed_send("busy", "note " + std::to_string(i));
        EXPECT_EQ(said, sent_line("busy"));
        EXPECT_LT(took, 1s);
        EXPECT_GE(holding, 200u) << "the trickle did not take the listener's places";
        latencies.push_back(took.count());
        std::this_thread::sleep_for(700ms);
    }
    stop = true;
    trickle.join();
    std::printf("[ figures  ] send under trickle: %lld, %lld, %lld ms; %d trickling connections dropped\n",
                latencies[0], latencies[1], latencies[2], dropped.load());
    EXPECT_EQ(spool_messages(home.kivery() / "busy"),
              (Rows{{"real", "note 0"}, {"real", "note 1"}, {"real", "note 2"}}));
    listener.signal(SIGTERM);
    const auto [code, err] = listener.wait();
    EXPECT_EQ(code, 0) << err;
    // Stored by the listener itself, not queued by the sender after a failed attempt.
    EXPECT_NE(err.find(": 3 stored,"), std::string::npos) << err;
}

// --- a listener dying around its commit, through the Os seam ---

// The exit status of a child that the seam ended.
constexpr int kDied = 86;

// `run_listener` in a forked child, with the given seam; killed on destruction if still running.
class ForkedListener {
public:
    ForkedListener(std::string_view id, const Os& os) : pid_(::fork()) {
        if (pid_ == 0) {
            const agent::ListenRequest request{.id = *PerchId::parse(id),
                                               .state = PerchState::Listener,
                                               .port = 0,
                                               .watch_pid = std::nullopt,
                                               .limits = {},
                                               .os = os};
            const auto ended = agent::run_listener(request, [](const ListenOutcome&) {});
            ::_exit(ended ? 0 : 1);
        }
        if (pid_ < 0) throw std::runtime_error("fork");
    }
    ForkedListener(const ForkedListener&) = delete;
    ForkedListener& operator=(const ForkedListener&) = delete;
    ~ForkedListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }

    Pid pid() const { return static_cast<Pid>(pid_); }

    // Its exit status, or 128 + the signal that ended it; killed when it runs on past 20 s.
    int wait() {
        int status = 0;
        const bool ended =
            wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(20));
        if (!ended) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_;
};

// Dies as it is about to acknowledge: the frames are committed, the sender was not told.
struct DiesBeforeAcknowledging : Os {
    void acknowledge(Socket&) const override { ::_exit(kDied); }
};

// Dies at the first write of its spool: the frames are not committed.
struct DiesBeforeCommitting : Os {
    FaultVfs vfs{[](FileCall) -> int { ::_exit(kDied); }};
    const char* sqlite_vfs() const override { return vfs.name(); }
};

// Whatever the moment of the crash, the sender that reports "sent" has its message stored once:
// by the listener, or by itself; when the listener died between its commit and the
// acknowledgement, the key both used keeps the sender's own copy out.
TEST(ListenAcknowledgement, AListenerDyingAroundItsCommitLosesNothing) {
    const DiesBeforeCommitting before;
    const DiesBeforeAcknowledging after;
    struct Case {
        const char* name;
        const Os& os;
    };
    for (const Case& c : {Case{"before the commit", before}, Case{"after the commit", after}}) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        const Path dir = home.make_perch("C");
        // Made beforehand, so that the listener's first write to it is the message's.
        ASSERT_TRUE(test::create_spool(dir));
        ForkedListener listener("C", c.os);
        ASSERT_TRUE(wait_until([&] {
            return registry_pid("C", home.kivery()) == listener.pid() && path_exists(dir / "ready");
        }));
        const ProgramRun sent = run_program(KIV_CLI_PATH, {"send", "C", "survives", "--from", "w"}, "");
        EXPECT_EQ(sent.out, R"({"target":"C","status":"sent","queued":false})"
                            "\n")
            << sent.err;
        EXPECT_EQ(listener.wait(), kDied) << "the listener did not die where the seam says";
        EXPECT_EQ(spool_messages(dir), (Rows{{"w", "survives"}}));
    }
}

}  // namespace
}  // namespace kiv::test
