#include "wire/frame.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

#include "base/text.hpp"
#include "os/kivery.hpp"

namespace kiv {

namespace {

// The first allocation of a payload, and the piece size the growth accounting assumes.
constexpr std::size_t kInitialReserve = FrameReader::kPiece;

}  // namespace

std::string build_payload(std::string_view sender, std::string_view body) {
    std::string payload;
    if (!sender.empty() || body.starts_with(kReplyTo)) {
        payload.reserve(kReplyTo.size() + sender.size() + body.size() + 2);
        payload += kReplyTo;
        payload += sender;
        payload += '\n';
    }
    payload += body;
    payload += '\n';
    return payload;
}

bool is_valid_message_key(std::string_view key) {
    if (key.empty() || key.size() > kMaxKeyBytes) return false;
    return std::ranges::all_of(key, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
               c == '_' || c == ':' || c == '.';
    });
}

std::string new_message_key(std::int64_t reply_to) {
    std::random_device random;
    std::string key;
    for (int word = 0; word < 4; ++word) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
        key += hex;
    }
    if (reply_to > 0 && reply_to <= kMaxMessageId) key.append(kReplyMark).append(std::to_string(reply_to));
    return key;
}

std::int64_t reply_of_key(std::string_view key) {
    const std::size_t mark = key.rfind(kReplyMark);
    if (mark == std::string_view::npos) return 0;
    const std::string_view digits = key.substr(mark + kReplyMark.size());
    if (digits.empty() || digits.size() > 18 || digits.front() == '0' ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    std::int64_t id = 0;
    for (const char c : digits) id = id * 10 + (c - '0');
    return id;
}

std::optional<std::string> encode_frame(std::string_view sender, std::string_view body,
                                        std::string_view key) {
    // Checked before the payload is built: a text too long is never copied.
    const bool header = !sender.empty() || body.starts_with(kReplyTo);
    const std::size_t key_size = key.empty() ? 0 : kKeyLine.size() + key.size() + 1;
    const std::size_t size = key_size + (header ? kReplyTo.size() + sender.size() + 1 : 0) + body.size() + 1;
    if (size > kMaxPayload) return std::nullopt;
    std::string payload;
    if (!key.empty()) {
        payload.reserve(size);
        payload.append(kKeyLine).append(key).push_back('\n');
    }
    payload += build_payload(sender, body);
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string bytes{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                      static_cast<char>(length >> 8), static_cast<char>(length)};
    return bytes.append(payload);
}

bool is_valid_sender(std::string_view sender) {
    return sender.empty() || (sender.size() <= kMaxSenderBytes && is_valid_perch_id(sender) &&
                              sender.find_first_of("\r\n") == std::string_view::npos);
}

std::expected<Sender, Error> Sender::parse(std::string_view text) {
    if (is_valid_sender(text)) return Sender(std::string(text));
    if (text.size() > kMaxSenderBytes) {
        return fail("not a valid sender id: longer than " + std::to_string(kMaxSenderBytes) + " bytes");
    }
    return fail("not a valid sender id: " + std::string(text));
}

std::expected<void, Error> FrameReader::feed(std::string_view bytes, std::vector<std::string>& payloads) {
    while (!bytes.empty()) {
        if (header_size_ < 4) {
            header_[header_size_++] = static_cast<unsigned char>(bytes.front());
            bytes.remove_prefix(1);
            if (header_size_ < 4) continue;
            length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                      (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
            if (length_ > max_payload_) {
                return fail("a frame announces " + std::to_string(length_) +
                            " bytes, more than the limit of " + std::to_string(max_payload_));
            }
            payload_ = std::string();
        } else {
            const std::size_t take = std::min<std::size_t>(bytes.size(), length_ - payload_.size());
            const std::size_t capacity = payload_.capacity();
            if (payload_.size() + take > capacity) {
                // Doubling keeps the copies linear; growth() accounts for it.
                const std::size_t next = payload_.empty() ? kInitialReserve : 2 * capacity;
                payload_.reserve(std::min<std::size_t>(length_, std::max(next, payload_.size() + take)));
            }
            payload_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
        }
        if (header_size_ == 4 && payload_.size() == length_) {
            payloads.push_back(std::move(payload_));
            payload_ = std::string();
            header_size_ = 0;
        }
    }
    return {};
}

std::size_t FrameReader::held() const {
    // A short payload lives inside the string itself.
    const std::size_t capacity = payload_.capacity();
    return capacity > std::string().capacity() ? capacity : 0;
}

std::size_t FrameReader::remaining() const {
    if (header_size_ < 4) return header_size_ == 0 ? 0 : 4 - header_size_ + max_payload_;
    return length_ - payload_.size();
}

std::size_t FrameReader::growth() const {
    // A piece may finish this frame and begin the next, whose first allocation replaces this one.
    if (header_size_ < 4 || payload_.capacity() >= length_) {
        return kInitialReserve - std::min(held(), kInitialReserve);
    }
    // The string may round a request up to twice its capacity.
    return std::max(payload_.capacity(), kInitialReserve);
}

std::size_t FrameReader::acceptable(std::size_t room, std::size_t most) const {
    if (room >= growth()) return most;
    // Bytes that need no memory: the rest of a length field, or what the buffer has room for.
    if (header_size_ < 4) return std::min(most, 4 - header_size_);
    return std::min({most, payload_.capacity() - payload_.size(), length_ - payload_.size()});
}

std::optional<FrameMessage> message_from_payload(std::string payload) {
    FrameMessage message;
    if (std::string_view(payload).starts_with(kKeyLine)) {
        const std::size_t feed = payload.find('\n');
        if (feed == std::string::npos) return std::nullopt;
        message.key = payload.substr(kKeyLine.size(), feed - kKeyLine.size());
        if (!is_valid_message_key(message.key)) return std::nullopt;
        message.reply_to = reply_of_key(message.key);
        payload.erase(0, feed + 1);
    }
    if (payload.empty() || !is_valid_utf8(payload)) return std::nullopt;
    if (std::string_view(payload).starts_with(kReplyTo)) {
        const std::size_t feed = payload.find('\n');
        // A sender id that kiv send refuses is not taken as one: shown as a sender it could pass
        // for another message's heading or answer command.
        if (feed != std::string::npos &&
            is_valid_sender(std::string_view(payload).substr(kReplyTo.size(), feed - kReplyTo.size()))) {
            message.from = payload.substr(kReplyTo.size(), feed - kReplyTo.size());
            payload.erase(0, feed + 1);
        }
    }
    if (payload.ends_with('\n')) payload.pop_back();
    message.body = std::move(payload);
    return message;
}

bool acknowledged(std::string_view answer, ListenerKind kind) {
    if (kind == ListenerKind::Kiv) return answer == kAcknowledgement;
    return answer.empty() || answer == kAcknowledgement;
}

}  // namespace kiv
