// winsock2.h must come before the other Winsock headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <climits>
#include <cstring>
#include <vector>

#include "agent/server.hpp"

namespace kiv::agent {

namespace {

std::error_code last_error() {
    return {::WSAGetLastError(), std::system_category()};
}

SocketAddress to_address(const sockaddr_storage& storage) {
    SocketAddress address{};
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        address.is_v6 = true;
        std::memcpy(address.bytes.data(), &v6.sin6_addr, 16);
        address.port = ::ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        address.is_v6 = false;
        std::memcpy(address.bytes.data(), &v4.sin_addr, 4);
        address.port = ::ntohs(v4.sin_port);
    }
    return address;
}

bool make_non_blocking(SOCKET socket) {
    u_long non_blocking = 1;
    return ::ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

}  // namespace

void close_socket(SocketHandle handle) {
    ::closesocket(static_cast<SOCKET>(handle));
}

SocketLibrary::SocketLibrary() {
    WSADATA data{};
    ready_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

SocketLibrary::~SocketLibrary() {
    if (ready_) ::WSACleanup();
}

std::expected<Listening, std::error_code> listen_on_loopback(std::uint16_t port) {
    const SOCKET raw =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (raw == INVALID_SOCKET) return std::unexpected(last_error());
    Socket socket(static_cast<SocketHandle>(raw));
    // Without it Windows lets another socket bind the same port and take over connections.
    BOOL exclusive = TRUE;
    ::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    address.sin_port = ::htons(port);
    if (::bind(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(raw, SOMAXCONN) != 0 || !make_non_blocking(raw)) {
        return std::unexpected(last_error());
    }
    sockaddr_storage bound{};
    int length = sizeof bound;
    if (::getsockname(raw, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return std::unexpected(last_error());
    return Listening{std::move(socket), to_address(bound)};
}

std::optional<Accepted> accept_connection(const Socket& listening) {
    sockaddr_storage peer{};
    int length = sizeof peer;
    const SOCKET raw =
        ::accept(static_cast<SOCKET>(listening.handle()), reinterpret_cast<sockaddr*>(&peer), &length);
    if (raw == INVALID_SOCKET) return std::nullopt;
    Socket socket(static_cast<SocketHandle>(raw));
    ::SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0);
    sockaddr_storage local{};
    length = sizeof local;
    if (!make_non_blocking(raw) || ::getsockname(raw, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return std::nullopt;
    }
    return Accepted{std::move(socket), to_address(peer), to_address(local)};
}

ReadResult read_some(const Socket& socket, char* buffer, std::size_t size) {
    const int chunk = static_cast<int>(size < INT_MAX ? size : INT_MAX);
    const int got = ::recv(static_cast<SOCKET>(socket.handle()), buffer, chunk, 0);
    if (got > 0) return {ReadStatus::Data, static_cast<std::size_t>(got)};
    if (got == 0) return {ReadStatus::End};
    if (::WSAGetLastError() == WSAEWOULDBLOCK) return {ReadStatus::WouldBlock};
    return {ReadStatus::Failed};
}

void shutdown_sending(const Socket& socket) {
    ::shutdown(static_cast<SOCKET>(socket.handle()), SD_SEND);
}

bool wait_readable(std::span<PollItem> items, std::chrono::milliseconds limit) {
    std::vector<WSAPOLLFD> fds;
    fds.reserve(items.size());
    for (const PollItem& item : items)
        fds.push_back(WSAPOLLFD{static_cast<SOCKET>(item.handle), POLLRDNORM, 0});
    const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(limit.count()));
    if (ready == SOCKET_ERROR) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) items[i].ready = fds[i].revents != 0;
    return true;
}

}  // namespace kiv::agent
