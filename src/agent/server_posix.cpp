#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/server.hpp"

namespace kiv::agent {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

SocketAddress to_address(const sockaddr_storage& storage) {
    SocketAddress address{};
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        address.is_v6 = true;
        std::memcpy(address.bytes.data(), &v6.sin6_addr, 16);
        address.port = ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        address.is_v6 = false;
        std::memcpy(address.bytes.data(), &v4.sin_addr, 4);
        address.port = ntohs(v4.sin_port);
    }
    return address;
}

}  // namespace

void close_socket(SocketHandle handle) {
    ::close(static_cast<int>(handle));
}

SocketLibrary::SocketLibrary() : ready_(true) {}
SocketLibrary::~SocketLibrary() = default;

std::expected<Listening, std::error_code> listen_on_loopback(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.handle() < 0) return std::unexpected(last_error());
    const int fd = static_cast<int>(socket.handle());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        return std::unexpected(last_error());
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return std::unexpected(last_error());
    return Listening{std::move(socket), to_address(bound)};
}

std::optional<Accepted> accept_connection(const Socket& listening) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(static_cast<int>(listening.handle()), reinterpret_cast<sockaddr*>(&peer),
                             &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Socket socket(fd);
    sockaddr_storage local{};
    length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    return Accepted{std::move(socket), to_address(peer), to_address(local)};
}

ReadResult read_some(const Socket& socket, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::recv(static_cast<int>(socket.handle()), buffer, size, 0);
        if (got > 0) return {ReadStatus::Data, static_cast<std::size_t>(got)};
        if (got == 0) return {ReadStatus::End};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadStatus::WouldBlock};
        return {ReadStatus::Failed};
    }
}

void shutdown_sending(const Socket& socket) {
    ::shutdown(static_cast<int>(socket.handle()), SHUT_WR);
}

bool wait_readable(std::span<PollItem> items, std::chrono::milliseconds limit) {
    std::vector<pollfd> fds;
    fds.reserve(items.size());
    for (const PollItem& item : items) fds.push_back(pollfd{static_cast<int>(item.handle), POLLIN, 0});
    // A termination signal interrupts the wait (no SA_RESTART), so it is seen at once.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
    if (ready <= 0) return ready == 0;
    for (std::size_t i = 0; i < fds.size(); ++i) items[i].ready = fds[i].revents != 0;
    return true;
}

}  // namespace kiv::agent
