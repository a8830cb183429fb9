#pragma once
// Loopback TCP listeners standing in for agents in the tests and benchmarks. They never
// accept: the system completes handshakes into the backlog, which is all a probe needs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::test {

class LoopbackListener {
public:
    enum class Family { V4, V6 };

    // Completes connection attempts (its backlog is large). Absent when the family has no
    // loopback address here.
    static std::optional<LoopbackListener> answering(Family family = Family::V4);
    // Its backlog is already full, so new attempts neither complete nor are refused: Linux
    // drops their SYNs. Absent where the system refuses them instead (Windows itself).
    static std::optional<LoopbackListener> silent();

    LoopbackListener(LoopbackListener&& other) noexcept;
    LoopbackListener& operator=(LoopbackListener&&) = delete;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();

    // "127.0.0.1:port" or "[::1]:port".
    const std::string& address() const { return address_; }

private:
    LoopbackListener() = default;
    std::vector<std::intptr_t> sockets_;  // the listener first, then the connections filling it
    std::string address_;
};

// A loopback address on which nothing listens, so a connection is refused at once.
std::string closed_loopback_address();

// --- platform code (loopback_posix.cpp, loopback_win32.cpp) ---

using SocketHandle = std::intptr_t;

void close_socket(SocketHandle handle);

struct Listening {
    SocketHandle handle;
    std::uint16_t port;
};

// A socket listening on a free loopback port; absent when the family has no loopback here.
std::optional<Listening> listen_on_loopback(LoopbackListener::Family family, int backlog);

enum class FillerOutcome { Connected, Hanging, Refused };

struct Filler {
    FillerOutcome outcome;
    SocketHandle handle;  // owned by the caller when Connected, already closed otherwise
};

// One connection to 127.0.0.1:port, given 100 milliseconds to complete.
Filler connect_filler(std::uint16_t port);

}  // namespace kiv::test
