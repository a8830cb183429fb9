#include "common/registry.hpp"

#include <vector>

namespace kiv {

const std::string_view kRegistryTableSql =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

namespace {

struct Candidate {
    std::string id;
    Pid pid;
};

// The first row of a one-parameter lookup, or nothing when anything goes wrong.
template <class T, class Read>
std::optional<T> lookup(std::string_view id, const Path& dir, std::string_view sql, Read read) {
    auto registry = open_registry(dir);
    if (!registry) return std::nullopt;
    auto stmt = Stmt::prepare(registry->db, sql);
    if (!stmt || !stmt->bind(1, id)) return std::nullopt;
    auto step = stmt->step();
    if (!step || *step != Stmt::Step::Row) return std::nullopt;
    return read(*stmt);
}

// Deletes the row only while it still records the pid found dead: an agent that re-registered
// under the same id in the meantime keeps its fresh row.
std::expected<void, DbError> delete_if_pid(const Db& db, std::string_view id, Pid pid) {
    auto stmt = Stmt::prepare(db, "DELETE FROM agents WHERE id = ?1 AND pid = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(1, id); !bound) return bound;
    if (auto bound = stmt->bind(2, std::int64_t{pid}); !bound) return bound;
    if (auto step = stmt->step(); !step) return std::unexpected(step.error());
    return {};
}

std::expected<std::vector<Candidate>, DbError> read_candidates(const Db& db) {
    auto stmt = Stmt::prepare(db, "SELECT id, pid FROM agents");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Candidate> rows;
    for (bool first = true;; first = false) {
        auto step = stmt->step();
        // A query that cannot start is an error; one that breaks off later keeps what it read.
        if (!step && first) return std::unexpected(step.error());
        if (!step || *step == Stmt::Step::Done) break;
        auto id = stmt->column_text(0);
        auto pid = stmt->column_u32(1);
        if (id && pid) rows.push_back(Candidate{std::move(*id), *pid});
    }
    return rows;
}

}  // namespace

std::expected<Registry, DbError> open_registry(const Path& dir) {
    auto db = Db::open(join(dir, ".registry"), kBusyTimeoutMs);
    if (!db) return std::unexpected(db.error());
    if (auto pragmas = db->apply_store_pragmas(kBusyTimeoutMs); !pragmas)
        return std::unexpected(pragmas.error());
    if (auto table = db->exec(kRegistryTableSql); !table) return std::unexpected(table.error());
    return Registry{std::move(*db)};
}

std::optional<Pid> registry_pid(std::string_view id, const Path& dir) {
    return lookup<Pid>(id, dir, "SELECT pid FROM agents WHERE id = ?1",
                       [](const Stmt& stmt) { return stmt.column_u32(0); });
}

std::optional<std::string> registry_address(std::string_view id, const Path& dir) {
    return lookup<std::string>(id, dir, "SELECT address FROM agents WHERE id = ?1",
                               [](const Stmt& stmt) { return stmt.column_text(0); });
}

std::expected<void, DbError> registry_register(std::string_view id, std::string_view address, Pid pid,
                                               std::string_view started, const Path& dir) {
    auto registry = open_registry(dir);
    if (!registry) return std::unexpected(registry.error());
    auto stmt = Stmt::prepare(
        registry->db, "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return std::unexpected(stmt.error());
    for (auto bound : {stmt->bind(1, id), stmt->bind(2, address), stmt->bind(3, std::int64_t{pid}),
                       stmt->bind(4, started)}) {
        if (!bound) return bound;
    }
    if (auto step = stmt->step(); !step) return std::unexpected(step.error());
    return {};
}

std::expected<void, DbError> registry_remove(std::string_view id, const Path& dir) {
    auto registry = open_registry(dir);
    if (!registry) return std::unexpected(registry.error());
    auto stmt = Stmt::prepare(registry->db, "DELETE FROM agents WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(1, id); !bound) return bound;
    if (auto step = stmt->step(); !step) return std::unexpected(step.error());
    return {};
}

std::expected<void, DbError> registry_remove_dead(std::string_view id, Pid dead_pid, const Path& dir) {
    auto registry = open_registry(dir);
    if (!registry) return std::unexpected(registry.error());
    return delete_if_pid(registry->db, id, dead_pid);
}

std::expected<void, DbError> registry_sweep(const Path& dir) {
    auto registry = open_registry(dir);
    if (!registry) return std::unexpected(registry.error());
    auto rows = read_candidates(registry->db);
    if (!rows) return std::unexpected(rows.error());
    std::vector<Candidate> dead;
    for (Candidate& row : *rows) {
        if (!is_process_alive(row.pid)) dead.push_back(std::move(row));
    }
    for (const Candidate& row : dead) {
        if (auto deleted = delete_if_pid(registry->db, row.id, row.pid); !deleted) return deleted;
    }
    return {};
}

}  // namespace kiv
