#pragma once
// A kiv command (`kiv listen`, `kiv inbox --follow`) as a child of the test, its output on
// pipes: read its lines, signal it, and collect its exit status and standard error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kiv::test {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// `kiv listen` as a child of the test, its output on pipes.
class ListenProcess {
public:
    explicit ListenProcess(const std::vector<std::string>& arguments) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        out_.fd = out[0];
        err_.fd = err[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::string program = KIV_CLI_PATH;
        std::vector<std::string> copies(arguments);
        std::vector<char*> argv{program.data()};
        for (std::string& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        if (error != 0) throw std::runtime_error("cannot spawn kiv");
    }
    ListenProcess(const ListenProcess&) = delete;
    ListenProcess& operator=(const ListenProcess&) = delete;
    ~ListenProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }

    // The first line on standard output, within the limit.
    std::string ready_line() {
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd entry{out_.fd, POLLIN, 0};
            if (::poll(&entry, 1, 20000) <= 0) break;
            char chunk[512];
            const ssize_t got = ::read(out_.fd, chunk, sizeof chunk);
            if (got <= 0) break;
            line.append(chunk, static_cast<std::size_t>(got));
        }
        return line.substr(0, line.find('\n'));
    }

    void signal(int number) { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // Exit status, and what it wrote on standard error.
    std::pair<int, std::string> wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        std::string err;
        char chunk[512];
        ssize_t got = 0;
        while ((got = ::read(err_.fd, chunk, sizeof chunk)) > 0)
            err.append(chunk, static_cast<std::size_t>(got));
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
    }

private:
    pid_t pid_ = -1;
    Fd out_;
    Fd err_;
};

}  // namespace kiv::test
