#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/protocol.hpp"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code os_error(int code) {
    return std::error_code(code, std::system_category());
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::unexpected<ConnectError> connection_error(std::error_code error) {
    return std::unexpected(ConnectError{ConnectErrorKind::Connection, error});
}

// Waits for the non-blocking connect to finish; EINTR resumes with the time that is left.
std::error_code wait_connected(int fd, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return os_error(errno);
        if (ready == 0) return std::make_error_code(std::errc::timed_out);
        int pending = 0;
        socklen_t size = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return os_error(errno);
        return pending == 0 ? std::error_code() : os_error(pending);
    }
}

}  // namespace

TcpStream::TcpStream(TcpStream&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, kInvalid);
    }
    return *this;
}

TcpStream::~TcpStream() {
    if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
}

std::expected<TcpStream, ConnectError> connect_socket(const SocketAddress& address,
                                                      std::chrono::milliseconds limit) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.is_v6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(address.port);
        std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(address.port);
        std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
        length = sizeof v4;
    }
    Socket socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) return connection_error(os_error(errno));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        // A signal does not cancel a non-blocking connect; it carries on like EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) return connection_error(os_error(errno));
        if (const std::error_code error = wait_connected(socket.get(), limit)) return connection_error(error);
    }
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return connection_error(os_error(errno));
    }
    return TcpStream(socket.release());
}

std::expected<void, std::error_code> write_all(TcpStream& stream, std::string_view bytes) {
    const int fd = static_cast<int>(stream.handle());
    return write_whole(bytes, [fd](std::string_view rest) {
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return WriteAttempt::accepted(static_cast<std::size_t>(sent));
        if (errno == EINTR) return WriteAttempt::retry();
        if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteAttempt::failed(os_error(errno));
        // The time-out counts from the last progress, so a slow but steady reader is not cut off.
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(kWriteTimeout.count()));
        if (ready == 0) return WriteAttempt::failed(std::make_error_code(std::errc::timed_out));
        if (ready < 0 && errno != EINTR) return WriteAttempt::failed(os_error(errno));
        return WriteAttempt::retry();
    });
}

ReceiverEnd await_receiver(TcpStream& stream) {
    const int fd = static_cast<int>(stream.handle());
    if (::shutdown(fd, SHUT_WR) != 0) return ReceiverEnd::Reset;
    const auto deadline = Clock::now() + kReceiverCloseTimeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ReceiverEnd::Silent;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return ReceiverEnd::Reset;
        if (ready == 0) return ReceiverEnd::Silent;
        // Anything the receiver sends is not for us; its end is what we wait for.
        char discard[256];
        const ssize_t got = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (got == 0) return ReceiverEnd::Closed;
        if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return ReceiverEnd::Reset;
    }
}

}  // namespace kiv
