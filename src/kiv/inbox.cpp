#include "kiv/inbox.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "common/wait.hpp"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiter looks again without a notification: the safety net when one is lost, and
// the pace of a waiter on a system without notifications.
constexpr std::chrono::milliseconds kSafetyPoll{1000};
constexpr std::chrono::milliseconds kPollWithoutWatch{250};

std::string no_perch(const PerchId& id) {
    return "no perch named " + id.str();
}

std::expected<std::vector<InboxMessage>, std::string> take(const Path& dir, const PendingQuery& query,
                                                           bool peek) {
    auto messages = peek ? Spool::peek_dir(dir, query) : Spool::claim_dir(dir, query);
    // A perch removed meanwhile has nothing more to give.
    if (!messages && !kiv::is_directory(dir)) return std::vector<InboxMessage>{};
    if (!messages) return std::unexpected("cannot read the spool: " + messages.error().message);
    return std::move(*messages);
}

// Sleeps until the next look: on a notification, or after the poll interval.
void pause(std::optional<DirWatch>& watch, std::chrono::milliseconds limit) {
    if (watch) {
        watch->wait(std::min(limit, kSafetyPoll));
    } else {
        std::this_thread::sleep_for(std::min(limit, kPollWithoutWatch));
    }
}

// Looks until something is found, waiting for a change between looks while time is left.
// Watching starts before the first look, so a message stored in between still wakes us.
template <class Look>
std::expected<std::vector<InboxMessage>, std::string> look_until(const Path& dir, Clock::time_point deadline,
                                                                 Look look) {
    std::optional<DirWatch> watch;
    if (deadline > Clock::now()) watch = DirWatch::open(dir);
    for (;;) {
        if (!kiv::is_directory(dir) || termination_requested()) return std::vector<InboxMessage>{};
        auto messages = look();
        if (!messages || !messages->empty()) return messages;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return messages;
        pause(watch, left);
    }
}

}  // namespace

std::expected<std::vector<InboxMessage>, std::string> claim_when_pending(const Path& dir,
                                                                         const PendingQuery& query,
                                                                         Clock::time_point deadline) {
    return look_until(dir, deadline, [&] { return take(dir, query, false); });
}

std::expected<InboxOutcome, std::string> inbox_result(const PerchId& id, const InboxOptions& options) {
    const Path dir = perch_dir(id);
    if (!kiv::is_directory(dir)) return std::unexpected(no_perch(id));
    const PendingQuery query{.limit = options.limit, .after_id = 0, .from = std::nullopt};
    auto messages = look_until(dir, Clock::now() + options.wait, [&] { return take(dir, query, options.peek); });
    if (!messages) return std::unexpected(messages.error());
    return InboxOutcome{.id = id.str(), .messages = std::move(*messages)};
}

std::expected<void, std::string> inbox_follow(const PerchId& id,
                                              const std::function<bool(const InboxMessage&)>& emit) {
    const Path dir = perch_dir(id);
    if (!kiv::is_directory(dir)) return std::unexpected(no_perch(id));
    std::optional<DirWatch> watch = DirWatch::open(dir);
    // One message per claim: a reader that goes away loses at most the one in hand.
    const PendingQuery query{.limit = 1, .after_id = 0, .from = std::nullopt};
    while (kiv::is_directory(dir) && !termination_requested()) {
        auto messages = take(dir, query, false);
        if (!messages) return std::unexpected(messages.error());
        if (messages->empty()) {
            pause(watch, kSafetyPoll);
            continue;
        }
        if (!emit(messages->front())) return {};
    }
    return {};
}

}  // namespace kiv
