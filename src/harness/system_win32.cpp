#include <algorithm>
#include <array>

#include "harness/system.hpp"

namespace kiv {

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
