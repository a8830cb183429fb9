#include "common/spool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/fatal.hpp"

namespace kiv {

const std::string_view kSpoolTableSql =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

namespace {

// COUNT(*) and the like: one row whose first column is an integer.
std::expected<std::int64_t, Error> single_int64(const Db& db, std::string_view sql,
                                                std::optional<std::int64_t> parameter = std::nullopt) {
    auto stmt = Stmt::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (parameter) {
        if (auto bound = stmt->bind(1, *parameter); !bound) return std::unexpected(bound.error());
    }
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    const auto value = *step == Stmt::Step::Row ? stmt->column_int64(0) : std::nullopt;
    if (!value) return std::unexpected(Error::sqlite(SQLITE_MISMATCH, sqlite3_errstr(SQLITE_MISMATCH)));
    return *value;
}

// What open_if_present says when there is no spool to open.
bool is_absent(const Error& error) {
    return error.kind == ErrorKind::Os && error.code == std::errc::no_such_file_or_directory;
}

void mark_has_messages_in(const Path& dir) {
    static_cast<void>(kiv::write_file(join(dir, layout::kHasMessages), ""));
}

// An id that is not one plain component would reach outside the kivery.
std::expected<Path, Error> perch_path(std::string_view id, const Path& kivery) {
    if (!is_valid_perch_id(id)) {
        return std::unexpected(Error::os(std::make_error_code(std::errc::invalid_argument)));
    }
    return join(kivery, id);
}

constexpr std::string_view kInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";

constexpr std::string_view kPendingCountSql =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= "
    "?1)";
std::expected<std::int64_t, Error> count_pending(const Spool& spool) {
    return single_int64(spool.db(), kPendingCountSql, now_unix_seconds());
}

// The pending rule of the count with ?1 = now, at most ?2 rows above id ?3, and ?4 NULL or the one
// sender wanted.
constexpr std::string_view kPendingSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) "
    "AND id > ?3 AND (?4 IS NULL OR from_id = ?4) ORDER BY id LIMIT ?2";
// Only a row still pending: one that the agent's side marked meanwhile keeps its own mark.
constexpr std::string_view kDeliverSql = "UPDATE messages SET delivered = ?1 WHERE id = ?2 AND delivered = 0";

// Held by whoever is showing this perch's messages; the system drops it with the process.
constexpr std::string_view kReaderLockName = ".reader.lock";
constexpr std::chrono::milliseconds kReaderLockRetry{5};

// No checkpoint as this connection closes: the commit's own sync is its last.
void leave_log_on_close(const Spool& spool) {
    static_cast<void>(sqlite3_db_config(spool.db().get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr));
}

std::expected<void, Error> insert_row(const Db& db, const NewMessage& message, std::int64_t now) {
    auto stmt = Stmt::prepare(db, kInsertSql);
    if (!stmt) return std::unexpected(stmt.error());
    for (auto bound : {stmt->bind(1, message.from), stmt->bind(2, message.body), stmt->bind(3, now),
                       stmt->bind(4, message.ttl_seconds)}) {
        if (!bound) return std::unexpected(bound.error());
    }
    if (auto step = stmt->step(); !step) return std::unexpected(step.error());
    return {};
}

// A row read as id, from_id, body, created_at.
InboxMessage message_of_row(const Stmt& stmt) {
    return InboxMessage{.id = stmt.column_int64(0).value_or(0),
                        .from = stmt.column_text(1).value_or(""),
                        .body = stmt.column_text(2).value_or(""),
                        .created_at = stmt.column_int64(3).value_or(0)};
}

std::expected<std::vector<InboxMessage>, Error> pending_rows(const Db& db, const PendingQuery& query) {
    auto stmt = Stmt::prepare(db, kPendingSql);
    if (!stmt) return std::unexpected(stmt.error());
    for (auto bound :
         {stmt->bind(1, now_unix_seconds()), stmt->bind(2, query.limit), stmt->bind(3, query.after_id),
          query.from ? stmt->bind(4, *query.from) : stmt->bind_null(4)}) {
        if (!bound) return std::unexpected(bound.error());
    }
    std::vector<InboxMessage> messages;
    for (;;) {
        auto step = stmt->step();
        if (!step) return std::unexpected(step.error());
        if (*step == Stmt::Step::Done) break;
        messages.push_back(message_of_row(*stmt));
    }
    return messages;
}

// Keys of messages from other hosts. Kept for weeks: a bridge that was down that long may
// still forward a message again.
constexpr std::string_view kReceivedTableSql =
    "CREATE TABLE IF NOT EXISTS received (key TEXT PRIMARY KEY, received_at INTEGER NOT NULL) WITHOUT ROWID";
constexpr std::int64_t kReceivedKeptSeconds = 60LL * 24 * 3600;

std::expected<Spool, Error> open_with_received(const Path& dir) {
    auto spool = Spool::create(dir);
    if (!spool) return std::unexpected(spool.error());
    if (auto table = spool->db().exec(kReceivedTableSql); !table) return std::unexpected(table.error());
    return spool;
}

std::expected<bool, Error> key_seen(const Db& db, std::string_view key) {
    auto stmt = Stmt::prepare(db, "SELECT 1 FROM received WHERE key = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(1, key); !bound) return std::unexpected(bound.error());
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    return *step == Stmt::Step::Row;
}

std::expected<void, Error> keep_key(const Db& db, std::string_view key, std::int64_t now) {
    auto stmt = Stmt::prepare(db, "INSERT OR IGNORE INTO received (key, received_at) VALUES (?1, ?2)");
    if (!stmt) return std::unexpected(stmt.error());
    for (auto bound : {stmt->bind(1, key), stmt->bind(2, now)}) {
        if (!bound) return std::unexpected(bound.error());
    }
    if (auto step = stmt->step(); !step) return std::unexpected(step.error());
    return {};
}

std::expected<FileLock, Error> lock_readers(const Path& dir) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        auto lock = FileLock::try_exclusive(join(dir, kReaderLockName));
        if (lock) return std::move(*lock);
        if (lock.error().code != std::errc::resource_unavailable_try_again) {
            return std::unexpected(lock.error());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(
                Error::sqlite(SQLITE_BUSY, "another reader is showing the messages of this perch"));
        }
        std::this_thread::sleep_for(kReaderLockRetry);
    }
}

std::expected<void, Error> mark_delivered(const Db& db, std::span<const InboxMessage> messages,
                                          const Path& dir) {
    auto stmt = Stmt::prepare(db, kDeliverSql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(1, now_unix_seconds()); !bound) return bound;
    for (const InboxMessage& message : messages) {
        if (auto bound = stmt->bind(2, message.id); !bound) return bound;
        if (auto step = stmt->step(); !step) return std::unexpected(step.error());
        stmt->reset();
    }
    auto left = single_int64(db, kPendingCountSql, now_unix_seconds());
    if (!left) return std::unexpected(left.error());
    // Under the write lock: a message committed after this commit writes the marker again.
    if (*left == 0) static_cast<void>(remove_file(join(dir, layout::kHasMessages)));
    return {};
}

}  // namespace

std::expected<Spool, Error> Spool::open(std::string_view id, const Path& kivery) {
    auto dir = perch_path(id, kivery);
    if (!dir) return std::unexpected(dir.error());
    return create(*dir);
}

std::expected<Spool, Error> Spool::create(const Path& perch_dir, const Os& os) {
    if (!path_exists(perch_dir)) {
        if (const std::error_code error = kiv::create_directories(perch_dir)) {
            return std::unexpected(Error::os(error));
        }
    }
    return open_file(perch_dir, Db::Create::Yes, os);
}

std::expected<Spool, Error> Spool::open_if_present(const Path& perch_dir) {
    return open_file(perch_dir, Db::Create::No);
}

std::expected<Spool, Error> Spool::open_file(const Path& perch_dir, Db::Create create, const Os& os) {
    const Path file = join(perch_dir, layout::kSpool);
    const auto absent = [] {
        return std::unexpected(Error::os(std::make_error_code(std::errc::no_such_file_or_directory)));
    };
    if (!kiv::is_directory(perch_dir) || (create == Db::Create::No && !path_exists(file))) return absent();
    // A reader's spool removed under it (a perch being removed) is none, not a failure.
    const auto failed = [&](const Error& error) -> std::expected<Spool, Error> {
        if (create == Db::Create::No && !path_exists(file)) return absent();
        return std::unexpected(error);
    };
    auto db = Db::open(file, kBusyTimeoutMs, create, os.sqlite_vfs());
    if (!db) return failed(db.error());
    if (auto pragmas = db->apply_store_pragmas(kBusyTimeoutMs); !pragmas) return failed(pragmas.error());
    if (auto table = db->exec(kSpoolTableSql); !table) return failed(table.error());
    // Bring an older layout up to date; on a current table these fail and that is expected.
    static_cast<void>(db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"));
    static_cast<void>(db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0"));
    return Spool(std::move(*db));
}

std::expected<std::int64_t, Error> Spool::pending_count(std::string_view id, const Path& kivery) {
    auto dir = perch_path(id, kivery);
    if (!dir) return std::unexpected(dir.error());
    return pending_count_dir(*dir);
}

std::expected<std::int64_t, Error> Spool::pending_count_dir(const Path& perch_dir) {
    auto spool = create(perch_dir);
    if (!spool) return std::unexpected(spool.error());
    return count_pending(*spool);
}

std::expected<std::int64_t, Error> Spool::pending_count_if_present(const Path& perch_dir) {
    auto spool = open_if_present(perch_dir);
    if (!spool && is_absent(spool.error())) return 0;
    if (!spool) return std::unexpected(spool.error());
    return count_pending(*spool);
}

std::expected<void, Error> Spool::insert(std::string_view to, std::string_view from, std::string_view body,
                                         const Path& kivery, std::int64_t ttl_seconds) {
    auto dir = perch_path(to, kivery);
    if (!dir) return std::unexpected(dir.error());
    return insert_dir(*dir, NewMessage{std::string(from), std::string(body), ttl_seconds});
}

std::expected<void, Error> Spool::insert_dir(const Path& perch_dir, const NewMessage& message) {
    return insert_one(perch_dir, message, false);
}

std::expected<void, Error> Spool::insert_leaving_log_dir(const Path& perch_dir, const NewMessage& message) {
    return insert_one(perch_dir, message, true);
}

std::expected<void, Error> Spool::insert_one(const Path& perch_dir, const NewMessage& message,
                                             bool leave_log) {
    auto spool = create(perch_dir);
    if (!spool) return std::unexpected(spool.error());
    if (leave_log) leave_log_on_close(*spool);
    if (auto row = insert_row(spool->db(), message, now_unix_seconds()); !row) return row;
    // Autocommit: the row is committed once the step is done, so the marker never runs ahead of it.
    mark_has_messages_in(perch_dir);
    return {};
}

std::expected<void, Error> Spool::insert_many_dir(const Path& perch_dir, std::span<const NewMessage> messages,
                                                  const Os& os) {
    if (messages.empty()) return {};
    auto spool = create(perch_dir, os);
    if (!spool) return std::unexpected(spool.error());
    if (auto begin = spool->db().exec("BEGIN IMMEDIATE"); !begin) return begin;
    const std::int64_t now = now_unix_seconds();
    for (const NewMessage& message : messages) {
        if (auto row = insert_row(spool->db(), message, now); !row) {
            static_cast<void>(spool->db().exec("ROLLBACK"));
            return row;
        }
    }
    if (auto commit = spool->db().exec("COMMIT"); !commit) {
        static_cast<void>(spool->db().exec("ROLLBACK"));
        return commit;
    }
    mark_has_messages_in(perch_dir);
    return {};
}

std::expected<std::int64_t, Error> Spool::insert_once_many_dir(const Path& perch_dir,
                                                               std::span<const KeyedMessage> messages) {
    if (messages.empty()) return 0;
    auto spool = open_with_received(perch_dir);
    if (!spool) return std::unexpected(spool.error());
    leave_log_on_close(*spool);
    const Db& db = spool->db();
    if (auto begin = db.exec("BEGIN IMMEDIATE"); !begin) return std::unexpected(begin.error());
    const std::int64_t now = now_unix_seconds();
    std::int64_t stored = 0;
    auto store_all = [&]() -> std::expected<void, Error> {
        for (const KeyedMessage& keyed : messages) {
            auto seen = key_seen(db, keyed.key);
            if (!seen) return std::unexpected(seen.error());
            if (*seen) continue;
            if (auto kept = keep_key(db, keyed.key, now); !kept) return kept;
            if (auto row = insert_row(db, keyed.message, now); !row) return row;
            ++stored;
        }
        auto forget = Stmt::prepare(db, "DELETE FROM received WHERE received_at < ?1");
        if (!forget) return std::unexpected(forget.error());
        if (auto bound = forget->bind(1, now - kReceivedKeptSeconds); !bound) return bound;
        if (auto step = forget->step(); !step) return std::unexpected(step.error());
        return db.exec("COMMIT");
    };
    if (auto done = store_all(); !done) {
        static_cast<void>(db.exec("ROLLBACK"));
        return std::unexpected(done.error());
    }
    if (stored > 0) mark_has_messages_in(perch_dir);
    return stored;
}

std::expected<bool, Error> Spool::has_received_dir(const Path& perch_dir, std::string_view key) {
    auto spool = open_with_received(perch_dir);
    if (!spool) return std::unexpected(spool.error());
    return key_seen(spool->db(), key);
}

std::expected<void, Error> Spool::record_received_dir(const Path& perch_dir, std::string_view key) {
    auto spool = open_with_received(perch_dir);
    if (!spool) return std::unexpected(spool.error());
    return keep_key(spool->db(), key, now_unix_seconds());
}

std::expected<std::vector<StoredMessage>, Error> Spool::pending_rows_dir(const Path& perch_dir,
                                                                         std::int64_t limit) {
    auto spool = open_if_present(perch_dir);
    if (!spool && is_absent(spool.error())) return std::vector<StoredMessage>{};
    if (!spool) return std::unexpected(spool.error());
    leave_log_on_close(*spool);
    auto stmt =
        Stmt::prepare(spool->db(),
                      "SELECT id, from_id, body, created_at, ttl_seconds FROM messages WHERE delivered = 0 "
                      "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id LIMIT ?2");
    if (!stmt) return std::unexpected(stmt.error());
    for (auto bound : {stmt->bind(1, now_unix_seconds()), stmt->bind(2, limit)}) {
        if (!bound) return std::unexpected(bound.error());
    }
    std::vector<StoredMessage> rows;
    for (;;) {
        auto step = stmt->step();
        if (!step) return std::unexpected(step.error());
        if (*step == Stmt::Step::Done) break;
        rows.push_back(StoredMessage{.id = stmt->column_int64(0).value_or(0),
                                     .message = NewMessage{.from = stmt->column_text(1).value_or(""),
                                                           .body = stmt->column_text(2).value_or(""),
                                                           .ttl_seconds = stmt->column_int64(4).value_or(0)},
                                     .created_at = stmt->column_int64(3).value_or(0)});
    }
    return rows;
}

std::expected<void, Error> Spool::remove_dir(const Path& perch_dir, std::span<const std::int64_t> ids) {
    if (ids.empty()) return {};
    auto spool = open_if_present(perch_dir);
    if (!spool && is_absent(spool.error())) return {};
    if (!spool) return std::unexpected(spool.error());
    leave_log_on_close(*spool);
    const Db& db = spool->db();
    if (auto begin = db.exec("BEGIN IMMEDIATE"); !begin) return begin;
    auto remove_all = [&]() -> std::expected<void, Error> {
        auto stmt = Stmt::prepare(db, "DELETE FROM messages WHERE id = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        for (const std::int64_t id : ids) {
            if (auto bound = stmt->bind(1, id); !bound) return bound;
            if (auto step = stmt->step(); !step) return std::unexpected(step.error());
            stmt->reset();
        }
        return db.exec("COMMIT");
    };
    if (auto done = remove_all(); !done) {
        static_cast<void>(db.exec("ROLLBACK"));
        return done;
    }
    return {};
}

std::expected<std::vector<HistoryRow>, Error> Spool::history_dir(const Path& perch_dir,
                                                                 const HistoryFilter& filter) {
    auto spool = open_if_present(perch_dir);
    if (!spool && is_absent(spool.error())) return std::vector<HistoryRow>{};
    if (!spool) return std::unexpected(spool.error());
    auto stmt = Stmt::prepare(spool->db(),
                              "SELECT id, from_id, body, created_at, ttl_seconds, delivered FROM messages "
                              "WHERE created_at >= ?1 AND (?2 IS NULL OR from_id = ?2) AND (?3 = '' OR "
                              "instr(lower(body), lower(?3)) > 0 OR instr(lower(from_id), lower(?3)) > 0) "
                              "ORDER BY id DESC LIMIT ?4");
    if (!stmt) return std::unexpected(stmt.error());
    auto from = filter.from ? stmt->bind(2, *filter.from) : stmt->bind_null(2);
    for (auto bound :
         {stmt->bind(1, filter.since), from, stmt->bind(3, filter.text), stmt->bind(4, filter.limit)}) {
        if (!bound) return std::unexpected(bound.error());
    }
    std::vector<HistoryRow> rows;
    for (;;) {
        auto step = stmt->step();
        if (!step) return std::unexpected(step.error());
        if (*step == Stmt::Step::Done) break;
        rows.push_back(HistoryRow{.id = stmt->column_int64(0).value_or(0),
                                  .from = stmt->column_text(1).value_or(""),
                                  .body = stmt->column_text(2).value_or(""),
                                  .created_at = stmt->column_int64(3).value_or(0),
                                  .ttl_seconds = stmt->column_int64(4).value_or(0),
                                  .delivered = stmt->column_int64(5).value_or(0)});
    }
    return rows;
}

std::expected<void, Error> Spool::fold_log_dir(const Path& perch_dir) {
    auto spool = open_if_present(perch_dir);
    if (!spool && is_absent(spool.error())) return {};
    if (!spool) return std::unexpected(spool.error());
    return spool->db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::expected<std::vector<InboxMessage>, Error> Spool::claim_dir(const Path& perch_dir,
                                                                 const PendingQuery& query) {
    auto claim = Claim::open(perch_dir, query);
    if (!claim) return std::unexpected(claim.error());
    if (auto committed = claim->commit(); !committed) return std::unexpected(committed.error());
    return claim->messages();
}

std::expected<std::vector<InboxMessage>, Error> Spool::peek_dir(const Path& perch_dir,
                                                                const PendingQuery& query) {
    auto spool = open_if_present(perch_dir);
    if (!spool && is_absent(spool.error())) return std::vector<InboxMessage>{};
    if (!spool) return std::unexpected(spool.error());
    return pending_rows(spool->db(), query);
}

std::expected<std::optional<InboxMessage>, Error> Spool::message_dir(const Path& perch_dir, std::int64_t id) {
    auto spool = open_if_present(perch_dir);
    if (!spool && is_absent(spool.error())) return std::nullopt;
    if (!spool) return std::unexpected(spool.error());
    auto stmt =
        Stmt::prepare(spool->db(), "SELECT id, from_id, body, created_at FROM messages WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(1, id); !bound) return std::unexpected(bound.error());
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (*step == Stmt::Step::Done) return std::nullopt;
    return message_of_row(*stmt);
}

std::expected<Claim, Error> Claim::open(const Path& perch_dir, const PendingQuery& query) {
    if (!kiv::is_directory(perch_dir)) {
        return std::unexpected(Error::os(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    auto lock = lock_readers(perch_dir);
    if (!lock) return std::unexpected(lock.error());
    auto messages = Spool::peek_dir(perch_dir, query);
    if (!messages) return std::unexpected(messages.error());
    return Claim(perch_dir, std::move(*lock), std::move(*messages));
}

std::expected<void, Error> Claim::commit(std::size_t count) {
    const auto shown = std::span(messages_).first(std::min(count, messages_.size()));
    auto spool = Spool::open_if_present(dir_);
    if (!spool) return std::unexpected(spool.error());
    // Claimed once the commit is synced; a checkpoint would only delay the reader's end.
    leave_log_on_close(*spool);
    const Db& db = spool->db();
    if (auto begin = db.exec("BEGIN IMMEDIATE"); !begin) return begin;
    auto marked = mark_delivered(db, shown, dir_);
    if (marked) marked = db.exec("COMMIT");
    if (!marked) {
        static_cast<void>(db.exec("ROLLBACK"));
        // The marker may be gone while the messages stay pending: put it back.
        mark_has_messages_in(dir_);
    }
    return marked;
}

std::expected<std::int64_t, Error> Spool::last_id_dir(const Path& perch_dir) {
    auto spool = create(perch_dir);
    if (!spool) return std::unexpected(spool.error());
    // AUTOINCREMENT keeps the highest id given out here, even after that row is deleted.
    return single_int64(spool->db(),
                        "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'messages'), "
                        "(SELECT MAX(id) FROM messages), 0)");
}

std::expected<std::int64_t, Error> Spool::prune_dir(const Path& perch_dir, std::int64_t cutoff) {
    auto spool = open_if_present(perch_dir);
    if (!spool && is_absent(spool.error())) return 0;
    if (!spool) return std::unexpected(spool.error());
    auto stmt = Stmt::prepare(spool->db(),
                              "DELETE FROM messages WHERE (delivered <> 0 AND created_at < ?1) OR "
                              "(delivered = 0 AND ttl_seconds > 0 AND created_at + ttl_seconds < ?1)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(1, cutoff); !bound) return std::unexpected(bound.error());
    if (auto step = stmt->step(); !step) return std::unexpected(step.error());
    return spool->db().changes();
}

std::expected<SpoolStats, Error> Spool::stats(std::string_view id, const Path& kivery) {
    auto dir = perch_path(id, kivery);
    if (!dir) return std::unexpected(dir.error());
    return stats_dir(*dir);
}

std::expected<SpoolStats, Error> Spool::stats_dir(const Path& perch_dir) {
    auto spool = create(perch_dir);
    if (!spool) return std::unexpected(spool.error());
    auto count = single_int64(spool->db(), "SELECT COUNT(*) FROM messages");
    if (!count) return std::unexpected(count.error());
    auto length = single_int64(spool->db(), "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages");
    if (!length) return std::unexpected(length.error());
    return SpoolStats{*count, *length};
}

void mark_has_messages(std::string_view id) {
    mark_has_messages_in(perch_dir(id));
}

std::int64_t unix_seconds_at(std::chrono::system_clock::time_point when) {
    const auto since_epoch = when.time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(-since_epoch);
        char amount[48];
        std::snprintf(amount, sizeof amount, "%lld.%09llds",
                      static_cast<long long>(before.count() / 1'000'000'000),
                      static_cast<long long>(before.count() % 1'000'000'000));
        throw_fatal("System clock before UNIX epoch", amount);
    }
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t now_unix_seconds() {
    return unix_seconds_at(std::chrono::system_clock::now());
}

}  // namespace kiv
