#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "os/fd_posix.hpp"
#include "os/subprocess.hpp"

extern char** environ;

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

std::string errno_text(const std::string& what) {
    return what + ": " + std::system_category().message(errno);
}

// Non-blocking read ends: once the program has exited, what it wrote is read without waiting
// for writers it left behind.
bool make_pipe(Fd& read_end, Fd& write_end) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end.fd = ends[0];
    write_end.fd = ends[1];
    return ::fcntl(read_end.fd, F_SETFL, O_NONBLOCK) == 0;
}

// Reads what is there now; closes the pipe at its end.
void drain(Fd& pipe, std::string& text) {
    char chunk[4096];
    while (pipe.fd >= 0) {
        const ssize_t count = ::read(pipe.fd, chunk, sizeof chunk);
        if (count > 0) {
            text.append(chunk, static_cast<std::size_t>(count));
        } else if (count == 0) {
            pipe.close();
        } else if (errno != EINTR) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) pipe.close();
            return;
        }
    }
}

// A descriptor that becomes readable when the process ends; -1 where there is none (not Linux,
// or a kernel before 5.3).
int process_fd(Pid pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    static_cast<void>(pid);
    errno = ENOSYS;
    return -1;
#endif
}

bool is_gone(Pid pid) {
    return !names_one_process(pid) || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ||
           is_unreaped(pid);
}

}  // namespace

std::expected<ProgramOutput, Error> run_captured(const Path& program,
                                                 const std::vector<std::string>& arguments,
                                                 std::chrono::milliseconds limit) {
    Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd out_read, out_write, err_read, err_write;
    if (in.fd < 0) return fail(errno_text("cannot open /dev/null"));
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
        return fail(errno_text("cannot make a pipe"));
    }
    SpawnActions spawn;
    posix_spawn_file_actions_adddup2(&spawn.actions, in.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, out_write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, err_write.fd, STDERR_FILENO);

    std::string path = program.string();
    std::vector<std::string> copies(arguments);
    std::vector<char*> argv{path.data()};
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int error = ::posix_spawn(&pid, path.c_str(), &spawn.actions, nullptr, argv.data(), environ)) {
        return fail("cannot start " + path + ": " + std::system_category().message(error));
    }
    in.close();
    out_write.close();
    err_write.close();

    ProgramOutput output{-1, {}, {}};
    const auto deadline = Clock::now() + limit;
    // The end of the program wakes the wait below at once where the system offers a pidfd.
    const Fd ended_fd(process_fd(static_cast<Pid>(pid)));
    int status = 0;
    for (;;) {
        drain(out_read, output.out);
        drain(err_read, output.err);
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) break;
        if (ended < 0 && errno != EINTR) return fail(errno_text("cannot wait for " + path));
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return fail(path + " did not finish in time");
        }
        // Woken by output, by the end of the program, or after a short while to look again.
        std::array<pollfd, 3> polled{
            {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}, {ended_fd.fd, POLLIN, 0}}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) +
                          std::chrono::milliseconds(1);
        ::poll(polled.data(), polled.size(), static_cast<int>(ended_fd.fd >= 0 ? left.count() : 10));
    }
    drain(out_read, output.out);
    drain(err_read, output.err);
    output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
}

std::optional<Path> own_executable() {
    std::error_code error;
    Path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return path;
}

bool wait_until_gone(Pid pid, std::chrono::milliseconds limit) {
    // A look that does not wait has no use for a pidfd.
    if (limit.count() <= 0) return is_gone(pid);
    const auto deadline = Clock::now() + limit;
    // A pidfd reports the end at once, zombie or not; without one, look every few milliseconds.
    const Fd watched(process_fd(pid));
    if (watched.fd < 0 && errno == ESRCH) return true;
    for (;;) {
        if (is_gone(pid)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (watched.fd >= 0) {
            pollfd polled{watched.fd, POLLIN, 0};
            ::poll(&polled, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

std::expected<int, std::error_code> run_in_place(const Path& program,
                                                 const std::vector<std::string>& arguments) {
    std::vector<std::string> owned{program.string()};
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return std::unexpected(last_os_error());
}

}  // namespace kiv
