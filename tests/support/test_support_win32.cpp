#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"

namespace kiv::test {

namespace {

// The sleeper is this very executable started with a marker argument: it needs no tool
// that Wine or a Windows installation may lack, and no network or privileges.
constexpr wchar_t sleeper_marker[] = L"--kiv-test-sleeper";

// Runs before main, so the test runner never sees the marker.
const bool sleeper_started = [] {
    const std::wstring_view command_line = GetCommandLineW();
    if (command_line.ends_with(sleeper_marker)) {
        Sleep(600'000);
        ExitProcess(0);
    }
    return false;
}();

// Kept apart from the core's converters so that a fault there is not mirrored here.
std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) throw std::runtime_error("not UTF-8: " + std::string(text));
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                         static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) throw std::runtime_error("environment value is not valid UTF-16");
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                        text.data(), size, nullptr, nullptr);
    return text;
}

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

void end_and_close(HANDLE process) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
}

// Windows frees an ended process's id with its last handle; Wine does so a moment later,
// and callers expect the id to be gone once the child is reaped.
void wait_until_gone(Pid pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!process) return;
        CloseHandle(process);
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("child pid stays open");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

void set_env(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring wide_name = widen(name);
    const std::wstring wide_value = value ? widen(*value) : std::wstring();
    if (!SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr) && value) {
        throw std::runtime_error("cannot set " + name);
    }
}

std::vector<std::error_code> system_error_codes() {
    return {std::error_code(ERROR_ACCESS_DENIED, std::system_category()),
            std::error_code(ERROR_SHARING_VIOLATION, std::system_category()),
            std::error_code(ERROR_PATH_NOT_FOUND, std::system_category())};
}

std::optional<std::string> get_env(const std::string& name) {
    const std::wstring wide_name = widen(name);
    // The value may change size between the calls; loop until it fits.
    std::wstring buffer(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD size =
            GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (size < buffer.size()) {
            buffer.resize(size);
            return narrow(buffer);
        }
        buffer.resize(size);
    }
}

ChildProcess ChildProcess::spawn_sleeper() {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (size == 0) throw std::runtime_error("cannot find the test executable");
        if (size < self.size()) {
            self.resize(size);
            break;
        }
        self.resize(self.size() * 2);
    }
    std::wstring command_line = L"\"" + self + L"\" " + sleeper_marker;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &info)) {
        throw std::runtime_error("cannot spawn a child process");
    }
    CloseHandle(info.hThread);
    return ChildProcess(static_cast<Pid>(info.dwProcessId), reinterpret_cast<std::intptr_t>(info.hProcess));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), handle_(other.handle_), reaped_(other.reaped_) {
    other.reaped_ = true;
    other.handle_ = 0;
}

ChildProcess::~ChildProcess() {
    // No wait for the id to vanish here: nothing looks at it any more.
    if (!reaped_) end_and_close(as_handle(handle_));
}

void ChildProcess::wait() {
    if (reaped_) return;
    WaitForSingleObject(as_handle(handle_), INFINITE);
    CloseHandle(as_handle(handle_));
    handle_ = 0;
    reaped_ = true;
    wait_until_gone(pid_);
}

void ChildProcess::kill_and_wait() {
    if (reaped_) return;
    TerminateProcess(as_handle(handle_), 1);
    wait();
}

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Pid dead_pid() {
    ChildProcess child = ChildProcess::spawn_sleeper();
    const Pid pid = child.pid();
    child.kill_and_wait();
    return pid;
}

bool reset_keeps_received_bytes() {
    return false;
}

}  // namespace kiv::test
