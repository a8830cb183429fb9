#include <algorithm>
#include <array>

#include "common/shell.hpp"
#include "kiv/harness.hpp"

namespace kiv {

// The harness runs commands through Git Bash on Windows; double quotes keep a path's spaces and
// backslashes there and in cmd.exe alike (bare, bash would drop every backslash). A path holds
// no '"'; '$' and '`' are escaped for bash. Inside double quotes bash takes a backslash before
// '$', '`', '"' or another backslash as an escape, so only such a backslash (or one before the
// closing quote) is doubled.
std::string command_word(std::string_view program) {
    const bool plain = !program.empty() && std::ranges::all_of(program, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/:._-").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(program);
    return double_quoted(program);
}

std::optional<Path> user_home() {
    const std::optional<std::string> home = env_utf8("USERPROFILE");
    if (!home || home->empty()) return std::nullopt;
    return path_from_utf8(*home);
}

std::optional<Path> find_on_path(std::string_view name) {
    const std::string list = env_utf8("PATH").value_or("");
    constexpr std::array<std::string_view, 3> kEndings{".exe", ".cmd", ""};
    for (std::string_view rest = list; !rest.empty();) {
        const std::string_view dir = rest.substr(0, rest.find(';'));
        rest.remove_prefix(std::min(dir.size() + 1, rest.size()));
        if (dir.empty()) continue;
        for (const std::string_view ending : kEndings) {
            const Path candidate = join(path_from_utf8(dir), std::string(name) + std::string(ending));
            if (path_exists(candidate) && !kiv::is_directory(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace kiv
