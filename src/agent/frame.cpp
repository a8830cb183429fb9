#include "agent/frame.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"

namespace kiv::agent {

namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";
// Memory grows with what arrives, not with what a length field promises.
constexpr std::size_t kInitialReserve = 64 << 10;

}  // namespace

bool FrameReader::feed(std::string_view bytes, std::vector<std::string>& payloads) {
    while (!bytes.empty()) {
        if (header_size_ < 4) {
            header_[header_size_++] = static_cast<unsigned char>(bytes.front());
            bytes.remove_prefix(1);
            if (header_size_ < 4) continue;
            length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                      (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
            if (length_ > max_payload_) return false;
            payload_.clear();
            payload_.reserve(std::min<std::size_t>(length_, kInitialReserve));
        } else {
            const std::size_t take = std::min<std::size_t>(bytes.size(), length_ - payload_.size());
            // Past the first piece the sender has shown it means it: room for the whole payload
            // at once, instead of copying it again at every doubling.
            if (payload_.size() + take > payload_.capacity()) payload_.reserve(length_);
            payload_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
        }
        if (payload_.size() == length_) {
            payloads.push_back(std::move(payload_));
            payload_ = std::string();
            header_size_ = 0;
        }
    }
    return true;
}

std::optional<NewMessage> message_from_payload(std::string payload) {
    if (payload.empty() || !is_valid_utf8(payload)) return std::nullopt;
    NewMessage message;
    if (std::string_view(payload).starts_with(kReplyTo)) {
        const std::size_t feed = payload.find('\n');
        if (feed != std::string::npos) {
            message.from = payload.substr(kReplyTo.size(), feed - kReplyTo.size());
            payload.erase(0, feed + 1);
        }
    }
    if (payload.ends_with('\n')) payload.pop_back();
    message.body = std::move(payload);
    return message;
}

}  // namespace kiv::agent
