#pragma once
// What an agent session's lifecycle does to the qvt home: which perch the session is, the
// layout it needs, and the listener that keeps it reachable while it runs.

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/shell.hpp"
#include "base/time_limits.hpp"
#include "os/kivery.hpp"
#include "os/process.hpp"

namespace kiv {

// A perch id made of the last component of `cwd` and the first eight characters of
// `session_id`, joined by "-"; what a path or a shell word would not carry becomes "-".
PerchId derive_perch_id(std::string_view cwd, std::string_view session_id);

// The session's perch: $KIV when set and valid, else the one recorded for the session id,
// else the one derived from `cwd` and `naming` (the part of the id that tells sessions apart;
// the whole id when empty).
PerchId session_perch_id(std::string_view cwd, std::string_view session_id, std::string_view naming = {});

// Creates every directory of the layout below the qvt home; the first failure as text.
std::expected<void, Error> ensure_layout();

// The pid of a listener serving the perch now (its registry row, else its info file), when one
// is alive.
std::optional<Pid> live_listener(const PerchId& id);

// Runs `kiv listen --id ID --detach --state live [--watch-pid PID] [--session-id SESSION]` and
// waits until the listener is ready; the listener's own complaint when it cannot start.
std::expected<void, Error> start_listener(const PerchId& id, std::optional<Pid> watch_pid,
                                          std::string_view session_id = {});

// Runs `kiv wake --harness NAME --id ID --session-id SESSION [--watch-pid PID] --detach`: the
// session's waker, for a harness whose own command queues prompts into a session.
std::expected<void, Error> start_waker(const PerchId& id, std::string_view harness,
                                       std::string_view session_id, std::optional<Pid> watch_pid);

// Asks the perch's listener to end and waits for it up to `kOrderlyEndLimit`: true when no
// listener is left alive.
bool end_listener(const PerchId& id);

// Records in the perch's info file that its session ended, when kiv listen wrote that file for
// this session (any session when `session_id` is empty): true when recorded, false when the
// file is not this session's to mark; fails when the file could not be written.
std::expected<bool, Error> record_session_end(const PerchId& id, std::string_view session_id);

// Appends each line that the file does not hold yet (creating the file); the failure as text.
std::expected<void, Error> append_missing_lines(const Path& file, std::span<const std::string> lines);

}  // namespace kiv
