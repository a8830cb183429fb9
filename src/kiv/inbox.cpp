#include "kiv/inbox.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "base/time_limits.hpp"
#include "os/subprocess.hpp"
#include "os/wait.hpp"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

// Every writer of a message leaves this marker after its commit: the one change a waiter
// wakes for (its own reads of the spool touch only the database's files).

std::string no_perch(const PerchId& id) {
    return "no perch named " + id.str();
}

// Peeked messages come without a claim.
struct Taken {
    std::vector<InboxMessage> messages;
    std::optional<Claim> claim;
};

std::expected<Taken, Error> take(const Path& dir, const PendingQuery& query, bool peek,
                                 const Os& os = real_os()) {
    std::expected<Taken, Error> taken = [&]() -> std::expected<Taken, Error> {
        if (peek) {
            auto messages = and_then(Spool::open(dir, StoreMode::Read),
                                     [&](const Spool& spool) { return spool.peek(query); });
            if (!messages) return std::unexpected(messages.error());
            return Taken{std::move(*messages), std::nullopt};
        }
        auto claim = Claim::open(dir, query, os);
        if (!claim) return std::unexpected(claim.error());
        // An empty claim is let go at once: it would keep other readers out while we sleep.
        if (claim->messages().empty()) return Taken{};
        std::vector<InboxMessage> messages = claim->messages();
        return Taken{std::move(messages), std::move(*claim)};
    }();
    // A perch removed meanwhile has nothing more to give.
    if (!taken && !kiv::is_directory(dir)) return Taken{};
    if (!taken) return std::unexpected(taken.error().within("cannot read the spool"));
    return std::move(*taken);
}

// Sleeps until the next look: on a notification, or after the poll interval. A waiter that
// can be stopped looks at its stop as often as at a termination request.
void pause(std::optional<DirWatch>& watch, std::chrono::milliseconds limit, const std::stop_token& stop) {
    if (stop.stop_possible()) limit = std::min(limit, kTerminationCheck);
    if (watch) {
        watch->wait(std::min(limit, kSafetyPoll));
    } else {
        std::this_thread::sleep_for(std::min(limit, kPollWithoutWatch));
    }
}

// Looks until something is found, waiting for a change between looks while time is left.
// Watching starts before the first look, so a message stored in between still wakes us.
std::expected<Taken, Error> look_until(const Path& dir, const PendingQuery& query, bool peek,
                                       Clock::time_point deadline, const std::stop_token& stop) {
    std::optional<DirWatch> watch;
    if (deadline > Clock::now()) watch = DirWatch::open(dir, layout::kHasMessages);
    for (;;) {
        if (!kiv::is_directory(dir) || termination_requested() || stop.stop_requested()) return Taken{};
        auto taken = take(dir, query, peek);
        if (!taken || !taken->messages.empty()) return taken;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return taken;
        pause(watch, left, stop);
    }
}

// A follower of one perch: whether it still runs, and how it waits out a fault meanwhile.
struct Follower {
    const Path& dir;
    std::optional<Pid> watched;
    std::chrono::milliseconds rest;
    const std::function<void(const Error&)>& fault;
    const std::stop_token& stop;
};

bool running(const Follower& follower) {
    // An ended process that its parent has not reaped yet counts as gone.
    const bool served =
        !follower.watched || !wait_until_gone(*follower.watched, std::chrono::milliseconds(0));
    return kiv::is_directory(follower.dir) && !termination_requested() && !follower.stop.stop_requested() &&
           served;
}

// Looks at its end as often as usual while it waits.
void retry(const Follower& follower, const Error& error) {
    follower.fault(error);
    for (auto end = Clock::now() + kFaultRetry; Clock::now() < end && running(follower);) {
        std::this_thread::sleep_for(std::min(follower.rest, kTerminationCheck));
    }
}

// How many messages wait, the newest id and the oldest waiting id, read afresh through the
// monitor's one reader. The reader is opened again while there is no spool yet, once its file was
// removed or replaced (a perch made again), and after a failed read; where an open file would
// keep the perch from being removed, it is let go after each look.
std::expected<std::pair<Waiting, std::int64_t>, Error> look_waiting(std::optional<Spool>& reader,
                                                                    const Path& dir) {
    if (!reader || !reader->present() || reader->moved()) {
        reader.reset();
        auto opened = Spool::open(dir, StoreMode::Read);
        if (!opened) return std::unexpected(opened.error());
        reader = std::move(*opened);
    }
    auto look = [&spool = *reader]() -> std::expected<std::pair<Waiting, std::int64_t>, Error> {
        auto count = spool.pending_count();
        if (!count) return std::unexpected(count.error());
        if (*count == 0) return std::pair{Waiting{}, std::int64_t{0}};
        auto oldest = spool.peek(PendingQuery{.limit = 1, .after_id = 0, .from = std::nullopt});
        if (!oldest) return std::unexpected(oldest.error());
        auto newest = spool.last_id();
        if (!newest) return std::unexpected(newest.error());
        return std::pair{Waiting{.count = *count, .newest = *newest},
                         oldest->empty() ? std::int64_t{0} : oldest->front().id};
    }();
    if (!look || open_files_block_removal()) reader.reset();
    return look;
}

}  // namespace

std::expected<std::optional<Claim>, Error> claim_pending(const Path& dir, const PendingQuery& query,
                                                         Clock::time_point deadline, std::stop_token stop) {
    auto taken = look_until(dir, query, false, deadline, stop);
    if (!taken) return std::unexpected(taken.error());
    return std::move(taken->claim);
}

std::expected<InboxRead, Error> inbox_result(const PerchId& id, const InboxOptions& options) {
    const Path dir = perch_dir(id);
    if (!kiv::is_directory(dir)) return fail(no_perch(id));
    const PendingQuery query{.limit = options.limit, .after_id = 0, .from = std::nullopt};
    auto taken = look_until(dir, query, options.peek, Clock::now() + options.wait, options.stop);
    if (!taken) return std::unexpected(taken.error());
    return InboxRead{.outcome = InboxOutcome{.id = id.str(), .messages = std::move(taken->messages)},
                     .claim = std::move(taken->claim)};
}

std::expected<void, Error> inbox_follow(const PerchId& id,
                                        const std::function<bool(const InboxMessage&)>& emit,
                                        std::optional<Pid> watched,
                                        const std::function<void(const Error&)>& fault, const Os& os,
                                        std::stop_token stop) {
    const Path dir = perch_dir(id);
    if (!kiv::is_directory(dir)) return fail(no_perch(id));
    std::optional<DirWatch> watch = DirWatch::open(dir, layout::kHasMessages);
    // One message per claim: a reader that goes away leaves at most the one in hand pending.
    const PendingQuery query{.limit = 1, .after_id = 0, .from = std::nullopt};
    const Follower follower{.dir = dir,
                            .watched = watched,
                            .rest = watched ? kWatchedPoll : kSafetyPoll,
                            .fault = fault,
                            .stop = stop};
    while (running(follower)) {
        auto taken = take(dir, query, false, os);
        if (!taken) {
            if (!fault) return std::unexpected(taken.error());
            retry(follower, taken.error());
            continue;
        }
        if (taken->messages.empty()) {
            pause(watch, follower.rest, stop);
            continue;
        }
        if (!emit(taken->messages.front())) {
            if (!fault) return {};
            retry(follower, Error::failed("could not write the message; it stays waiting"));
            continue;
        }
        if (auto committed = taken->claim->commit(); !committed) {
            const Error error = committed.error().within("shown but not claimed, so it will be shown again");
            if (!fault) return std::unexpected(error);
            retry(follower, error);
        }
    }
    return {};
}

std::expected<void, Error> inbox_ring(const PerchId& id, const std::function<bool(const Waiting&)>& ring,
                                      std::optional<Pid> watched,
                                      const std::function<void(const Error&)>& fault, std::stop_token stop) {
    const Path dir = perch_dir(id);
    if (!kiv::is_directory(dir)) return fail(no_perch(id));
    std::optional<DirWatch> watch = DirWatch::open(dir, layout::kHasMessages);
    // A claim that leaves messages pending changes no marker: looked at on this pace.
    const Follower follower{
        .dir = dir, .watched = watched, .rest = kWatchedPoll, .fault = fault, .stop = stop};
    std::optional<Spool> reader;
    // What the last ring covered: the newest id and the oldest then waiting.
    std::int64_t rung_newest = 0;
    std::int64_t rung_oldest = 0;
    Clock::time_point rung_at{};
    std::chrono::milliseconds again = kRingAgainFirst;
    while (running(follower)) {
        auto look = look_waiting(reader, dir);
        if (!look) {
            if (!kiv::is_directory(dir)) return {};
            if (!fault) return std::unexpected(look.error().within("cannot read the spool"));
            retry(follower, look.error().within("cannot read the spool"));
            continue;
        }
        const auto& [waiting, oldest] = *look;
        const auto now = Clock::now();
        if (waiting.count == 0) {
            again = kRingAgainFirst;
            pause(watch, follower.rest, stop);
            continue;
        }
        const bool news = waiting.newest > rung_newest || oldest != rung_oldest;
        // Once all that the last ring covered was taken, a new message rings at once.
        const bool fresh = oldest > rung_newest;
        const bool due = news ? fresh || now - rung_at >= kRingGap : now - rung_at >= again;
        if (!due) {
            pause(watch, follower.rest, stop);
            continue;
        }
        if (!ring(waiting)) {
            if (!fault) return {};
            retry(follower, Error::failed("could not ring; the messages stay waiting"));
            continue;
        }
        again = news ? kRingAgainFirst : std::min(again * 2, kRingAgainLast);
        rung_newest = waiting.newest;
        rung_oldest = oldest;
        rung_at = now;
    }
    return {};
}

std::expected<std::optional<InboxMessage>, Error> inbox_message(const PerchId& id, std::int64_t message_id) {
    const Path dir = perch_dir(id);
    if (!kiv::is_directory(dir)) return fail(no_perch(id));
    auto message = and_then(Spool::open(dir, StoreMode::Read),
                            [&](const Spool& spool) { return spool.message(message_id); });
    if (!message) return std::unexpected(message.error().within("cannot read the spool"));
    return std::move(*message);
}

}  // namespace kiv
