#pragma once
// Frames as a listener reads them off a connection, in whatever pieces the bytes arrive: a
// 4-byte big-endian length, then the payload. A connection may carry several frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool.hpp"

namespace kiv::agent {

inline constexpr std::uint32_t kMaxPayload = 64u << 20;

class FrameReader {
public:
    explicit FrameReader(std::uint32_t max_payload = kMaxPayload) : max_payload_(max_payload) {}

    // Takes the next bytes and appends every payload they complete. False when a frame
    // announces more than the limit: the connection cannot be read further and must close.
    bool feed(std::string_view bytes, std::vector<std::string>& payloads);

    // Part of a frame has arrived and the rest has not.
    bool mid_frame() const { return header_size_ > 0; }

private:
    std::uint32_t max_payload_;
    unsigned char header_[4] = {};
    std::size_t header_size_ = 0;  // 4 once the length is known
    std::uint32_t length_ = 0;
    std::string payload_;
};

// The message a payload carries: "__REPLY_TO__:" sender "\n" body "\n", or body "\n" with no
// sender; one final line feed is dropped. Absent for an empty payload or one that is not
// valid UTF-8: such frames are not stored.
std::optional<NewMessage> message_from_payload(std::string payload);

}  // namespace kiv::agent
