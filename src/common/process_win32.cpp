#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "common/handle_win32.hpp"
#include "common/process.hpp"

namespace kiv {

namespace {}  // namespace

bool is_process_alive(Pid pid) {
    const OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    return process.handle != nullptr;
}

Pid current_pid() {
    return ::GetCurrentProcessId();
}

void terminate_process(Pid pid) {
    const OwnedHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (process.handle != nullptr) ::TerminateProcess(process.handle, 1);
}

}  // namespace kiv
