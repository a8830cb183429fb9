#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/blocking_client.hpp"
#include "wire/protocol.hpp"

namespace kiv {
namespace {

using namespace test;

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A loopback listener on an ephemeral port; the kernel completes handshakes into its backlog.
struct Listener {
    Fd socket;
    std::string address;

    explicit Listener(bool v6 = false, int backlog = 16)
        : socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)) {
        if (socket.fd < 0) throw std::runtime_error("socket");
        sockaddr_storage storage{};
        socklen_t size = 0;
        if (v6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(storage);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            size = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(storage);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof a;
        }
        if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
            ::listen(socket.fd, backlog) != 0 ||
            ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
            throw std::runtime_error("bind/listen");
        }
        const std::string port = std::to_string(ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                                                         : reinterpret_cast<sockaddr_in&>(storage).sin_port));
        address = v6 ? "[::1]:" + port : "127.0.0.1:" + port;
    }

    int accept_one() const { return ::accept(socket.fd, nullptr, nullptr); }
};

// Everything the peer sent until it closed.
std::string read_to_end(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(Frame, RefusedConnectionIsAConnectionErrorAtOnce) {
    std::string address;
    {
        const Listener closed;
        address = closed.address;
    }
    const auto start = Clock::now();
    auto result = connect_agent(address);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Os);
    EXPECT_EQ(result.error().code, std::errc::connection_refused);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

// A full backlog makes Linux drop further SYNs: the attempt neither completes nor is refused.
TEST(Frame, SilentAddressTimesOutAfterTwoSeconds) {
    const Listener listener(false, 0);
    const auto parsed = parse_socket_address(listener.address);
    ASSERT_TRUE(parsed);
    std::vector<TcpStream> filling;
    for (int i = 0; i < 8; ++i) {
        auto started = start_connect(*parsed);
        ASSERT_TRUE(started) << started.error().message;
        filling.push_back(std::move(started->socket));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto start = Clock::now();
    auto result = connect_agent(listener.address);
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Os);
    EXPECT_EQ(result.error().code, std::errc::timed_out);
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

TEST(Frame, PayloadAboveTheFrameLimitIsRefusedBeforeWriting) {
    const Listener listener;
    {
        auto stream = connect_agent(listener.address);
        ASSERT_TRUE(stream);
        // The payload adds a line feed, and with a sender the header line.
        const std::string body(kMaxPayload, 'x');
        for (std::string_view sender : {std::string_view{}, std::string_view{"s"}}) {
            const std::size_t header = sender.empty() ? 0 : kReplyTo.size() + sender.size() + 1;
            auto result = write_message(*stream, sender, std::string_view(body).substr(header));
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, FrameError::PayloadTooLarge);
        }
        EXPECT_TRUE(encode_frame("s", std::string_view(body).substr(kReplyTo.size() + 3)));
    }
    const Fd peer(listener.accept_one());
    EXPECT_EQ(read_to_end(peer.fd), "");
}

TEST(Frame, ClosedPeerGivesAnErrorNotSigpipe) {
    const Listener listener;
    auto stream = connect_agent(listener.address);
    ASSERT_TRUE(stream);
    { const Fd peer(listener.accept_one()); }
    const std::string body(1 << 20, 'b');
    // The first writes may still be accepted; the reset makes a later one fail.
    std::expected<void, Error> result;
    for (int i = 0; i < 10 && result; ++i) result = write_message(*stream, "", body);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().code == std::errc::broken_pipe ||
                result.error().code == std::errc::connection_reset)
        << result.error().message;
    // Once more on the dead connection: this is where a signal would be raised.
    EXPECT_FALSE(write_message(*stream, "", "x"));
}

TEST(Frame, PeerThatNeverReadsTimesTheWriteOut) {
    const Listener listener;
    auto stream = connect_agent(listener.address);
    ASSERT_TRUE(stream);
    const Fd peer(listener.accept_one());
    const int small = 4096;
    ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(static_cast<int>(stream->handle()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    const auto start = Clock::now();
    auto result = write_message(*stream, "", std::string(16 << 20, 'w'));
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, std::errc::timed_out);
    EXPECT_GE(waited, kWriteTimeout);
    // Building the 16 MiB frame and the last bits of progress count too: a generous margin, so
    // that a loaded machine cannot fail it.
    EXPECT_LT(waited, kWriteTimeout + std::chrono::seconds(5));
}

}  // namespace
}  // namespace kiv
