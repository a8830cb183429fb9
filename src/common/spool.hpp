#pragma once
// The per-perch spool database ("spool.db") where messages wait for their agent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "common/db.hpp"
#include "common/kivery.hpp"

namespace kiv {

struct SpoolStats {
    std::int64_t message_count;
    std::int64_t body_length_total;
};

// The statement that creates the messages table; stored in every spool file, so part of the format.
extern const std::string_view kSpoolTableSql;

class Spool {
public:
    // Each operation opens its own spool and closes it before returning. An id that is not one
    // plain path component is refused (an os_error of invalid_argument): it would reach outside
    // the kivery.
    static std::expected<Spool, DbError> open(std::string_view id, const Path& kivery);
    static std::expected<std::int64_t, DbError> pending_count(std::string_view id, const Path& kivery);
    static std::expected<void, DbError> insert(std::string_view to, std::string_view from,
                                               std::string_view body, const Path& kivery);
    static std::expected<SpoolStats, DbError> stats(std::string_view id, const Path& kivery);

    // The same, given the perch directory itself (a listed entry whose name is not valid UTF-8
    // is reached through its own path, not through a converted id).
    static std::expected<Spool, DbError> open_dir(const Path& perch_dir);
    static std::expected<std::int64_t, DbError> pending_count_dir(const Path& perch_dir);
    static std::expected<SpoolStats, DbError> stats_dir(const Path& perch_dir);

    const Db& db() const { return db_; }

private:
    explicit Spool(Db db) : db_(std::move(db)) {}
    Db db_;
};

// Leaves the empty ".has-messages" marker in the perch directory; failures are ignored.
void mark_has_messages(std::string_view id);

// Whole seconds since 1970; fatal ("System clock before UNIX epoch") before that.
std::int64_t now_unix_seconds();
// The same rule for a given instant.
std::int64_t unix_seconds_at(std::chrono::system_clock::time_point when);

}  // namespace kiv
