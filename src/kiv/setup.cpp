#include "kiv/setup.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "base/json_edit.hpp"
#include "base/shell.hpp"
#include "base/text.hpp"
#include "os/trust.hpp"

namespace kiv {

namespace {

using Json = HarnessJson;

// How setup changes one file's JSON, given that its shape was checked.
using Edit = std::function<void(Json&)>;

// How setup changes a file that is not JSON: the new text for the old (absent: no file), or why not.
using TextEdit = std::function<std::expected<std::string, Error>(const std::optional<std::string>&)>;

struct FilePlan {
    Path path;
    // What read_plan fills in.
    std::optional<std::string> text = std::nullopt;  // absent: no such file
    // The file read into spans, so an edit keeps every byte it does not change; absent: no file.
    std::optional<JsonDocument> document = std::nullopt;
    Json json = {};  // what a harness reads of it; an empty object when there is no file
    Edit add = {};
    Edit take_out = {};
    std::function<std::optional<std::string>(const Json&)> check = {};
    // Set for a file that is not JSON, in place of the four above.
    TextEdit add_text = {};
    TextEdit take_out_text = {};
    bool comments = false;  // the harness reads its JSON with comments
};

std::string render(const Json& json) {
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The file's text holding `json`: its own text edited where the value changed, or new.
std::string written(const std::optional<JsonDocument>& document, const Json& json) {
    return document ? edited_json_text(*document, json) : render(json);
}

std::optional<std::string> member_shape(const Json& json, const char* key, bool object) {
    const auto it = json.find(key);
    if (it == json.end()) return std::nullopt;
    if (object ? it->is_object() : it->is_array()) return std::nullopt;
    return std::string("\"") + key + "\" is not " + (object ? "an object" : "an array");
}

std::optional<std::string> check_hooks(const Json& json, const Profile& profile) {
    if (auto wrong = member_shape(json, "hooks", true)) return wrong;
    const auto hooks = json.find("hooks");
    if (hooks == json.end()) return std::nullopt;
    for (const HookEvent& hook : profile.events) {
        const std::string event(hook.event);
        if (hooks->contains(event) && !hooks->at(event).is_array()) {
            return "\"hooks\".\"" + event + "\" is not an array";
        }
    }
    return std::nullopt;
}

// The member of the settings that holds the MCP servers.
const char* servers_key(const Profile& profile) {
    return profile.server_layout == ServerLayout::LocalMcp ? "mcp" : "mcpServers";
}

// A harness with no permission rules kiv knows keeps its "permissions" to itself.
bool has_rules(const Profile& profile) {
    return !profile.rules.server_tools.empty();
}

std::optional<std::string> check_permissions(const Json& json, const Profile& profile) {
    if (!has_rules(profile)) return std::nullopt;
    if (auto wrong = member_shape(json, "permissions", true)) return wrong;
    const auto permissions = json.find("permissions");
    if (permissions == json.end()) return std::nullopt;
    return member_shape(*permissions, "allow", false);
}

void take_out_permissions(Json& json, const Profile& profile) {
    if (!has_rules(profile) || !json.is_object()) return;
    const auto permissions = json.find("permissions");
    if (permissions == json.end()) return;
    const auto allow = permissions->find("allow");
    if (allow == permissions->end()) return;
    Json kept = Json::array();
    for (const Json& rule : *allow) {
        if (!rule.is_string() || !is_kiv_permission(rule.get_ref<const std::string&>(), profile))
            kept.push_back(rule);
    }
    if (kept.size() == allow->size()) return;
    if (kept.empty()) {
        permissions->erase(allow);
    } else {
        *allow = std::move(kept);
    }
    if (permissions->empty()) json.erase(permissions);
}

void add_permissions(Json& json, const HarnessProgram& program, const Profile& profile, bool plugin) {
    take_out_permissions(json, profile);
    Json& allow = json["permissions"]["allow"];
    if (allow.is_null()) allow = Json::array();
    for (const std::string& rule : tool_permissions(program, profile, plugin)) allow.push_back(rule);
}

std::optional<std::string> check_servers(const Json& json, const Profile& profile) {
    return member_shape(json, servers_key(profile), true);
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

bool is_own_group(const Json& entry, const Json& group, const Profile& profile, const HookEvent& hook) {
    if (entry == group) return true;
    const Json* handler = &entry;
    if (profile.hook_layout == HookLayout::Grouped) {
        const auto hooks = entry.find("hooks");
        if (hooks == entry.end() || !hooks->is_array() || hooks->size() != 1 || !hooks->front().is_object()) {
            return false;
        }
        handler = &hooks->front();
    }
    if (!handler->is_object()) return false;
    const auto command = handler->find("command");
    if (command == handler->end() || !command->is_string()) return false;
    const std::string& text = command->get_ref<const std::string&>();
    const std::string ending = hook_command({.path = {}, .word = {}}, profile, hook.moment);
    if (!text.ends_with(ending)) return false;
    const std::string word = text.substr(0, text.size() - ending.size());
    const auto program = program_of_word(word);
    return program && names_kiv(*program) &&
           entry == hook_entry({.path = *program, .word = word}, profile, hook);
}

// kiv's entry for any program named kiv: what setup writes, whatever the variables it carries
// and whether it asks for its tools to load at once (older kivs wrote no such switch).
bool is_own_server(const Json& entry, const HarnessProgram& program, const Profile& profile) {
    auto without_env = [](Json json) {
        if (json.is_object()) {
            json.erase("env");
            json.erase("environment");
            json.erase("alwaysLoad");
        }
        return json;
    };
    const Json bare = without_env(entry);
    if (bare == without_env(mcp_server_entry(program, profile))) return true;
    const auto command = entry.find("command");
    if (command == entry.end()) return false;
    const Json* first = &*command;
    if (command->is_array()) {
        if (command->empty()) return false;
        first = &command->front();
    }
    if (!first->is_string()) return false;
    const std::string& path = first->get_ref<const std::string&>();
    return names_kiv(path) && bare == without_env(mcp_server_entry(program_at(path), profile));
}

void add_hooks(Json& json, const HarnessProgram& program, const Profile& profile) {
    // A hooks file of this layout says which version of it it is.
    if (profile.hook_layout == HookLayout::Flat && !json.contains("version")) json["version"] = 1;
    Json& hooks = json["hooks"];
    if (hooks.is_null()) hooks = Json::object();
    for (const HookEvent* hook = profile.events.data(); hook != profile.events.data() + profile.events.size();
         ++hook) {
        Json& list = hooks[std::string(hook->event)];
        if (list.is_null()) list = Json::array();
        const Json group = hook_entry(program, profile, *hook);
        // kiv's own groups, this kiv's or another's at another path, give way to one group of
        // this kiv, where the first of them was.
        Json kept = Json::array();
        bool placed = false;
        for (Json& entry : list) {
            if (!is_own_group(entry, group, profile, *hook)) {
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

void take_out_hooks(Json& json, const HarnessProgram& program, const Profile& profile) {
    const auto hooks = json.find("hooks");
    if (hooks == json.end() || !hooks->is_object()) return;
    bool took = false;
    for (const HookEvent& hook : profile.events) {
        const auto list = hooks->find(std::string(hook.event));
        if (list == hooks->end() || !list->is_array()) continue;
        const Json group = hook_entry(program, profile, hook);
        const auto before = list->size();
        Json kept = Json::array();
        for (const Json& entry : *list) {
            if (!is_own_group(entry, group, profile, hook)) kept.push_back(entry);
        }
        if (kept.size() == before) continue;
        took = true;
        if (kept.empty()) {
            hooks->erase(list);
        } else {
            *list = std::move(kept);
        }
    }
    // An empty "hooks" setup did not empty is the user's.
    if (took && hooks->empty()) json.erase(hooks);
}

void add_server(Json& json, const HarnessProgram& program, const Profile& profile) {
    Json& servers = json[servers_key(profile)];
    if (servers.is_null()) servers = Json::object();
    servers[std::string(kHarnessName)] = mcp_server_entry(program, profile);
}

void take_out_server(Json& json, const HarnessProgram& program, const Profile& profile) {
    const auto servers = json.find(servers_key(profile));
    if (servers == json.end() || !servers->is_object()) return;
    const auto entry = servers->find(std::string(kHarnessName));
    // An entry of the same name that setup did not write is the user's.
    if (entry == servers->end() || !is_own_server(*entry, program, profile)) return;
    servers->erase(entry);
    if (servers->empty()) json.erase(servers);
}

// Replacing a link would cut it, writing through it would change a file elsewhere, and reading
// a pipe or a device would wait for a writer.
std::expected<void, Error> check_plain_file(const Path& path) {
    const std::string name = path_to_utf8(path);
    if (is_link(path)) {
        return fail(name + " is a link; run kiv setup on the file it points to (--project), or " +
                    "replace the link by the file; nothing was changed");
    }
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return {};
    if (error) {
        Error failure = Error::os(error).within("cannot examine " + name);
        failure.message += "; nothing was changed";
        return std::unexpected(std::move(failure));
    }
    if (status.type() != std::filesystem::file_type::regular) {
        return fail(name + " is not a regular file; nothing was changed");
    }
    return {};
}

std::expected<void, Error> read_plan(FilePlan& plan) {
    const std::string name = path_to_utf8(plan.path);
    if (auto plain = check_plain_file(plan.path); !plain) return plain;
    if (!path_exists(plan.path)) {
        plan.json = Json::object();
        return {};
    }
    plan.text = read_utf8_file(plan.path);
    if (!plan.text) return fail("cannot read " + name + " as UTF-8 text; nothing was changed");
    if (plan.add_text) return {};
    // Settings nest a few levels; far deeper is no settings file.
    auto parsed = parse_json_document(*plan.text, kHarnessJsonDepth, plan.comments);
    if (!parsed && parsed.error() == JsonFault::TooDeep) {
        return fail(name + " nests deeper than " + std::to_string(kHarnessJsonDepth) +
                    " levels; nothing was changed");
    }
    if (!parsed) return fail(name + " is not valid JSON; nothing was changed");
    plan.json = json_value(*parsed);
    plan.document = std::move(*parsed);
    if (!plan.json.is_object()) return fail(name + " does not hold a JSON object; nothing was changed");
    if (auto wrong = plan.check(plan.json)) return fail(name + ": " + *wrong + "; nothing was changed");
    return {};
}

// Writes the new text only when the file still holds what setup read (`was`; absent: no file),
// so another writer's edit meanwhile is never undone, and keeps the file's permissions.
std::expected<void, Error> write_over(const Path& path, const std::optional<std::string>& was,
                                      std::string_view text) {
    const std::string name = path_to_utf8(path);
    if (auto made = kiv::create_directories(path.parent_path()); !made) {
        return std::unexpected(made.error().within("cannot create " + path_to_utf8(path.parent_path())));
    }
    const Path temporary = path_from_utf8(name + ".kiv-new");
    if (auto written = replace_file(temporary, text); !written) {
        return std::unexpected(written.error().within("cannot write " + path_to_utf8(temporary)));
    }
    std::error_code error;
    if (was) {
        const auto permissions = std::filesystem::status(path, error).permissions();
        if (!error) std::filesystem::permissions(temporary, permissions, error);
    }
    const bool still = was ? read_utf8_file(path) == was : !path_exists(path);
    if (!still) {
        ignore_failure(remove_file(temporary), "the other program's change is the one reported");
        return fail(name + " was changed by another program while setup ran; its change is kept and setup " +
                    "changed nothing in it; run setup again");
    }
    std::filesystem::rename(temporary, path, error);
    if (error) {
        ignore_failure(remove_file(temporary), "the rename's own failure is the one reported");
        return std::unexpected(Error::os(error).within("cannot write " + name));
    }
    return {};
}

// The oldest backup is the one that holds the user's own file: never written over.
std::expected<std::optional<std::string>, Error> keep_backup(const FilePlan& plan) {
    if (!plan.text) return std::nullopt;
    const Path backup = backup_path(plan.path);
    if (!path_exists(backup)) {
        if (auto written = replace_file(backup, *plan.text); !written) {
            return std::unexpected(written.error().within("cannot write " + path_to_utf8(backup)));
        }
    }
    return path_to_utf8(backup);
}

std::expected<std::string, Error> added_text(const FilePlan& plan) {
    if (plan.add_text) return plan.add_text(plan.text);
    Json changed = plan.json;
    plan.add(changed);
    if (plan.text && changed == plan.json) return *plan.text;
    return written(plan.document, changed);
}

std::expected<ChangedFile, Error> apply_add(const FilePlan& plan) {
    ChangedFile file{
        .path = path_to_utf8(plan.path), .change = FileChange::Unchanged, .backup = std::nullopt};
    auto text = added_text(plan);
    if (!text) return std::unexpected(text.error());
    if (plan.text == *text) return file;
    auto backup = keep_backup(plan);
    if (!backup) return std::unexpected(backup.error());
    file.backup = std::move(*backup);
    if (auto written = write_over(plan.path, plan.text, *text); !written)
        return std::unexpected(written.error());
    file.change = plan.text ? FileChange::Updated : FileChange::Created;
    return file;
}

// What setup made of the backup, when that is what the file holds now.
bool holds_setup_of_backup(const FilePlan& plan, const std::optional<std::string>& backup) {
    if (plan.add_text) {
        const auto made = plan.add_text(backup);
        return made && *made == plan.text;
    }
    std::optional<JsonDocument> document;
    Json before = Json::object();
    if (backup) {
        auto parsed = parse_json_document(*backup, kHarnessJsonDepth, plan.comments);
        if (!parsed) return false;
        before = json_value(*parsed);
        document = std::move(*parsed);
        if (!before.is_object() || plan.check(before)) return false;
        // A backup taken over another kiv's entries would bring them back, naming a program
        // that may be gone: only the user's own file is put back whole.
        Json without_kiv = before;
        plan.take_out(without_kiv);
        if (without_kiv != before) return false;
    }
    Json made = before;
    plan.add(made);
    return made == plan.json && written(document, made) == *plan.text;
}

std::expected<std::string, Error> taken_out_text(const FilePlan& plan) {
    if (plan.take_out_text) return plan.take_out_text(plan.text);
    Json changed = plan.json;
    plan.take_out(changed);
    if (changed == plan.json) return *plan.text;
    return written(plan.document, changed);
}

std::expected<ChangedFile, Error> apply_take_out(const FilePlan& plan) {
    ChangedFile file{
        .path = path_to_utf8(plan.path), .change = FileChange::Unchanged, .backup = std::nullopt};
    if (!plan.text) return file;
    auto changed = taken_out_text(plan);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == *plan.text) return file;
    const Path backup = backup_path(plan.path);
    const std::optional<std::string> kept = path_exists(backup) ? read_utf8_file(backup) : std::nullopt;
    if (kept && holds_setup_of_backup(plan, kept)) {
        if (auto written = write_over(plan.path, plan.text, *kept); !written)
            return std::unexpected(written.error());
        ignore_failure(remove_file(backup), "a backup left behind still holds the restored text");
        file.change = FileChange::Restored;
        return file;
    }
    if (!path_exists(backup) && holds_setup_of_backup(plan, std::nullopt)) {
        // Setup made this file from nothing, and nothing else was added since.
        if (read_utf8_file(plan.path) != plan.text) {
            return fail(file.path + " was changed by another program while setup ran; nothing was changed");
        }
        if (auto removed = remove_file(plan.path); !removed) {
            return std::unexpected(removed.error().within("cannot remove " + file.path));
        }
        file.change = FileChange::Removed;
        return file;
    }
    auto backed = keep_backup(plan);
    if (!backed) return std::unexpected(backed.error());
    file.backup = std::move(*backed);
    if (auto written = write_over(plan.path, plan.text, *changed); !written)
        return std::unexpected(written.error());
    file.change = FileChange::Updated;
    return file;
}

// kiv's MCP server table in a TOML file, between two lines of its own.
constexpr std::string_view kTableStart =
    "# kiv setup: kiv's MCP server, to the end line (kiv setup --remove takes it out)\n";
constexpr std::string_view kTableEnd = "# kiv setup: end\n";

struct TableSpan {
    std::size_t start;
    std::size_t end;
};

std::optional<TableSpan> own_table(std::string_view text) {
    const std::size_t start = text.find(kTableStart);
    if (start == std::string_view::npos || (start > 0 && text[start - 1] != '\n')) return std::nullopt;
    const std::size_t end = text.find(kTableEnd, start);
    if (end == std::string_view::npos) return std::nullopt;
    return TableSpan{start, end + kTableEnd.size()};
}

bool names_own_table(std::string_view text) {
    const std::string header = "[mcp_servers." + std::string(kHarnessName) + "]";
    for (std::string_view rest = text; !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(line.size() + 1, rest.size()));
        if (trim_white_space(line) == header) return true;
    }
    return false;
}

std::expected<std::string, Error> add_table(const std::optional<std::string>& text, const Path& path,
                                            const HarnessProgram& program) {
    const std::string block = std::string(kTableStart) + mcp_server_table(program) + std::string(kTableEnd);
    std::string result = text.value_or("");
    if (const auto span = own_table(result)) {
        result.replace(span->start, span->end - span->start, block);
        return result;
    }
    if (names_own_table(result)) {
        return fail(
            path_to_utf8(path) + " already names an MCP server \"" + std::string(kHarnessName) +
            "\" that kiv setup did not write here; take it out and run setup again; nothing was changed");
    }
    // A blank line before the table; a file that did not end its last line gets only the line's
    // end, so taking the table out again can tell.
    if (!result.empty()) result += "\n";
    return result + block;
}

std::string take_out_table(const std::optional<std::string>& text) {
    std::string result = text.value_or("");
    const auto span = own_table(result);
    if (!span) return result;
    std::size_t start = span->start;
    // The blank line setup put before its table goes with it, or at the end of a file the line
    // end setup gave its last line.
    if (start >= 2 && result[start - 1] == '\n' && result[start - 2] == '\n') {
        --start;
    } else if (start >= 1 && span->end == result.size()) {
        --start;
    }
    result.erase(start, span->end - start);
    return result;
}

}  // namespace

std::vector<DetectedHarness> detect_harnesses() {
    std::vector<DetectedHarness> found;
    for (const Profile* profile : harness_profiles()) {
        DetectedHarness harness{
            .profile = profile, .program = std::nullopt, .configured = false, .files = {}};
        if (const std::optional<Path> program = find_on_path(profile->program))
            harness.program = path_to_utf8(*program);
        if (const std::optional<Path> root = config_root(*profile))
            harness.configured = kiv::is_directory(*root);
        if (const std::optional<HarnessFiles> files = user_files(*profile)) {
            harness.files.push_back(path_to_utf8(files->hooks_file));
            if (files->servers_file != files->hooks_file)
                harness.files.push_back(path_to_utf8(files->servers_file));
        }
        found.push_back(std::move(harness));
    }
    return found;
}

std::string to_json(const std::vector<DetectedHarness>& found) {
    Json list = Json::array();
    for (const DetectedHarness& harness : found) {
        list.push_back({{"harness", harness.profile->name},
                        {"title", harness.profile->title},
                        {"installed", harness.program.has_value() || harness.configured},
                        {"program", harness.program ? Json(*harness.program) : Json(nullptr)},
                        {"configured", harness.configured},
                        {"would_write", harness.files}});
    }
    return Json{{"action", "detect"}, {"harnesses", std::move(list)}}.dump(-1, ' ', false,
                                                                           Json::error_handler_t::replace);
}

Path backup_path(const Path& file) {
    return path_from_utf8(path_to_utf8(file) + ".kiv-backup");
}

std::expected<SetupRequest, Error> user_setup_files(const Profile& profile) {
    const std::optional<HarnessFiles> files = user_files(profile);
    if (!files) return fail("no home directory is set (HOME, or USERPROFILE on Windows)");
    return SetupRequest{.profile = &profile,
                        .settings_file = files->hooks_file,
                        .mcp_file = files->servers_file,
                        .program = {}};
}

SetupRequest project_setup_files(const Profile& profile, const Path& project) {
    const HarnessFiles files = project_files(profile, project);
    return SetupRequest{.profile = &profile,
                        .settings_file = files.hooks_file,
                        .mcp_file = files.servers_file,
                        .program = {}};
}

std::expected<SetupOutcome, Error> setup_result(const SetupRequest& request) {
    const HarnessProgram& program = request.program;
    const Profile& profile = *request.profile;
    if (request.allow_tools && !has_rules(profile)) {
        return fail("kiv knows no permission rules of " + std::string(profile.title) +
                    " for --allow-tools; nothing was changed");
    }
    // As a plugin, kiv brings its hooks and server itself: only the rules go into the settings.
    const bool wiring = !request.plugin;
    // What setup made of a file is judged with the rules when a removal finds them there.
    bool with_rules = request.allow_tools;
    std::vector<FilePlan> plans;
    if (profile.hook_layout == HookLayout::Plugin) {
        const std::string plugin = plugin_script(profile, program.path);
        const Path path = request.settings_file;
        plans.push_back(
            {.path = path,
             .add_text = [plugin,
                          path](const std::optional<std::string>& text) -> std::expected<std::string, Error> {
                 if (text && !text->starts_with(kPluginMark)) {
                     return fail(path_to_utf8(path) + " is not kiv's plugin; nothing was changed");
                 }
                 return plugin;
             },
             .take_out_text =
                 [](const std::optional<std::string>& text) -> std::expected<std::string, Error> {
                 return text && text->starts_with(kPluginMark) ? std::string() : text.value_or("");
             }});
    } else {
        plans.push_back({.path = request.settings_file,
                         .add =
                             [&program, &profile, &request, &with_rules, wiring](Json& json) {
                                 if (wiring) add_hooks(json, program, profile);
                                 if (with_rules) add_permissions(json, program, profile, request.plugin);
                             },
                         .take_out =
                             [&program, &profile, wiring](Json& json) {
                                 if (wiring) take_out_hooks(json, program, profile);
                                 take_out_permissions(json, profile);
                             },
                         .check =
                             [&profile](const Json& json) {
                                 if (auto wrong = check_hooks(json, profile)) return wrong;
                                 return check_permissions(json, profile);
                             }});
    }
    if (!wiring) {
        // The plugin holds the server.
    } else if (profile.server_layout == ServerLayout::TomlTable) {
        const Path path = request.mcp_file;
        plans.push_back({.path = path,
                         .add_text =
                             [&program, path](const std::optional<std::string>& text) {
                                 return add_table(text, path, program);
                             },
                         .take_out_text = [](const std::optional<std::string>& text)
                             -> std::expected<std::string, Error> { return take_out_table(text); }});
    } else if (request.mcp_file == request.settings_file && !plans[0].add_text) {
        // One file holds both: one plan, so the second edit never starts from a stale read.
        FilePlan& both = plans[0];
        both.add = [&program, &profile, settings = both.add](Json& json) {
            settings(json);
            add_server(json, program, profile);
        };
        both.take_out = [&program, &profile, settings = both.take_out](Json& json) {
            settings(json);
            take_out_server(json, program, profile);
        };
        both.check = [&profile, settings = both.check](const Json& json) {
            if (auto wrong = settings(json)) return wrong;
            return check_servers(json, profile);
        };
    } else {
        plans.push_back({.path = request.mcp_file,
                         .add = [&](Json& json) { add_server(json, program, profile); },
                         .take_out = [&](Json& json) { take_out_server(json, program, profile); },
                         .check = [&](const Json& json) { return check_servers(json, profile); }});
    }
    for (FilePlan& plan : plans) {
        plan.comments = profile.json_comments;
        if (auto read = read_plan(plan); !read) return std::unexpected(read.error());
    }
    if (request.remove) {
        Json without = plans[0].json;
        take_out_permissions(without, profile);
        with_rules = without != plans[0].json;
    }
    // A server of kiv's name that setup did not write (the user's own settings) is the user's to
    // keep or take out.
    const FilePlan& servers_plan = plans.back();
    if (wiring && !servers_plan.add_text) {
        const Json& servers = servers_plan.json.value(servers_key(profile), Json::object());
        if (!request.remove && servers.contains(std::string(kHarnessName)) &&
            !is_own_server(servers[std::string(kHarnessName)], program, profile)) {
            return fail(path_to_utf8(request.mcp_file) + " already names an MCP server \"" +
                        std::string(kHarnessName) +
                        "\" that kiv setup did not write here; take it out (or run kiv setup --remove " +
                        "with the kiv that wrote it) and run setup again; nothing was changed");
        }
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
