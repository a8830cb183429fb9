#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "common/process.hpp"

namespace kiv {

namespace {

// An exited process that its parent has not reaped still answers signal 0; its state in
// /proc/PID/stat (the field after the parenthesised name) says it is dead. Without /proc the
// signal's answer stands.
bool has_exited(Pid pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char stat[512];
    const ssize_t got = ::read(fd, stat, sizeof stat);
    ::close(fd);
    if (got <= 0) return false;
    const std::string_view text(stat, static_cast<std::size_t>(got));
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace

bool is_process_alive(Pid pid) {
    if (!names_one_process(pid)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 && !has_exited(pid);
}

Pid current_pid() {
    return static_cast<Pid>(::getpid());
}

void terminate_process(Pid pid) {
    if (!names_one_process(pid)) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace kiv
