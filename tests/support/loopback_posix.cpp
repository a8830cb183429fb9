#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/loopback.hpp"

namespace kiv::test {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

sockaddr_in loopback_v4(std::uint16_t port) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
    return v4;
}

}  // namespace

void close_socket(SocketHandle handle) {
    ::close(static_cast<int>(handle));
}

std::optional<Listening> listen_on_loopback(LoopbackListener::Family family, int backlog) {
    const bool v6 = family == LoopbackListener::Family::V6;
    Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage bound{};
    socklen_t length = 0;
    if (v6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        length = sizeof address;
        std::memcpy(&bound, &address, length);
    } else {
        const sockaddr_in address = loopback_v4(0);
        length = sizeof address;
        std::memcpy(&bound, &address, length);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&bound), length) != 0) return std::nullopt;
    if (::listen(fd.get(), backlog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    const std::uint16_t port = v6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    return Listening{fd.release(), port};
}

Filler connect_filler(std::uint16_t port) {
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_in target = loopback_v4(port);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (errno != EINPROGRESS) return Filler{FillerOutcome::Refused, -1};
        pollfd pfd{client.get(), POLLOUT, 0};
        if (::poll(&pfd, 1, 100) == 0) return Filler{FillerOutcome::Hanging, -1};
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return Filler{FillerOutcome::Refused, -1};
        }
    }
    return Filler{FillerOutcome::Connected, client.release()};
}

bool readable_within(SocketHandle handle, int timeout_ms) {
    pollfd entry{static_cast<int>(handle), POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
}

SocketHandle accept_connection(SocketHandle listening) {
    const int peer = ::accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_CLOEXEC);
    return peer < 0 ? -1 : peer;
}

long receive_some(SocketHandle handle, char* buffer, std::size_t size) {
    return static_cast<long>(::recv(static_cast<int>(handle), buffer, size, 0));
}

}  // namespace kiv::test
