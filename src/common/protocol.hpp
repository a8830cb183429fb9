#pragma once
// The one-way frame a sender writes to a listening agent: a 4-byte big-endian length,
// then the UTF-8 payload. One frame per connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "common/address.hpp"

namespace kiv {

// "__REPLY_TO__:" sender "\n" body "\n", or body "\n" when the sender is empty.
std::string build_payload(std::string_view sender, std::string_view body);

// An open TCP connection; closed when the owner goes.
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

inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kWriteTimeout{5000};

std::expected<TcpStream, ConnectError> connect_agent(std::string_view address);

// Errors: the operating system's, a write time-out, "failed to write whole buffer" on a
// zero-byte write, or a payload too large for the length field (nothing written then).
std::expected<void, std::error_code> write_message(TcpStream& stream, std::string_view sender,
                                                   std::string_view body);

}  // namespace kiv
