#pragma once
// The per-perch spool database ("spool.db") where messages wait for their agent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "os/kivery.hpp"
#include "store/db.hpp"
#include "store/outcomes.hpp"
#include "wire/os.hpp"

namespace kiv {

struct SpoolStats {
    std::int64_t message_count;
    std::int64_t body_length_total;
};

// One message to store: what a sender queues or a listener received.
struct NewMessage {
    std::string from;
    std::string body;
    std::int64_t ttl_seconds = 0;  // 0: never expires
    std::int64_t reply_to = 0;     // the id, in the sender's own spool, of the message it answers; 0: none
};

// A pending row with its lifetime, as a forwarder reads it.
struct StoredMessage {
    std::int64_t id;
    NewMessage message;
    std::int64_t created_at;
};

// Which pending messages a reader takes, oldest first.
struct PendingQuery {
    std::int64_t limit = 1;
    std::int64_t after_id = 0;        // only rows whose id is above this
    std::optional<std::string> from;  // only this sender
};

// A stored message as the history shows it, pending, shown or expired alike.
struct HistoryRow {
    std::int64_t id;
    std::string from;
    std::string body;
    std::int64_t created_at;
    std::int64_t ttl_seconds;
    std::int64_t delivered;     // 0 while pending; the time it was shown, or 1 when a reader gave none
    std::int64_t reply_to = 0;  // as NewMessage's
};

// Which rows a history reader takes, newest first.
struct HistoryFilter {
    std::int64_t since = 0;           // created at or after (unix seconds)
    std::optional<std::string> from;  // only this sender
    std::string text;                 // in the body or the sender, ASCII case ignored; empty: any
    std::int64_t limit = 100;
};

// The statement that creates the messages table; stored in every spool file, so part of the format.
extern const std::string_view kSpoolTableSql;
// Beside it, which message answers which: kept apart so that the messages table stays what other
// programs read. A writer makes it; an older spool without it reads as one without replies.
extern const std::string_view kRepliesTableSql;

// Whether the connection folds the write-ahead log into the file as it closes. A spool whose
// long-running reader folds the log itself (the outbox) leaves it, so a writer's one sync is its
// commit's and not a checkpoint's as well.
enum class Checkpoint { OnClose, Left };

// One open spool. Most operations open their own and close it before returning; a long-running
// reader may keep one, each read seeing the disk afresh.
class Spool {
public:
    // Given the perch directory (a listed entry whose name is not valid UTF-8 is reached through
    // its own path, not through a converted id). A writer's own writes go through `os`'s SQLite
    // VFS.
    static std::expected<Spool, Error> open(const Path& perch_dir, StoreMode mode,
                                            Checkpoint checkpoint = Checkpoint::OnClose,
                                            const Os& os = real_os());

    // False only for a reader that found no spool.
    bool present() const { return db_.has_value(); }
    // Whether the file open here was removed or replaced since: a kept reader then opens the
    // spool again. False where the system cannot tell (there an open file cannot be removed).
    bool moved() const;

    std::expected<std::int64_t, Error> pending_count() const;
    std::expected<SpoolStats, Error> stats() const;
    // The pending messages that match, left pending (Claim takes them).
    std::expected<std::vector<InboxMessage>, Error> peek(const PendingQuery& query) const;
    // Up to `limit` pending rows with their lifetimes, oldest first, left pending: what a
    // forwarder reads.
    std::expected<std::vector<StoredMessage>, Error> pending_rows(std::int64_t limit) const;
    // One message by its id, shown or not (absent once pruned), left as it is.
    std::expected<std::optional<InboxMessage>, Error> message(std::int64_t id) const;
    // Rows of every state that match, newest first, left as they are.
    std::expected<std::vector<HistoryRow>, Error> history(const HistoryFilter& filter) const;
    // The highest row id ever given out (0 for a new spool).
    std::expected<std::int64_t, Error> last_id() const;
    // The first row above `after_id` from this sender with this body: where a message just sent
    // was stored (0 when none is).
    std::expected<std::int64_t, Error> find_after(std::int64_t after_id, std::string_view from,
                                                  std::string_view body) const;
    // A writer's: records that message `id` answers `reply_to`, unless it already names one.
    std::expected<void, Error> link(std::int64_t id, std::int64_t reply_to) const;

    // A writer's: committed, then the perch's marker written. A batch is one transaction, stored
    // whole or not at all.
    std::expected<void, Error> insert(const NewMessage& message) const;
    // The same, telling the new row's id.
    std::expected<std::int64_t, Error> store(const NewMessage& message) const;
    std::expected<void, Error> insert_many(std::span<const NewMessage> messages) const;
    // One row, and its link when it answers another, inside a transaction the caller holds; no
    // marker (the caller writes it once the transaction is committed).
    std::expected<std::int64_t, Error> insert_row(const NewMessage& message, std::int64_t now) const;
    void mark_has_messages() const;

    // Deletes these rows, whatever their state, in one transaction; missing rows are no error.
    std::expected<void, Error> remove(std::span<const std::int64_t> ids) const;
    // Deletes delivered rows created before `cutoff` and rows whose lifetime ended before it; a
    // pending row is never touched. Gives the rows removed.
    std::expected<std::int64_t, Error> prune(std::int64_t cutoff) const;
    // Folds the log into the file and empties it, waiting for writers within the busy timeout.
    std::expected<void, Error> fold_log() const;

    // The connection of a spool that is present.
    const Db& db() const { return *db_; }
    const Path& dir() const { return dir_; }

private:
    Spool(Path dir, std::optional<Db> db) : dir_(std::move(dir)), db_(std::move(db)) {}
    Path dir_;
    std::optional<Db> db_;
};

// The pending messages a reader is about to show. They are read when the claim opens and become
// delivered only when the caller commits, once its output carrying them is written: a claim
// dropped uncommitted, or a process that dies holding one, leaves them pending. While a claim is
// open other readers of the perch wait for it (a lock file in the perch that the system
// releases with the process), so every message is claimed once; senders are never held up.
class Claim {
public:
    // Waits up to the busy timeout for other readers. A perch directory that is gone is not made
    // again (an Os error of no_such_file_or_directory).
    // The commit writes through `os`'s SQLite VFS.
    static std::expected<Claim, Error> open(const Path& perch_dir, const PendingQuery& query,
                                            const Os& os = real_os());

    const std::vector<InboxMessage>& messages() const { return messages_; }

    // Marks the first `count` messages (all by default) delivered with the time of the commit;
    // the rest stay pending. Removes ".has-messages" in the same transaction when nothing is
    // pending any more. After a failure the messages are still pending.
    std::expected<void, Error> commit(std::size_t count = static_cast<std::size_t>(-1));

private:
    Claim(Path dir, FileLock lock, std::vector<InboxMessage> messages, const Os& os)
        : dir_(std::move(dir)), lock_(std::move(lock)), messages_(std::move(messages)), os_(&os) {}
    Path dir_;
    FileLock lock_;
    std::vector<InboxMessage> messages_;
    const Os* os_;
};

// Leaves the empty ".has-messages" marker in the perch directory; failures are ignored.
void mark_has_messages(std::string_view id);

// Whole seconds since 1970; fatal ("System clock before UNIX epoch") before that.
std::int64_t now_unix_seconds();
// The same rule for a given instant.
std::int64_t unix_seconds_at(std::chrono::system_clock::time_point when);

}  // namespace kiv
