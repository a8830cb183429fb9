#pragma once
// TCP reachability of many addresses at once: every connection attempt is started together
// and waited on together, so N addresses that never answer cost one time-out, not N.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/address.hpp"

namespace kiv {

inline constexpr std::chrono::milliseconds kProbeTimeout{200};

// Attempts in flight at once; more addresses are probed in successive rounds so that the
// process never runs out of descriptors (and Winsock's select sets stay within FD_SETSIZE).
inline constexpr std::size_t kProbeBatch = 256;

// One answer per address, in order: true when a TCP connection was established within `limit`
// of its own attempt. The connection is closed at once without sending anything. An absent
// address is unreachable. Runs on the calling thread and starts no threads.
std::vector<bool> probe_reachable(std::span<const std::optional<SocketAddress>> addresses,
                                  std::chrono::milliseconds limit);

// --- platform code (probe_posix.cpp, probe_win32.cpp) ---

using ProbeHandle = std::intptr_t;
inline constexpr ProbeHandle kNoProbeHandle = -1;

void close_probe_socket(ProbeHandle handle);

// A socket with a connection attempt in flight; closed when the owner goes.
class ProbeSocket {
public:
    ProbeSocket() = default;
    explicit ProbeSocket(ProbeHandle handle) : handle_(handle) {}
    ProbeSocket(ProbeSocket&& other) noexcept : handle_(std::exchange(other.handle_, kNoProbeHandle)) {}
    ProbeSocket& operator=(ProbeSocket&& other) noexcept {
        if (this != &other) {
            if (handle_ != kNoProbeHandle) close_probe_socket(handle_);
            handle_ = std::exchange(other.handle_, kNoProbeHandle);
        }
        return *this;
    }
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;
    ~ProbeSocket() {
        if (handle_ != kNoProbeHandle) close_probe_socket(handle_);
    }

    ProbeHandle handle() const { return handle_; }

private:
    ProbeHandle handle_ = kNoProbeHandle;
};

// The socket library held for the length of one probe (Winsock's start-up; nothing on POSIX).
class ProbeNetwork {
public:
    ProbeNetwork();
    ProbeNetwork(const ProbeNetwork&) = delete;
    ProbeNetwork& operator=(const ProbeNetwork&) = delete;
    ~ProbeNetwork();

    bool ready() const { return ready_; }

private:
    bool ready_ = false;
};

enum class ProbeState { Connected, Pending, Failed };

struct ProbeStart {
    ProbeState state;
    ProbeSocket socket;
};

// Starts a non-blocking connection attempt.
ProbeStart start_probe(const SocketAddress& address);

// Waits at most `timeout` for the attempts to settle and gives the state of each, Pending for
// those still in flight. Absent when the wait itself fails.
std::optional<std::vector<ProbeState>> wait_probes(std::span<const ProbeHandle> handles,
                                                   std::chrono::microseconds timeout);

}  // namespace kiv
