#include "bridge/outbox_marks.hpp"

#include "os/random.hpp"

namespace kiv::bridge {

namespace {

constexpr std::string_view kMarksTableSql =
    "CREATE TABLE IF NOT EXISTS forward_marks (row INTEGER PRIMARY KEY, msg_id TEXT NOT NULL, "
    "seq INTEGER NOT NULL)";
constexpr std::string_view kLaneTableSql =
    "CREATE TABLE IF NOT EXISTS forward_lane (only INTEGER PRIMARY KEY CHECK (only = 1), lane TEXT NOT NULL, "
    "next INTEGER NOT NULL)";

// 128 random bits as hex; the system giving none is an error, never a weaker id.
std::expected<std::string, Error> random_id() {
    auto id = random_hex(16);
    if (!id) return fail("the system gives no random bytes");
    return id;
}

struct LaneState {
    std::string lane;
    std::int64_t next;
};

std::expected<LaneState, Error> lane_state(const Db& db) {
    auto stmt = Stmt::prepare(db, "SELECT lane, next FROM forward_lane WHERE only = 1");
    if (!stmt) return std::unexpected(stmt.error());
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (*step == Stmt::Step::Row) {
        return LaneState{stmt->column_text(0).value_or(""), stmt->column_int64(1).value_or(1)};
    }
    auto lane = random_id();
    if (!lane) return std::unexpected(lane.error());
    return LaneState{std::move(*lane), 1};
}

std::expected<void, Error> run(Stmt& stmt) {
    auto step = stmt.step();
    if (!step) return std::unexpected(step.error());
    stmt.reset();
    return {};
}

std::expected<std::vector<OutboxMark>, Error> mark_all(const Db& db, std::span<const StoredMessage> rows) {
    for (const std::string_view sql : {kMarksTableSql, kLaneTableSql}) {
        if (auto table = db.exec(sql); !table) return std::unexpected(table.error());
    }
    auto state = lane_state(db);
    if (!state) return std::unexpected(state.error());
    auto find = Stmt::prepare(db, "SELECT msg_id, seq FROM forward_marks WHERE row = ?1");
    auto add = Stmt::prepare(db, "INSERT INTO forward_marks (row, msg_id, seq) VALUES (?1, ?2, ?3)");
    if (!find) return std::unexpected(find.error());
    if (!add) return std::unexpected(add.error());
    std::vector<OutboxMark> marks;
    for (const StoredMessage& row : rows) {
        if (auto bound = find->bind(1, row.id); !bound) return std::unexpected(bound.error());
        auto step = find->step();
        if (!step) return std::unexpected(step.error());
        if (*step == Stmt::Step::Row) {
            marks.push_back(OutboxMark{find->column_text(0).value_or(""), state->lane,
                                       find->column_int64(1).value_or(0)});
            find->reset();
            continue;
        }
        find->reset();
        auto id = random_id();
        if (!id) return std::unexpected(id.error());
        for (auto bound : {add->bind(1, row.id), add->bind(2, *id), add->bind(3, state->next)}) {
            if (!bound) return std::unexpected(bound.error());
        }
        if (auto done = run(*add); !done) return std::unexpected(done.error());
        marks.push_back(OutboxMark{std::move(*id), state->lane, state->next++});
    }
    auto keep =
        Stmt::prepare(db, "INSERT OR REPLACE INTO forward_lane (only, lane, next) VALUES (1, ?1, ?2)");
    if (!keep) return std::unexpected(keep.error());
    for (auto bound : {keep->bind(1, state->lane), keep->bind(2, state->next)}) {
        if (!bound) return std::unexpected(bound.error());
    }
    if (auto done = run(*keep); !done) return std::unexpected(done.error());
    if (auto gone = db.exec("DELETE FROM forward_marks WHERE row NOT IN (SELECT id FROM messages)"); !gone)
        return std::unexpected(gone.error());
    if (auto commit = db.exec("COMMIT"); !commit) return std::unexpected(commit.error());
    return marks;
}

}  // namespace

std::expected<std::vector<OutboxMark>, Error> outbox_marks(const Path& outbox_lane,
                                                           std::span<const StoredMessage> rows) {
    // A lane's reader: an outbox removed meanwhile is not made again.
    auto spool = Spool::open(outbox_lane, StoreMode::Read, Checkpoint::Left);
    if (!spool) return std::unexpected(spool.error());
    if (!spool->present())
        return std::unexpected(Error::os(std::make_error_code(std::errc::no_such_file_or_directory)));
    const Db& db = spool->db();
    if (auto begin = db.exec("BEGIN IMMEDIATE"); !begin) return std::unexpected(begin.error());
    auto marks = mark_all(db, rows);
    if (!marks) ignore_failure(db.exec("ROLLBACK"), "the marking's own failure is the one reported");
    return marks;
}

}  // namespace kiv::bridge
