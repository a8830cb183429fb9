#include "kiv/plugin.hpp"

#include <vector>

#include "base/json.hpp"
#include "os/trust.hpp"

namespace kiv {

namespace {

using Json = HarnessJson;

// The plugin is the default harness's.
std::string_view manifest_dir() {
    return default_profile().plugin_manifest_dir;
}

constexpr std::string_view kDescription =
    "Messaging between coding-agent sessions on this machine: hooks that show new messages, "
    "the MCP tools, and a monitor that wakes an idle session when a message arrives";

struct PluginFile {
    std::vector<std::string_view> where;  // folders below the marketplace, then the file name
    Json content;
};

std::vector<PluginFile> plugin_files(const PluginRequest& request) {
    const std::string name(kHarnessName);
    const Json author{{"name", name}};
    Json marketplace{{"name", name},
                     {"description", "kiv, written by kiv setup --plugin for this machine"},
                     {"owner", author},
                     {"plugins", Json::array({{{"name", name},
                                               {"source", "./" + name},
                                               {"description", kDescription},
                                               {"version", request.version}}})}};
    Json manifest{
        {"name", name}, {"version", request.version}, {"description", kDescription}, {"author", author}};
    return {
        {{manifest_dir(), "marketplace.json"}, std::move(marketplace)},
        {{kHarnessName, manifest_dir(), "plugin.json"}, std::move(manifest)},
        // The monitor wakes an idle session here.
        {{kHarnessName, "hooks", "hooks.json"},
         Json{{"hooks", hook_settings(request.program, default_profile(), false)}}},
        {{kHarnessName, ".mcp.json"},
         Json{{"mcpServers", {{name, mcp_server_entry(request.program, default_profile())}}}}},
        {{kHarnessName, "monitors", "monitors.json"}, plugin_monitors(request.program)},
    };
}

Path place(const Path& root, const std::vector<std::string_view>& where) {
    Path path = root;
    for (const std::string_view part : where) path = join(path, part);
    return path;
}

std::expected<ChangedFile, Error> write_one(const Path& path, const std::string& text) {
    ChangedFile file{.path = path_to_utf8(path), .change = FileChange::Unchanged, .backup = std::nullopt};
    const bool existed = path_exists(path);
    if (existed && read_utf8_file(path) == text) return file;
    if (auto made = kiv::create_directories(path.parent_path()); !made) {
        return std::unexpected(made.error().within("cannot create " + path_to_utf8(path.parent_path())));
    }
    if (auto written = replace_file(path, text); !written) {
        return std::unexpected(written.error().within("cannot write " + file.path));
    }
    file.change = existed ? FileChange::Updated : FileChange::Created;
    return file;
}

std::expected<ChangedFile, Error> remove_one(const Path& root, const std::vector<std::string_view>& where) {
    const Path path = place(root, where);
    ChangedFile file{.path = path_to_utf8(path), .change = FileChange::Unchanged, .backup = std::nullopt};
    if (!path_exists(path)) return file;
    if (auto removed = remove_file(path); !removed) {
        return std::unexpected(removed.error().within("cannot remove " + file.path));
    }
    file.change = FileChange::Removed;
    // Then each folder it leaves empty, up to the marketplace itself.
    for (std::size_t depth = where.size() - 1;; --depth) {
        std::error_code error;
        const Path dir = place(root, std::vector<std::string_view>(
                                         where.begin(), where.begin() + static_cast<std::ptrdiff_t>(depth)));
        if (!std::filesystem::is_empty(dir, error) || error) break;
        std::filesystem::remove(dir, error);
        if (depth == 0) break;
    }
    return file;
}

// Whether the named manifest, when it is there, is one of kiv's.
bool names_kiv(const Path& manifest) {
    if (!path_exists(manifest)) return true;
    const Json json = parse_json_or_null<Json>(read_utf8_file(manifest).value_or(""), kMessageJsonDepth);
    return json.is_object() && json.value("name", "") == kHarnessName;
}

// Why the marketplace may not be written or emptied here: the harness runs what its files name,
// so a folder that is a link, another account's or open to others' writes would let someone else
// (or another project that happens to live there) decide that; and a "kiv" folder that is not kiv's
// plugin is left alone, not overwritten or deleted.
std::optional<std::string> unsafe_place(const Path& root, const std::vector<PluginFile>& files) {
    std::vector<Path> places{root};
    for (const PluginFile& file : files) {
        for (std::size_t depth = 1; depth <= file.where.size(); ++depth) {
            places.push_back(place(
                root, std::vector<std::string_view>(
                          file.where.begin(), file.where.begin() + static_cast<std::ptrdiff_t>(depth))));
        }
    }
    for (const Path& path : places) {
        if (is_link(path))
            return path_to_utf8(path) + " is a link; kiv writes its plugin only into folders of its own";
        if (kiv::is_directory(path)) {
            if (const std::expected<void, Error> trusted = check_dir_trusted(path); !trusted) {
                return trusted.error().message;
            }
        }
    }
    const Path plugin = join(root, kHarnessName);
    std::error_code error;
    const Path manifest = place(plugin, {manifest_dir(), "plugin.json"});
    const bool foreign_folder =
        kiv::is_directory(plugin) && !path_exists(manifest) && !std::filesystem::is_empty(plugin, error);
    if (foreign_folder || !names_kiv(manifest) ||
        !names_kiv(place(root, {manifest_dir(), "marketplace.json"}))) {
        return path_to_utf8(root) + " already holds a \"" + std::string(kHarnessName) +
               "\" plugin or marketplace that kiv did not write; choose another folder";
    }
    return std::nullopt;
}

}  // namespace

Path default_marketplace_dir() {
    return join(qvt_home(), default_profile().marketplace_folder);
}

Json plugin_monitors(const HarnessProgram& program) {
    return Json::array({{{"name", "messages"},
                         {"command", monitor_command(program)},
                         {"description", "kiv messages from other agents, one line each as they arrive"},
                         {"when", "always"}}});
}

std::expected<PluginOutcome, Error> plugin_result(const PluginRequest& request) {
    PluginOutcome outcome{.remove = request.remove,
                          .marketplace = path_to_utf8(request.marketplace),
                          .plugin = path_to_utf8(join(request.marketplace, kHarnessName)),
                          .files = {},
                          .install = {},
                          .installed = false};
    const std::vector<PluginFile> files = plugin_files(request);
    if (std::optional<std::string> why = unsafe_place(request.marketplace, files)) {
        return fail(*why + "; nothing was changed");
    }
    for (const PluginFile& file : files) {
        auto done = request.remove
                        ? remove_one(request.marketplace, file.where)
                        : write_one(place(request.marketplace, file.where),
                                    file.content.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
        if (!done) return std::unexpected(done.error());
        outcome.files.push_back(std::move(*done));
    }
    return outcome;
}

}  // namespace kiv
