// select's sets must hold one whole batch of attempts.
#define FD_SETSIZE 256
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "common/probe.hpp"

namespace kiv {

namespace {

static_assert(kProbeBatch <= FD_SETSIZE);

// SIO_TCP_INITIAL_RTO and its parameters, spelled out because older SDK headers lack them.
constexpr DWORD kSioTcpInitialRto = IOC_IN | IOC_VENDOR | 17;
struct InitialRtoParameters {
    USHORT rtt;
    UCHAR max_syn_retransmissions;
};
constexpr USHORT kUnspecifiedRtt = static_cast<USHORT>(-1);
constexpr UCHAR kNoSynRetransmissions = static_cast<UCHAR>(-2);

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

bool is_loopback(const SocketAddress& address) {
    if (!address.is_v6) return address.bytes[0] == 127;
    return std::all_of(address.bytes.begin(), address.bytes.end() - 1,
                       [](std::uint8_t b) { return b == 0; }) &&
           address.bytes[15] == 1;
}

// Windows answers a refused loopback connect by retrying the SYN for about two seconds;
// without retransmissions a refusal ends the attempt at once. Failure only costs speed.
void refuse_without_retries(SOCKET handle) {
    InitialRtoParameters parameters{kUnspecifiedRtt, kNoSynRetransmissions};
    DWORD returned = 0;
    ::WSAIoctl(handle, kSioTcpInitialRto, &parameters, sizeof parameters, nullptr, 0, &returned, nullptr,
               nullptr);
}

bool connect_succeeded(SOCKET handle) {
    int error = 0;
    int length = sizeof error;
    return ::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
           error == 0;
}

}  // namespace

void close_probe_socket(ProbeHandle handle) {
    ::closesocket(static_cast<SOCKET>(handle));
}

ProbeNetwork::ProbeNetwork() {
    WSADATA data{};
    ready_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

ProbeNetwork::~ProbeNetwork() {
    if (ready_) ::WSACleanup();
}

ProbeStart start_probe(const SocketAddress& address) {
    const Sockaddr target = to_sockaddr(address);
    const SOCKET handle = ::WSASocketW(address.is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr,
                                       0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) return ProbeStart{ProbeState::Failed, ProbeSocket()};
    ProbeSocket socket(static_cast<ProbeHandle>(handle));
    u_long non_blocking = 1;
    if (::ioctlsocket(handle, FIONBIO, &non_blocking) != 0)
        return ProbeStart{ProbeState::Failed, ProbeSocket()};
    if (is_loopback(address)) refuse_without_retries(handle);
    if (::connect(handle, reinterpret_cast<const sockaddr*>(&target.storage), target.length) == 0) {
        return ProbeStart{ProbeState::Connected, ProbeSocket()};
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return ProbeStart{ProbeState::Failed, ProbeSocket()};
    return ProbeStart{ProbeState::Pending, std::move(socket)};
}

// select rather than WSAPoll: older WSAPoll never reports a refused non-blocking connect.
std::optional<std::vector<ProbeState>> wait_probes(std::span<const ProbeHandle> handles,
                                                   std::chrono::microseconds timeout) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (ProbeHandle handle : handles) {
        FD_SET(static_cast<SOCKET>(handle), &writable);
        FD_SET(static_cast<SOCKET>(handle), &failed);
    }
    timeval wait{};
    wait.tv_sec = static_cast<long>(timeout.count() / 1000000);
    wait.tv_usec = static_cast<long>(timeout.count() % 1000000);
    if (::select(0, nullptr, &writable, &failed, &wait) == SOCKET_ERROR) return std::nullopt;

    std::vector<ProbeState> states(handles.size(), ProbeState::Pending);
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const auto handle = static_cast<SOCKET>(handles[i]);
        if (FD_ISSET(handle, &failed)) {
            states[i] = ProbeState::Failed;
        } else if (FD_ISSET(handle, &writable)) {
            states[i] = connect_succeeded(handle) ? ProbeState::Connected : ProbeState::Failed;
        }
    }
    return states;
}

}  // namespace kiv
