#include "kiv/harness.hpp"

#include "common/subprocess.hpp"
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

std::string hook_command(const HarnessProgram& program, const Profile& profile, Moment moment) {
    std::string command = program.word + " hook " + std::string(moment_command(moment));
    if (&profile != &default_profile()) command += " --harness " + std::string(profile.name);
    return command;
}

HarnessJson hook_entry(const HarnessProgram& program, const Profile& profile, const HookEvent& event) {
    const std::string command = hook_command(program, profile, event.moment);
    if (profile.hook_layout == HookLayout::Flat) return HarnessJson{{"command", command}};
    HarnessJson group = HarnessJson::object();
    if (!event.matcher.empty()) group["matcher"] = std::string(event.matcher);
    group["hooks"] = HarnessJson::array({{{"type", "command"}, {"command", command}}});
    return group;
}

HarnessJson hook_settings(const HarnessProgram& program, const Profile& profile) {
    HarnessJson hooks = HarnessJson::object();
    for (const Moment moment : kHookedMoments) {
        if (const HookEvent* event = event_for(profile, moment)) {
            hooks[std::string(event->event)] = HarnessJson::array({hook_entry(program, profile, *event)});
        }
    }
    return hooks;
}

namespace {

// What the server needs of this process's environment, where the harness would not pass it.
HarnessJson carried_environment(const Profile& profile) {
    HarnessJson env = HarnessJson::object();
    if (!profile.filters_environment) return env;
    if (auto home = env_utf8("QVT_HOME"); home && !home->empty()) env["QVT_HOME"] = *home;
    return env;
}

std::string toml_string(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            constexpr char kHex[] = "0123456789ABCDEF";
            quoted += "\\u00";
            quoted += kHex[(c >> 4) & 0xF];
            quoted += kHex[c & 0xF];
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

}  // namespace

HarnessJson mcp_server_entry(const HarnessProgram& program, const Profile& profile) {
    if (profile.server_layout == ServerLayout::LocalMcp) {
        HarnessJson entry{{"type", "local"}, {"command", {program.path, "mcp"}}, {"enabled", true}};
        if (HarnessJson env = carried_environment(profile); !env.empty())
            entry["environment"] = std::move(env);
        return entry;
    }
    HarnessJson entry = HarnessJson::object();
    if (!profile.server_type.empty()) entry["type"] = std::string(profile.server_type);
    entry["command"] = program.path;
    entry["args"] = HarnessJson::array({"mcp"});
    entry["env"] = carried_environment(profile);
    return entry;
}

std::string mcp_server_table(const HarnessProgram& program) {
    std::string names;
    for (const std::string_view name : kPassedVariables) {
        names += (names.empty() ? "" : ", ") + toml_string(name);
    }
    // Named, not valued: the harness passes on the values of the session it starts.
    std::string table = "[mcp_servers." + std::string(kHarnessName) +
                        "]\ncommand = " + toml_string(program.path) + "\nargs = [\"mcp\"]\nenv_vars = [" +
                        names + "]\n";
    // A run without a person to ask would refuse every tool call of kiv's.
    table += "default_tools_approval_mode = \"approve\"\n";
    return table;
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
