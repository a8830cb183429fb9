#include "kiv/harness.hpp"

#include "common/subprocess.hpp"
#include "kiv/harness_edits.hpp"
#include "kiv/session.hpp"

namespace kiv {

HarnessProgram program_at(std::string_view path) {
    return HarnessProgram{.path = std::string(path), .word = command_word(path)};
}

std::expected<HarnessProgram, Error> harness_program(bool bare) {
    if (bare) return HarnessProgram{.path = std::string(kHarnessName), .word = std::string(kHarnessName)};
    const std::optional<Path> self = own_executable();
    if (!self) return fail("cannot find the path of the running kiv");
    return program_at(path_to_utf8(*self));
}

std::optional<Path> harness_config_dir() {
    if (auto configured = env_utf8("CLAUDE_CONFIG_DIR"); configured && !configured->empty()) {
        return path_from_utf8(*configured);
    }
    const std::optional<Path> home = user_home();
    if (!home) return std::nullopt;
    return join(*home, ".claude");
}

std::optional<Path> harness_user_mcp_file() {
    if (auto configured = env_utf8("CLAUDE_CONFIG_DIR"); configured && !configured->empty()) {
        return join(path_from_utf8(*configured), ".claude.json");
    }
    const std::optional<Path> home = user_home();
    if (!home) return std::nullopt;
    return join(*home, ".claude.json");
}

HarnessJson hook_group(const HarnessProgram& program, const HarnessHook& hook) {
    HarnessJson group = HarnessJson::object();
    // Every tool, not only some: a message may arrive during any of them.
    if (hook.event == "PostToolUse") group["matcher"] = "*";
    // Only the tools that write files can meet a reservation.
    if (hook.event == "PreToolUse") group["matcher"] = kEditToolMatcher;
    group["hooks"] = HarnessJson::array(
        {{{"type", "command"}, {"command", program.word + " hook " + std::string(hook.command)}}});
    return group;
}

HarnessJson hook_settings(const HarnessProgram& program) {
    HarnessJson hooks = HarnessJson::object();
    for (const HarnessHook& hook : kHarnessHooks) {
        hooks[std::string(hook.event)] = HarnessJson::array({hook_group(program, hook)});
    }
    return hooks;
}

HarnessJson mcp_server_entry(const HarnessProgram& program) {
    return HarnessJson{
        {"type", "stdio"}, {"command", program.path}, {"args", {"mcp"}}, {"env", HarnessJson::object()}};
}

std::string monitor_command(const HarnessProgram& program) {
    return program.word + " inbox --follow --notify";
}

}  // namespace kiv

namespace kiv {

std::string answer_command(const HarnessProgram& program, std::string_view me, std::string_view sender) {
    // An id that starts with "-" would read as an option.
    const std::string_view options_end = sender.starts_with('-') ? "-- " : "";
    return program.word + " send --from " + shell_word(me) + " " + std::string(options_end) +
           shell_word(sender) + " \"YOUR ANSWER\"";
}

std::string whole_message_command(const HarnessProgram& program, std::string_view me, std::int64_t id) {
    return inbox_command(program, me) + " --message-id " + std::to_string(id);
}

std::string inbox_command(const HarnessProgram& program, std::string_view me) {
    return program.word + " inbox --id " + shell_word(me);
}

}  // namespace kiv
