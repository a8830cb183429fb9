// winsock2.h must come before the other Winsock headers.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "common/protocol.hpp"

namespace kiv {
namespace {

std::error_code wsa_error(int code) {
    return std::error_code(code, std::system_category());
}
std::error_code last_wsa_error() {
    return wsa_error(::WSAGetLastError());
}

// One Winsock start-up reference, per connection attempt or stream; nothing process-wide.
class WinsockSession {
public:
    WinsockSession() {
        WSADATA data{};
        error_ = ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
    ~WinsockSession() {
        if (error_ == 0 && !released_) ::WSACleanup();
    }
    int error() const { return error_; }
    // The reference now belongs to a TcpStream.
    void release() { released_ = true; }

private:
    int error_ = 0;
    bool released_ = false;
};

class Socket {
public:
    explicit Socket(SOCKET socket) : socket_(socket) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }
    SOCKET get() const { return socket_; }
    SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }

private:
    SOCKET socket_;
};

void close_stream(TcpStream::Handle handle) {
    if (handle == TcpStream::kInvalid) return;
    ::closesocket(static_cast<SOCKET>(handle));
    ::WSACleanup();
}

std::unexpected<ConnectError> connection_error(std::error_code error) {
    return std::unexpected(ConnectError{ConnectErrorKind::Connection, error});
}

bool is_loopback(const SocketAddress& address) {
    if (!address.is_v6) return address.bytes[0] == 127;
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(address.bytes.data(), kLoopback, 16) == 0) return true;
    return std::memcmp(address.bytes.data(), kMappedPrefix, 12) == 0 && address.bytes[12] == 127;
}

// Windows retries a refused SYN for about two seconds; on loopback nobody needs that, so a
// refused local connect fails at once. Failure only means the default behaviour.
void skip_syn_retransmissions(SOCKET socket) {
    TCP_INITIAL_RTO_PARAMETERS rto{TCP_INITIAL_RTO_UNSPECIFIED_RTT, TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
    DWORD returned = 0;
    ::WSAIoctl(socket, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr, nullptr);
}

// select() rather than WSAPoll: older WSAPoll never reports a failed connect.
std::error_code wait_connected(SOCKET socket, std::chrono::milliseconds limit) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval timeout{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000 * 1000)};
    const int ready = ::select(0, nullptr, &writable, &failed, &timeout);
    if (ready == SOCKET_ERROR) return last_wsa_error();
    if (ready == 0) return wsa_error(WSAETIMEDOUT);
    int pending = 0;
    int size = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size) != 0) {
        return last_wsa_error();
    }
    if (pending != 0) return wsa_error(pending);
    // Reported as failed without a pending error: still not a connection.
    if (FD_ISSET(socket, &failed)) return wsa_error(WSAECONNREFUSED);
    return {};
}

}  // namespace

TcpStream::TcpStream(TcpStream&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        close_stream(handle_);
        handle_ = std::exchange(other.handle_, kInvalid);
    }
    return *this;
}

TcpStream::~TcpStream() {
    close_stream(handle_);
}

std::expected<TcpStream, ConnectError> connect_socket(const SocketAddress& address,
                                                      std::chrono::milliseconds limit) {
    WinsockSession session;
    if (session.error() != 0) return connection_error(wsa_error(session.error()));
    sockaddr_storage storage{};
    int length = 0;
    if (address.is_v6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = ::htons(address.port);
        std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = ::htons(address.port);
        std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
        length = sizeof v4;
    }
    Socket socket(
        ::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (socket.get() == INVALID_SOCKET) return connection_error(last_wsa_error());
    if (is_loopback(address)) skip_syn_retransmissions(socket.get());
    u_long non_blocking = 1;
    if (::ioctlsocket(socket.get(), FIONBIO, &non_blocking) != 0) return connection_error(last_wsa_error());
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return connection_error(last_wsa_error());
        if (const std::error_code error = wait_connected(socket.get(), limit)) return connection_error(error);
    }
    u_long blocking = 0;
    if (::ioctlsocket(socket.get(), FIONBIO, &blocking) != 0) return connection_error(last_wsa_error());
    session.release();
    return TcpStream(static_cast<TcpStream::Handle>(socket.release()));
}

std::expected<void, std::error_code> write_all(TcpStream& stream, std::string_view bytes) {
    const auto socket = static_cast<SOCKET>(stream.handle());
    // Non-blocking sends and select() give the same rule as elsewhere: the time-out counts from
    // the last progress. SO_SNDTIMEO would leave the socket in an undefined state.
    u_long non_blocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return std::unexpected(last_wsa_error());
    return write_whole(bytes, [socket](std::string_view rest) {
        const int chunk = static_cast<int>(std::min<std::size_t>(rest.size(), INT_MAX));
        const int sent = ::send(socket, rest.data(), chunk, 0);
        if (sent != SOCKET_ERROR) return WriteAttempt::accepted(static_cast<std::size_t>(sent));
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) return WriteAttempt::retry();
        if (error != WSAEWOULDBLOCK) return WriteAttempt::failed(wsa_error(error));
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(socket, &writable);
        timeval timeout{static_cast<long>(kWriteTimeout.count() / 1000),
                        static_cast<long>(kWriteTimeout.count() % 1000 * 1000)};
        const int ready = ::select(0, nullptr, &writable, nullptr, &timeout);
        if (ready == 0) return WriteAttempt::failed(wsa_error(WSAETIMEDOUT));
        if (ready == SOCKET_ERROR) return WriteAttempt::failed(last_wsa_error());
        return WriteAttempt::retry();
    });
}

ReceiverEnd await_receiver(TcpStream& stream) {
    const auto socket = static_cast<SOCKET>(stream.handle());
    if (::shutdown(socket, SD_SEND) != 0) return ReceiverEnd::Reset;
    const auto deadline = std::chrono::steady_clock::now() + kReceiverCloseTimeout;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ReceiverEnd::Silent;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket, &readable);
        timeval timeout{static_cast<long>(left.count() / 1000),
                        static_cast<long>(left.count() % 1000 * 1000)};
        const int ready = ::select(0, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) return ReceiverEnd::Reset;
        if (ready == 0) return ReceiverEnd::Silent;
        // Anything the receiver sends is not for us; its end is what we wait for.
        char discard[256];
        const int got = ::recv(socket, discard, sizeof discard, 0);
        if (got == 0) return ReceiverEnd::Closed;
        if (got == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK) return ReceiverEnd::Reset;
    }
}

}  // namespace kiv
