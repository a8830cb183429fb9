#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "os/handle_win32.hpp"
#include "os/wait.hpp"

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

constexpr DWORD kNotifyFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

}  // namespace

// The directory handle, the names that count, the event its reads complete on, and the read in
// flight; with `children`, the directories directly inside are watched, not the directory.
struct DirWatch::State {
    OwnedHandle dir;
    std::vector<std::u16string> entries;
    bool children = false;
    OwnedHandle event;
    OVERLAPPED overlapped{};
    alignas(DWORD) std::array<char, 16384> buffer{};
    bool reading = false;

    // A read in flight writes into the buffer until it is cancelled and settled; the handles
    // close after this body.
    ~State() {
        if (!reading) return;
        CancelIoEx(dir.handle, &overlapped);
        DWORD ignored = 0;
        GetOverlappedResult(dir.handle, &overlapped, &ignored, TRUE);
    }

    bool start_read() {
        ResetEvent(event.handle);
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event.handle;
        const DWORD filter = children ? kNotifyFilter | FILE_NOTIFY_CHANGE_DIR_NAME : kNotifyFilter;
        reading = ReadDirectoryChangesW(dir.handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                        children ? TRUE : FALSE, filter, nullptr, &overlapped, nullptr) != 0;
        return reading;
    }
};

namespace {

using Watch = DirWatch::State;

// Whether a completed read reports the entry created, written or renamed into place (its
// removal is what a reader does after claiming); an overflowed buffer (no entries) counts too.
bool names_news(const Watch& watch, DWORD length) {
    if (length == 0) return true;
    for (DWORD at = 0;;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(watch.buffer.data() + at);
        const std::u16string_view name(reinterpret_cast<const char16_t*>(info->FileName),
                                       info->FileNameLength / sizeof(WCHAR));
        const bool appeared = info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_MODIFIED ||
                              info->Action == FILE_ACTION_RENAMED_NEW_NAME;
        const auto counts = [&](std::u16string_view entry) {
            return std::ranges::find(watch.entries, entry) != watch.entries.end();
        };
        if (!watch.children) {
            if (appeared && counts(name)) return true;
        } else {
            // "perch" is a perch made or removed; "perch\\entry" one of its entries, removal too.
            const std::size_t slash = name.find(u'\\');
            if (slash == std::u16string_view::npos) return true;
            const std::u16string_view rest = name.substr(slash + 1);
            if (rest.find(u'\\') == std::u16string_view::npos && counts(rest)) return true;
        }
        if (info->NextEntryOffset == 0) return false;
        at += info->NextEntryOffset;
    }
}

}  // namespace

void catch_termination_requests() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool termination_requested() {
    return termination_flag.load();
}

namespace {

std::unique_ptr<Watch> make_watch(const Path& dir, std::span<const std::string_view> entries, bool children) {
    auto watch = std::make_unique<Watch>();
    for (const std::string_view entry : entries) watch->entries.push_back(utf8_to_utf16_lossy(entry));
    watch->children = children;
    // Delete sharing keeps the directory removable while it is watched.
    watch->dir.handle =
        CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (!watch->dir.valid()) return nullptr;
    watch->event.handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!watch->event.valid() || !watch->start_read()) return nullptr;
    return watch;
}

}  // namespace

std::optional<DirWatch> DirWatch::open(const Path& dir, std::string_view entry) {
    const std::string_view entries[] = {entry};
    auto watch = make_watch(dir, entries, false);
    if (!watch) return std::nullopt;
    return DirWatch(std::move(watch));
}

std::optional<DirWatch> DirWatch::open_children(const Path& dir, std::span<const std::string_view> entries) {
    auto watch = make_watch(dir, entries, true);
    if (!watch) return std::nullopt;
    return DirWatch(std::move(watch));
}

DirWatch::DirWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;
DirWatch::~DirWatch() = default;

bool DirWatch::wait(std::chrono::milliseconds limit) {
    Watch& watch = *state_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The console handler runs on a thread of its own and cannot interrupt the wait: wait in slices.
    for (;;) {
        if (termination_requested()) return false;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!watch.reading && !watch.start_read()) return false;
        const DWORD slice =
            static_cast<DWORD>(std::min(left, std::chrono::milliseconds(kTerminationCheck)).count());
        const DWORD result = WaitForSingleObject(watch.event.handle, slice);
        if (result == WAIT_TIMEOUT) continue;
        if (result != WAIT_OBJECT_0) return false;
        DWORD length = 0;
        const bool completed = GetOverlappedResult(watch.dir.handle, &watch.overlapped, &length, FALSE) != 0;
        watch.reading = false;
        // A failed read (the directory removed, say) is news: the caller looks again.
        if (!completed || names_news(watch, length)) {
            watch.start_read();
            return true;
        }
    }
}

}  // namespace kiv
