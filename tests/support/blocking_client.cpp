#include "support/blocking_client.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "os/address.hpp"
#include "wire/frame.hpp"

namespace kiv::test {
namespace {

using Clock = std::chrono::steady_clock;

struct FrameErrorCategory : std::error_category {
    const char* name() const noexcept override { return "kiv.frame"; }
    std::string message(int value) const override {
        switch (static_cast<FrameError>(value)) {
            case FrameError::WriteZero:
                return "failed to write whole buffer";
            case FrameError::PayloadTooLarge:
                return "payload larger than a frame may carry";
        }
        return "unknown frame error";
    }
};

// Waits for one socket; false on time-out.
bool wait_one(const Socket& socket, bool want_write, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        PollItem item{socket.handle(), want_write, false};
        if (wait_sockets(std::span(&item, 1), left) && item.ready) return true;
    }
}

}  // namespace

const std::error_category& frame_error_category() {
    // A stateless constant: error_code compares categories by address.
    static const FrameErrorCategory category;
    return category;
}

std::error_code make_error_code(FrameError error) {
    return std::error_code(static_cast<int>(error), frame_error_category());
}

std::expected<TcpStream, Error> connect_agent(std::string_view address) {
    const auto parsed = parse_socket_address(address);
    if (!parsed) {
        return std::unexpected(
            Error{ErrorKind::Address, "not a socket address: " + std::string(address), {}});
    }
    auto start = start_connect(*parsed);
    if (!start) return std::unexpected(start.error());
    if (start->state == ConnectState::Pending) {
        if (!wait_one(start->socket, true, Clock::now() + kConnectTimeout)) {
            return std::unexpected(Error::os(std::make_error_code(std::errc::timed_out)));
        }
        if (auto connected = connect_outcome(start->socket); !connected) {
            return std::unexpected(connected.error());
        }
    }
    return std::move(start->socket);
}

std::expected<void, Error> write_all(TcpStream& stream, std::string_view bytes) {
    return write_whole(bytes, [&stream](std::string_view rest) {
        const auto sent = send_some(stream, rest.data(), rest.size());
        if (!sent) return WriteAttempt::failed(sent.error().code);
        if (sent->status == IoStatus::Done) return WriteAttempt::accepted(sent->count);
        if (sent->status != IoStatus::WouldBlock) return WriteAttempt::failed({});
        if (!wait_one(stream, true, Clock::now() + kWriteTimeout)) {
            return WriteAttempt::failed(std::make_error_code(std::errc::timed_out));
        }
        return WriteAttempt::retry();
    });
}

std::expected<void, Error> write_message(TcpStream& stream, std::string_view sender, std::string_view body) {
    const std::optional<std::string> frame = encode_frame(sender, body);
    if (!frame) {
        const std::error_code too_large = make_error_code(FrameError::PayloadTooLarge);
        return std::unexpected(Error{ErrorKind::Failed, too_large.message(), too_large});
    }
    return write_all(stream, *frame);
}

ReceiverEnd await_receiver(TcpStream& stream, ListenerKind kind) {
    shutdown_sending(stream);
    const auto deadline = Clock::now() + kAcknowledgeTimeout;
    std::string answer;
    char bytes[16];
    for (;;) {
        const auto got = read_some(stream, bytes, sizeof bytes);
        if (!got) return ReceiverEnd::Reset;
        if (got->status == IoStatus::Done && answer.size() < 16) answer.append(bytes, got->count);
        if (got->status == IoStatus::End)
            return acknowledged(answer, kind) ? ReceiverEnd::Closed : ReceiverEnd::Reset;
        if (got->status == IoStatus::WouldBlock && !wait_one(stream, false, deadline))
            return ReceiverEnd::Silent;
    }
}

}  // namespace kiv::test
