// select's sets must hold every connection a listener serves, and its listening socket.
#define FD_SETSIZE 1024
// winsock2.h must come before the other Winsock headers.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstring>

#include "os/socket.hpp"

namespace kiv {

namespace {

std::error_code wsa_error(int code) {
    return {code, std::system_category()};
}
std::error_code last_error() {
    return wsa_error(::WSAGetLastError());
}

SOCKET raw(const Socket& socket) {
    return static_cast<SOCKET>(socket.handle());
}

struct Sockaddr {
    SOCKADDR_STORAGE storage{};
    int length = 0;
};

Sockaddr to_sockaddr(const SocketAddress& address) {
    Sockaddr out;
    if (address.is_v6) {
        SOCKADDR_IN6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = ::htons(address.port);
        std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
        std::memcpy(&out.storage, &v6, sizeof v6);
        out.length = sizeof v6;
    } else {
        SOCKADDR_IN v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = ::htons(address.port);
        std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
        std::memcpy(&out.storage, &v4, sizeof v4);
        out.length = sizeof v4;
    }
    return out;
}

SocketAddress from_sockaddr(const SOCKADDR_STORAGE& storage) {
    SocketAddress address{};
    if (storage.ss_family == AF_INET6) {
        SOCKADDR_IN6 v6{};
        std::memcpy(&v6, &storage, sizeof v6);
        address.is_v6 = true;
        std::memcpy(address.bytes.data(), &v6.sin6_addr, 16);
        address.port = ::ntohs(v6.sin6_port);
    } else {
        SOCKADDR_IN v4{};
        std::memcpy(&v4, &storage, sizeof v4);
        address.is_v6 = false;
        std::memcpy(address.bytes.data(), &v4.sin_addr, 4);
        address.port = ::ntohs(v4.sin_port);
    }
    return address;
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

bool make_non_blocking(SOCKET socket) {
    u_long non_blocking = 1;
    return ::ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

// A new non-blocking socket, not inherited, holding its own library reference.
std::expected<Socket, Error> open_socket(int family) {
    WSADATA data{};
    if (const int started = ::WSAStartup(MAKEWORD(2, 2), &data); started != 0) {
        return std::unexpected(Error::os(wsa_error(started)));
    }
    const SOCKET handle =
        ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) {
        const std::error_code error = last_error();
        ::WSACleanup();
        return std::unexpected(Error::os(error));
    }
    Socket socket(static_cast<SocketHandle>(handle));
    if (!make_non_blocking(handle)) return std::unexpected(Error::os(last_error()));
    return socket;
}

void set_linger(SOCKET socket, bool on) {
    const linger value{static_cast<u_short>(on ? 1 : 0), 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value);
}

// Wine's TCP table names a socket's owner only while the process holds the socket's host
// descriptor. A listening socket gets it from an option set once it listens (not from bind,
// listen or getsockname, nor from an option set before bind). Senders refuse a listener whose
// owner is not named, so ours sets SO_KEEPALIVE to its default: nothing changes on Windows.
void credit_to_this_process(SOCKET listening) {
    const BOOL keepalive = FALSE;
    ::setsockopt(listening, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&keepalive),
                 sizeof keepalive);
}

int chunk_of(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

void close_socket(SocketHandle handle) {
    ::closesocket(static_cast<SOCKET>(handle));
    ::WSACleanup();
}

std::expected<Connecting, Error> start_connect(const SocketAddress& address) {
    auto socket = open_socket(address.is_v6 ? AF_INET6 : AF_INET);
    if (!socket) return std::unexpected(socket.error());
    if (is_loopback(address)) skip_syn_retransmissions(raw(*socket));
    const Sockaddr target = to_sockaddr(address);
    if (::connect(raw(*socket), reinterpret_cast<const sockaddr*>(&target.storage), target.length) == 0) {
        return Connecting{std::move(*socket), ConnectState::Connected};
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(Error::os(last_error()));
    return Connecting{std::move(*socket), ConnectState::Pending};
}

std::expected<void, Error> connect_outcome(const Socket& socket) {
    int pending = 0;
    int size = sizeof pending;
    if (::getsockopt(raw(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size) != 0) {
        return os_outcome(last_error());
    }
    if (pending != 0) return os_outcome(wsa_error(pending));
    // Settled without a pending error yet without a peer: still not a connection.
    SOCKADDR_STORAGE peer{};
    int length = sizeof peer;
    if (::getpeername(raw(socket), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return os_outcome(wsa_error(WSAECONNREFUSED));
    }
    return {};
}

std::expected<IoProgress, Error> send_some(const Socket& socket, const char* bytes, std::size_t size) {
    const int sent = ::send(raw(socket), bytes, chunk_of(size), 0);
    if (sent != SOCKET_ERROR) return IoProgress{IoStatus::Done, static_cast<std::size_t>(sent)};
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR) return IoProgress{IoStatus::WouldBlock};
    return std::unexpected(Error::os(wsa_error(error)));
}

std::expected<IoProgress, Error> read_some(const Socket& socket, char* buffer, std::size_t size) {
    const int got = ::recv(raw(socket), buffer, chunk_of(size), 0);
    if (got > 0) return IoProgress{IoStatus::Done, static_cast<std::size_t>(got)};
    if (got == 0) return IoProgress{IoStatus::End};
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR) return IoProgress{IoStatus::WouldBlock};
    return std::unexpected(Error::os(wsa_error(error)));
}

void shutdown_sending(const Socket& socket) {
    ::shutdown(raw(socket), SD_SEND);
}

void reset_on_close(const Socket& socket) {
    set_linger(raw(socket), true);
}

void close_in_order(Socket& socket) {
    set_linger(raw(socket), false);
    ::shutdown(raw(socket), SD_SEND);
    socket.reset();
}

std::optional<SocketAddress> local_address(const Socket& socket) {
    SOCKADDR_STORAGE local{};
    int length = sizeof local;
    if (::getsockname(raw(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    return from_sockaddr(local);
}

std::expected<Listening, Error> listen_on_loopback(std::uint16_t port) {
    auto socket = open_socket(AF_INET);
    if (!socket) return std::unexpected(socket.error());
    // Without it Windows lets another socket bind the same port and take over connections.
    BOOL exclusive = TRUE;
    ::setsockopt(raw(*socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    const Sockaddr address =
        to_sockaddr(SocketAddress{.is_v6 = false, .bytes = {127, 0, 0, 1}, .port = port});
    if (::bind(raw(*socket), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
        ::listen(raw(*socket), SOMAXCONN) != 0) {
        return std::unexpected(Error::os(last_error()));
    }
    credit_to_this_process(raw(*socket));
    auto bound = local_address(*socket);
    if (!bound) return std::unexpected(Error::os(last_error()));
    return Listening{std::move(*socket), *bound};
}

std::expected<std::optional<Accepted>, Error> accept_connection(const Socket& listening) {
    WSADATA data{};
    if (const int started = ::WSAStartup(MAKEWORD(2, 2), &data); started != 0) {
        return std::unexpected(Error::os(wsa_error(started)));
    }
    SOCKADDR_STORAGE peer{};
    int length = sizeof peer;
    const SOCKET handle = ::accept(raw(listening), reinterpret_cast<sockaddr*>(&peer), &length);
    if (handle == INVALID_SOCKET) {
        const int error = ::WSAGetLastError();
        ::WSACleanup();
        if (error == WSAEWOULDBLOCK) return std::nullopt;
        return std::unexpected(Error::os(wsa_error(error)));
    }
    Socket socket(static_cast<SocketHandle>(handle));
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
    if (!make_non_blocking(handle)) return std::unexpected(Error::os(last_error()));
    auto local = local_address(socket);
    if (!local) return std::unexpected(Error::os(last_error()));
    return Accepted{std::move(socket), from_sockaddr(peer), *local};
}

// select rather than WSAPoll: older WSAPoll never reports a refused non-blocking connect.
std::expected<void, Error> wait_sockets(std::span<PollItem> items, std::chrono::milliseconds limit) {
    if (items.size() > FD_SETSIZE) items = items.first(FD_SETSIZE);
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const PollItem& item : items) {
        const auto handle = static_cast<SOCKET>(item.handle);
        FD_SET(handle, item.want_write ? &writable : &readable);
        FD_SET(handle, &failed);
    }
    timeval timeout{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000 * 1000)};
    if (items.empty()) {
        ::Sleep(static_cast<DWORD>(limit.count()));
        return {};
    }
    const int ready = ::select(0, &readable, &writable, &failed, &timeout);
    if (ready == SOCKET_ERROR) return std::unexpected(Error::os(last_error()));
    for (PollItem& item : items) {
        const auto handle = static_cast<SOCKET>(item.handle);
        item.ready = FD_ISSET(handle, &readable) || FD_ISSET(handle, &writable) || FD_ISSET(handle, &failed);
    }
    return {};
}

}  // namespace kiv
