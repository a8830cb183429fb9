#pragma once
// Shared fixtures for the unit tests: a scratch qvt home, environment overrides, and real
// child processes standing in for agents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "os/kivery.hpp"
#include "os/process.hpp"

namespace kiv::test {

// Sets (or, with nullopt, removes) an environment variable and restores it on destruction.
class EnvOverride {
public:
    EnvOverride(std::string name, std::optional<std::string> value);
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

void set_env(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> get_env(const std::string& name);
// Codes of this platform's own system errors (Win32's on Windows), beside the errno ones.
std::vector<std::error_code> system_error_codes();

// A fresh empty directory for one test, removed afterwards, with QVT_HOME pointing at
// "qvt" inside it (not yet created).
class ScratchHome {
public:
    ScratchHome();
    ~ScratchHome();
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const Path& root() const { return root_; }
    Path home() const { return root_ / "qvt"; }
    Path kivery() const { return home() / "kivery"; }
    // Creates the perch directory (and the kivery) and returns it.
    Path make_perch(std::string_view id) const;

private:
    Path root_;
    EnvOverride qvt_home_;
};

// A real running process, ended and reaped on destruction.
class ChildProcess {
public:
    static ChildProcess spawn_sleeper();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    Pid pid() const { return pid_; }
    // Waits until the process has ended (after something else killed it) and reaps it.
    void wait();
    // Ends and reaps it now.
    void kill_and_wait();

private:
    explicit ChildProcess(Pid pid, std::intptr_t handle) : pid_(pid), handle_(handle) {}
    Pid pid_ = 0;
    std::intptr_t handle_ = 0;
    bool reaped_ = false;
};

// The pid of a process that has already ended and been reaped.
Pid dead_pid();

// Running under Wine, which does not report another process's CPU time (GetProcessTimes gives
// figures that are not the child's).
bool under_wine();

// Whether bytes a connection delivered can still be read after its peer reset it: Linux keeps
// them; Winsock drops what was not yet read.
bool reset_keeps_received_bytes();

// Writes a file, creating parent directories.
void write_text(const Path& path, std::string_view content);
std::string read_text(const Path& path);

// An info.json body in object form.
std::string info_json(std::string_view state, std::optional<Pid> pid,
                      std::optional<Pid> parent_pid = std::nullopt);

// Records an agent in the registry in `dir` (created when missing), as a registering agent would.
void register_agent(const Path& dir, std::string_view id, std::string_view address, Pid pid,
                    std::string_view started = "test");

}  // namespace kiv::test
