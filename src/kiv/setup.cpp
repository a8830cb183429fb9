#include "kiv/setup.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "common/json.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "common/trust.hpp"

namespace kiv {

namespace {

using Json = HarnessJson;

// How setup changes one file's JSON, given that its shape was checked.
using Edit = std::function<void(Json&)>;

struct FilePlan {
    Path path;
    std::optional<std::string> text;  // absent: no such file
    Json json;                        // an empty object when there is no file
    Edit add;
    Edit take_out;
    std::function<std::optional<std::string>(const Json&)> check;
};

std::string render(const Json& json) {
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<std::string> member_shape(const Json& json, const char* key, bool object) {
    const auto it = json.find(key);
    if (it == json.end()) return std::nullopt;
    if (object ? it->is_object() : it->is_array()) return std::nullopt;
    return std::string("\"") + key + "\" is not " + (object ? "an object" : "an array");
}

std::optional<std::string> check_hooks(const Json& json) {
    if (auto wrong = member_shape(json, "hooks", true)) return wrong;
    const auto hooks = json.find("hooks");
    if (hooks == json.end()) return std::nullopt;
    for (const HarnessHook& hook : kHarnessHooks) {
        const std::string event(hook.event);
        if (hooks->contains(event) && !hooks->at(event).is_array()) {
            return "\"hooks\".\"" + event + "\" is not an array";
        }
    }
    return std::nullopt;
}

std::optional<std::string> check_permissions(const Json& json) {
    if (auto wrong = member_shape(json, "permissions", true)) return wrong;
    const auto permissions = json.find("permissions");
    if (permissions == json.end()) return std::nullopt;
    return member_shape(*permissions, "allow", false);
}

void take_out_permissions(Json& json) {
    const auto permissions = json.find("permissions");
    if (permissions == json.end()) return;
    const auto allow = permissions->find("allow");
    if (allow == permissions->end()) return;
    Json kept = Json::array();
    for (const Json& rule : *allow) {
        if (!rule.is_string() || !is_kiv_permission(rule.get_ref<const std::string&>())) kept.push_back(rule);
    }
    if (kept.size() == allow->size()) return;
    if (kept.empty()) {
        permissions->erase(allow);
    } else {
        *allow = std::move(kept);
    }
    if (permissions->empty()) json.erase(permissions);
}

void add_permissions(Json& json, const HarnessProgram& program, bool plugin) {
    take_out_permissions(json);
    Json& allow = json["permissions"]["allow"];
    if (allow.is_null()) allow = Json::array();
    for (const std::string& rule : tool_permissions(program, plugin)) allow.push_back(rule);
}

std::optional<std::string> check_servers(const Json& json) {
    return member_shape(json, "mcpServers", true);
}

// The program a hook command's first word names: a quoted word when it is exactly what this
// platform's quoting makes of the program, or a bare one (as an earlier kiv left a Windows path).
std::optional<std::string> program_of_word(std::string_view word) {
    std::optional<std::string> program = read_single_quoted(word);
    if (!program) program = read_double_quoted(word);
    if (!program) {
        if (word.empty() || word.find_first_of(" \t\n'\"$`;&|<>()*?") != std::string_view::npos)
            return std::nullopt;
        return std::string(word);
    }
    if (command_word(*program) != word) return std::nullopt;
    return program;
}

// Setup's own entries from any kiv, wherever it was: they start a program whose file is named
// kiv and have exactly the shape setup writes for it, so a user's entry only matches by copying
// one of them whole.
bool names_kiv(std::string_view program) {
    const std::size_t slash = program.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
    return name == "kiv" || name == "kiv.exe";
}

bool is_own_group(const Json& entry, const Json& group, const HarnessHook& hook) {
    if (entry == group) return true;
    const auto hooks = entry.find("hooks");
    if (hooks == entry.end() || !hooks->is_array() || hooks->size() != 1 || !hooks->front().is_object()) {
        return false;
    }
    const auto command = hooks->front().find("command");
    if (command == hooks->front().end() || !command->is_string()) return false;
    const std::string& text = command->get_ref<const std::string&>();
    const std::string ending = " hook " + std::string(hook.command);
    if (!text.ends_with(ending)) return false;
    const std::string word = text.substr(0, text.size() - ending.size());
    const auto program = program_of_word(word);
    return program && names_kiv(*program) && entry == hook_group({.path = *program, .word = word}, hook);
}

bool is_own_server(const Json& entry, const HarnessProgram& program) {
    if (entry == mcp_server_entry(program)) return true;
    const auto command = entry.find("command");
    if (command == entry.end() || !command->is_string()) return false;
    const std::string& path = command->get_ref<const std::string&>();
    return names_kiv(path) && entry == mcp_server_entry(program_at(path));
}

void add_hooks(Json& json, const HarnessProgram& program) {
    Json& hooks = json["hooks"];
    if (hooks.is_null()) hooks = Json::object();
    for (const HarnessHook& hook : kHarnessHooks) {
        Json& list = hooks[std::string(hook.event)];
        if (list.is_null()) list = Json::array();
        const Json group = hook_group(program, hook);
        // kiv's own groups, this kiv's or another's at another path, give way to one group of
        // this kiv, where the first of them was.
        Json kept = Json::array();
        bool placed = false;
        for (Json& entry : list) {
            if (!is_own_group(entry, group, hook)) {
                kept.push_back(std::move(entry));
            } else if (!placed) {
                kept.push_back(group);
                placed = true;
            }
        }
        if (!placed) kept.push_back(group);
        list = std::move(kept);
    }
}

void take_out_hooks(Json& json, const HarnessProgram& program) {
    const auto hooks = json.find("hooks");
    if (hooks == json.end()) return;
    for (const HarnessHook& hook : kHarnessHooks) {
        const auto list = hooks->find(std::string(hook.event));
        if (list == hooks->end()) continue;
        const Json group = hook_group(program, hook);
        const auto before = list->size();
        Json kept = Json::array();
        for (const Json& entry : *list) {
            if (!is_own_group(entry, group, hook)) kept.push_back(entry);
        }
        if (kept.size() == before) continue;
        if (kept.empty()) {
            hooks->erase(list);
        } else {
            *list = std::move(kept);
        }
    }
    if (hooks->empty()) json.erase(hooks);
}

void add_server(Json& json, const HarnessProgram& program) {
    Json& servers = json["mcpServers"];
    if (servers.is_null()) servers = Json::object();
    servers[std::string(kHarnessName)] = mcp_server_entry(program);
}

void take_out_server(Json& json, const HarnessProgram& program) {
    const auto servers = json.find("mcpServers");
    if (servers == json.end()) return;
    const auto entry = servers->find(std::string(kHarnessName));
    // An entry of the same name that setup did not write is the user's.
    if (entry == servers->end() || !is_own_server(*entry, program)) return;
    servers->erase(entry);
    if (servers->empty()) json.erase(servers);
}

std::expected<void, Error> read_plan(FilePlan& plan) {
    const std::string name = path_to_utf8(plan.path);
    // Replacing a link would cut it; writing through it would change a file elsewhere.
    if (is_link(plan.path)) {
        return fail(name + " is a link; run kiv setup on the file it points to (--project), or " +
                    "replace the link by the file; nothing was changed");
    }
    if (!path_exists(plan.path)) {
        plan.json = Json::object();
        return {};
    }
    plan.text = read_utf8_file(plan.path);
    if (!plan.text) return fail("cannot read " + name + " as UTF-8 text; nothing was changed");
    // Settings nest a few levels; far deeper is no settings file.
    auto parsed = parse_json<Json>(*plan.text, kHarnessJsonDepth);
    if (!parsed && parsed.error() == JsonFault::TooDeep) {
        return fail(name + " nests deeper than " + std::to_string(kHarnessJsonDepth) +
                    " levels; nothing was changed");
    }
    if (!parsed) return fail(name + " is not valid JSON; nothing was changed");
    plan.json = std::move(*parsed);
    if (!plan.json.is_object()) return fail(name + " does not hold a JSON object; nothing was changed");
    if (auto wrong = plan.check(plan.json)) return fail(name + ": " + *wrong + "; nothing was changed");
    return {};
}

std::expected<void, Error> write(const Path& path, std::string_view text) {
    if (const std::error_code error = kiv::create_directories(path.parent_path())) {
        return fail("cannot create " + path_to_utf8(path.parent_path()) + ": " + describe_os_error(error));
    }
    if (const std::error_code error = replace_file(path, text)) {
        return fail("cannot write " + path_to_utf8(path) + ": " + describe_os_error(error));
    }
    return {};
}

std::expected<ChangedFile, Error> apply_add(const FilePlan& plan) {
    ChangedFile file{
        .path = path_to_utf8(plan.path), .change = FileChange::Unchanged, .backup = std::nullopt};
    Json changed = plan.json;
    plan.add(changed);
    if (plan.text && changed == plan.json) return file;
    if (plan.text) {
        // The oldest backup is the one that holds the user's own file: never written over.
        const Path backup = backup_path(plan.path);
        if (!path_exists(backup)) {
            if (auto kept = write(backup, *plan.text); !kept) return std::unexpected(kept.error());
        }
        file.backup = path_to_utf8(backup);
    }
    if (auto written = write(plan.path, render(changed)); !written) return std::unexpected(written.error());
    file.change = plan.text ? FileChange::Updated : FileChange::Created;
    return file;
}

// What setup made of the backup, when that is what the file holds now.
bool holds_setup_of_backup(const FilePlan& plan, const std::optional<std::string>& backup) {
    Json before = Json::object();
    if (backup) {
        before = parse_json_or_null<Json>(*backup, kHarnessJsonDepth);
        if (!before.is_object() || plan.check(before)) return false;
        // A backup taken over another kiv's entries would bring them back, naming a program
        // that may be gone: only the user's own file is put back whole.
        Json without_kiv = before;
        plan.take_out(without_kiv);
        if (without_kiv != before) return false;
    }
    Json made = before;
    plan.add(made);
    return made == plan.json && render(made) == *plan.text;
}

std::expected<ChangedFile, Error> apply_take_out(const FilePlan& plan) {
    ChangedFile file{
        .path = path_to_utf8(plan.path), .change = FileChange::Unchanged, .backup = std::nullopt};
    if (!plan.text) return file;
    Json changed = plan.json;
    plan.take_out(changed);
    if (changed == plan.json) return file;
    const Path backup = backup_path(plan.path);
    const std::optional<std::string> kept = path_exists(backup) ? read_utf8_file(backup) : std::nullopt;
    if (kept && holds_setup_of_backup(plan, kept)) {
        if (auto written = write(plan.path, *kept); !written) return std::unexpected(written.error());
        static_cast<void>(remove_file(backup));
        file.change = FileChange::Restored;
        return file;
    }
    if (!path_exists(backup) && holds_setup_of_backup(plan, std::nullopt)) {
        // Setup made this file from nothing, and nothing else was added since.
        if (const std::error_code error = remove_file(plan.path)) {
            return fail("cannot remove " + file.path + ": " + describe_os_error(error));
        }
        file.change = FileChange::Removed;
        return file;
    }
    if (!path_exists(backup)) {
        if (auto written = write(backup, *plan.text); !written) return std::unexpected(written.error());
    }
    file.backup = path_to_utf8(backup);
    if (auto written = write(plan.path, render(changed)); !written) return std::unexpected(written.error());
    file.change = FileChange::Updated;
    return file;
}

}  // namespace

Path backup_path(const Path& file) {
    return path_from_utf8(path_to_utf8(file) + ".kiv-backup");
}

std::expected<SetupRequest, Error> user_setup_files() {
    const std::optional<Path> dir = harness_config_dir();
    const std::optional<Path> servers = harness_user_mcp_file();
    if (!dir || !servers) return fail("no home directory is set (HOME, or USERPROFILE on Windows)");
    return SetupRequest{.settings_file = join(*dir, "settings.json"), .mcp_file = *servers, .program = {}};
}

SetupRequest project_setup_files(const Path& project) {
    return SetupRequest{.settings_file = join(join(project, ".claude"), "settings.json"),
                        .mcp_file = join(project, ".mcp.json"),
                        .program = {}};
}

std::expected<SetupOutcome, Error> setup_result(const SetupRequest& request) {
    const HarnessProgram& program = request.program;
    const bool wiring = !request.plugin;
    // What setup made of a file is judged with the rules when a removal finds them there.
    bool with_rules = request.allow_tools;
    std::vector<FilePlan> plans{
        {.path = request.settings_file,
         .text = std::nullopt,
         .json = {},
         .add =
             [&program, &request, &with_rules, wiring](Json& json) {
                 if (wiring) add_hooks(json, program);
                 if (with_rules) add_permissions(json, program, request.plugin);
             },
         .take_out =
             [&program, wiring](Json& json) {
                 if (wiring) take_out_hooks(json, program);
                 take_out_permissions(json);
             },
         .check =
             [](const Json& json) {
                 if (auto wrong = check_hooks(json)) return wrong;
                 return check_permissions(json);
             }},
        {.path = request.mcp_file,
         .text = std::nullopt,
         .json = {},
         .add = [&program](Json& json) { add_server(json, program); },
         .take_out = [&program](Json& json) { take_out_server(json, program); },
         .check = check_servers},
    };
    if (!wiring) plans.pop_back();
    for (FilePlan& plan : plans) {
        if (auto read = read_plan(plan); !read) return std::unexpected(read.error());
    }
    if (request.remove) {
        Json without = plans[0].json;
        take_out_permissions(without);
        with_rules = without != plans[0].json;
    }
    // A server of kiv's name that setup did not write (the user's own settings) is the user's to
    // keep or take out.
    if (const Json& servers = wiring ? plans[1].json.value("mcpServers", Json::object()) : Json::object();
        !request.remove && servers.contains(std::string(kHarnessName)) &&
        !is_own_server(servers[std::string(kHarnessName)], program)) {
        return fail(path_to_utf8(request.mcp_file) + " already names an MCP server \"" +
                    std::string(kHarnessName) +
                    "\" that kiv setup did not write here; take it out (or run kiv setup --remove " +
                    "with the kiv that wrote it) and run setup again; nothing was changed");
    }
    SetupOutcome outcome{.remove = request.remove, .files = {}};
    for (const FilePlan& plan : plans) {
        auto file = request.remove ? apply_take_out(plan) : apply_add(plan);
        if (!file) return std::unexpected(file.error());
        outcome.files.push_back(std::move(*file));
    }
    return outcome;
}

}  // namespace kiv
