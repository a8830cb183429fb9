#pragma once
// The sender's side of a connection to a listening agent, and the acknowledgement both ends
// keep. A sender writes its frames (frame.hpp), ends its side and keeps the connection open
// until the listener closes it. The listener resets every connection unless it has committed
// all of that connection's frames; only then does it end the connection in order. A listener
// that dies resets its connections too (reset_on_close), so an orderly end means stored, and
// anything else (a reset, no answer in time) leaves the message to the sender's own spool
// route. A listener that knows only the frame closes when the sender does, in order.
//
// Where a dying or resetting process's connections still end in order (Wine), the end alone
// cannot tell; so a listener of ours greets each connection as it accepts it and sends the
// acknowledgement byte before its orderly end. A greeting without the acknowledgement is "not
// stored"; no byte at all is a listener that knows only the frame.

#include <chrono>
#include <span>
#include <string_view>
#include <vector>

#include "common/frame.hpp"
#include "common/os.hpp"
#include "common/socket.hpp"
#include "common/time_limits.hpp"

namespace kiv {

// The listener's side: greets a connection just accepted (its acknowledgement is Os::acknowledge).
void greet(const Socket& socket);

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
};

// Connects to every address at once, checks that each listening socket is this user's, writes
// the frame and waits for the acknowledgements, each connection with its own time limits, so
// N silent listeners cost one time-out. One answer per address, in order. Connects and owner
// checks go through `os`.
std::vector<Handover> hand_over(std::span<const Outgoing> outgoing, const Os& os = real_os());

}  // namespace kiv
