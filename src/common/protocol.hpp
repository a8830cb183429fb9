#pragma once
// The one-way frame a sender writes to a listening agent: a 4-byte big-endian length,
// then the UTF-8 payload. One frame per connection.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "common/address.hpp"

namespace kiv {

// "__REPLY_TO__:" sender "\n" body "\n", or body "\n" when the sender is empty.
std::string build_payload(std::string_view sender, std::string_view body);

// An open TCP connection; closed when the owner goes. On Windows it also holds the Winsock
// start-up reference taken for it, released after the socket is closed.
class TcpStream {
public:
    using Handle = std::intptr_t;
    static constexpr Handle kInvalid = -1;

    TcpStream() = default;
    explicit TcpStream(Handle handle) : handle_(handle) {}
    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream();

    Handle handle() const { return handle_; }

private:
    Handle handle_ = kInvalid;
};

enum class ConnectErrorKind { Address, Connection };

struct ConnectError {
    ConnectErrorKind kind;
    std::error_code os_error;  // set for Connection
};

// Write failures of our own; the rest are the operating system's.
enum class FrameError {
    WriteZero = 1,    // "failed to write whole buffer"
    PayloadTooLarge,  // does not fit the 32-bit length field
};

const std::error_category& frame_error_category();
std::error_code make_error_code(FrameError error);

inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kWriteTimeout{5000};

std::expected<TcpStream, ConnectError> connect_agent(std::string_view address);

// Errors: the operating system's, a write time-out, "failed to write whole buffer" on a
// zero-byte write, or a payload too large for the length field (nothing written then).
std::expected<void, std::error_code> write_message(TcpStream& stream, std::string_view sender,
                                                   std::string_view body);

// How long a sender waits, after its frame, for the receiver to close its side.
inline constexpr std::chrono::milliseconds kReceiverCloseTimeout{2000};

// How the receiver answered the end of our side.
enum class ReceiverEnd {
    Closed,  // an orderly close: it took the connection and reads what we sent
    Reset,   // it dropped the connection with our bytes unread (refused, or shutting down)
    Silent,  // no answer in time: it has not even looked at the connection yet
};

// Call after write_message, before the stream goes: ends the sending side and waits up to
// kReceiverCloseTimeout for the receiver to close its side. A listener finds who owns a
// connecting socket only while that socket is still open, and closes its own side once it has
// checked, so a sender that closed at once would be refused.
ReceiverEnd await_receiver(TcpStream& stream);

// One write attempt: bytes accepted, or the error; an interrupted attempt is simply retried.
struct WriteAttempt {
    std::size_t written = 0;
    std::error_code error;
    bool interrupted = false;

    static WriteAttempt accepted(std::size_t count) { return {count, {}, false}; }
    static WriteAttempt failed(std::error_code cause) { return {0, cause, false}; }
    static WriteAttempt retry() { return {0, {}, true}; }
};

// Writes the whole buffer through `write_some` (called with what is left): partial writes go
// on with the rest, a zero-byte write fails with FrameError::WriteZero.
template <class WriteSome>
std::expected<void, std::error_code> write_whole(std::string_view bytes, WriteSome&& write_some) {
    while (!bytes.empty()) {
        const WriteAttempt attempt = write_some(bytes);
        if (attempt.interrupted) continue;
        if (attempt.error) return std::unexpected(attempt.error);
        if (attempt.written == 0) return std::unexpected(make_error_code(FrameError::WriteZero));
        bytes.remove_prefix(std::min(attempt.written, bytes.size()));
    }
    return {};
}

// --- platform code (protocol_posix.cpp, protocol_win32.cpp) ---

// Connects within `limit`; every failure, a time-out included, is a Connection error.
std::expected<TcpStream, ConnectError> connect_socket(const SocketAddress& address,
                                                      std::chrono::milliseconds limit);
// Whole-buffer write on the stream; a peer that takes no byte for kWriteTimeout fails it with a
// time-out, and a closed peer gives an error, never a signal.
std::expected<void, std::error_code> write_all(TcpStream& stream, std::string_view bytes);

}  // namespace kiv

template <>
struct std::is_error_code_enum<kiv::FrameError> : std::true_type {};
