#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "common/db.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "kiv/send.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

using test::ChildProcess;
using test::ScratchHome;
using test::write_text;

struct Fd {
    int fd;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool readable_within(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
}

// A TCP listener on 127.0.0.1 with a port of the system's choosing.
class FrameReceiver {
public:
    FrameReceiver() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_.fd < 0 || ::bind(socket_.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(socket_.fd, 4) != 0 ||
            ::getsockname(socket_.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Everything the next connection sends until it closes; nullopt when none comes.
    std::optional<std::string> receive() const {
        if (!readable_within(socket_.fd, 2000)) return std::nullopt;
        Fd peer(::accept(socket_.fd, nullptr, nullptr));
        if (peer.fd < 0) return std::nullopt;
        std::string received;
        char buffer[4096];
        while (readable_within(peer.fd, 2000)) {
            const ssize_t got = ::read(peer.fd, buffer, sizeof buffer);
            if (got <= 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        return received;
    }

    bool has_waiting_connection() const { return readable_within(socket_.fd, 0); }

private:
    Fd socket_;
    std::uint16_t port_ = 0;
};

void register_agent(std::string_view id, std::string_view address, Pid pid) {
    auto registry = open_registry(kivery_dir());
    if (!registry) throw std::runtime_error(registry.error().message);
    auto stmt = Stmt::prepare(registry->db,
                              "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'x')");
    if (!stmt || !stmt->bind(1, id) || !stmt->bind(2, address) || !stmt->bind(3, std::int64_t{pid}) ||
        !stmt->step()) {
        throw std::runtime_error("cannot register agent");
    }
}

std::string frame(std::string_view payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string bytes{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                      static_cast<char>(size >> 8), static_cast<char>(size)};
    return bytes.append(payload);
}

// Delivery over TCP leaves the spool alone; the status still follows the ready marker.
TEST(SendPosix, RegisteredListenerGetsExactlyOneFrame) {
    ScratchHome home;
    ChildProcess agent = ChildProcess::spawn_sleeper();
    struct Case {
        const char* target;
        bool ready;
        const char* sender;
        SendStatus status;
        std::string expected_frame;
    };
    const Case cases[] = {
        {"online", true, "test-from", SendStatus::Sent, frame("__REPLY_TO__:test-from\nhello\n")},
        {"no-ready", false, "", SendStatus::Queued, frame("hello\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const FrameReceiver listener;
        const Path dir = home.make_perch(c.target);
        write_text(dir / "info.json", test::info_json("listener", agent.pid()));
        if (c.ready) write_text(dir / "ready", "");
        register_agent(c.target, listener.address(), agent.pid());

        const auto outcome = send_result(c.target, c.sender, "  hello ");
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->status, c.status);
        EXPECT_EQ(listener.receive(), c.expected_frame);
        EXPECT_FALSE(listener.has_waiting_connection());
        EXPECT_FALSE(path_exists(dir / "spool.db"));
        EXPECT_FALSE(path_exists(dir / ".has-messages"));
    }
}

TEST(SendPosix, UnreachableAgentFallsBackToTheSpool) {
    ScratchHome home;
    ChildProcess agent = ChildProcess::spawn_sleeper();
    const std::string refused = FrameReceiver().address();  // closed again at once
    struct Case {
        const char* target;
        std::string address;
        Pid pid;
        bool row_stays;
    };
    const Case cases[] = {
        {"refused-dead", refused, test::dead_pid(), false},
        {"refused-live", refused, agent.pid(), true},
        {"unparsable-dead", "localhost:80", test::dead_pid(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Path dir = home.make_perch(c.target);
        register_agent(c.target, c.address, c.pid);

        const auto outcome = send_result(c.target, "alice", "hello");
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->status, SendStatus::Queued);
        EXPECT_EQ(registry_address(c.target, kivery_dir()).has_value(), c.row_stays);
        EXPECT_EQ(Spool::pending_count_dir(dir).value_or(-1), 1);
    }
}

}  // namespace
}  // namespace kiv
