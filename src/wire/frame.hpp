#pragma once
// The frame a sender writes to a listening agent, both ends of it: a 4-byte big-endian length,
// then the UTF-8 payload. A connection may carry several frames; the sender then ends its side
// and the listener's answer is the acknowledgement (see protocol.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kiv {

// One limit for both ends: a payload above it is never sent over TCP (it goes to the spool)
// and a frame announcing more is dropped.
inline constexpr std::uint32_t kMaxPayload = 64u << 20;

inline constexpr std::string_view kReplyTo = "__REPLY_TO__:";

// Between kiv's own sender and kiv's own listener a frame may begin with this line, naming the
// message's key: the sender's spool fallback stores the same key, and a spool stores a key once.
// It starts with a byte that never occurs in UTF-8, so no payload of another program (UTF-8
// text) reads as one.
inline constexpr std::string_view kKeyLine =
    "\xFF"
    "kiv-key:";
inline constexpr std::size_t kMaxKeyBytes = 128;

// A reply names the message it answers by that message's id in the replier's own spool (the
// id hooks and the monitor print). Toward kiv's listener the id rides at the end of the key,
// after this mark: a listener that knows no replies takes the whole as an opaque key, stores
// the message as ever and keeps the key only to store it once.
inline constexpr std::string_view kReplyMark = ":reply-to:";
inline constexpr std::int64_t kMaxMessageId = 999'999'999'999'999'999;

// What a payload carries; `key` is empty unless the frame had a key line, `reply_to` 0 unless
// its key named an answered message.
struct FrameMessage {
    std::string from;
    std::string body;
    std::string key = {};
    std::int64_t reply_to = 0;
};

// 1 to kMaxKeyBytes of ASCII letters, digits, '-', '_', ':' and '.'.
bool is_valid_message_key(std::string_view key);
// A fresh key: 128 random bits in hexadecimal, then the answered message's id when there is one.
std::string new_message_key(std::int64_t reply_to = 0);
// The answered message's id at the end of a valid key; 0 when it names none.
std::int64_t reply_of_key(std::string_view key);

// "__REPLY_TO__:" sender "\n" body "\n", or body "\n" when the sender is empty. A body that
// would itself read as a header gets a header with an empty sender, so that the listener
// stores what the spool route would. The sender must hold no line feed.
std::string build_payload(std::string_view sender, std::string_view body);

// The length prefix and the payload, ready to write; absent when the payload exceeds kMaxPayload.
// A non-empty `key` (a valid one) puts the key line first: only for kiv's own listener.
std::optional<std::string> encode_frame(std::string_view sender, std::string_view body,
                                        std::string_view key = {});

// Longer than any file name, in UTF-8, on the systems kiv runs on: no perch has a longer id.
inline constexpr std::size_t kMaxSenderBytes = 1024;

// What a listener of ours answers once every frame of a connection is committed, before its
// orderly end. It writes nothing before that.
inline constexpr std::string_view kAcknowledgement = "kK";

// Whose listener a sender writes to, as kiv listen's own records tell.
enum class ListenerKind { Kiv, Other };

// Whether what the receiver sent before its orderly end says "stored": toward kiv's own listener
// only the acknowledgement; another program's listener, which knows only the frame, may close
// without a word.
bool acknowledged(std::string_view answer, ListenerKind kind);

// True for an id that can name the sender in a header: empty, or a perch id without a line break.
bool is_valid_sender(std::string_view sender);

// A sender id that is_valid_sender accepts, made only by parse: code that takes one never checks
// it again.
class Sender {
public:
    // "not a valid sender id: ..." for any other text.
    static std::expected<Sender, Error> parse(std::string_view text);
    const std::string& str() const { return text_; }

private:
    explicit Sender(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Frames as a listener reads them off a connection, in whatever pieces the bytes arrive. The
// payload's memory grows with what arrives, never with what a length field promises, and the
// reader says beforehand how much more memory the next piece may cost, so that a listener can
// keep all its connections' unfinished frames within one bound.
class FrameReader {
public:
    // The largest piece for which acceptable() and growth() hold.
    static constexpr std::size_t kPiece = 64 << 10;

    explicit FrameReader(std::uint32_t max_payload = kMaxPayload) : max_payload_(max_payload) {}

    // Takes the next bytes and appends every payload they complete. Fails when a frame
    // announces more than the limit: the connection cannot be read further and must close.
    std::expected<void, Error> feed(std::string_view bytes, std::vector<std::string>& payloads);

    // Part of a frame has arrived and the rest has not.
    bool mid_frame() const { return header_size_ > 0; }

    // Memory the unfinished frame holds beyond the reader itself.
    std::size_t held() const;
    // Bytes of the unfinished frame still to come (the most it may still be while its length
    // field is incomplete); 0 between frames.
    std::size_t remaining() const;
    // The memory a piece of up to kPiece bytes may add at most.
    std::size_t growth() const;
    // How many bytes (at most `most`, itself at most kPiece) the next feed may take while the
    // memory held grows by no more than `room`; 0 when the next byte needs more room.
    std::size_t acceptable(std::size_t room, std::size_t most) const;

private:
    std::uint32_t max_payload_;
    unsigned char header_[4] = {};
    std::size_t header_size_ = 0;  // 4 once the length is known
    std::uint32_t length_ = 0;
    std::string payload_;
};

// The message of a payload; one final line feed is dropped. Absent for an empty payload, one
// that is not valid UTF-8 after its key line, or a key line with an invalid key: such frames
// are not stored.
std::optional<FrameMessage> message_from_payload(std::string payload);

}  // namespace kiv
