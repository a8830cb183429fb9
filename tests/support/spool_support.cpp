#include "support/spool_support.hpp"

#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/types.hpp"
#include "kiv/inbox.hpp"

namespace kiv::test {
namespace {

std::expected<Path, Error> perch_path(std::string_view id, const Path& kivery) {
    if (!is_valid_perch_id(id)) {
        return std::unexpected(Error::os(std::make_error_code(std::errc::invalid_argument)));
    }
    return join(kivery, id);
}

}  // namespace

std::expected<Spool, Error> open_spool(std::string_view id, const Path& kivery) {
    auto dir = perch_path(id, kivery);
    if (!dir) return std::unexpected(dir.error());
    return Spool::create(*dir);
}

std::expected<std::int64_t, Error> spool_pending_count(std::string_view id, const Path& kivery) {
    auto dir = perch_path(id, kivery);
    if (!dir) return std::unexpected(dir.error());
    return Spool::pending_count_dir(*dir);
}

std::expected<void, Error> spool_insert(std::string_view to, std::string_view from, std::string_view body,
                                        const Path& kivery, std::int64_t ttl_seconds) {
    auto dir = perch_path(to, kivery);
    if (!dir) return std::unexpected(dir.error());
    return Spool::insert_dir(*dir, NewMessage{std::string(from), std::string(body), ttl_seconds});
}

std::expected<SpoolStats, Error> spool_stats(std::string_view id, const Path& kivery) {
    auto dir = perch_path(id, kivery);
    if (!dir) return std::unexpected(dir.error());
    return Spool::stats_dir(*dir);
}

std::expected<std::vector<InboxMessage>, Error> spool_claim(const Path& perch_dir,
                                                            const PendingQuery& query) {
    auto claim = Claim::open(perch_dir, query);
    if (!claim) return std::unexpected(claim.error());
    if (auto committed = claim->commit(); !committed) return std::unexpected(committed.error());
    return claim->messages();
}

std::expected<std::vector<InboxMessage>, Error> claim_when_pending(
    const Path& dir, const PendingQuery& query, std::chrono::steady_clock::time_point deadline) {
    auto claim = claim_pending(dir, query, deadline);
    if (!claim) return std::unexpected(claim.error());
    if (!*claim) return {};
    if (auto committed = (*claim)->commit(); !committed) {
        return std::unexpected(committed.error().within("cannot claim the messages"));
    }
    return (*claim)->messages();
}

std::expected<RingOutcome, Error> ring_result(const PerchId& sender, std::string_view target,
                                              std::string_view body, std::chrono::seconds timeout) {
    auto call = ring_call(sender, target, body, timeout);
    if (!call) return std::unexpected(call.error());
    if (call->reply) {
        if (auto committed = call->reply->commit(); !committed) {
            return std::unexpected(committed.error().within("cannot claim the reply"));
        }
    }
    return std::move(call->outcome);
}

std::optional<Pid> read_info_pid(const Path& perch_dir) {
    const std::optional<InfoJson> info = read_info(perch_dir);
    if (!info) return std::nullopt;
    if (const Pid* pid = std::get_if<Pid>(&info->pid)) return *pid;
    return std::nullopt;
}

std::optional<Pid> read_info_parent_pid(const Path& perch_dir) {
    const std::optional<InfoJson> info = read_info(perch_dir);
    if (!info) return std::nullopt;
    return info->parent_pid;
}

}  // namespace kiv::test
