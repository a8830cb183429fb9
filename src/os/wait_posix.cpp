#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "os/fd_posix.hpp"
#include "os/wait.hpp"

namespace kiv {

namespace {

volatile sig_atomic_t termination_flag = 0;

extern "C" void on_termination_signal(int) {
    termination_flag = 1;
}

// Only the entry's final states count: its removal is what a reader does after claiming.
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr std::uint32_t kEntryRemoved = IN_DELETE | IN_MOVED_FROM;
constexpr std::uint32_t kDirectoryGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW;
constexpr std::uint32_t kChildEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR;

}  // namespace

// The inotify descriptor and the names that count; with `children`, the watched directory
// holds the watched ones.
struct DirWatch::State {
    Fd inotify;
    std::vector<std::string> entries;
    bool children = false;
    int root = -1;
    Path dir;

    bool counts(std::string_view name) const { return std::ranges::find(entries, name) != entries.end(); }
    bool watch_child(const Path& child) const {
        return inotify_add_watch(inotify.fd, child.c_str(), kEntryEvents | kEntryRemoved | IN_ONLYDIR) >= 0;
    }
};

namespace {

using Watch = DirWatch::State;

bool is_news(Watch& watch, const inotify_event& event, std::string_view name) {
    if (!watch.children) {
        return (event.mask & kDirectoryGone) != 0 || ((event.mask & kEntryEvents) != 0 && watch.counts(name));
    }
    if (event.wd != watch.root) {
        return (event.mask & (IN_IGNORED | IN_Q_OVERFLOW)) != 0 ||
               ((event.mask & (kEntryEvents | kEntryRemoved)) != 0 && watch.counts(name));
    }
    if ((event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        // A perch made between two looks still counts: whoever reads next sees its files.
        ignore_failure(watch.watch_child(watch.dir / std::string(name)),
                       "the wait's time limit still ends it");
    }
    return (event.mask & (kDirectoryGone | IN_ISDIR)) != 0;
}

// Reads every queued event: whether one of them is news.
bool drain(Watch& watch) {
    bool news = false;
    alignas(inotify_event) std::array<char, 4096> buffer;
    ssize_t length = 0;
    while ((length = ::read(watch.inotify.fd, buffer.data(), buffer.size())) > 0) {
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
            if (is_news(watch, *event, name)) news = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return news;
}

// Termination signals stay blocked except inside ppoll, so one that arrives between a look at
// the flag and the sleep still ends the sleep.
struct BlockedTermination {
    sigset_t previous;
    BlockedTermination() {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    }
    ~BlockedTermination() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    BlockedTermination(const BlockedTermination&) = delete;
    BlockedTermination& operator=(const BlockedTermination&) = delete;
};

}  // namespace

void catch_termination_requests() {
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking poll returns with EINTR, so the request is seen at once.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool termination_requested() {
    return termination_flag != 0;
}

std::optional<DirWatch> DirWatch::open(const Path& dir, std::string_view entry) {
    auto watch = std::make_unique<Watch>();
    watch->entries.emplace_back(entry);
    watch->inotify.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->inotify.fd < 0) return std::nullopt;
    if (inotify_add_watch(watch->inotify.fd, dir.c_str(),
                          kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        return std::nullopt;
    }
    return DirWatch(std::move(watch));
}

std::optional<DirWatch> DirWatch::open_children(const Path& dir, std::span<const std::string_view> entries) {
    auto watch = std::make_unique<Watch>();
    watch->entries.assign(entries.begin(), entries.end());
    watch->children = true;
    watch->dir = dir;
    watch->inotify.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->inotify.fd < 0) return std::nullopt;
    // The directory first, so that a child made while the others are added is not missed.
    watch->root =
        inotify_add_watch(watch->inotify.fd, dir.c_str(), kChildEvents | IN_DELETE_SELF | IN_MOVE_SELF);
    if (watch->root < 0) return std::nullopt;
    std::error_code error;
    for (const auto& child : std::filesystem::directory_iterator(dir, error)) {
        std::error_code kind_error;
        if (child.is_directory(kind_error)) {
            ignore_failure(watch->watch_child(child.path()), "the wait's time limit still ends it");
        }
    }
    return DirWatch(std::move(watch));
}

DirWatch::DirWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;
DirWatch::~DirWatch() = default;

bool DirWatch::wait(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    Watch& watch = *state_;
    const auto deadline = Clock::now() + limit;
    const BlockedTermination blocked;
    for (;;) {
        if (termination_requested()) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        pollfd entry{watch.inotify.fd, POLLIN, 0};
        const int ready = ::ppoll(&entry, 1, &timeout, &blocked.previous);
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && drain(watch)) return true;
    }
}

}  // namespace kiv
