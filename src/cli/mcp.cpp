#include "cli/mcp.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <expected>
#include <iostream>
#include <istream>
#include <limits>
#include <list>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/text.hpp"
#include "kiv/own_perch.hpp"

namespace kiv::cli {

namespace {

using nlohmann::json;
// Answers keep the order they are written in ("jsonrpc" first) and an outcome's own field order.
using Answer = nlohmann::ordered_json;

// Oldest first; a client asking for another version gets the newest.
constexpr std::array<std::string_view, 4> kProtocolVersions{"2024-11-05", "2025-03-26", "2025-06-18",
                                                            "2025-11-25"};
// From this version on, arguments a tool refuses come back as a tool result, which the model
// reads and can correct, rather than as a protocol error that only the client sees.
constexpr std::string_view kRefusalsAsResults = "2025-11-25";

enum class RpcError {
    Parse = -32700,
    InvalidRequest = -32600,
    MethodNotFound = -32601,
    InvalidParams = -32602,
    Internal = -32603,
};

struct Failure {
    RpcError code;
    std::string message;
};

using Reply = std::expected<Answer, Failure>;

std::unexpected<Failure> invalid_params(std::string message) {
    return std::unexpected(Failure{RpcError::InvalidParams, std::move(message)});
}

// Text from the operations is UTF-8 by contract; should any slip through that is not, the
// answer still goes out.
std::string render(const Answer& message) {
    return message.dump(-1, ' ', false, Answer::error_handler_t::replace);
}

std::string error_line(const json& id, const Failure& failure) {
    return render({{"jsonrpc", "2.0"},
                   {"id", Answer(id)},
                   {"error", {{"code", static_cast<int>(failure.code)}, {"message", failure.message}}}});
}

std::string result_line(const json& id, Answer result) {
    return render({{"jsonrpc", "2.0"}, {"id", Answer(id)}, {"result", std::move(result)}});
}

Answer input_schema(const CommandSpec& entry) {
    Answer properties = Answer::object();
    Answer required = Answer::array();
    for (const ArgSpec& arg : entry.args) {
        if (arg.command_line_only) continue;
        Answer property = {{"description", arg.tool_help != nullptr ? std::string(arg.tool_help) : arg.help}};
        switch (arg.kind) {
            case ArgKind::Text:
                property["type"] = "string";
                break;
            case ArgKind::Flag:
                property["type"] = "boolean";
                break;
            case ArgKind::TextList:
                property["type"] = "array";
                property["items"] = {{"type", "string"}};
                break;
            case ArgKind::Integer:
                property["type"] = "integer";
                property["minimum"] = arg.min;
                if (arg.max != std::numeric_limits<std::int64_t>::max()) property["maximum"] = arg.max;
                break;
        }
        properties[arg.key] = std::move(property);
        if (arg.required) required.push_back(arg.key);
    }
    Answer schema = {
        {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

// What the server keeps between messages.
struct Session {
    std::string version;  // agreed on by initialize; empty before
};

Reply initialize(const json& params, Session& session) {
    const auto requested = params.find("protocolVersion");
    if (requested == params.end() || !requested->is_string()) {
        return invalid_params("initialize needs protocolVersion as text");
    }
    const auto& text = requested->get_ref<const std::string&>();
    const auto known = std::ranges::find(kProtocolVersions, text);
    session.version = known != kProtocolVersions.end() ? *known : kProtocolVersions.back();
    return Answer{{"protocolVersion", session.version},
                  {"capabilities", {{"tools", Answer::object()}}},
                  {"serverInfo", {{"name", "kiv"}, {"version", KIV_VERSION}}}};
}

Answer list_tools(std::span<const CommandSpec> table) {
    Answer tools = Answer::array();
    for (const CommandSpec& entry : table) {
        if (entry.tool == nullptr) continue;
        tools.push_back(
            {{"name", entry.tool}, {"description", entry.description}, {"inputSchema", input_schema(entry)}});
    }
    return {{"tools", std::move(tools)}};
}

// The refusal of the first argument that is unknown, mistyped or out of range, or of a
// required one that is missing.
std::expected<void, Error> check_arguments(const CommandSpec& entry, const json& arguments) {
    for (const auto& [key, value] : arguments.items()) {
        const auto arg = std::ranges::find_if(
            entry.args, [&](const ArgSpec& a) { return key == a.key && !a.command_line_only; });
        if (arg == entry.args.end()) return fail(std::string(entry.tool) + " has no argument " + key);
        if (auto checked = check_arg(*arg, value, arg->key); !checked) return checked;
    }
    for (const ArgSpec& arg : entry.args) {
        if (arg.required && !arguments.contains(arg.key)) {
            return fail(std::string(entry.tool) + " needs the argument " + arg.key);
        }
    }
    return {};
}

Answer text_content(const std::string& text) {
    return Answer::array({{{"type", "text"}, {"text", text}}});
}

Answer tool_error(const std::string& text) {
    return {{"content", text_content(text)}, {"isError", true}};
}

// An outcome, even one that says nothing happened, is a result; only a failure that leaves
// no outcome (exit 2 on the command line) is an error of the tool.
Answer run_tool(const CommandSpec& entry, const json& arguments, AfterShown& shown, std::stop_token stop,
                std::string session_id) {
    Context context;
    context.command_line = false;
    // A tool answers with one outcome: nothing may stream into the protocol.
    context.emit_line = [](const std::string&) { return false; };
    // The session starts this server before its hooks perch it, and never tells it the perch.
    context.perch_from_session = true;
    context.stop = std::move(stop);
    context.session_id = std::move(session_id);
    CommandResult result = [&]() -> CommandResult {
        try {
            return entry.run(arguments, context);
        } catch (const std::exception& error) {
            return fail(std::string(error.what()));
        }
    }();
    if (!result) return tool_error(result.error().message);
    shown = std::move(result->shown);
    Answer answer = {{"content", text_content(result->json)}, {"isError", false}};
    Answer outcome = parse_json_or_null<Answer>(result->json, kMessageJsonDepth);
    if (outcome.is_object()) answer["structuredContent"] = std::move(outcome);
    return answer;
}

// Whether a call may wait for another agent: its wait, given or by default, is not zero.
bool waits(const CommandSpec& entry, const json& arguments) {
    if (entry.wait_arg == nullptr) return false;
    const auto given = arguments.find(entry.wait_arg);
    const std::int64_t wait = given != arguments.end() ? given->get<std::int64_t>() : entry.default_wait;
    return wait > 0;
}

// A checked call to be served on a thread of its own.
struct WaitingCall {
    json id;
    const CommandSpec* entry;
    json arguments;
    std::string session_id;
};

// What one line asks for: nothing, an answer now (with what makes its claims final once it is
// written), a call that waits, or the end of one.
struct Immediate {
    std::string line;
    AfterShown shown;
};
struct Cancel {
    json id;
};
using Step = std::variant<std::monostate, Immediate, WaitingCall, Cancel>;

std::variant<Reply, WaitingCall> call_tool(const json& id, const json& params, const Session& session,
                                           std::span<const CommandSpec> table, AfterShown& shown) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
        return invalid_params("tools/call needs the tool's name as text");
    }
    const auto entry = std::ranges::find_if(
        table, [&](const CommandSpec& s) { return s.tool != nullptr && *name == s.tool; });
    if (entry == table.end()) return invalid_params("unknown tool: " + name->get<std::string>());
    json arguments = json::object();
    if (const auto given = params.find("arguments"); given != params.end() && !given->is_null()) {
        if (!given->is_object()) return invalid_params("arguments must be an object");
        arguments = *given;
    }
    if (auto checked = check_arguments(*entry, arguments); !checked) {
        const std::string& refusal = checked.error().message;
        if (!session.version.empty() && session.version >= kRefusalsAsResults) return tool_error(refusal);
        return invalid_params(refusal);
    }
    // Some harnesses name the calling session with each call.
    std::string session_id = meta_session_id(params.value("_meta", json::object()));
    if (waits(*entry, arguments))
        return WaitingCall{id, &*entry, std::move(arguments), std::move(session_id)};
    return run_tool(*entry, arguments, shown, {}, std::move(session_id));
}

std::variant<Reply, WaitingCall> dispatch(const json& id, const std::string& method, const json& params,
                                          Session& session, std::span<const CommandSpec> table,
                                          AfterShown& shown) {
    if (method == "initialize") return initialize(params, session);
    if (method == "ping") return Answer::object();
    if (method == "tools/list") return list_tools(table);
    if (method == "tools/call") return call_tool(id, params, session, table, shown);
    // server/discover among them: it belongs to the stateless protocol that follows these
    // versions, and "method not found" is what tells its clients to fall back to initialize.
    return std::unexpected(Failure{RpcError::MethodNotFound, "unknown method: " + method});
}

// The id a notifications/cancelled names, if it names one.
Step cancel_step(const json& message) {
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return {};
    const auto id = params->find("requestId");
    if (id == params->end()) return {};
    return Cancel{*id};
}

Step handle_line(std::string_view line, Session& session, std::span<const CommandSpec> table) {
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
    const auto parsed = parse_json<json>(line, kMcpDepthLimit);
    if (!parsed) {
        const std::string why = parsed.error() == JsonFault::TooDeep
                                    ? "nested deeper than " + std::to_string(kMcpDepthLimit) + " levels"
                                    : "not JSON";
        return Immediate{error_line(nullptr, {RpcError::Parse, why}), {}};
    }
    const json& message = *parsed;
    if (!message.is_object()) {
        return Immediate{error_line(nullptr, {RpcError::InvalidRequest, "a message must be one JSON object"}),
                         {}};
    }
    const auto method = message.find("method");
    const auto id = message.find("id");
    // A response answers a request this server never sends. Of the notifications only a
    // cancellation changes anything here.
    if (method == message.end() && (message.contains("result") || message.contains("error"))) return {};
    if (method != message.end() && id == message.end()) {
        if (*method == "notifications/cancelled") return cancel_step(message);
        return {};
    }
    if (id == message.end() || !(id->is_string() || id->is_number_integer())) {
        return Immediate{error_line(nullptr, {RpcError::InvalidRequest,
                                              "a request needs an id that is text or a whole number"}),
                         {}};
    }
    const auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0" || method == message.end() || !method->is_string()) {
        return Immediate{error_line(*id, {RpcError::InvalidRequest,
                                          "a request needs jsonrpc \"2.0\" and a method as text"}),
                         {}};
    }
    const auto params = message.find("params");
    if (params != message.end() && !params->is_object()) {
        return Immediate{error_line(*id, {RpcError::InvalidParams, "params must be an object"}), {}};
    }
    AfterShown shown;
    std::variant<Reply, WaitingCall> reply = [&]() -> std::variant<Reply, WaitingCall> {
        try {
            return dispatch(*id, method->get<std::string>(),
                            params != message.end() ? *params : json::object(), session, table, shown);
        } catch (const std::exception& error) {
            return Reply(std::unexpected(Failure{RpcError::Internal, error.what()}));
        }
    }();
    if (auto* waiting = std::get_if<WaitingCall>(&reply)) return std::move(*waiting);
    Reply& answer = std::get<Reply>(reply);
    if (!answer) return Immediate{error_line(*id, answer.error()), {}};
    return Immediate{result_line(*id, std::move(*answer)), std::move(shown)};
}

// Standard output, shared by the reader and the waiting calls: each line goes out whole.
struct Output {
    std::ostream& out;
    std::mutex mutex;
    std::atomic<bool> broken = false;
};

// Writes and flushes one line; the caller holds the mutex.
bool write_locked(Output& output, const std::string& line) {
    output.out << line << '\n' << std::flush;
    if (!output.out) output.broken = true;
    return !output.broken;
}

// Messages in an answer are claimed only once it is out.
void finish_shown(const AfterShown& shown) {
    if (!shown) return;
    if (auto failure = shown()) std::cerr << ("kiv mcp: " + *failure + "\n") << std::flush;
}

void write_answer(Output& output, const Immediate& answer) {
    {
        const std::scoped_lock lock(output.mutex);
        if (!write_locked(output, answer.line)) return;
    }
    finish_shown(answer.shown);
}

// A call that waits, on its own thread; asking that thread to stop cancels the call.
struct Running {
    json id;
    std::atomic<bool> finished = false;
    std::jthread thread;
};

void serve_waiting(const std::stop_token& stop, Output& output, const WaitingCall& call, Running& running) {
    AfterShown shown;
    Answer result = run_tool(*call.entry, call.arguments, shown, stop, call.session_id);
    // No longer waiting: it leaves room for another, and the reader joins it as soon as it has
    // written.
    running.finished = true;
    const std::string line = result_line(call.id, std::move(result));
    bool written = false;
    {
        const std::scoped_lock lock(output.mutex);
        // Cancelled: no answer, and whatever it claimed goes back as the claim is dropped.
        if (!stop.stop_requested()) written = write_locked(output, line);
    }
    if (written) finish_shown(shown);
}

// Reads one line of at most `limit` bytes into `line`; a longer one is read to its end and
// dropped, never held whole.
enum class LineRead { Line, TooLong, End };

LineRead read_line(std::istream& in, std::string& line, std::size_t limit) {
    line.clear();
    bool too_long = false;
    bool any = false;
    std::array<char, 65536> chunk{};
    for (;;) {
        in.getline(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto extracted = static_cast<std::size_t>(in.gcount());
        const bool full = in.fail() && !in.eof() && extracted == chunk.size() - 1;
        const bool ended_line = !in.fail() && !in.eof();
        // A line feed is extracted but not stored.
        const std::size_t stored = ended_line ? extracted - 1 : extracted;
        any = any || extracted > 0;
        if (!too_long && line.size() + stored <= limit) {
            line.append(chunk.data(), stored);
        } else if (!too_long) {
            too_long = true;
            line.clear();
            line.shrink_to_fit();
        }
        if (full) {
            in.clear();
            continue;
        }
        if (!any && !ended_line) return LineRead::End;
        return too_long ? LineRead::TooLong : LineRead::Line;
    }
}

}  // namespace

std::expected<void, Error> serve_mcp(std::istream& in, std::ostream& out,
                                     std::span<const CommandSpec> table) {
    // Reading must not flush standard output from this thread while a waiting call writes it.
    in.tie(nullptr);
    Output output{out, {}, false};
    Session session;
    std::list<Running> running;
    std::string line;
    for (LineRead read = read_line(in, line, kMcpLineLimit); read != LineRead::End && !output.broken;
         read = read_line(in, line, kMcpLineLimit)) {
        if (read == LineRead::TooLong) {
            write_answer(output,
                         Immediate{error_line(nullptr, {RpcError::InvalidRequest,
                                                        "a message may be at most " +
                                                            std::to_string(kMcpLineLimit) + " bytes"}),
                                   {}});
            continue;
        }
        Step step = handle_line(line, session, table);
        if (auto* answer = std::get_if<Immediate>(&step)) {
            write_answer(output, *answer);
        } else if (auto* cancel = std::get_if<Cancel>(&step)) {
            for (Running& call : running) {
                if (call.id == cancel->id) call.thread.request_stop();
            }
        } else if (auto* call = std::get_if<WaitingCall>(&step)) {
            // Joined before they go: a jthread that is destroyed asks its call to stop first,
            // which would drop an answer not yet written.
            running.remove_if([](Running& r) {
                if (!r.finished) return false;
                r.thread.join();
                return true;
            });
            if (running.size() >= kMcpWaitingLimit) {
                write_answer(
                    output,
                    Immediate{
                        result_line(call->id, tool_error(std::to_string(kMcpWaitingLimit) +
                                                         " calls are waiting already: cancel one or let one "
                                                         "end, then call again")),
                        {}});
                continue;
            }
            Running& slot = running.emplace_back();
            slot.id = call->id;
            slot.thread =
                std::jthread([&output, &slot, waiting = std::move(*call)](const std::stop_token& stop) {
                    serve_waiting(stop, output, waiting, slot);
                });
        }
    }
    // At the end of input the waiting calls still finish and answer; with nobody left to read
    // them they are cancelled.
    for (Running& call : running) {
        if (output.broken) call.thread.request_stop();
        call.thread.join();
    }
    if (output.broken) return fail("cannot write the answers");
    return {};
}

}  // namespace kiv::cli
