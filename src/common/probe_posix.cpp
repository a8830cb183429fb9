#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/probe.hpp"

namespace kiv {

namespace {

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

bool connect_succeeded(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

void close_probe_socket(ProbeHandle handle) {
    ::close(static_cast<int>(handle));
}

ProbeNetwork::ProbeNetwork() : ready_(true) {}
ProbeNetwork::~ProbeNetwork() = default;

ProbeStart start_probe(const SocketAddress& address) {
    const Sockaddr target = to_sockaddr(address);
    const int fd =
        ::socket(address.is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ProbeStart{ProbeState::Failed, ProbeSocket()};
    ProbeSocket socket(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.storage), target.length) == 0) {
        return ProbeStart{ProbeState::Connected, ProbeSocket()};
    }
    if (errno != EINPROGRESS) return ProbeStart{ProbeState::Failed, ProbeSocket()};
    return ProbeStart{ProbeState::Pending, std::move(socket)};
}

std::optional<std::vector<ProbeState>> wait_probes(std::span<const ProbeHandle> handles,
                                                   std::chrono::microseconds timeout) {
    std::vector<pollfd> fds;
    for (ProbeHandle handle : handles) fds.push_back(pollfd{static_cast<int>(handle), POLLOUT, 0});
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(timeout);
    std::vector<ProbeState> states(handles.size(), ProbeState::Pending);
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready < 0) {
        if (errno == EINTR) return states;
        return std::nullopt;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const bool connected = (fds[i].revents & POLLOUT) != 0 && connect_succeeded(fds[i].fd);
        states[i] = connected ? ProbeState::Connected : ProbeState::Failed;
    }
    return states;
}

}  // namespace kiv
