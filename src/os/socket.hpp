#pragma once
// The one socket layer: an owner for TCP sockets, non-blocking connects, reads and writes, the
// listening side, and one wait for many sockets. Every socket takes its own reference on the
// socket library (Winsock's start-up; nothing on POSIX) and gives it back when it closes, so no
// caller holds the library itself. Platform code (socket_posix.cpp, socket_win32.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "os/address.hpp"

namespace kiv {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Closes the handle and gives back its library reference.
void close_socket(SocketHandle handle);

// Owns one socket; closed when the owner goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(SocketHandle handle) : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, kNoSocket)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, kNoSocket);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }

    SocketHandle handle() const { return handle_; }
    bool is_open() const { return handle_ != kNoSocket; }
    void reset() {
        if (handle_ != kNoSocket) close_socket(std::exchange(handle_, kNoSocket));
    }

private:
    SocketHandle handle_ = kNoSocket;
};

enum class ConnectState { Connected, Pending };

struct Connecting {
    Socket socket;  // non-blocking
    ConnectState state;
};

// Starts a non-blocking connection attempt. A refused loopback attempt fails at once (Windows
// otherwise retries its SYN for two seconds).
std::expected<Connecting, Error> start_connect(const SocketAddress& address);
// After a wait reported the attempt settled: success when it connected, else why not.
std::expected<void, Error> connect_outcome(const Socket& socket);

enum class IoStatus { Done, WouldBlock, End };

struct IoProgress {
    IoStatus status;
    std::size_t count = 0;  // bytes moved, for Done
};

// Non-blocking; never raises a signal for a closed peer.
std::expected<IoProgress, Error> send_some(const Socket& socket, const char* bytes, std::size_t size);
std::expected<IoProgress, Error> read_some(const Socket& socket, char* buffer, std::size_t size);

// Ends our sending side; the peer reads its end.
void shutdown_sending(const Socket& socket);

// A socket closed with this set, or whose process dies, resets the connection instead of ending
// it in order, so that the peer can tell a crash from an acknowledgement.
void reset_on_close(const Socket& socket);
// Ends the connection in order (the peer reads its end), then closes: the acknowledgement.
void close_in_order(Socket& socket);

// The two ends of a connected socket.
std::optional<SocketAddress> local_address(const Socket& socket);

struct Listening {
    Socket socket;
    SocketAddress address;  // 127.0.0.1 and the port it got
};

// A non-blocking socket listening on 127.0.0.1:port (0: any free port), not inherited by
// child processes.
std::expected<Listening, Error> listen_on_loopback(std::uint16_t port);

struct Accepted {
    Socket socket;  // non-blocking
    SocketAddress peer;
    SocketAddress local;
};

// The next waiting connection; absent when none waits.
std::expected<std::optional<Accepted>, Error> accept_connection(const Socket& listening);

struct PollItem {
    SocketHandle handle;
    bool want_write = false;  // a connect in flight or bytes to write; else readable is awaited
    bool ready = false;       // readable, writable, closed or failed: the next call tells which
};

// Waits up to `limit` for any item to become ready; fails when the wait itself failed or a
// signal cut it short (EINTR), and the items then stay not ready.
std::expected<void, Error> wait_sockets(std::span<PollItem> items, std::chrono::milliseconds limit);

}  // namespace kiv
