#include "common/presence.hpp"

#include <variant>

#include "common/text.hpp"

namespace kiv {

std::optional<TimePoint> listener_started(const InfoJson& info) {
    if (info.mode != "listen") return std::nullopt;
    const std::optional<std::int64_t> started = parse_rfc3339_utc(info.started);
    if (!started) return std::nullopt;
    return TimePoint(std::chrono::seconds(*started));
}

namespace {

// Whether a pid the info file names is still the process the file meant.
bool still_runs(const InfoJson& info, Pid pid) {
    const std::optional<TimePoint> started = listener_started(info);
    return started ? is_recorded_process_alive(pid, *started) : is_process_alive(pid);
}

}  // namespace

Keeper info_keeper(const std::optional<InfoJson>& info) {
    if (!info) return Keeper::Unrecorded;
    const Pid* pid = std::get_if<Pid>(&info->pid);
    if (pid == nullptr) return Keeper::Unrecorded;
    if (still_runs(*info, *pid) || (info->parent_pid && still_runs(*info, *info->parent_pid))) {
        return Keeper::Running;
    }
    return Keeper::Gone;
}

std::optional<Pid> info_listener(const std::optional<InfoJson>& info) {
    if (!info || info->mode != "listen") return std::nullopt;
    const Pid* pid = std::get_if<Pid>(&info->pid);
    if (pid == nullptr || !still_runs(*info, *pid)) return std::nullopt;
    return *pid;
}

bool is_perch_online(const Path& perch_dir) {
    if (!path_exists(join(perch_dir, layout::kReady))) return false;
    return info_keeper(read_info(perch_dir)) != Keeper::Gone;
}

bool is_perch_stale(const Path& perch_dir) {
    if (!path_exists(join(perch_dir, layout::kReady))) return false;
    return info_keeper(read_info(perch_dir)) != Keeper::Running;
}

std::optional<Pid> running_listener(const PerchId& id, const Path& kivery) {
    if (const std::optional<RegistryEntry> entry = registry_entry(id, kivery, StoreMode::Read);
        entry && registry_process_alive(*entry)) {
        return entry->pid;
    }
    return info_listener(read_info(join(kivery, id)));
}

std::optional<Pid> signalable_keeper(const Path& perch_dir) {
    const std::optional<InfoJson> info = read_info(perch_dir);
    if (!info) return std::nullopt;
    const Pid* pid = std::get_if<Pid>(&info->pid);
    if (pid == nullptr) return std::nullopt;
    std::optional<TimePoint> written = listener_started(*info);
    if (!written) written = file_write_time(join(perch_dir, layout::kInfo));
    if (!written || !is_recorded_process_alive(*pid, *written)) return std::nullopt;
    return *pid;
}

}  // namespace kiv
