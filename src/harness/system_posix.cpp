#include <unistd.h>

#include <algorithm>

#include "harness/system.hpp"

namespace kiv {

std::optional<Path> user_home() {
    const std::optional<std::string> home = env_utf8("HOME");
    if (!home || home->empty()) return std::nullopt;
    return path_from_utf8(*home);
}

std::optional<Path> find_on_path(std::string_view name) {
    const std::string list = env_utf8("PATH").value_or("");
    for (std::string_view rest = list; !rest.empty();) {
        const std::string_view dir = rest.substr(0, rest.find(':'));
        rest.remove_prefix(std::min(dir.size() + 1, rest.size()));
        if (dir.empty()) continue;
        const Path candidate = join(path_from_utf8(dir), name);
        if (::access(candidate.c_str(), X_OK) == 0 && !kiv::is_directory(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace kiv
