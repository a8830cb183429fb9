#include <windows.h>

#include <algorithm>
#include <atomic>

#include "common/wait.hpp"

namespace kiv {

namespace {

std::atomic<bool> termination_flag{false};

BOOL WINAPI on_console_event(DWORD event) {
    termination_flag = true;
    // After a close, log-off or shutdown event returns, Windows ends the process: give the main
    // thread time to tidy up and exit first.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(5000);
    return TRUE;
}

}  // namespace

void catch_termination_requests() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool termination_requested() {
    return termination_flag.load();
}

std::optional<DirWatch> DirWatch::open(const Path& dir) {
    const HANDLE change = FindFirstChangeNotificationW(
        dir.c_str(), FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
            FILE_NOTIFY_CHANGE_SIZE);
    if (change == INVALID_HANDLE_VALUE) return std::nullopt;
    return DirWatch(reinterpret_cast<Handle>(change));
}

DirWatch& DirWatch::operator=(DirWatch&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
}

DirWatch::~DirWatch() {
    close();
}

void DirWatch::close() {
    if (handle_ != kNone) FindCloseChangeNotification(reinterpret_cast<HANDLE>(handle_));
    handle_ = kNone;
}

bool DirWatch::wait(std::chrono::milliseconds limit) {
    const HANDLE change = reinterpret_cast<HANDLE>(handle_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The console handler runs on a thread of its own and cannot interrupt the wait: wait in slices.
    for (;;) {
        if (termination_requested()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const DWORD slice = static_cast<DWORD>(std::min(left, kTerminationCheck).count());
        const DWORD result = WaitForSingleObject(change, slice);
        if (result == WAIT_OBJECT_0) {
            FindNextChangeNotification(change);
            return true;
        }
        if (result != WAIT_TIMEOUT) return false;
    }
}

}  // namespace kiv
