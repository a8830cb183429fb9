#pragma once
// What travels between bridges: the subject a message is published on, its de-duplication id
// and its payload. Pure code; the NATS client is not needed here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::bridge {

inline constexpr std::string_view kStreamName = "KIV";
inline constexpr std::string_view kSubjectRoot = "kiv.msg";
inline constexpr std::string_view kPresenceBucket = "kiv-presence";

// "kiv.msg.<to host>.<to id, hex>.<from host>": a server's permissions can then limit who
// publishes as which host and who reads which host's messages. Ids are hex because a perch id
// may hold '.', '*', '>' or blanks, which a subject token may not.
std::string message_subject(std::string_view to_host, std::string_view to_id, std::string_view from_host);
// Every subject of one receiving host.
std::string host_filter(std::string_view host);

struct SubjectParts {
    std::string to_host;
    std::string to_id;
    std::string from_host;
};
// Absent unless the subject is one `message_subject` makes with valid names.
std::optional<SubjectParts> parse_subject(std::string_view subject);

// Bounds on what comes from the network; anything past them is refused, never stored.
inline constexpr std::size_t kNetworkJsonDepth = 8;
inline constexpr std::int64_t kMaxTtlSeconds = 10LL * 366 * 24 * 3600;
// Far beyond any clock in use, and far enough from INT64_MAX that no sum of times overflows.
inline constexpr std::int64_t kMaxUnixSeconds = 1LL << 40;

struct Envelope {
    std::string from;  // the sender's id on its own host (may be empty)
    std::string body;
    std::int64_t created_at = 0;  // unix seconds, on the sending host's clock
    std::int64_t ttl_seconds = 0;
    // Added later; an older bridge neither sends nor reads them (empty / 0 when absent).
    std::string host = {};  // the sending host, which must be the subject's
    std::string lane = {};  // the sending outbox lane (32 hex digits, random)
    std::int64_t seq = 0;   // its place in that lane, from 1
};
std::string encode_envelope(const Envelope& envelope);
// Absent for anything a bridge does not make: too deep, a `from` that is no sender's id, a
// lifetime out of bounds, a lane without its place.
std::optional<Envelope> decode_envelope(std::string_view payload);

// The lifetime left at `now`: 0 for none, absent once it has ended. Never more than the
// lifetime given, whatever the sender's clock said.
std::optional<std::int64_t> remaining_ttl(const Envelope& envelope, std::int64_t now);

bool is_lane_id(std::string_view text);

std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace kiv::bridge
