#include <spawn.h>
#include <sys/wait.h>

#include "dashboard/dashboard.hpp"

extern char** environ;

namespace kiv::dashboard {

bool open_in_browser(const std::string& url) {
    // xdg-open hands the address to the desktop's browser and returns; the child is reaped so
    // that it does not linger as a zombie.
    pid_t child = 0;
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kiv::dashboard
