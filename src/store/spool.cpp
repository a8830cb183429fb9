#include "store/spool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/fatal.hpp"
#include "base/time_limits.hpp"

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

const std::string_view kRepliesTableSql =
    "CREATE TABLE IF NOT EXISTS replies (message_id INTEGER PRIMARY KEY, reply_to INTEGER NOT NULL)";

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

std::unexpected<Error> no_spool() {
    return std::unexpected(Error::os(std::make_error_code(std::errc::no_such_file_or_directory)));
}

void mark_has_messages_in(const Path& dir) {
    ignore_failure(kiv::write_file(join(dir, layout::kHasMessages), ""),
                   "a hint for watchers: the row is committed, and the next look at the spool finds it");
}

constexpr std::string_view kInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
// A message keeps the first link it was given; any other failure (a constraint) is an error.
constexpr std::string_view kLinkSql =
    "INSERT INTO replies (message_id, reply_to) VALUES (?1, ?2) ON CONFLICT(message_id) DO NOTHING";

std::expected<bool, Error> has_replies_table(const Db& db) {
    auto found =
        single_int64(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'replies'");
    if (!found) return std::unexpected(found.error());
    return *found > 0;
}

// Links whose reply is gone go with it.
constexpr std::string_view kForgetLinksSql =
    "DELETE FROM replies WHERE message_id NOT IN (SELECT id FROM messages)";

std::expected<void, Error> forget_links(const Db& db) {
    auto replies = has_replies_table(db);
    if (!replies) return std::unexpected(replies.error());
    if (!*replies) return {};
    return db.exec(kForgetLinksSql);
}

std::expected<void, Error> insert_link(const Db& db, std::int64_t id, std::int64_t reply_to) {
    auto stmt = Stmt::prepare(db, kLinkSql);
    if (!stmt) return std::unexpected(stmt.error());
    for (auto bound : {stmt->bind(1, id), stmt->bind(2, reply_to)}) {
        if (!bound) return std::unexpected(bound.error());
    }
    if (auto step = stmt->step(); !step) return std::unexpected(step.error());
    return {};
}

// The pending rule, with ?1 = now: not delivered, and not expired.
#define KIV_PENDING "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)"
constexpr std::string_view kPendingCountSql = "SELECT COUNT(*) FROM messages WHERE " KIV_PENDING;
// At most ?2 rows above id ?3, and ?4 NULL or the one sender wanted.
constexpr std::string_view kPendingSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE " KIV_PENDING
    " AND id > ?3 AND (?4 IS NULL OR from_id = ?4) ORDER BY id LIMIT ?2";
constexpr std::string_view kPendingRowsSql =
    "SELECT id, from_id, body, created_at, ttl_seconds FROM messages WHERE " KIV_PENDING
    " ORDER BY id LIMIT ?2";
#undef KIV_PENDING
// Only a row still pending: one that the agent's side marked meanwhile keeps its own mark.
constexpr std::string_view kDeliverSql = "UPDATE messages SET delivered = ?1 WHERE id = ?2 AND delivered = 0";

// A row read as id, from_id, body, created_at.
InboxMessage message_of_row(const Stmt& stmt) {
    return InboxMessage{.id = stmt.column_int64(0).value_or(0),
                        .from = stmt.column_text(1).value_or(""),
                        .body = stmt.column_text(2).value_or(""),
                        .created_at = stmt.column_int64(3).value_or(0)};
}

std::expected<std::vector<InboxMessage>, Error> pending_messages(const Db& db, const PendingQuery& query) {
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

// Runs `work` in one immediate transaction: committed whole, or rolled back.
template <class Work>
std::expected<void, Error> in_transaction(const Db& db, Work&& work) {
    if (auto begin = db.exec("BEGIN IMMEDIATE"); !begin) return begin;
    std::expected<void, Error> done = work();
    if (done) done = db.exec("COMMIT");
    if (!done)
        ignore_failure(
            db.exec("ROLLBACK"),
            "the failure that ended the transaction is the one reported; closing rolls back what is left");
    return done;
}

std::expected<FileLock, Error> lock_readers(const Path& dir) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        auto lock = FileLock::try_exclusive(join(dir, layout::kReaderLock));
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
    if (*left == 0) {
        ignore_failure(remove_file(join(dir, layout::kHasMessages)),
                       "a marker left behind only makes a watcher look once more");
    }
    return {};
}

}  // namespace

std::expected<Spool, Error> Spool::open(const Path& perch_dir, StoreMode mode, Checkpoint checkpoint,
                                        const Os& os) {
    const bool writer = mode == StoreMode::Write;
    if (writer && !path_exists(perch_dir)) {
        if (auto made = kiv::create_directories(perch_dir); !made) {
            return std::unexpected(made.error());
        }
    }
    const Path file = join(perch_dir, layout::kSpool);
    const auto absent = [&]() -> std::expected<Spool, Error> {
        if (writer) return no_spool();
        return Spool(perch_dir, std::nullopt);
    };
    if (!kiv::is_directory(perch_dir) || (!writer && !path_exists(file))) return absent();
    // A reader's spool removed under it (a perch being removed) is none, not a failure.
    const auto failed = [&](const Error& error) -> std::expected<Spool, Error> {
        if (!writer && !path_exists(file)) return absent();
        return std::unexpected(error);
    };
    auto db = Db::open(file, kBusyTimeoutMs, writer ? Db::Create::Yes : Db::Create::No, os.sqlite_vfs());
    if (!db) return failed(db.error());
    if (auto pragmas = db->apply_store_pragmas(kBusyTimeoutMs); !pragmas) return failed(pragmas.error());
    if (auto table = db->exec(kSpoolTableSql); !table) return failed(table.error());
    // Bring an older layout up to date; on a current table these fail and that is expected.
    ignore_failure(db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"),
                   "the column is there already");
    ignore_failure(db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0"),
                   "the column is there already");
    if (writer) {
        if (auto replies = db->exec(kRepliesTableSql); !replies) return failed(replies.error());
    }
    if (checkpoint == Checkpoint::Left) {
        ignore_failure(
            sqlite3_db_config(db->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK,
            "without it the log is folded on close: slower, never wrong");
    }
    return Spool(perch_dir, std::move(*db));
}

bool Spool::moved() const {
    if (!present()) return false;
    int moved = 0;
    if (sqlite3_file_control(db_->get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
    return moved != 0;
}

std::expected<std::int64_t, Error> Spool::pending_count() const {
    if (!present()) return 0;
    return single_int64(db(), kPendingCountSql, now_unix_seconds());
}

std::expected<SpoolStats, Error> Spool::stats() const {
    if (!present()) return SpoolStats{0, 0};
    auto count = single_int64(db(), "SELECT COUNT(*) FROM messages");
    if (!count) return std::unexpected(count.error());
    auto length = single_int64(db(), "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages");
    if (!length) return std::unexpected(length.error());
    return SpoolStats{*count, *length};
}

std::expected<std::vector<InboxMessage>, Error> Spool::peek(const PendingQuery& query) const {
    if (!present()) return std::vector<InboxMessage>{};
    return pending_messages(db(), query);
}

std::expected<std::vector<StoredMessage>, Error> Spool::pending_rows(std::int64_t limit) const {
    if (!present()) return std::vector<StoredMessage>{};
    auto stmt = Stmt::prepare(db(), kPendingRowsSql);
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

std::expected<std::optional<InboxMessage>, Error> Spool::message(std::int64_t id) const {
    if (!present()) return std::nullopt;
    auto stmt = Stmt::prepare(db(), "SELECT id, from_id, body, created_at FROM messages WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(1, id); !bound) return std::unexpected(bound.error());
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (*step == Stmt::Step::Done) return std::nullopt;
    return message_of_row(*stmt);
}

std::expected<std::vector<HistoryRow>, Error> Spool::history(const HistoryFilter& filter) const {
    if (!present()) return std::vector<HistoryRow>{};
    auto replies = has_replies_table(db());
    if (!replies) return std::unexpected(replies.error());
        // An older spool has no replies table, and a reader does not make one.
#define KIV_HISTORY_ROWS                                                                      \
    " FROM messages WHERE created_at >= ?1 AND (?2 IS NULL OR from_id = ?2) AND (?3 = '' OR " \
    "instr(lower(body), lower(?3)) > 0 OR instr(lower(from_id), lower(?3)) > 0) ORDER BY id DESC LIMIT ?4"
    auto stmt = Stmt::prepare(
        db(), *replies ? "SELECT id, from_id, body, created_at, ttl_seconds, delivered, COALESCE((SELECT "
                         "reply_to FROM replies WHERE message_id = messages.id), 0)" KIV_HISTORY_ROWS
                       : "SELECT id, from_id, body, created_at, ttl_seconds, delivered, 0" KIV_HISTORY_ROWS);
#undef KIV_HISTORY_ROWS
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
                                  .delivered = stmt->column_int64(5).value_or(0),
                                  .reply_to = stmt->column_int64(6).value_or(0)});
    }
    return rows;
}

std::expected<std::int64_t, Error> Spool::last_id() const {
    if (!present()) return 0;
    // AUTOINCREMENT keeps the highest id given out here, even after that row is deleted.
    return single_int64(db(),
                        "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'messages'), "
                        "(SELECT MAX(id) FROM messages), 0)");
}

std::expected<std::int64_t, Error> Spool::find_after(std::int64_t after_id, std::string_view from,
                                                     std::string_view body) const {
    if (!present()) return 0;
    auto stmt = Stmt::prepare(
        db(), "SELECT id FROM messages WHERE id > ?1 AND from_id = ?2 AND body = ?3 ORDER BY id LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    for (auto bound : {stmt->bind(1, after_id), stmt->bind(2, from), stmt->bind(3, body)}) {
        if (!bound) return std::unexpected(bound.error());
    }
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    return *step == Stmt::Step::Row ? stmt->column_int64(0).value_or(0) : 0;
}

std::expected<void, Error> Spool::link(std::int64_t id, std::int64_t reply_to) const {
    if (!present()) return no_spool();
    return insert_link(db(), id, reply_to);
}

std::expected<std::int64_t, Error> Spool::insert_row(const NewMessage& message, std::int64_t now) const {
    if (!present()) return no_spool();
    auto stmt = Stmt::prepare(db(), kInsertSql);
    if (!stmt) return std::unexpected(stmt.error());
    for (auto bound : {stmt->bind(1, message.from), stmt->bind(2, message.body), stmt->bind(3, now),
                       stmt->bind(4, message.ttl_seconds)}) {
        if (!bound) return std::unexpected(bound.error());
    }
    if (auto step = stmt->step(); !step) return std::unexpected(step.error());
    const std::int64_t id = db().last_insert_rowid();
    if (message.reply_to > 0) {
        if (auto linked = insert_link(db(), id, message.reply_to); !linked)
            return std::unexpected(linked.error());
    }
    return id;
}

void Spool::mark_has_messages() const {
    mark_has_messages_in(dir_);
}

std::expected<void, Error> Spool::insert(const NewMessage& message) const {
    // A reply and its link commit together.
    if (message.reply_to > 0) return insert_many(std::span(&message, 1));
    if (auto row = insert_row(message, now_unix_seconds()); !row) return std::unexpected(row.error());
    // Autocommit: the row is committed once the step is done, so the marker never runs ahead of it.
    mark_has_messages();
    return {};
}

std::expected<std::int64_t, Error> Spool::store(const NewMessage& message) const {
    if (!present()) return no_spool();
    std::int64_t id = 0;
    // A reply and its link commit together.
    auto stored = in_transaction(db(), [&]() -> std::expected<void, Error> {
        auto row = insert_row(message, now_unix_seconds());
        if (!row) return std::unexpected(row.error());
        id = *row;
        return {};
    });
    if (!stored) return std::unexpected(stored.error());
    mark_has_messages();
    return id;
}

std::expected<void, Error> Spool::insert_many(std::span<const NewMessage> messages) const {
    if (messages.empty()) return {};
    if (!present()) return no_spool();
    const std::int64_t now = now_unix_seconds();
    auto stored = in_transaction(db(), [&]() -> std::expected<void, Error> {
        for (const NewMessage& message : messages) {
            if (auto row = insert_row(message, now); !row) return std::unexpected(row.error());
        }
        return {};
    });
    if (stored) mark_has_messages();
    return stored;
}

std::expected<void, Error> Spool::remove(std::span<const std::int64_t> ids) const {
    if (ids.empty() || !present()) return {};
    return in_transaction(db(), [&]() -> std::expected<void, Error> {
        auto stmt = Stmt::prepare(db(), "DELETE FROM messages WHERE id = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        for (const std::int64_t id : ids) {
            if (auto bound = stmt->bind(1, id); !bound) return bound;
            if (auto step = stmt->step(); !step) return std::unexpected(step.error());
            stmt->reset();
        }
        return forget_links(db());
    });
}

std::expected<std::int64_t, Error> Spool::prune(std::int64_t cutoff) const {
    if (!present()) return 0;
    auto stmt = Stmt::prepare(db(),
                              "DELETE FROM messages WHERE (delivered <> 0 AND created_at < ?1) OR "
                              "(delivered = 0 AND ttl_seconds > 0 AND created_at + ttl_seconds < ?1)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(1, cutoff); !bound) return std::unexpected(bound.error());
    if (auto step = stmt->step(); !step) return std::unexpected(step.error());
    const std::int64_t removed = db().changes();
    if (auto forgotten = forget_links(db()); !forgotten) return std::unexpected(forgotten.error());
    return removed;
}

std::expected<void, Error> Spool::fold_log() const {
    if (!present()) return {};
    return db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::expected<Claim, Error> Claim::open(const Path& perch_dir, const PendingQuery& query, const Os& os) {
    if (!kiv::is_directory(perch_dir)) return no_spool();
    auto lock = lock_readers(perch_dir);
    if (!lock) return std::unexpected(lock.error());
    auto spool = Spool::open(perch_dir, StoreMode::Read);
    if (!spool) return std::unexpected(spool.error());
    auto messages = spool->peek(query);
    if (!messages) return std::unexpected(messages.error());
    return Claim(perch_dir, std::move(*lock), std::move(*messages), os);
}

std::expected<void, Error> Claim::commit(std::size_t count) {
    const auto shown = std::span(messages_).first(std::min(count, messages_.size()));
    // Claimed once the commit is synced; a checkpoint would only delay the reader's end.
    auto spool = Spool::open(dir_, StoreMode::Read, Checkpoint::Left, *os_);
    if (!spool) return std::unexpected(spool.error());
    if (!spool->present()) return no_spool();
    const Db& db = spool->db();
    if (auto begin = db.exec("BEGIN IMMEDIATE"); !begin) return begin;
    auto marked = mark_delivered(db, shown, dir_);
    if (marked) marked = db.exec("COMMIT");
    if (!marked) {
        ignore_failure(
            db.exec("ROLLBACK"),
            "the failure that ended the transaction is the one reported; closing rolls back what is left");
        // The marker may be gone while the messages stay pending: put it back.
        mark_has_messages_in(dir_);
    }
    return marked;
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
