#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "common/process.hpp"

namespace kiv {

namespace {

struct ProcessHandle {
    HANDLE handle;
    explicit ProcessHandle(HANDLE value) : handle(value) {}
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle() {
        if (handle != nullptr) ::CloseHandle(handle);
    }
};

}  // namespace

bool is_process_alive(Pid pid) {
    const ProcessHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    return process.handle != nullptr;
}

Pid current_pid() {
    return ::GetCurrentProcessId();
}

void terminate_process(Pid pid) {
    const ProcessHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (process.handle != nullptr) ::TerminateProcess(process.handle, 1);
}

}  // namespace kiv
