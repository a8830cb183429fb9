#pragma once
// The sender's side of a connection to a listening agent, and the acknowledgement both ends
// keep. A sender writes its frames (frame.hpp), ends its side and keeps the connection open
// until the listener closes it. kiv's listener writes nothing before the sender has ended its
// side; then, once every frame of the connection is committed, it answers "kK" and ends the
// connection in order, and otherwise it resets it. A listener that dies resets its connections
// too (reset_on_close). Where a dying process's connections still end in order (Wine), only the
// answer tells; so toward kiv's own listener "stored" is "kK" and an orderly end, and anything
// else leaves the message to the sender's own spool route. Which listener is kiv's the sender
// knows from what kiv listen wrote (presence.hpp), never from bytes on the connection. Toward
// another program's listener, which knows only the frame, its orderly close counts as stored.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "common/address.hpp"
#include "common/error.hpp"
#include "common/frame.hpp"
#include "common/os.hpp"
#include "common/socket.hpp"

namespace kiv {

using TcpStream = Socket;

// Write failures of our own; the rest are the operating system's.
enum class FrameError {
    WriteZero = 1,    // "failed to write whole buffer"
    PayloadTooLarge,  // above kMaxPayload
};

const std::error_category& frame_error_category();
std::error_code make_error_code(FrameError error);

inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kWriteTimeout{5000};
// How long a sender waits, after its frames, for the listener's answer. The listener starts no
// new attempt to commit after kCommitPatience, and one attempt waits at most the stores' busy
// time-out (5 s), so a listener that lives answers first.
inline constexpr std::chrono::milliseconds kAcknowledgeTimeout{10000};
inline constexpr std::chrono::milliseconds kCommitPatience{4000};

// Connects within kConnectTimeout. Errors: ErrorKind::Address for text that is no socket
// address, else the operating system's (ErrorKind::Os; a time-out is timed_out).
std::expected<TcpStream, Error> connect_agent(std::string_view address);

// Errors (ErrorKind::Os): the operating system's, a write time-out, "failed to write whole
// buffer" on a zero-byte write; or a payload too large (ErrorKind::Failed, nothing written).
std::expected<void, Error> write_message(TcpStream& stream, std::string_view sender, std::string_view body);
// Whole-buffer write; a peer that takes no byte for kWriteTimeout fails it with a time-out,
// and a closed peer gives an error, never a signal.
std::expected<void, Error> write_all(TcpStream& stream, std::string_view bytes);

inline constexpr std::string_view kAcknowledgement = "kK";

// Whose listener a sender writes to, as kiv listen's own records tell.
enum class ListenerKind { Kiv, Other };

// The listener's side, once the sender has ended its side and every frame it sent is
// committed: the answer, then the orderly end.
void acknowledge(Socket& socket);

// Whether what the receiver sent before its orderly end says "stored".
bool acknowledged(std::string_view answer, ListenerKind kind);

// How the receiver answered the end of our side.
enum class ReceiverEnd {
    Closed,  // an orderly end, acknowledged: every frame of ours is stored
    Reset,   // it dropped the connection, or ended it without the acknowledgement: not stored
    Silent,  // no answer within kAcknowledgeTimeout
};

// Call after the frames: ends the sending side and waits for the receiver's answer.
ReceiverEnd await_receiver(TcpStream& stream, ListenerKind kind = ListenerKind::Kiv);

// --- many listeners at once (send is the case of one) ---

enum class Handover {
    Stored,       // acknowledged
    Unreachable,  // no connection: refused or timed out
    Stranger,     // the listening socket belongs to another user: nothing was written
    NotStored,    // connected, but no acknowledgement: write failed, reset or silence
};

struct Outgoing {
    SocketAddress address;
    std::string_view frame;  // encode_frame's bytes
    ListenerKind listener = ListenerKind::Other;
};

// Connects to every address at once, checks that each listening socket is this user's, writes
// the frame and waits for the acknowledgements, each connection with its own time limits, so
// N silent listeners cost one time-out. One answer per address, in order. Connects and owner
// checks go through `os`.
std::vector<Handover> hand_over(std::span<const Outgoing> outgoing, const Os& os = real_os());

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
std::expected<void, Error> write_whole(std::string_view bytes, WriteSome&& write_some) {
    while (!bytes.empty()) {
        const WriteAttempt attempt = write_some(bytes);
        if (attempt.interrupted) continue;
        if (attempt.error) return std::unexpected(Error::os(attempt.error));
        if (attempt.written == 0) return std::unexpected(Error::os(make_error_code(FrameError::WriteZero)));
        bytes.remove_prefix(std::min(attempt.written, bytes.size()));
    }
    return {};
}

}  // namespace kiv

template <>
struct std::is_error_code_enum<kiv::FrameError> : std::true_type {};
