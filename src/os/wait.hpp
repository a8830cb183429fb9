#pragma once
// Waiting without spinning: termination requests (SIGINT/SIGTERM; Ctrl-C, Ctrl-Break and
// console close on Windows) and change notifications for one directory.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/time_limits.hpp"
#include "os/kivery.hpp"

namespace kiv {

// From now on a termination request sets a flag instead of ending the process; a blocking wait
// of this module returns early when one arrives. Call once, early, from a long-running command.
void catch_termination_requests();
bool termination_requested();

// Notifications for one file of a directory being written, created or renamed into place, and
// for the directory's own removal; nothing else that happens there (a reader opening and closing
// a database beside it, say) wakes a waiter. A notification can be spurious: callers look again.
class DirWatch {
public:
    // The platform's watch: its descriptor or handles and the names that count.
    struct State;

    // Watches `dir` for the file named `entry`. Absent when the system offers no notification
    // for the directory (callers then poll).
    static std::optional<DirWatch> open(const Path& dir, std::string_view entry);
    // Watches every directory directly inside `dir` (and each one made there later) for the
    // named entries, their removal included, and `dir` for directories made or removed: a view
    // of all perches, which learns of a claim as well as of a message.
    static std::optional<DirWatch> open_children(const Path& dir, std::span<const std::string_view> entries);

    DirWatch(DirWatch&& other) noexcept;
    DirWatch& operator=(DirWatch&& other) noexcept;
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;
    ~DirWatch();

    // Sleeps up to `limit`: true when the entry changed or the directory went, false on time-out
    // or a termination request.
    bool wait(std::chrono::milliseconds limit);

private:
    explicit DirWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kiv
