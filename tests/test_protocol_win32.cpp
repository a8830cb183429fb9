// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/protocol.hpp"
#include "support/loopback.hpp"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// An accepted connection; the listener's Winsock reference covers it.
struct Socket {
    SOCKET socket;
    explicit Socket(SOCKET value) : socket(value) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (socket != INVALID_SOCKET) ::closesocket(socket);
    }
};

struct Listener {
    test::Listening listening;
    std::string address;

    Listener() : listening(listen_or_throw()), address("127.0.0.1:" + std::to_string(listening.port)) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { test::close_socket(listening.handle); }

    static test::Listening listen_or_throw() {
        auto listening = test::listen_on_loopback(test::LoopbackListener::Family::V4, 16);
        if (!listening) throw std::runtime_error("cannot listen on loopback");
        return *listening;
    }
    // Gives up after a while, so that a failed connect fails the test instead of hanging it.
    SOCKET accept_one() const {
        const auto socket = static_cast<SOCKET>(listening.handle);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket, &readable);
        timeval limit{5, 0};
        if (::select(0, &readable, nullptr, nullptr, &limit) != 1) return INVALID_SOCKET;
        return ::accept(socket, nullptr, nullptr);
    }
};

std::string read_to_end(SOCKET socket) {
    std::string all;
    char buffer[4096];
    for (;;) {
        const int n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string frame_received(const Listener& listener, std::string_view sender, std::string_view body) {
    std::string received;
    std::thread reader([&] {
        const Socket peer(listener.accept_one());
        received = read_to_end(peer.socket);
    });
    {
        auto stream = connect_agent(listener.address);
        EXPECT_TRUE(stream) << stream.error().os_error.message();
        if (stream) {
            auto written = write_message(*stream, sender, body);
            EXPECT_TRUE(written) << written.error().message();
        }
    }
    reader.join();
    return received;
}

TEST(WinsockFrame, ListenerReceivesLengthThenPayload) {
    const Listener listener;
    EXPECT_EQ(frame_received(listener, "test-from", "hello"),
              std::string("\x00\x00\x00\x1D", 4) + "__REPLY_TO__:test-from\nhello\n");
    EXPECT_EQ(frame_received(listener, "", "\xC3\xA9"), std::string("\x00\x00\x00\x03", 4) + "\xC3\xA9\n");
    const std::string big(300000, 'z');
    const std::string received = frame_received(listener, "", big);
    EXPECT_EQ(received.substr(0, 4), std::string("\x00\x04\x93\xE1", 4));
    EXPECT_EQ(received.size(), 4 + big.size() + 1);
}

// The fixture has given back its Winsock reference by now, so a refusal (rather than
// WSANOTINITIALISED) shows that the core started Winsock before its first socket.
TEST(WinsockFrame, RefusedLoopbackConnectFailsAtOnceWithTheRefusal) {
    const std::string address = test::closed_loopback_address();
    const auto start = Clock::now();
    auto result = connect_agent(address);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ConnectErrorKind::Connection);
    EXPECT_EQ(result.error().os_error.value(), WSAECONNREFUSED) << result.error().os_error.message();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(WinsockFrame, ClosedPeerGivesTheWriteError) {
    const Listener listener;
    auto stream = connect_agent(listener.address);
    ASSERT_TRUE(stream);
    {
        const Socket peer(listener.accept_one());
        // An abortive close: the peer resets the connection instead of a graceful end.
        const linger abort{1, 0};
        ::setsockopt(peer.socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    }
    const std::string body(1 << 20, 'b');
    std::expected<void, std::error_code> result;
    for (int i = 0; i < 10 && result; ++i) result = write_message(*stream, "", body);
    ASSERT_FALSE(result);
    const int code = result.error().value();
    EXPECT_TRUE(code == WSAECONNRESET || code == WSAECONNABORTED) << result.error().message();
    EXPECT_FALSE(write_message(*stream, "", "x"));
}

}  // namespace
}  // namespace kiv
