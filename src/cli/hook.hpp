#pragma once
// `kiv hook EVENT`: the agent session's lifecycle hooks. Each reads the event's JSON on standard
// input and prints what the session should see; none of them ever fails the session.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace kiv::cli {

struct HookOutput {
    std::string text;            // what the hook prints (empty: nothing)
    std::optional<Claim> claim;  // the messages `text` shows, to commit once it is written
    std::size_t shown = 0;       // how many of the claimed messages (the first ones) it shows
    // `text` wakes the idle session: it goes to standard error and the hook exits with 2.
    bool wakes = false;
    std::optional<FileLock> waiter = std::nullopt;  // held until the hook's process ends
};

// What the hook prints for this input. Problems go to standard error and, where the event
// shows context, into it as a one-line note.
// `harness` names the profile (empty: the default one).
HookOutput hook_output(std::string_view event, std::string_view input, std::string_view harness = {});

// Reads standard input, prints the hook's output and returns the exit status: always 0.
int run_hook(std::string_view event, std::string_view harness = {});

std::vector<CommandSpec> hook_commands();

}  // namespace kiv::cli
