#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include "dashboard/dashboard.hpp"

extern char** environ;

namespace kiv::dashboard {

std::expected<void, Error> open_in_browser(const std::string& url) {
    // xdg-open hands the address to the desktop's browser and returns; the child is reaped so
    // that it does not linger as a zombie.
    pid_t child = 0;
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    if (const int spawned = posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ); spawned != 0) {
        return std::unexpected(
            Error::os(std::error_code(spawned, std::system_category())).within("xdg-open"));
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) {
        return std::unexpected(Error::os(std::error_code(errno, std::system_category())).within("xdg-open"));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return fail("xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
    return fail("xdg-open ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace kiv::dashboard
