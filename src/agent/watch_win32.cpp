#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "agent/watch.hpp"

namespace kiv::agent {

std::optional<ProcessWatch> ProcessWatch::open(Pid pid) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return std::nullopt;
    ProcessWatch watch(pid, reinterpret_cast<Handle>(process));
    if (watch.ended()) return std::nullopt;
    return watch;
}

ProcessWatch::~ProcessWatch() {
    if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ProcessWatch::ended() const {
    return ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0;
}

}  // namespace kiv::agent
