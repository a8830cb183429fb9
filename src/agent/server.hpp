#pragma once
// The listener's side of TCP: a listening socket on the IPv4 loopback, non-blocking
// connections and one wait for any of them. Platform code (server_posix.cpp, server_win32.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "common/address.hpp"

namespace kiv::agent {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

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
    void reset() {
        if (handle_ != kNoSocket) close_socket(std::exchange(handle_, kNoSocket));
    }

private:
    SocketHandle handle_ = kNoSocket;
};

// The socket library, held while the listener runs (Winsock's start-up; nothing on POSIX).
class SocketLibrary {
public:
    SocketLibrary();
    SocketLibrary(const SocketLibrary&) = delete;
    SocketLibrary& operator=(const SocketLibrary&) = delete;
    ~SocketLibrary();

    bool ready() const { return ready_; }

private:
    bool ready_ = false;
};

struct Listening {
    Socket socket;
    SocketAddress address;  // 127.0.0.1 and the port it got
};

// A non-blocking socket listening on 127.0.0.1:port (0: any free port), not inherited by
// child processes.
std::expected<Listening, std::error_code> listen_on_loopback(std::uint16_t port);

struct Accepted {
    Socket socket;  // non-blocking
    SocketAddress peer;
    SocketAddress local;
};

// The next waiting connection; absent when none waits (or accepting it failed).
std::optional<Accepted> accept_connection(const Socket& listening);

enum class ReadStatus { Data, WouldBlock, End, Failed };

struct ReadResult {
    ReadStatus status;
    std::size_t count = 0;
};

ReadResult read_some(const Socket& socket, char* buffer, std::size_t size);

// Closes our sending side; the peer reads its end.
void shutdown_sending(const Socket& socket);

struct PollItem {
    SocketHandle handle;
    bool ready = false;  // readable, or closed or failed: a read tells which
};

// Waits up to `limit` for any item to become ready; false when the wait itself failed or a
// signal cut it short (items then stay not ready).
bool wait_readable(std::span<PollItem> items, std::chrono::milliseconds limit);

}  // namespace kiv::agent
