#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "os/socket.hpp"

namespace kiv {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

struct Sockaddr {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

Sockaddr to_sockaddr(const SocketAddress& address) {
    Sockaddr out;
    if (address.is_v6) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(address.port);
        std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
        std::memcpy(&out.storage, &v6, sizeof v6);
        out.length = sizeof v6;
    } else {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(address.port);
        std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
        std::memcpy(&out.storage, &v4, sizeof v4);
        out.length = sizeof v4;
    }
    return out;
}

SocketAddress from_sockaddr(const sockaddr_storage& storage) {
    SocketAddress address{};
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &storage, sizeof v6);
        address.is_v6 = true;
        std::memcpy(address.bytes.data(), &v6.sin6_addr, 16);
        address.port = ntohs(v6.sin6_port);
    } else {
        sockaddr_in v4{};
        std::memcpy(&v4, &storage, sizeof v4);
        address.is_v6 = false;
        std::memcpy(address.bytes.data(), &v4.sin_addr, 4);
        address.port = ntohs(v4.sin_port);
    }
    return address;
}

int fd_of(const Socket& socket) {
    return static_cast<int>(socket.handle());
}

void set_linger(int fd, bool on) {
    const linger value{on ? 1 : 0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

}  // namespace

void close_socket(SocketHandle handle) {
    ::close(static_cast<int>(handle));
}

std::expected<Connecting, Error> start_connect(const SocketAddress& address) {
    const Sockaddr target = to_sockaddr(address);
    Socket socket(
        ::socket(address.is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.handle() < 0) return std::unexpected(Error::os(last_error()));
    if (::connect(fd_of(socket), reinterpret_cast<const sockaddr*>(&target.storage), target.length) == 0) {
        return Connecting{std::move(socket), ConnectState::Connected};
    }
    // A signal does not cancel a non-blocking connect; it carries on like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(Error::os(last_error()));
    return Connecting{std::move(socket), ConnectState::Pending};
}

std::expected<void, Error> connect_outcome(const Socket& socket) {
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
        return os_outcome(last_error());
    return os_outcome(std::error_code(pending, std::system_category()));
}

std::expected<IoProgress, Error> send_some(const Socket& socket, const char* bytes, std::size_t size) {
    for (;;) {
        const ssize_t sent = ::send(fd_of(socket), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return IoProgress{IoStatus::Done, static_cast<std::size_t>(sent)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return IoProgress{IoStatus::WouldBlock};
        return std::unexpected(Error::os(last_error()));
    }
}

std::expected<IoProgress, Error> read_some(const Socket& socket, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::recv(fd_of(socket), buffer, size, MSG_DONTWAIT);
        if (got > 0) return IoProgress{IoStatus::Done, static_cast<std::size_t>(got)};
        if (got == 0) return IoProgress{IoStatus::End};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return IoProgress{IoStatus::WouldBlock};
        return std::unexpected(Error::os(last_error()));
    }
}

void shutdown_sending(const Socket& socket) {
    ::shutdown(fd_of(socket), SHUT_WR);
}

void reset_on_close(const Socket& socket) {
    set_linger(fd_of(socket), true);
}

void close_in_order(Socket& socket) {
    set_linger(fd_of(socket), false);
    ::shutdown(fd_of(socket), SHUT_WR);
    socket.reset();
}

std::optional<SocketAddress> local_address(const Socket& socket) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    return from_sockaddr(local);
}

std::expected<Listening, Error> listen_on_loopback(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.handle() < 0) return std::unexpected(Error::os(last_error()));
    SocketAddress loopback{.is_v6 = false, .bytes = {127, 0, 0, 1}, .port = port};
    const Sockaddr address = to_sockaddr(loopback);
    if (::bind(fd_of(socket), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
        ::listen(fd_of(socket), SOMAXCONN) != 0) {
        return std::unexpected(Error::os(last_error()));
    }
    auto bound = local_address(socket);
    if (!bound) return std::unexpected(Error::os(last_error()));
    return Listening{std::move(socket), *bound};
}

std::expected<std::optional<Accepted>, Error> accept_connection(const Socket& listening) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    Socket socket(::accept4(fd_of(listening), reinterpret_cast<sockaddr*>(&peer), &length,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (socket.handle() < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return std::unexpected(Error::os(last_error()));
    }
    auto local = local_address(socket);
    if (!local) return std::unexpected(Error::os(last_error()));
    return Accepted{std::move(socket), from_sockaddr(peer), *local};
}

std::expected<void, Error> wait_sockets(std::span<PollItem> items, std::chrono::milliseconds limit) {
    std::vector<pollfd> fds;
    fds.reserve(items.size());
    for (const PollItem& item : items) {
        fds.push_back(
            pollfd{static_cast<int>(item.handle), static_cast<short>(item.want_write ? POLLOUT : POLLIN), 0});
    }
    // A termination signal interrupts the wait (no SA_RESTART), so it is seen at once.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
    if (ready < 0) return std::unexpected(Error::os(last_error()));
    if (ready == 0) return {};
    for (std::size_t i = 0; i < fds.size(); ++i) items[i].ready = fds[i].revents != 0;
    return {};
}

}  // namespace kiv
