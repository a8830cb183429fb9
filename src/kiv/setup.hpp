#pragma once
// `kiv setup`: wires kiv into the agent harness's own settings files (its hooks, and its MCP
// server), keeping everything else in them, and takes out again exactly what it put in.

#include <expected>
#include <string>

#include "common/error.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "kiv/harness.hpp"

namespace kiv {

struct SetupRequest {
    Path settings_file;  // holds "hooks"
    Path mcp_file;       // holds "mcpServers"
    HarnessProgram program;
    bool remove = false;
    // Adds the rules that allow kiv's own tools (a removal takes out any kiv added).
    bool allow_tools = false;
    // Only the permission rules, in the settings file alone (kiv as a plugin brings the rest).
    bool plugin = false;
};

// Where the files are for the user (~/.claude/settings.json, ~/.claude.json) or for one project
// (DIR/.claude/settings.json, DIR/.mcp.json); the failure when no home is known.
std::expected<SetupRequest, Error> user_setup_files();
SetupRequest project_setup_files(const Path& project);

// Adds (or removes) kiv's hooks and its MCP server. A file is written only when its content
// changes: under a temporary name renamed over it, after its old content went to FILE.kiv-backup.
// Both files are read and checked before either is written: a file that is not a JSON object,
// or whose "hooks" or "mcpServers" has another shape, fails the whole call and nothing changes.
// Removing restores the backup byte for byte when the file holds just what setup made of it.
std::expected<SetupOutcome, Error> setup_result(const SetupRequest& request);

// The backup beside a settings file.
Path backup_path(const Path& file);

}  // namespace kiv
