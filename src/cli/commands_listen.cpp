// listen: the agent's long-running receiving process.

#include <iostream>

#include "agent/detach.hpp"
#include "agent/listener.hpp"
#include "cli/command.hpp"
#include "kiv/own_perch.hpp"
#include "kiv/session.hpp"
#include "os/kivery.hpp"
#include "os/layout.hpp"
#include "os/wait.hpp"

namespace kiv::cli {

namespace {

// The same command again for the detached child, from the values already checked.
std::vector<std::string> child_arguments(const agent::ListenRequest& request) {
    std::vector<std::string> arguments{"listen",
                                       "--id",
                                       request.id.str(),
                                       "--state",
                                       std::string(state_name(request.state)),
                                       "--port",
                                       std::to_string(request.port)};
    if (request.watch_pid) {
        arguments.push_back("--watch-pid");
        arguments.push_back(std::to_string(*request.watch_pid));
    }
    if (!request.session_id.empty()) {
        // One word with "=": a session id may begin with "-".
        arguments.push_back("--session-id=" + request.session_id);
    }
    return arguments;
}

CommandResult listen(const Args& args, const Context& context) {
    auto id = own_id(args, context);
    if (!id) return std::unexpected(id.error());
    // Otherwise the system's own error about a file name, with no word of the id.
    if (name_too_long(join(kivery_dir(), layout::listen_claim(*id)))) {
        return fail("perch id too long (" + std::to_string(id->str().size()) +
                    " bytes): kiv names its perch directory and the file \".listen-ID.lock\" in the kivery "
                    "after it, and this system refuses a file name that long; choose a shorter id");
    }
    agent::ListenRequest request{
        .id = *id, .state = PerchState::Listener, .port = 0, .watch_pid = std::nullopt, .limits = {}};
    if (const auto state = text_arg(args, "state")) {
        const auto parsed = parse_state(*state);
        if (!parsed) {
            return fail("--state must be one of listener, vortle, live, zandel, drell, brisn, working");
        }
        request.state = *parsed;
    }
    request.port = static_cast<std::uint16_t>(integer_arg(args, "port").value_or(0));
    if (const auto pid = integer_arg(args, "watch_pid")) request.watch_pid = static_cast<Pid>(*pid);
    request.session_id = text_arg(args, "session_id").value_or(session_id_from_environment());

    // The rest of the home too, as a session's start makes it: `kiv doctor` checks it.
    if (auto layout = ensure_layout(); !layout) return std::unexpected(layout.error());
    if (flag_arg(args, "detach")) {
        auto line = agent::start_detached(child_arguments(request));
        if (!line) return std::unexpected(line.error());
        return Printed{std::move(*line), ExitStatus::Done};
    }

    catch_termination_requests();
    const bool detached = agent::started_detached();
    auto report = agent::run_listener(request, [&](const ListenOutcome& outcome) {
        context.emit_line(to_json(outcome));
        if (detached) agent::release_standard_streams();
    });
    if (!report) return std::unexpected(report.error());
    // Counts only: what a message said is never written anywhere but the spool.
    std::cerr << "kiv: listener ended (" << agent::end_reason_text(report->reason) << "): " << report->stored
              << " stored, " << report->dropped << " dropped, " << report->refused << " refused, "
              << report->lost << " lost\n"
              << std::flush;
    return Printed{"", ExitStatus::Done};
}

}  // namespace

std::vector<CommandSpec> listen_commands() {
    return {
        {"listen",
         nullptr,
         "Listen on 127.0.0.1 as an agent and store every message received in its own spool, until stopped",
         "Examples: kiv listen --id agent7\n"
         "          kiv listen --id agent7 --detach --watch-pid 4242",
         {{"id", "--id", ArgKind::Text, false, "Own perch id (default: $KIV)"},
          {"state", "--state", ArgKind::Text, false,
           "State written to info.json: listener (default), vortle, live, zandel, drell, brisn or working"},
          {"port", "--port", ArgKind::Integer, false, "TCP port on 127.0.0.1 (default 0: any free port)", 0,
           65535},
          {"watch_pid", "--watch-pid", ArgKind::Integer, false, "End when this process ends", 1, 4294967295},
          {"session_id", "--session-id", ArgKind::Text, false,
           "The agent session served, recorded in info.json (default: the id its harness sets for the "
           "session)"},
          {"detach", "--detach", ArgKind::Flag, false,
           "Run in the background, detached from the caller; print the ready line and return"}},
         listen},
    };
}

}  // namespace kiv::cli
