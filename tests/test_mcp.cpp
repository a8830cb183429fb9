// Drives `kiv mcp` with raw JSON-RPC lines, as an agent session's client would, each run on a
// scratch home.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/spool.hpp"
#include "support/program_run.hpp"
#include "support/spool_support.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

using nlohmann::json;

// The documented longest line (64 MiB).
constexpr std::size_t kMcpLineLimitForTests = std::size_t{64} << 20;

struct Served {
    int exit_code;
    std::vector<json> answers;  // each line of standard output, in order
    std::string err;
};

// Feeds the lines to one server and reads back what it wrote, every line of which must be a
// JSON-RPC message.
Served serve(const std::vector<std::string>& lines) {
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    const ProgramRun run = run_program(KIV_CLI_PATH, {"mcp"}, input);
    Served served{run.exit_code, {}, run.err};
    EXPECT_TRUE(run.out.empty() || run.out.ends_with('\n')) << run.out;
    std::string_view rest = run.out;
    while (!rest.empty()) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(line.size() + 1, rest.size()));
        json answer = json::parse(line, nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.value("jsonrpc", "") == "2.0") << line;
        served.answers.push_back(std::move(answer));
    }
    return served;
}

std::string request(int id, const std::string& method, const json& params = json::object()) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

std::string call(int id, const std::string& tool, const json& arguments) {
    return request(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

json tool_named(const json& tools, const std::string& name) {
    for (const json& tool : tools) {
        if (tool.at("name") == name) return tool;
    }
    ADD_FAILURE() << "no tool " << name;
    return json::object();
}

std::string initialize(int id, const std::string& version) {
    return request(id, "initialize",
                   {{"protocolVersion", version},
                    {"capabilities", json::object()},
                    {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
}

TEST(KivMcp, NegotiatesTheVersionAndAnswersOnlyRequests) {
    ScratchHome home;
    const std::vector<std::pair<std::string, std::string>> versions = {
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
    };
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < versions.size(); ++i)
        lines.push_back(initialize(static_cast<int>(i), versions[i].first));
    lines.push_back(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    lines.push_back(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"send_message"}})");
    // A cancellation of a call that is not waiting changes nothing.
    lines.push_back(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":0}})");
    lines.push_back("");
    // The discovery of the stateless protocol: "not found" sends its clients back to initialize.
    lines.push_back(request(90, "server/discover"));
    // A Windows client ends its lines with CR LF; a string id comes back as it was.
    lines.push_back(R"({"jsonrpc":"2.0","id":"last","method":"ping"})"
                    "\r");

    const Served served = serve(lines);
    EXPECT_EQ(served.exit_code, 0);
    EXPECT_EQ(served.err, "");
    ASSERT_EQ(served.answers.size(), versions.size() + 2);
    for (std::size_t i = 0; i < versions.size(); ++i) {
        SCOPED_TRACE(versions[i].first);
        const json& answer = served.answers[i];
        EXPECT_EQ(answer.at("id"), i);
        const json& result = answer.at("result");
        EXPECT_EQ(result.at("protocolVersion"), versions[i].second);
        EXPECT_TRUE(result.at("capabilities").at("tools").is_object());
        EXPECT_EQ(result.at("serverInfo").at("name"), "kiv");
    }
    EXPECT_EQ(served.answers[versions.size()].at("error").at("code"), -32601);
    EXPECT_EQ(served.answers.back(), (json{{"jsonrpc", "2.0"}, {"id", "last"}, {"result", json::object()}}));
}

// A refusal names the argument by its key and says which rule it breaks.
TEST(KivMcp, ArgumentRefusalsNameTheArgumentAndTheRule) {
    ScratchHome home;
    const std::string range = "ttl_seconds must be a whole number from 1 to 2147483647";
    const struct {
        const char* name;
        json arguments;
        std::string refusal;
    } cases[] = {
        {"unknown", {{"target", "p"}, {"message", "hi"}, {"ttl", 5}}, "send_message has no argument ttl"},
        {"missing", {{"target", "p"}}, "send_message needs the argument message"},
        {"not text", {{"target", 5}, {"message", "hi"}}, "target must be text"},
        {"below the range", {{"target", "p"}, {"message", "hi"}, {"ttl_seconds", 0}}, range},
        {"not a number", {{"target", "p"}, {"message", "hi"}, {"ttl_seconds", "5"}}, range},
    };
    std::vector<std::string> lines{initialize(1, "2025-11-25")};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        lines.push_back(call(static_cast<int>(i) + 2, "send_message", cases[i].arguments));
    }
    const Served served = serve(lines);
    ASSERT_EQ(served.answers.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const json& result = served.answers[i + 1].at("result");
        EXPECT_EQ(result.at("isError"), true);
        EXPECT_EQ(result.at("content")[0].at("text"), cases[i].refusal);
    }
}

// Arguments a tool refuses: a protocol error up to 2025-06-18, a tool result the model can read
// from 2025-11-25 on. An unknown tool stays a protocol error in every version.
TEST(KivMcp, EachVersionRefusesArgumentsItsOwnWay) {
    ScratchHome home;
    const std::vector<std::pair<std::string, bool>> versions = {
        {"2024-11-05", false}, {"2025-03-26", false}, {"2025-06-18", false}, {"2025-11-25", true}};
    for (const auto& [version, as_result] : versions) {
        SCOPED_TRACE(version);
        const Served served =
            serve({initialize(1, version), call(2, "send_message", {{"target", "p"}}),
                   call(3, "send_message", {{"target", "p"}, {"message", "hi"}, {"ttl", 5}}),
                   call(4, "no_such_tool", json::object())});
        ASSERT_EQ(served.answers.size(), 4u);
        for (std::size_t i = 1; i < 3; ++i) {
            const json& answer = served.answers[i];
            if (as_result) {
                EXPECT_EQ(answer.at("result").at("isError"), true) << answer;
                EXPECT_NE(answer.at("result").at("content")[0].at("text").get<std::string>().find("argument"),
                          std::string::npos)
                    << answer;
            } else {
                EXPECT_EQ(answer.at("error").at("code"), -32602) << answer;
            }
        }
        EXPECT_EQ(served.answers[3].at("error").at("code"), -32602);
    }
}

TEST(KivMcp, ListsTheTableToolsWithSchemasFromTheirArguments) {
    ScratchHome home;
    const Served served = serve({request(1, "tools/list")});
    ASSERT_EQ(served.answers.size(), 1u);
    const json& tools = served.answers[0].at("result").at("tools");

    std::vector<std::string> names;
    for (const json& tool : tools) {
        names.push_back(tool.at("name"));
        SCOPED_TRACE(names.back());
        EXPECT_FALSE(tool.at("description").get<std::string>().empty());
        const json& schema = tool.at("inputSchema");
        EXPECT_EQ(schema.at("type"), "object");
        EXPECT_EQ(schema.at("additionalProperties"), false);
        for (const auto& [key, property] : schema.at("properties").items()) {
            EXPECT_TRUE(property.contains("type") && property.contains("description")) << key;
        }
    }
    for (const char* expected : {"list_agents", "send_message", "doctor"}) {
        EXPECT_NE(std::ranges::find(names, expected), names.end()) << expected;
    }
    // Commands without a tool name stay off the list.
    for (const char* absent : {"stop", "mcp", "list", "send"}) {
        EXPECT_EQ(std::ranges::find(names, absent), names.end()) << absent;
    }

    const json send = tool_named(tools, "send_message").at("inputSchema");
    EXPECT_EQ(send.at("required"), (json{"target", "message"}));
    EXPECT_EQ(send.at("properties").at("target").at("type"), "string");
    EXPECT_EQ(send.at("properties").at("from").at("type"), "string");
    const json ttl = send.at("properties").at("ttl_seconds");
    EXPECT_EQ(ttl.at("type"), "integer");
    EXPECT_EQ(ttl.at("minimum"), 1);
    EXPECT_EQ(ttl.at("maximum"), 2147483647);

    const json list = tool_named(tools, "list_agents").at("inputSchema");
    EXPECT_FALSE(list.contains("required"));
    for (const char* flag : {"online_only", "live_only", "include_zandel"}) {
        EXPECT_EQ(list.at("properties").at(flag).at("type"), "boolean") << flag;
    }
    EXPECT_EQ(tool_named(tools, "doctor").at("inputSchema").at("properties").at("fix").at("type"), "boolean");
}

TEST(KivMcp, ToolCallsReturnTheOutcomeAsTextAndStructuredContent) {
    ScratchHome home;
    EnvOverride kiv_env("KIV", "agent3");
    const Path perch = home.make_perch("p");
    write_text(perch / "info.json", info_json("listener", std::nullopt));
    const Served served = serve({
        call(1, "send_message", {{"target", "p"}, {"message", "hello"}, {"from", "agent9"}}),
        // "-" is the message itself: the server's standard input is the protocol.
        call(2, "send_message", {{"target", "p"}, {"message", "-"}, {"ttl_seconds", 60}}),
        call(3, "send_message", {{"target", "nobody"}, {"message", "hi"}}),
        call(4, "list_agents", json::object()),
        request(5, "tools/call", {{"name", "list_agents"}}),
    });
    EXPECT_EQ(served.exit_code, 0);
    const std::vector<json> outcomes = {
        {{"target", "p"}, {"status", "queued"}, {"queued", true}},
        {{"target", "p"}, {"status", "queued"}, {"queued", true}},
        {{"target", "nobody"}, {"status", "no_perch"}, {"queued", false}},
        {{"online", json::array()},
         {"offline", json::array({{{"id", "p"},
                                   {"pending", 2},
                                   {"state", "listener"},
                                   {"online", false},
                                   {"is_live", false}}})}},
    };
    ASSERT_EQ(served.answers.size(), 5u);
    for (std::size_t i = 0; i < served.answers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(served.answers[i].at("id"), i + 1);
        const json& result = served.answers[i].at("result");
        // An outcome that says nothing happened (no_perch) is an ordinary result too.
        EXPECT_EQ(result.at("isError"), false);
        const json& outcome = outcomes[std::min(i, outcomes.size() - 1)];
        EXPECT_EQ(result.at("structuredContent"), outcome);
        ASSERT_EQ(result.at("content").size(), 1u);
        EXPECT_EQ(result.at("content")[0].at("type"), "text");
        EXPECT_EQ(json::parse(result.at("content")[0].at("text").get<std::string>()), outcome);
    }

    PendingQuery all;
    all.limit = 10;
    const auto stored = test::peek_dir(perch, all);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].from, "agent9");
    EXPECT_EQ((*stored)[0].body, "hello");
    EXPECT_EQ((*stored)[1].from, "agent3");
    EXPECT_EQ((*stored)[1].body, "-");
}

TEST(KivMcp, FailuresThatLeaveNoOutcomeAreToolErrors) {
    ScratchHome home;
    // A directory where the spool file should be: the message cannot be queued.
    std::filesystem::create_directories(home.make_perch("p") / "spool.db");
    write_text(home.root() / "file", "");
    const Served queued = serve({call(1, "send_message", {{"target", "p"}, {"message", "hi"}})});
    {
        // An unusable home is a fatal condition on the command line.
        EnvOverride blocked("QVT_HOME", path_to_utf8(home.root() / "file" / "qvt"));
        const Served fatal = serve({call(2, "list_agents", json::object()), request(3, "ping")});
        EXPECT_EQ(fatal.exit_code, 0);
        ASSERT_EQ(fatal.answers.size(), 2u);
        const json& result = fatal.answers[0].at("result");
        EXPECT_EQ(result.at("isError"), true);
        EXPECT_FALSE(result.contains("structuredContent"));
        EXPECT_FALSE(result.at("content")[0].at("text").get<std::string>().empty());
        EXPECT_EQ(fatal.answers[1].at("result"), json::object());
    }
    ASSERT_EQ(queued.answers.size(), 1u);
    const json& result = queued.answers[0].at("result");
    EXPECT_EQ(result.at("isError"), true);
    EXPECT_FALSE(result.contains("structuredContent"));
    EXPECT_TRUE(
        result.at("content")[0].at("text").get<std::string>().starts_with("could not queue message for p"))
        << result;
}

TEST(KivMcp, BadInputGetsAnErrorAndTheNextRequestIsServed) {
    struct Case {
        std::string line;
        int code;
        json id;
    };
    const json ok = {{"target", "p"}, {"message", "hi"}};
    const std::vector<Case> cases = {
        {"not json", -32700, nullptr},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700, nullptr},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}", -32700, nullptr},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, nullptr},
        {R"({"jsonrpc":"1.0","id":2,"method":"ping"})", -32600, 2},
        {R"({"jsonrpc":"2.0","id":3})", -32600, 3},
        {request(4, "resources/list"), -32601, 4},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":[1]})", -32602, 5},
        {request(6, "initialize", {{"protocolVersion", 20250618}}), -32602, 6},
        {request(7, "tools/call", {{"arguments", ok}}), -32602, 7},
        {call(8, "no_such_tool", ok), -32602, 8},
        {call(9, "stop", {{"id", "p"}}), -32602, 9},
        {request(10, "tools/call", {{"name", "send_message"}, {"arguments", "p hi"}}), -32602, 10},
        {call(11, "send_message", {{"target", "p"}}), -32602, 11},
        {call(12, "send_message", {{"target", "p"}, {"message", 7}}), -32602, 12},
        {call(13, "send_message", {{"target", "p"}, {"message", "hi"}, {"ttl_seconds", "60"}}), -32602, 13},
        {call(14, "send_message", {{"target", "p"}, {"message", "hi"}, {"ttl_seconds", 0}}), -32602, 14},
        {call(15, "send_message", {{"target", "p"}, {"message", "hi"}, {"ttl_seconds", 2147483648}}), -32602,
         15},
        {call(16, "send_message", {{"target", "p"}, {"message", "hi"}, {"ttl", 60}}), -32602, 16},
        {call(17, "list_agents", {{"online_only", "yes"}}), -32602, 17},
    };
    ScratchHome home;
    const Path perch = home.make_perch("p");
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        lines.push_back(c.line);
        lines.push_back(request(100, "ping"));
    }
    const Served served = serve(lines);
    EXPECT_EQ(served.exit_code, 0);
    ASSERT_EQ(served.answers.size(), 2 * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        const json& answer = served.answers[2 * i];
        EXPECT_EQ(answer.at("id"), cases[i].id);
        EXPECT_FALSE(answer.contains("result"));
        EXPECT_EQ(answer.at("error").at("code"), cases[i].code);
        EXPECT_FALSE(answer.at("error").at("message").get<std::string>().empty());
        EXPECT_EQ(served.answers[2 * i + 1].at("result"), json::object());
    }
    // Refused arguments never reach the operation.
    EXPECT_EQ(test::pending_count_dir(perch).value_or(-1), 0);
}

// Hostile sizes: the parser never sees deep nesting, and an overlong line is never held whole.
TEST(KivMcp, DeepOrHugeLinesGetAnErrorAndTheNextRequestIsServed) {
    ScratchHome home;
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Within the limit a request is served as usual, however its values nest.
    json deep_value = json::array();
    for (int i = 0; i < 60; ++i) deep_value = json::array({deep_value});
    const std::string within = request(1, "ping", {{"nested", deep_value}});
    const std::string huge(kMcpLineLimitForTests + 1, ' ');
    const Served served =
        serve({within, nested(100000), request(2, "ping"), nested(1000000), request(3, "ping"),
               "{\"a\":\"" + std::string(100000, '[') + "\"}", huge, request(4, "ping")});
    EXPECT_EQ(served.exit_code, 0);
    ASSERT_EQ(served.answers.size(), 8u);
    EXPECT_EQ(served.answers[0].at("result"), json::object());
    EXPECT_EQ(served.answers[1].at("error").at("code"), -32700);
    EXPECT_EQ(served.answers[2].at("result"), json::object());
    EXPECT_EQ(served.answers[3].at("error").at("code"), -32700);
    EXPECT_EQ(served.answers[4].at("result"), json::object());
    // Brackets inside a string are text, not nesting.
    EXPECT_EQ(served.answers[5].at("error").at("code"), -32600) << "an object but no request";
    EXPECT_EQ(served.answers[6].at("error").at("code"), -32600);
    EXPECT_NE(served.answers[6].at("error").at("message").get<std::string>().find("67108864"),
              std::string::npos);
    EXPECT_EQ(served.answers[7].at("result"), json::object());
}

TEST(KivMcp, EndOfInputEndsTheServerWithExitZero) {
    ScratchHome home;
    const ProgramRun empty = run_program(KIV_CLI_PATH, {"mcp"}, "");
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, "");
    // A last line without its newline is still answered.
    const ProgramRun unterminated =
        run_program(KIV_CLI_PATH, {"mcp"}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(unterminated.exit_code, 0);
    EXPECT_EQ(unterminated.out, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                                "\n");
}

}  // namespace
}  // namespace kiv::test
