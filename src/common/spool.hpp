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

#include "common/db.hpp"
#include "common/error.hpp"
#include "common/kivery.hpp"
#include "common/os.hpp"
#include "common/outcomes.hpp"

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
};

// A message that came from another host, under the key that tells it from any other.
struct KeyedMessage {
    std::string key;
    NewMessage message;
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
    std::int64_t delivered;  // 0 while pending; the time it was shown, or 1 when a reader gave none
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

class Spool {
public:
    // Each operation opens its own spool and closes it before returning. An id that is not one
    // plain path component is refused (an Os error of invalid_argument): it would reach outside
    // the kivery.
    static std::expected<Spool, Error> open(std::string_view id, const Path& kivery);
    static std::expected<std::int64_t, Error> pending_count(std::string_view id, const Path& kivery);
    static std::expected<void, Error> insert(std::string_view to, std::string_view from,
                                             std::string_view body, const Path& kivery,
                                             std::int64_t ttl_seconds = 0);
    static std::expected<SpoolStats, Error> stats(std::string_view id, const Path& kivery);

    // The same, given the perch directory itself (a listed entry whose name is not valid UTF-8
    // is reached through its own path, not through a converted id).
    // For writers: the perch directory and its spool are made when missing. The spool's own
    // writes go through `os`'s SQLite VFS.
    static std::expected<Spool, Error> create(const Path& perch_dir, const Os& os = real_os());
    // For readers: only a spool that exists is opened, and nothing is written to disk to open
    // it (an Os error of no_such_file_or_directory when there is none), so a perch removed
    // under a waiting reader stays removed.
    static std::expected<Spool, Error> open_if_present(const Path& perch_dir);
    static std::expected<std::int64_t, Error> pending_count_dir(const Path& perch_dir);
    // The same for a reader that must not make a spool: 0 when there is none.
    static std::expected<std::int64_t, Error> pending_count_if_present(const Path& perch_dir);
    static std::expected<SpoolStats, Error> stats_dir(const Path& perch_dir);
    static std::expected<void, Error> insert_dir(const Path& perch_dir, const NewMessage& message);
    // The same for a spool whose reader is long-running and folds the log into the file itself
    // (the outbox, see fold_log_dir): the writer leaves its log as it closes, so its one sync is
    // its commit's, not a checkpoint's as well.
    static std::expected<void, Error> insert_leaving_log_dir(const Path& perch_dir,
                                                             const NewMessage& message);
    // Folds the log into the file and empties it, waiting for writers within the busy timeout.
    static std::expected<void, Error> fold_log_dir(const Path& perch_dir);
    // All in one transaction, then one marker: a batch is stored whole or not at all.
    static std::expected<void, Error> insert_many_dir(const Path& perch_dir,
                                                      std::span<const NewMessage> messages,
                                                      const Os& os = real_os());

    // Each message whose key this spool has not received before is stored, and its key kept,
    // in one transaction: a message forwarded again after a crash is not stored twice. Gives
    // the number stored. The log is left for the spool's reader, as insert_leaving_log_dir does.
    static std::expected<std::int64_t, Error> insert_once_many_dir(const Path& perch_dir,
                                                                   std::span<const KeyedMessage> messages);
    // Whether a key was received here (a message is stored, or a listener took it).
    static std::expected<bool, Error> has_received_dir(const Path& perch_dir, std::string_view key);
    static std::expected<void, Error> record_received_dir(const Path& perch_dir, std::string_view key);
    // The forwarder's reads and removals; they leave the log, as insert_leaving_log_dir does.
    // Up to `limit` pending rows that have not expired, oldest first, left pending.
    static std::expected<std::vector<StoredMessage>, Error> pending_rows_dir(const Path& perch_dir,
                                                                             std::int64_t limit);
    // Deletes these rows, whatever their state, in one transaction; missing rows are no error.
    static std::expected<void, Error> remove_dir(const Path& perch_dir, std::span<const std::int64_t> ids);

    // Readers: a perch without a spool has no messages, and none is made for it.
    // Claims the pending messages that match and commits the claim at once: for a reader that
    // shows nothing (see Claim for one that does).
    static std::expected<std::vector<InboxMessage>, Error> claim_dir(const Path& perch_dir,
                                                                     const PendingQuery& query);
    // The same messages, left pending.
    static std::expected<std::vector<InboxMessage>, Error> peek_dir(const Path& perch_dir,
                                                                    const PendingQuery& query);
    // One message by its id, shown or not (absent once pruned), left as it is.
    static std::expected<std::optional<InboxMessage>, Error> message_dir(const Path& perch_dir,
                                                                         std::int64_t id);
    // Rows of every state that match, newest first, left as they are.
    static std::expected<std::vector<HistoryRow>, Error> history_dir(const Path& perch_dir,
                                                                     const HistoryFilter& filter);
    // The highest row id ever given out (0 for a new spool).
    static std::expected<std::int64_t, Error> last_id_dir(const Path& perch_dir);
    // Deletes delivered rows created before `cutoff` and rows whose lifetime ended before it;
    // a pending row is never touched. A perch without a spool has none. Gives the rows removed.
    static std::expected<std::int64_t, Error> prune_dir(const Path& perch_dir, std::int64_t cutoff);

    const Db& db() const { return db_; }

private:
    static std::expected<void, Error> insert_one(const Path& perch_dir, const NewMessage& message,
                                                 bool leave_log);
    static std::expected<Spool, Error> open_file(const Path& perch_dir, Db::Create create,
                                                 const Os& os = real_os());
    explicit Spool(Db db) : db_(std::move(db)) {}
    Db db_;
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
    static std::expected<Claim, Error> open(const Path& perch_dir, const PendingQuery& query);

    const std::vector<InboxMessage>& messages() const { return messages_; }

    // Marks the first `count` messages (all by default) delivered with the time of the commit;
    // the rest stay pending. Removes ".has-messages" in the same transaction when nothing is
    // pending any more. After a failure the messages are still pending.
    std::expected<void, Error> commit(std::size_t count = static_cast<std::size_t>(-1));

private:
    Claim(Path dir, FileLock lock, std::vector<InboxMessage> messages)
        : dir_(std::move(dir)), lock_(std::move(lock)), messages_(std::move(messages)) {}
    Path dir_;
    FileLock lock_;
    std::vector<InboxMessage> messages_;
};

// Leaves the empty ".has-messages" marker in the perch directory; failures are ignored.
void mark_has_messages(std::string_view id);

// Whole seconds since 1970; fatal ("System clock before UNIX epoch") before that.
std::int64_t now_unix_seconds();
// The same rule for a given instant.
std::int64_t unix_seconds_at(std::chrono::system_clock::time_point when);

}  // namespace kiv
