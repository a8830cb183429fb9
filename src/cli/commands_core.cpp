// list, send, stop and doctor.

#include <algorithm>

#include "base/json.hpp"
#include "cli/command.hpp"
#include "cli/people.hpp"
#include "home/types.hpp"
#include "kiv/doctor.hpp"
#include "kiv/list.hpp"
#include "kiv/reserve.hpp"
#include "kiv/send.hpp"
#include "kiv/stop.hpp"
#include "store/outcomes.hpp"
#include "wire/frame.hpp"

namespace kiv::cli {

namespace {

CommandResult list(const Args& args, const Context& context) {
    ListOutcome outcome = list_result(flag_arg(args, "online_only"), flag_arg(args, "live_only"),
                                      flag_arg(args, "include_zandel"));
    if (flag_arg(args, "hosts"))
        add_remote_perches(outcome, flag_arg(args, "online_only"), flag_arg(args, "live_only"));
    // At a terminal each agent's count of reservations is a column; the JSON keeps its own form.
    if (context.for_people) {
        std::vector<std::string> ended;
        for (const PerchInfo& perch : outcome.offline) {
            const std::optional<PerchId> id = PerchId::parse(perch.id);
            if (id && read_info_ended(perch_dir(*id))) ended.push_back(perch.id);
        }
        return Printed{for_people(outcome, reservation_counts(), ended), ExitStatus::Done};
    }
    if (!flag_arg(args, "reservations")) return Printed{to_json(outcome), ExitStatus::Done};
    // Asked for only: the list's own form stays as it is, the counts follow it in a member of their own.
    const auto counts = reservation_counts();
    nlohmann::ordered_json held = nlohmann::ordered_json::object();
    for (const auto* part : {&outcome.online, &outcome.offline}) {
        for (const PerchInfo& perch : *part) {
            const auto found =
                std::ranges::find(counts, perch.id, &std::pair<std::string, std::int64_t>::first);
            held[perch.id] = found == counts.end() ? 0 : found->second;
        }
    }
    nlohmann::ordered_json json =
        parse_json_or_null<nlohmann::ordered_json>(to_json(outcome), kMessageJsonDepth);
    json["reservations"] = std::move(held);
    return Printed{json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                   ExitStatus::Done};
}

CommandResult send(const Args& args, const Context& context) {
    auto body = message_arg(args, context);
    if (!body) return std::unexpected(body.error());
    auto outcome =
        send_result(text_arg(args, "target").value_or(""), sender(args, context), *body,
                    integer_arg(args, "ttl_seconds").value_or(0), integer_arg(args, "reply_to").value_or(0));
    if (!outcome) return std::unexpected(outcome.error());
    const bool done = outcome->status == SendStatus::Sent || outcome->status == SendStatus::Queued;
    return Printed{context.for_people ? for_people(*outcome) : to_json(*outcome),
                   done ? ExitStatus::Done : ExitStatus::NotDone};
}

CommandResult stop(const Args& args, const Context&) {
    const std::optional<std::string> id = text_arg(args, "id");
    auto outcome =
        stop_result(id ? std::optional<std::string_view>(*id) : std::nullopt, flag_arg(args, "all"));
    if (!outcome) return std::unexpected(outcome.error());
    return Printed{to_json(*outcome), ExitStatus::Done};
}

CommandResult doctor(const Args& args, const Context& context) {
    const DoctorOutcome outcome = doctor_result(flag_arg(args, "fix"));
    return Printed{context.for_people ? for_people(outcome) : to_json(outcome),
                   outcome.fail_count > 0 ? ExitStatus::NotDone : ExitStatus::Done};
}

}  // namespace

// A message lives from 1 s up to the largest signed 32-bit count of seconds.
const ArgSpec kTtlArg{"ttl_seconds",
                      "--ttl",
                      ArgKind::Integer,
                      false,
                      "Seconds until the message expires if nobody has read it",
                      1,
                      2147483647};

// Checked as a whole number in range before anything is stored: digits only, bounded.
const ArgSpec kReplyToArg{"reply_to",
                          "--reply-to",
                          ArgKind::Integer,
                          false,
                          "Id of the message this one answers, as the hook or monitor line shows it",
                          1,
                          kMaxMessageId};

const ArgSpec kJsonArg{"json",
                       "--json",
                       ArgKind::Flag,
                       false,
                       "Print the JSON line also at a terminal (a pipe or file always gets it)",
                       0,
                       std::numeric_limits<std::int64_t>::max(),
                       true};

// Only the command line has a standard input of its own to read a message from.
const ArgSpec kMessageArg{"message",
                          "MESSAGE",
                          ArgKind::Text,
                          true,
                          "The message text (\"-\" reads it from standard input)",
                          0,
                          std::numeric_limits<std::int64_t>::max(),
                          false,
                          "The message text"};

std::vector<CommandSpec> core_commands() {
    return {
        {"list",
         "list_agents",
         "List perched agents, online and offline, with their waiting messages",
         "Example: kiv list --online-only",
         {{"online_only", "--online-only", ArgKind::Flag, false, "Leave out agents that are not running"},
          {"live_only", "--live-only", ArgKind::Flag, false, "Only agents in the live state"},
          {"include_zandel", "--include-zandel", ArgKind::Flag, false, "Also list zandel agents"},
          {"hosts", "--hosts", ArgKind::Flag, false,
           "Also list other hosts' agents (as ID@HOST) known to the bridge"},
          {"reservations", "--reservations", ArgKind::Flag, false,
           "Also give each listed agent's count of reservations, in a member \"reservations\" after the "
           "lists"},
          kJsonArg},
         list},
        {"send",
         "send_message",
         "Send a message to an agent: over TCP when it listens, else into its spool",
         "Examples: kiv send agent7 \"tests pass\" --from agent3\n"
         "          git diff | kiv send agent7 -",
         {{"target", "TARGET", ArgKind::Text, true, "Perch id of the receiving agent"},
          kMessageArg,
          {"from", "--from", ArgKind::Text, false, "Sender perch id (default: $KIV, else empty)", 0,
           std::numeric_limits<std::int64_t>::max(), false,
           "Your perch id as the sender (default: this session's perch, else none)"},
          kTtlArg,
          kReplyToArg,
          kJsonArg},
         send},
        {"stop",
         nullptr,
         "Stop an agent, or all of them, and tidy their perches",
         "Examples: kiv stop agent7\n          kiv stop --all",
         {{"id", "ID", ArgKind::Text, false,
           "Perch id of the agent to stop (named in the answer even when no perch has it)"},
          {"all", "--all", ArgKind::Flag, false, "Stop every agent (an ID is then ignored)"}},
         stop},
        {"doctor",
         "doctor",
         "Check the health of the installation",
         "Example: kiv doctor --fix",
         {{"fix", "--fix", ArgKind::Flag, false,
           "Also remove stale ready markers, dead pid files, dead registry rows and reservations of agents "
           "that no longer run"},
          kJsonArg},
         doctor},
    };
}

}  // namespace kiv::cli
