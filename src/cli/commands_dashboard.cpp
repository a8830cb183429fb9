// dashboard and log: the history and the agents, for the person who runs them.

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "cli/command.hpp"
#include "cli/people.hpp"
#include "dashboard/dashboard.hpp"
#include "kiv/history.hpp"
#include "os/wait.hpp"
#include "store/spool.hpp"

namespace kiv::cli {

namespace {

CommandResult dashboard(const Args& args, const Context& context) {
    catch_termination_requests();
    const dashboard::DashboardRequest request{
        .port = static_cast<std::uint16_t>(integer_arg(args, "port").value_or(0))};
    const bool open = flag_arg(args, "open");
    bool written = true;
    auto served = dashboard::serve(
        request, real_os(),
        [&](const std::string& url) {
            written = context.emit_line(context.for_people ? "kiv dashboard: " + url + "  (Ctrl-C ends it)"
                                                           : nlohmann::json{{"url", url}}.dump());
            if (!open) return;
            if (auto opened = dashboard::open_in_browser(url); !opened) {
                context.emit_line(
                    nlohmann::json{{"warning", "no browser could be started: open the url yourself"},
                                   {"reason", opened.error().message}}
                        .dump());
            }
        },
        context.stop);
    if (!served) return std::unexpected(served.error());
    if (!written) return fail("cannot write to standard output");
    return Printed{"", ExitStatus::Done};
}

// "90s", "15m", "2h", "3d" ago; an RFC 3339 time; or seconds since 1970.
std::optional<std::int64_t> parse_since(const std::string& text) {
    if (auto at = parse_rfc3339_utc(text)) return at;
    if (auto seconds = parse_integer(text); seconds && *seconds >= 0) return seconds;
    if (text.size() < 2) return std::nullopt;
    const auto count = parse_integer(std::string_view(text).substr(0, text.size() - 1));
    if (!count || *count < 0) return std::nullopt;
    std::int64_t unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            return std::nullopt;
    }
    if (*count > std::numeric_limits<std::int64_t>::max() / unit) return std::nullopt;
    return now_unix_seconds() - *count * unit;
}

CommandResult log(const Args& args, const Context& context) {
    HistoryQuery query;
    query.id = text_arg(args, "id");
    query.with = text_arg(args, "with");
    query.text = text_arg(args, "grep").value_or("");
    query.limit = integer_arg(args, "limit").value_or(100);
    if (auto since = text_arg(args, "since")) {
        const auto at = parse_since(*since);
        if (!at)
            return fail("--since takes 90s, 15m, 2h, 3d, an RFC 3339 time or seconds since 1970: " + *since);
        query.since = *at;
    }
    std::vector<HistoryEntry> entries = history_result(kivery_dir(), query);
    // Oldest first, as a conversation reads.
    std::ranges::reverse(entries);
    if (context.for_people) return Printed{for_people(entries), ExitStatus::Done};
    for (const HistoryEntry& entry : entries) {
        if (!context.emit_line(to_json(entry))) return fail("cannot write to standard output");
    }
    return Printed{"", ExitStatus::Done};
}

}  // namespace

std::vector<CommandSpec> dashboard_commands() {
    return {
        {"dashboard",
         nullptr,
         "Serve a live page of the agents and their messages on 127.0.0.1, until stopped",
         "Example: kiv dashboard --open",
         {{"port", "--port", ArgKind::Integer, false, "Port to listen on (default: any free one)", 1, 65535},
          {"open", "--open", ArgKind::Flag, false, "Also open the page in the browser"}},
         dashboard},
        {"log",
         nullptr,
         "Show the messages the spools keep, oldest first, until kiv prune deletes them",
         "Examples: kiv log --id agent7 --since 2h\n          kiv log --with agent3 --id agent7 --grep test",
         {{"id", "--id", ArgKind::Text, false, "Only messages to or from this agent"},
          {"with", "--with", ArgKind::Text, false, "With --id: only those between the two"},
          {"since", "--since", ArgKind::Text, false, "Only newer ones: 90s, 15m, 2h, 3d or an RFC 3339 time"},
          {"grep", "--grep", ArgKind::Text, false, "Only those whose body or sender holds this text"},
          {"limit", "--limit", ArgKind::Integer, false, "Show the newest this many (default 100)", 1,
           1000000},
          kJsonArg},
         log},
    };
}

}  // namespace kiv::cli
