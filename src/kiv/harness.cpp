#include "kiv/harness.hpp"

#include <filesystem>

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

std::optional<std::string> transient_place(const Path& path) {
    std::error_code error;
    const Path program = std::filesystem::weakly_canonical(path, error);
    if (error) return std::nullopt;
    const Path temp = std::filesystem::weakly_canonical(std::filesystem::temp_directory_path(error), error);
    for (Path dir = program.parent_path(); !dir.empty() && dir != dir.parent_path();
         dir = dir.parent_path()) {
        if (path_exists(join(dir, "CMakeCache.txt"))) return "it lies in the build tree " + path_to_utf8(dir);
        if (!error && dir == temp) return "it lies in the temporary folder " + path_to_utf8(dir);
    }
    return std::nullopt;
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
    HarnessJson entry{{"type", "command"}, {"command", program.word + " hook " + std::string(hook.command)}};
    if (hook.wakes) {
        // In the background from the start: the session's first request does not wait for it.
        entry["async"] = true;
        entry["asyncRewake"] = true;
        entry["timeout"] = kWakeHookTimeout;
    }
    group["hooks"] = HarnessJson::array({std::move(entry)});
    return group;
}

HarnessJson hook_settings(const HarnessProgram& program, bool waking) {
    HarnessJson hooks = HarnessJson::object();
    for (const HarnessHook& hook : kHarnessHooks) {
        if (hook.wakes && !waking) continue;
        HarnessJson& list = hooks[std::string(hook.event)];
        if (list.is_null()) list = HarnessJson::array();
        list.push_back(hook_group(program, hook));
    }
    return hooks;
}

HarnessJson mcp_server_entry(const HarnessProgram& program) {
    return HarnessJson{
        {"type", "stdio"}, {"command", program.path}, {"args", {"mcp"}}, {"env", HarnessJson::object()}};
}

Attendance session_attendance() {
    // Claude Code 2.1.348 sets these in its hooks' environment ("1" and "cli" when interactive);
    // `claude -p` waits for its background hooks before it exits.
    const std::optional<std::string> attended = env_utf8("CLAUDE_CODE_SESSION_ATTENDED");
    if (attended == "0" || env_utf8("CLAUDE_CODE_ENTRYPOINT").value_or("").starts_with("sdk"))
        return Attendance::Unattended;
    return attended == "1" ? Attendance::Attended : Attendance::Unknown;
}

namespace {

constexpr std::string_view kServerTools = "mcp__kiv";
constexpr std::string_view kPluginServerTools = "mcp__plugin_kiv_kiv";
constexpr std::array<std::string_view, 2> kAllowedCommands{"send", "inbox"};

}  // namespace

std::vector<std::string> tool_permissions(const HarnessProgram& program, bool plugin) {
    std::vector<std::string> rules{std::string(plugin ? kPluginServerTools : kServerTools)};
    for (const std::string_view command : kAllowedCommands) {
        rules.push_back("Bash(" + program.word + " " + std::string(command) + ":*)");
    }
    return rules;
}

bool is_kiv_permission(std::string_view rule) {
    if (rule == kServerTools || rule == kPluginServerTools) return true;
    if (!rule.starts_with("Bash(")) return false;
    for (const std::string_view command : kAllowedCommands) {
        const std::string ending = " " + std::string(command) + ":*)";
        if (!rule.ends_with(ending)) continue;
        const std::string_view word = rule.substr(5, rule.size() - 5 - ending.size());
        const std::size_t slash = word.find_last_of("/\\");
        std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
        if (name.ends_with('\'') || name.ends_with('"')) name.remove_suffix(1);
        return name == "kiv" || name == "kiv.exe";
    }
    return false;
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
