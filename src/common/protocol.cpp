#include "common/protocol.hpp"

#include <array>
#include <limits>

namespace kiv {
namespace {

struct FrameErrorCategory : std::error_category {
    const char* name() const noexcept override { return "kiv.frame"; }
    std::string message(int value) const override {
        switch (static_cast<FrameError>(value)) {
            case FrameError::WriteZero:
                return "failed to write whole buffer";
            case FrameError::PayloadTooLarge:
                return "payload does not fit the 32-bit length field";
        }
        return "unknown frame error";
    }
};

}  // namespace

const std::error_category& frame_error_category() {
    // A stateless constant: error_code compares categories by address.
    static const FrameErrorCategory category;
    return category;
}

std::error_code make_error_code(FrameError error) {
    return std::error_code(static_cast<int>(error), frame_error_category());
}

std::string build_payload(std::string_view sender, std::string_view body) {
    std::string payload;
    if (!sender.empty()) {
        payload.reserve(sender.size() + body.size() + 15);
        payload += "__REPLY_TO__:";
        payload += sender;
        payload += '\n';
    }
    payload += body;
    payload += '\n';
    return payload;
}

std::expected<TcpStream, ConnectError> connect_agent(std::string_view address) {
    const auto parsed = parse_socket_address(address);
    if (!parsed) return std::unexpected(ConnectError{ConnectErrorKind::Address, {}});
    return connect_socket(*parsed, kConnectTimeout);
}

std::expected<void, std::error_code> write_message(TcpStream& stream, std::string_view sender,
                                                   std::string_view body) {
    // Checked before the payload is built: a text too long for the length field is never copied.
    constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
    const std::size_t header = sender.empty() ? 0 : sender.size() + 14;
    if (body.size() >= kLimit || sender.size() >= kLimit || header + body.size() + 1 > kLimit) {
        return std::unexpected(make_error_code(FrameError::PayloadTooLarge));
    }
    const std::string payload = build_payload(sender, body);
    const auto length = static_cast<std::uint32_t>(payload.size());
    const std::array<char, 4> prefix{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                     static_cast<char>(length >> 8), static_cast<char>(length)};
    if (auto written = write_all(stream, std::string_view(prefix.data(), prefix.size())); !written) {
        return written;
    }
    // A socket has no user-space buffer, so there is nothing to flush after this.
    return write_all(stream, payload);
}

}  // namespace kiv
