#pragma once
// One description per command, read by every front end: the command line builds its parser
// from it, the MCP server its tools. A command's `run` takes the arguments as one JSON object
// (key -> value; a key is absent when the argument was not given) and returns its outcome line
// and exit status, or the message of a failure that leaves no outcome.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/spool.hpp"

namespace kiv::cli {

enum class ExitStatus { Done = 0, NotDone = 1, NoOutcome = 2 };

// TextList: a positional that takes every remaining word ("PATH..."), or a JSON array of texts.
enum class ArgKind { Text, Integer, Flag, TextList };

struct ArgSpec {
    const char* key;  // the name in the arguments object and in the MCP schema
    const char* cli;  // "--from" for an option or flag; "TARGET" for a positional
    ArgKind kind;
    bool required;
    std::string help;      // some are made from the harness profiles
    std::int64_t min = 0;  // inclusive bounds of an Integer
    std::int64_t max = std::numeric_limits<std::int64_t>::max();
    bool command_line_only = false;   // left out of the MCP tool (streaming, say)
    const char* tool_help = nullptr;  // the tool's wording, where the command line's does not fit

    bool positional() const { return cli[0] != '-'; }
};

using Args = nlohmann::json;

// What runs once the outcome is written and flushed (claims on the messages it shows become
// final); the message of a failure. A front end that cannot write the outcome never runs it.
using AfterShown = std::function<std::optional<std::string>()>;

// Commits the claim (its first `count` messages) once the messages are out; a failure leaves
// them pending, to be shown again.
AfterShown commit_when_shown(Claim claim, std::size_t count = static_cast<std::size_t>(-1));

struct Printed {
    std::string json;
    ExitStatus status;
    AfterShown shown = {};
};

using CommandResult = std::expected<Printed, Error>;

// What a command may use besides its arguments.
struct Context {
    // The command line, where "-" as a message reads standard input; the MCP server's standard
    // input is its protocol stream and is never read by a command.
    bool command_line = true;
    // Streaming commands write each line here as it happens; false means the reader is gone.
    std::function<bool(const std::string&)> emit_line;
    // Without an id argument or $KIV, the own perch is the one of the agent session this
    // process serves (own_perch.hpp): the MCP server's case, which the session starts itself.
    bool perch_from_session = false;
    // The session id the harness named with this call (MCP `_meta`); empty: none.
    std::string session_id = {};
    // Ends a command's wait early; it then leaves nothing claimed.
    std::stop_token stop = {};
    // A person reads the output at a terminal and did not ask for JSON (people.hpp).
    bool for_people = false;
};

struct CommandSpec {
    const char* name;         // command-line name
    const char* tool;         // MCP tool name; nullptr when the command is not a tool
    const char* description;  // one line, shared by --help and the tool list
    std::string example;      // the command-line help's footer
    std::vector<ArgSpec> args;
    std::function<CommandResult(const Args&, const Context&)> run;
    // A command that may wait for another agent: the argument holding its wait in seconds and
    // the wait when that argument is absent. The MCP server serves such a call beside others.
    const char* wait_arg = nullptr;
    std::int64_t default_wait = 0;
};

// What kiv is, and what its exit statuses mean: read by --help and the man page.
extern const char* const kProgramAbout;
extern const char* const kExitStatusHelp;

// Every command, in the order the help lists them.
std::span<const CommandSpec> command_table();

// A command's examples, one command line each, without the "Example:" heading.
std::vector<std::string> example_lines(const CommandSpec& command);

// The parts of the table, one per group of commands.
std::vector<CommandSpec> core_commands();
std::vector<CommandSpec> agent_commands();
std::vector<CommandSpec> conversation_commands();
std::vector<CommandSpec> mcp_commands();
std::vector<CommandSpec> setup_commands();
std::vector<CommandSpec> reserve_commands();
std::vector<CommandSpec> dashboard_commands();

// The lifetime option of send and broadcast.
extern const ArgSpec kTtlArg;
// --id as the caller's own perch id (inbox, whoami, reserve, ...).
extern const ArgSpec kOwnIdArg;
// The message of send, ring and broadcast.
extern const ArgSpec kMessageArg;
// --reply-to of send and ring: the id of the message answered, as hooks and the monitor print it.
extern const ArgSpec kReplyToArg;
// --json: the JSON line at a terminal too, for the commands that print a form for people there.
extern const ArgSpec kJsonArg;
std::vector<CommandSpec> listen_commands();
std::vector<CommandSpec> bridge_commands();

// `kiv bridge` itself. The bridge needs the NATS client, which the hooks' static kiv must not
// load: kiv hands the command to the kiv-bridge program beside it, which runs it.
CommandResult run_bridge_command(const Args& args, const Context& context);
// The bridge's arguments, and its command line again from parsed arguments.
std::vector<ArgSpec> bridge_args();
std::vector<std::string> bridge_command_line(const Args& args);

// --- reading arguments inside `run` ---

std::optional<std::string> text_arg(const Args& args, const char* key);
std::optional<std::int64_t> integer_arg(const Args& args, const char* key);
bool flag_arg(const Args& args, const char* key);
std::optional<std::vector<std::string>> text_list_arg(const Args& args, const char* key);

// --id, else $KIV, else (when the context says so) the session's perch: a valid perch id, or
// the message of an exit-2 failure, which tells how to get one.
std::expected<PerchId, Error> own_id(const Args& args, const Context& context, const char* key = "id");
// --from, else $KIV, else (when the context says so) the session's perch, else "".
std::string sender(const Args& args, const Context& context);
// The message argument; "-" reads standard input on the command line.
std::expected<std::string, Error> message_arg(const Args& args, const Context& context);

// Checks one argument value against its description; the failure's message calls the
// argument `name`, by default its command-line spelling.
std::expected<void, Error> check_arg(const ArgSpec& entry, const nlohmann::json& value,
                                     std::string_view name = {});

// Parses a whole decimal number with no sign other than "-", no blanks and no leading "+".
std::optional<std::int64_t> parse_integer(std::string_view text);

}  // namespace kiv::cli
