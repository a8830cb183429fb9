#pragma once
// Loopback TCP listeners standing in for agents in the tests and benchmarks. They never
// accept: the system completes handshakes into the backlog, which is all a probe needs.

#include <cstddef>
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

using SocketHandle = std::intptr_t;

// A loopback listener that accepts, standing in for an agent that reads the frames sent to it.
class FrameReceiver {
public:
    // Absent when the family has no loopback address here.
    static std::optional<FrameReceiver> open(LoopbackListener::Family family = LoopbackListener::Family::V4);

    FrameReceiver(FrameReceiver&& other) noexcept;
    FrameReceiver& operator=(FrameReceiver&&) = delete;
    FrameReceiver(const FrameReceiver&) = delete;
    FrameReceiver& operator=(const FrameReceiver&) = delete;
    ~FrameReceiver();

    const std::string& address() const { return address_; }
    // Everything the next connection sends until its peer closes; absent when no connection
    // comes within 2 seconds.
    std::optional<std::string> receive() const;
    bool has_waiting_connection() const;

private:
    FrameReceiver() = default;
    SocketHandle socket_ = -1;
    std::string address_;
};

// A loopback address on which nothing listens, so a connection is refused at once.
std::string closed_loopback_address();

// --- platform code (loopback_posix.cpp, loopback_win32.cpp) ---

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

bool readable_within(SocketHandle handle, int timeout_ms);
// The next queued connection, or -1.
SocketHandle accept_connection(SocketHandle listening);
// Bytes read into the buffer: 0 once the peer has closed, negative on an error.
long receive_some(SocketHandle handle, char* buffer, std::size_t size);

}  // namespace kiv::test
