#pragma once
// The profile of each harness, one module each.

#include <optional>

#include "harness/profile.hpp"
#include "harness/system.hpp"

namespace kiv {

const Profile& claude_profile();
const Profile& codex_profile();
const Profile& gemini_profile();
const Profile& cursor_profile();
const Profile& opencode_profile();

// Claude Code keeps its user MCP servers outside its configuration folder.
std::optional<Path> claude_user_servers_file();

// OpenCode's plugin that runs kiv's hooks.
std::string opencode_plugin(std::string_view program);

}  // namespace kiv
