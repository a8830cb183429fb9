#pragma once
// The MCP server: JSON-RPC 2.0, one message a line, over a pair of streams. Its tools are the
// table's commands that name one, described and checked from their argument descriptions and
// run through the same `run` as on the command line.
//
// What it keeps between messages: the protocol version agreed on, and the calls that wait for
// another agent (ring, read_inbox with a wait), each served on a thread of its own so that
// every other request, ping included, is answered meanwhile. A waiting call ends with its
// answer, or silently on notifications/cancelled. Everything else is answered in the order it
// came. No input ends the server but the end of it; the calls still waiting then finish first.

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <span>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace kiv::cli {

// The longest line read: a longer one is answered with an error, and read to its end without
// being held.
inline constexpr std::size_t kMcpLineLimit = std::size_t{64} << 20;
// The deepest nesting of arrays and objects in a message; deeper is a parse error.
inline constexpr std::size_t kMcpDepthLimit = 64;
// Calls waiting at once; one more is answered at once with a tool error.
inline constexpr std::size_t kMcpWaitingLimit = 16;

// Answers every line of `in` on `out` until the end of input and of the calls still waiting;
// fails when `out` can no longer be written.
std::expected<void, Error> serve_mcp(std::istream& in, std::ostream& out, std::span<const CommandSpec> table);

}  // namespace kiv::cli
