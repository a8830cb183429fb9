#include "cli/people.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "kiv/doctor.hpp"

namespace kiv::cli {
namespace {

std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// What others wrote, on one line of a person's terminal: line breaks as " ⏎ ", every other control
// (escape sequences, a lone carriage return, bidirectional overrides) escaped, never obeyed.
std::string one_line(std::string_view text) {
    std::string line;
    std::string piece;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && text.substr(at + 1).starts_with('\n')) continue;
        if (text[at] != '\n') {
            piece += text[at];
            continue;
        }
        line += escape_line(piece) + " ⏎ ";
        piece.clear();
    }
    return line + escape_line(piece);
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace

std::string aligned(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], characters(row[i]));
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - characters(row[i]) + 2, ' ');
        }
        while (line.ends_with(' ')) line.pop_back();
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

std::string for_people(const ListOutcome& outcome,
                       const std::vector<std::pair<std::string, std::int64_t>>& reservations,
                       const std::vector<std::string>& ended) {
    if (outcome.online.empty() && outcome.offline.empty()) return "no agents";
    std::vector<std::vector<std::string>> rows{{"ID", "ONLINE", "STATE", "WAITING"}};
    if (!reservations.empty()) rows.front().push_back("RESERVED");
    for (const auto* part : {&outcome.online, &outcome.offline}) {
        for (const PerchInfo& info : *part) {
            const bool over = !info.online && std::ranges::find(ended, info.id) != ended.end();
            rows.push_back({one_line(info.id), info.online ? "online" : (over ? "ended" : "offline"),
                            info.state, std::to_string(info.pending)});
            if (reservations.empty()) continue;
            const auto held =
                std::ranges::find(reservations, info.id, &std::pair<std::string, std::int64_t>::first);
            rows.back().push_back(std::to_string(held == reservations.end() ? 0 : held->second));
        }
    }
    return aligned(rows);
}

std::string for_people(const InboxOutcome& outcome) {
    if (outcome.messages.empty()) return "no messages for " + outcome.id;
    std::vector<std::vector<std::string>> rows;
    for (const InboxMessage& message : outcome.messages) {
        rows.push_back({local_iso_time(message.created_at),
                        message.from.empty() ? "(no sender)" : one_line(message.from),
                        one_line(message.body)});
    }
    return aligned(rows);
}

std::string for_people(const DoctorOutcome& outcome) {
    std::vector<std::vector<std::string>> rows;
    for (const DoctorCheck& check : outcome.checks) {
        std::string detail = one_line(check.detail);
        // The first run on any home fails here; a newcomer should not take it for a fault.
        if (check.name == kLayoutCheck && check.status == "fail")
            detail += " (usual on a new home: kiv listen or an agent session's start makes them)";
        rows.push_back({check.status, check.name, std::move(detail)});
    }
    return aligned(rows) + "\n" + std::to_string(outcome.pass_count) + " pass, " +
           std::to_string(outcome.warn_count) + " warn, " + std::to_string(outcome.fail_count) + " fail";
}

std::string for_people(const WhoamiOutcome& outcome) {
    return outcome.kiv_id + (outcome.is_live ? " (live)" : " (not live)");
}

std::string for_people(const SendOutcome& outcome) {
    switch (outcome.status) {
        case SendStatus::Sent:
            return "sent to " + outcome.target;
        case SendStatus::Queued:
            return "queued for " + outcome.target + ": not online, it waits in the spool";
        case SendStatus::NoPerch:
            return "not sent: no agent " + outcome.target;
        case SendStatus::EmptyMessage:
            return "not sent: the message is empty";
    }
    return to_json(outcome);
}

std::string for_people(const BroadcastOutcome& outcome) {
    std::vector<std::vector<std::string>> rows;
    if (!outcome.sent.empty()) rows.push_back({"sent to", joined(outcome.sent)});
    if (!outcome.queued.empty()) rows.push_back({"queued for", joined(outcome.queued)});
    for (const BroadcastFailure& failure : outcome.failed)
        rows.push_back({"failed", failure.target + ": " + failure.error});
    if (!outcome.skipped_ended.empty())
        rows.push_back({"skipped", joined(outcome.skipped_ended) + " (session ended)"});
    if (rows.empty()) return "nobody to send to";
    return aligned(rows);
}

std::string for_people(const RingOutcome& outcome) {
    switch (outcome.status) {
        case RingStatus::SentAndReplied:
            return outcome.reply ? outcome.target + " answered: " + one_line(*outcome.reply)
                                 : "sent to " + outcome.target + "; no answer in time";
        case RingStatus::Queued:
            return "queued for " + outcome.target + ": not online, no answer to wait for";
        case RingStatus::NoPerch:
            return "not sent: no agent " + outcome.target;
        case RingStatus::EmptyMessage:
            return "not sent: the message is empty";
    }
    return to_json(outcome);
}

std::string for_people(const std::vector<HistoryEntry>& entries) {
    if (entries.empty()) return "no messages";
    std::vector<std::vector<std::string>> rows;
    for (const HistoryEntry& entry : entries) {
        std::string state =
            entry.state == MessageState::Pending ? "waiting" : std::string(to_text(entry.state));
        if (entry.shown_at) state += " " + local_iso_time(*entry.shown_at);
        rows.push_back(
            {local_iso_time(entry.created_at),
             (entry.from.empty() ? "(no sender)" : one_line(entry.from)) + " → " + one_line(entry.to),
             "[" + state + "]",
             (entry.reply_to ? "(answers " + std::to_string(*entry.reply_to) + ") " : std::string()) +
                 one_line(entry.body)});
    }
    return aligned(rows);
}

}  // namespace kiv::cli
