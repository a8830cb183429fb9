#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "agent/watch.hpp"

namespace kiv::agent {

std::optional<ProcessWatch> ProcessWatch::open(Pid pid) {
    if (!is_process_alive(pid)) return std::nullopt;
    // A pidfd turns readable when the process ends, zombie or not; without one (an old
    // kernel) the probe by signal 0 serves, which still sees an unreaped zombie as running.
    Handle handle = kNone;
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd >= 0) handle = fd;
    return ProcessWatch(pid, handle);
}

ProcessWatch::~ProcessWatch() {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

bool ProcessWatch::ended() const {
    if (handle_ == kNone) return !is_process_alive(pid_);
    pollfd entry{static_cast<int>(handle_), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

}  // namespace kiv::agent
