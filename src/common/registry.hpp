#pragma once
// The registry (".registry" in a directory, the kivery in practice) of agents reachable over TCP.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/db.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"

namespace kiv {

extern const std::string_view kRegistryTableSql;

struct Registry {
    Db db;
};

std::expected<Registry, DbError> open_registry(const Path& dir);
std::optional<Pid> registry_pid(std::string_view id, const Path& dir);
std::optional<std::string> registry_address(std::string_view id, const Path& dir);
// Records (or replaces) the row of an agent that now listens at `address`.
std::expected<void, DbError> registry_register(std::string_view id, std::string_view address, Pid pid,
                                               std::string_view started, const Path& dir);
std::expected<void, DbError> registry_remove(std::string_view id, const Path& dir);
// Removes the row only while it still records the pid that was found dead, so an agent
// that re-registered meanwhile keeps its fresh row.
std::expected<void, DbError> registry_remove_dead(std::string_view id, Pid dead_pid, const Path& dir);
// Removes every agent whose process is not alive: all candidates are read before any is deleted.
std::expected<void, DbError> registry_sweep(const Path& dir);

}  // namespace kiv
