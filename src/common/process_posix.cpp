#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include "common/process.hpp"

namespace kiv {

bool is_process_alive(Pid pid) {
    if (!names_one_process(pid)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

Pid current_pid() {
    return static_cast<Pid>(::getpid());
}

void terminate_process(Pid pid) {
    if (!names_one_process(pid)) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace kiv
