// mcp: the table's tools for an agent session.

#include <iostream>

#include "cli/command.hpp"
#include "cli/mcp.hpp"

namespace kiv::cli {

namespace {

CommandResult mcp(const Args&, const Context&) {
    // The server knows only a stream; here the stream is standard output.
    if (!serve_mcp(std::cin, std::cout, command_table())) return fail("cannot write to standard output");
    // Every answer is out already: there is no outcome line to print.
    return Printed{"", ExitStatus::Done};
}

}  // namespace

std::vector<CommandSpec> mcp_commands() {
    return {
        {"mcp",
         nullptr,
         "Serve the tools to an agent session over MCP (JSON-RPC on standard input and output)",
         "Example: kiv mcp   (the command of an MCP server in the session's settings)",
         {},
         mcp},
    };
}

}  // namespace kiv::cli
