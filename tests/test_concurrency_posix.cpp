// Many processes at once, locks held by others, senders killed mid-write, and perches that
// come and go under the commands. Every scenario runs in forked children under a deadline.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kiv/doctor.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "kiv/stop.hpp"
#include "store/db.hpp"
#include "store/spool.hpp"
#include "support/spool_support.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends close on exec, so spawned sleepers never keep a pipe open.
struct Pipe {
    int read_end = -1;
    int write_end = -1;

    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_end = fds[0];
        write_end = fds[1];
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() { close_fd(read_end); }
    void close_write() { close_fd(write_end); }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The child never returns into the test runner: its exit status is the body's result, or 2
// when the body threw.
pid_t fork_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;
    int code = 2;
    try {
        code = body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: exception: %s\n", ::getpid(), e.what());
    } catch (...) {
        std::fprintf(stderr, "child %d: unknown exception\n", ::getpid());
    }
    std::fflush(nullptr);
    ::_exit(code);
}

// Lines of at most PIPE_BUF bytes arrive whole even when several children share the pipe.
void write_line(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
}

// Reads until every writer has gone or the deadline passes; false on the deadline.
bool read_lines(int fd, Clock::time_point deadline, std::vector<std::string>& lines) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(pending.substr(start, end - start));
    }
    return true;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Reaps our own children; any still running at the deadline is killed (by its pid) and
// reported. Returns each child's wait status.
std::vector<int> reap(const std::vector<pid_t>& children, Clock::time_point deadline) {
    std::vector<int> statuses(children.size(), -1);
    for (std::size_t i = 0; i < children.size(); ++i) {
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(children[i], &status, WNOHANG);
            if (done == children[i]) {
                statuses[i] = status;
                break;
            }
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "child " << children[i] << " still running at the deadline; killed";
                ::kill(children[i], SIGKILL);
                ::waitpid(children[i], &status, 0);
                statuses[i] = status;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    return statuses;
}

void expect_clean_exits(const std::vector<int>& statuses) {
    for (const int status : statuses) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_status(status);
    }
}

// How one send ended, as a child reports it: "queued <body>", "lost <error>" or "other <json>".
std::string send_and_describe(std::string_view target, const std::string& body) {
    const auto outcome = send_result(target, "tester", body);
    if (!outcome) return "lost " + outcome.error().message;
    if (outcome->status == SendStatus::Queued && outcome->queued) return "queued " + body;
    return "other " + to_json(*outcome);
}

struct Reports {
    std::set<std::string> queued;  // bodies
    std::vector<std::string> lost;
    std::vector<std::string> other;
};

Reports sort_reports(const std::vector<std::string>& lines) {
    Reports reports;
    for (const std::string& line : lines) {
        if (line.starts_with("queued ")) {
            EXPECT_TRUE(reports.queued.insert(line.substr(7)).second) << "reported twice: " << line;
        } else if (line.starts_with("lost ")) {
            reports.lost.push_back(line.substr(5));
        } else {
            reports.other.push_back(line);
        }
    }
    return reports;
}

std::vector<std::string> spool_bodies(std::string_view id) {
    auto spool = test::open_spool(id, kivery_dir());
    if (!spool) throw std::runtime_error("cannot open spool: " + spool.error().message);
    auto select = Stmt::prepare(spool->db(), "SELECT body FROM messages ORDER BY id");
    if (!select) throw std::runtime_error(select.error().message);
    std::vector<std::string> bodies;
    for (auto step = select->step(); step && *step == Stmt::Step::Row; step = select->step()) {
        bodies.push_back(select->column_text(0).value_or("<not text>"));
    }
    return bodies;
}

std::string integrity_check(std::string_view id) {
    auto spool = test::open_spool(id, kivery_dir());
    if (!spool) return "cannot open: " + spool.error().message;
    auto check = Stmt::prepare(spool->db(), "PRAGMA integrity_check");
    if (!check) return check.error().message;
    const auto step = check->step();
    if (!step || *step != Stmt::Step::Row) return "no result";
    return check->column_text(0).value_or("<not text>");
}

std::string sender_prefix(int process) {
    return "p" + std::to_string(process) + "-";
}

std::string body_of(int process, int message) {
    return sender_prefix(process) + "m" + std::to_string(message);
}

TEST(ConcurrentSends, FourProcessesQueueEveryMessageIntoOneSpool) {
    constexpr int kProcesses = 4;
    constexpr int kSends = 200;
    const test::ScratchHome home;
    home.make_perch("crowded");

    Pipe reports;
    std::vector<pid_t> senders;
    for (int p = 0; p < kProcesses; ++p) {
        senders.push_back(fork_child([&] {
            for (int m = 0; m < kSends; ++m)
                write_line(reports.write_end, send_and_describe("crowded", body_of(p, m)));
            return 0;
        }));
    }
    reports.close_write();
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + 60s;
    EXPECT_TRUE(read_lines(reports.read_end, deadline, lines));
    expect_clean_exits(reap(senders, deadline));

    const Reports r = sort_reports(lines);
    EXPECT_EQ(r.queued.size(), std::size_t{kProcesses * kSends});
    EXPECT_TRUE(r.lost.empty()) << r.lost.size() << " lost, first: " << r.lost.front();
    EXPECT_TRUE(r.other.empty()) << r.other.front();

    const std::vector<std::string> bodies = spool_bodies("crowded");
    EXPECT_EQ(bodies.size(), std::size_t{kProcesses * kSends});
    EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()), r.queued);
    EXPECT_EQ(integrity_check("crowded"), "ok");
    std::printf("[ counts ] %zu sends reported queued, %zu rows found\n", r.queued.size(), bodies.size());
}

struct LockHold {
    const char* name;
    std::chrono::milliseconds hold;
    bool some_lost;  // held past the 5000 ms busy timeout
};

class SpoolLockedByAnother : public ::testing::TestWithParam<LockHold> {};

// Senders start once another process holds the spool's write lock. Within the busy timeout
// every message waits its turn; past it sends fail, and must say so.
TEST_P(SpoolLockedByAnother, NoSendClaimsSuccessWithoutItsRow) {
    constexpr int kSenders = 3;
    constexpr int kSends = 4;
    const test::ScratchHome home;
    home.make_perch("held");

    Pipe gate;
    Pipe reports;
    std::vector<pid_t> children;
    // Forked before any connection exists here: SQLite connections must not cross a fork.
    for (int p = 0; p < kSenders; ++p) {
        children.push_back(fork_child([&] {
            gate.close_write();
            char byte;
            if (::read(gate.read_end, &byte, 1) != 0) return 4;
            for (int m = 0; m < kSends; ++m)
                write_line(reports.write_end, send_and_describe("held", body_of(p, m)));
            return 0;
        }));
    }
    Pipe locked;
    children.push_back(fork_child([&] {
        gate.close_write();
        auto spool = test::open_spool("held", kivery_dir());
        if (!spool || !spool->db().exec("BEGIN IMMEDIATE")) return 5;
        if (::write(locked.write_end, "L", 1) != 1) return 7;
        std::this_thread::sleep_for(GetParam().hold);
        return spool->db().exec("COMMIT") ? 0 : 6;
    }));
    reports.close_write();
    locked.close_write();
    // One byte once the lock is held; end of file if the holder failed to take it.
    char byte = 0;
    EXPECT_EQ(::read(locked.read_end, &byte, 1), 1) << "the holder could not lock the spool";
    gate.close_write();

    const auto deadline = Clock::now() + 40s;
    std::vector<std::string> lines;
    EXPECT_TRUE(read_lines(reports.read_end, deadline, lines));
    expect_clean_exits(reap(children, deadline));

    const Reports r = sort_reports(lines);
    EXPECT_TRUE(r.other.empty()) << r.other.front();
    EXPECT_EQ(r.queued.size() + r.lost.size(), std::size_t{kSenders * kSends});
    const std::vector<std::string> bodies = spool_bodies("held");
    EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()), r.queued);
    EXPECT_EQ(bodies.size(), r.queued.size());
    if (GetParam().some_lost) {
        EXPECT_FALSE(r.lost.empty());
        EXPECT_FALSE(r.queued.empty()) << "sends after the lock went must succeed";
    } else {
        EXPECT_TRUE(r.lost.empty()) << r.lost.front();
    }
    for (const std::string& error : r.lost)
        EXPECT_TRUE(error.starts_with("could not queue message for held: ")) << error;
    EXPECT_EQ(integrity_check("held"), "ok");
    std::printf("[ counts ] held %lld ms: %zu queued, %zu reported lost, %zu rows found\n",
                static_cast<long long>(GetParam().hold.count()), r.queued.size(), r.lost.size(),
                bodies.size());
}

INSTANTIATE_TEST_SUITE_P(Hold, SpoolLockedByAnother,
                         ::testing::Values(LockHold{"WithinBusyTimeout", 1000ms, false},
                                           LockHold{"PastBusyTimeout", 6000ms, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KilledSender, EveryReportedMessageSurvivesAndTheSpoolStaysSound) {
    constexpr int kKills = 30;
    const test::ScratchHome home;
    home.make_perch("target");
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_ms(0, 100);

    Reports all;
    int kills = 0;
    for (int round = 0; round < kKills; ++round) {
        Pipe reports;
        const pid_t sender = fork_child([&]() -> int {
            for (int m = 0;; ++m)
                write_line(reports.write_end, send_and_describe("target", body_of(round, m)));
        });
        reports.close_write();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        ::kill(sender, SIGKILL);
        const int status = reap({sender}, Clock::now() + 10s).front();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describe_status(status);
        ++kills;
        std::vector<std::string> lines;
        ASSERT_TRUE(read_lines(reports.read_end, Clock::now() + 10s, lines));
        const Reports r = sort_reports(lines);
        all.queued.insert(r.queued.begin(), r.queued.end());
        all.lost.insert(all.lost.end(), r.lost.begin(), r.lost.end());
        all.other.insert(all.other.end(), r.other.begin(), r.other.end());
    }

    EXPECT_TRUE(all.lost.empty()) << all.lost.front();
    EXPECT_TRUE(all.other.empty()) << all.other.front();
    EXPECT_EQ(integrity_check("target"), "ok");
    const std::vector<std::string> bodies = spool_bodies("target");
    const std::set<std::string> stored(bodies.begin(), bodies.end());
    for (const std::string& body : all.queued)
        EXPECT_TRUE(stored.contains(body)) << "reported queued, missing: " << body;
    // Rounds run one after another and each sender sends in order, so the rows are each round's
    // first messages in order, with nothing twice; only the last of a round may lack its report
    // (the kill fell between its commit and the report).
    std::size_t next = 0;
    for (int round = 0; round < kKills; ++round) {
        std::size_t rows = 0;
        while (next < bodies.size() && bodies[next] == body_of(round, static_cast<int>(rows))) {
            ++next;
            ++rows;
        }
        const auto reported = static_cast<std::size_t>(std::ranges::count_if(
            all.queued, [&](const std::string& body) { return body.starts_with(sender_prefix(round)); }));
        EXPECT_TRUE(reported == rows || reported + 1 == rows)
            << "round " << round << ": " << rows << " rows, " << reported << " reported";
    }
    EXPECT_EQ(next, bodies.size()) << "unexpected row: " << bodies[next];

    EXPECT_EQ(send_and_describe("target", "after the kills"), "queued after the kills");
    EXPECT_EQ(spool_bodies("target").size(), bodies.size() + 1);
    std::printf("[ counts ] %d kills survived, %zu sends reported queued, %zu rows found\n", kills,
                all.queued.size(), bodies.size());
}

// --- commands while perches appear and vanish ---

void expect_json(const std::string& json, std::string& problems) {
    if (!nlohmann::json::accept(json)) problems += "not JSON: " + json + "\n";
}

void check_list(const ListOutcome& outcome, bool online_only, std::string& problems) {
    expect_json(to_json(outcome), problems);
    static const std::set<std::string> states{"listener", "vortle", "live", "zandel", "unknown"};
    for (const auto* entries : {&outcome.online, &outcome.offline}) {
        const bool online = entries == &outcome.online;
        for (std::size_t i = 0; i < entries->size(); ++i) {
            const PerchInfo& p = (*entries)[i];
            if (p.online != online) problems += "entry in the wrong list: " + p.id + "\n";
            if (!states.contains(p.state)) problems += "state not listable: " + p.state + "\n";
            if (p.is_live != (p.state == "live")) problems += "is_live disagrees with state: " + p.id + "\n";
            if (i > 0 && !((*entries)[i - 1].id < p.id)) problems += "not in byte order: " + p.id + "\n";
        }
    }
    if (online_only && !outcome.offline.empty()) problems += "offline entries despite online_only\n";
}

void check_doctor(const DoctorOutcome& outcome, std::string& problems) {
    expect_json(to_json(outcome), problems);
    std::map<std::string, std::uint32_t> counts;
    for (const DoctorCheck& check : outcome.checks) ++counts[check.status];
    // Reading the three counts adds their keys; any other status makes a fourth.
    if (counts["pass"] != outcome.pass_count || counts["warn"] != outcome.warn_count ||
        counts["fail"] != outcome.fail_count || counts.size() != 3) {
        problems += "counts disagree with the checks: " + to_json(outcome) + "\n";
    }
}

// Writes, half-writes and removes perch files at random until the deadline; the pids it
// records are our own sleepers, so a stop can only end processes this test started.
int churn(const std::vector<Pid>& sleepers, Clock::time_point until) {
    // Other churners and the stops under test change the same perches at any moment.
    constexpr std::string_view kRacing = "a step that loses a race with the others is churn too";
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    const std::vector<std::string> states{"listener", "vortle", "live",   "zandel",
                                          "drell",    "brisn",  "working"};
    while (Clock::now() < until) {
        const std::string id = "churn" + std::to_string(random() % 10);
        const Path dir = join(kivery_dir(), id);
        const std::optional<Pid> pid =
            random() % 3 ? std::optional(sleepers[random() % sleepers.size()]) : std::nullopt;
        const std::string info = test::info_json(states[random() % states.size()], pid, sleepers.front());
        switch (random() % 7) {
            case 0:
                ignore_failure(kiv::create_directories(dir), kRacing);
                ignore_failure(write_file(join(dir, "info.json"), info), kRacing);
                ignore_failure(write_file(join(dir, "ready"), ""), kRacing);
                break;
            case 1:
                ignore_failure(kiv::create_directories(dir), kRacing);
                ignore_failure(write_file(join(dir, "info.json"), info.substr(0, random() % info.size())),
                               kRacing);
                break;
            case 2:
                ignore_failure(test::spool_insert(id, "churn", "message", kivery_dir()), kRacing);
                break;
            case 3:
            case 4:
                ignore_failure(remove_tree(dir), kRacing);
                break;
            case 5:
                ignore_failure(remove_file(join(dir, random() % 2 ? "ready" : "info.json")), kRacing);
                break;
            default:
                ignore_failure(write_file(join(kivery_dir(), "plain-" + id), "not a perch"), kRacing);
                ignore_failure(remove_file(join(kivery_dir(), "plain-" + std::to_string(random() % 10))),
                               kRacing);
                break;
        }
    }
    return 0;
}

int report(const std::string& who, int rounds, const std::string& problems) {
    std::printf("[ counts ] %s: %d rounds\n", who.c_str(), rounds);
    if (problems.empty()) return 0;
    std::fprintf(stderr, "%s:\n%s", who.c_str(), problems.c_str());
    return 1;
}

TEST(CommandsUnderChurn, ListDoctorAndStopAllStayWellFormed) {
    const test::ScratchHome home;
    std::filesystem::create_directories(home.kivery());
    std::vector<test::ChildProcess> sleepers;
    std::vector<Pid> pids;
    for (int i = 0; i < 3; ++i) {
        sleepers.push_back(test::ChildProcess::spawn_sleeper());
        pids.push_back(sleepers.back().pid());
    }
    const auto until = Clock::now() + 3s;

    std::vector<pid_t> children;
    children.push_back(fork_child([&] { return churn(pids, until); }));
    children.push_back(fork_child([&] {
        std::string problems;
        int rounds = 0;
        for (; Clock::now() < until; ++rounds) {
            const bool online_only = rounds % 2;
            check_list(list_result(online_only, rounds % 3 == 0, rounds % 4 < 2), online_only, problems);
            check_doctor(doctor_result(false), problems);
        }
        return report("list and doctor", rounds, problems);
    }));
    children.push_back(fork_child([&] {
        std::string problems;
        int rounds = 0;
        for (; Clock::now() < until; ++rounds) {
            const StopOutcome outcome = stop_all();
            expect_json(to_json(outcome), problems);
            if (outcome.mode != StopMode::All) problems += "stop_all reported mode single\n";
        }
        return report("stop --all", rounds, problems);
    }));
    expect_clean_exits(reap(children, Clock::now() + 30s));
}

}  // namespace
}  // namespace kiv
