#pragma once
// Spools reached by perch id, and reads committed at once, as the tests use them. kiv itself
// reaches a spool through its perch directory, and commits a claim only once it has shown it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "kiv/ring.hpp"

namespace kiv::test {

// The spool of perch `id` in `kivery`, made when missing. An id that is not one plain path
// component is refused (an Os error of invalid_argument): it would reach outside the kivery.
std::expected<Spool, Error> open_spool(std::string_view id, const Path& kivery);
std::expected<std::int64_t, Error> spool_pending_count(std::string_view id, const Path& kivery);
std::expected<void, Error> spool_insert(std::string_view to, std::string_view from, std::string_view body,
                                        const Path& kivery, std::int64_t ttl_seconds = 0);
std::expected<SpoolStats, Error> spool_stats(std::string_view id, const Path& kivery);

// Claims the pending messages that match and commits the claim at once.
std::expected<std::vector<InboxMessage>, Error> spool_claim(const Path& perch_dir, const PendingQuery& query);
// The same once something is pending, waiting until `deadline`.
std::expected<std::vector<InboxMessage>, Error> claim_when_pending(
    const Path& dir, const PendingQuery& query, std::chrono::steady_clock::time_point deadline);
// ring_call with the reply's claim committed at once.
std::expected<RingOutcome, Error> ring_result(const PerchId& sender, std::string_view target,
                                              std::string_view body, std::chrono::seconds timeout);

// The info file's pid when it is a number, and its parent pid.
std::optional<Pid> read_info_pid(const Path& perch_dir);
std::optional<Pid> read_info_parent_pid(const Path& perch_dir);

}  // namespace kiv::test
