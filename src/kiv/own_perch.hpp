#pragma once
// Which perch is this process's own, for a program that an agent session starts without
// telling it (an MCP server, a monitor): the session's hook perches the session, often after
// such a program has started, so the answer is looked up afresh at each call and never kept.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "os/kivery.hpp"
#include "os/process.hpp"

namespace kiv {

// What this process can learn of the session it runs in.
struct SessionClues {
    // The process the session-start hook's listener watches (its --watch-pid).
    std::optional<Pid> session_process;
    // The id the harness gives the session; empty when it gives none.
    std::string session_id;
};

// This process's nearest non-shell ancestor, found as the session-start hook finds it, and
// the session id from the variables a harness sets for its session's programs (its profile).
SessionClues session_clues();
// The session id alone, from those variables; empty when none is set.
std::string session_id_from_environment();

// The session id a harness puts into an MCP request's `_meta` (its profile); empty when none.
std::string meta_session_id(const nlohmann::json& meta);

// The perch whose running kiv listener watches the session process (the most recently started
// one, should there be several); else the perch the session cache records for the session id;
// else a perch whose info file names that session. Absent when nothing points at one.
std::optional<PerchId> own_perch(const SessionClues& clues);

}  // namespace kiv
