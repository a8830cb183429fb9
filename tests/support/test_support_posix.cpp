#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/test_support.hpp"

extern char** environ;

namespace kiv::test {

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

std::optional<std::string> get_env(const std::string& name) {
    const char* value = ::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::vector<std::error_code> system_error_codes() {
    return {std::error_code(EIO, std::system_category()), std::error_code(ENOSPC, std::system_category())};
}

ChildProcess ChildProcess::spawn_sleeper() {
    pid_t pid = 0;
    char arg0[] = "sleep";
    char arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) {
        throw std::runtime_error("cannot spawn a child process");
    }
    return ChildProcess(static_cast<Pid>(pid), 0);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), handle_(other.handle_), reaped_(other.reaped_) {
    other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
    if (!reaped_) kill_and_wait();
}

void ChildProcess::wait() {
    if (reaped_) return;
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

void ChildProcess::kill_and_wait() {
    if (reaped_) return;
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    wait();
}

bool under_wine() {
    return false;
}

Pid dead_pid() {
    ChildProcess child = ChildProcess::spawn_sleeper();
    const Pid pid = child.pid();
    child.kill_and_wait();
    return pid;
}

bool reset_keeps_received_bytes() {
    return true;
}

}  // namespace kiv::test
