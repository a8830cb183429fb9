#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/wait.hpp"

namespace kiv {

namespace {

volatile sig_atomic_t termination_flag = 0;

extern "C" void on_termination_signal(int) {
    termination_flag = 1;
}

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

std::optional<DirWatch> DirWatch::open(const Path& dir) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::nullopt;
    constexpr std::uint32_t kEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                      IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (inotify_add_watch(fd, dir.c_str(), kEvents) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    return DirWatch(fd);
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
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = kNone;
}

bool DirWatch::wait(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    const int fd = static_cast<int>(handle_);
    for (;;) {
        if (termination_requested()) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        // Drain what is queued; the next wait then blocks until something new happens.
        bool changed = false;
        alignas(inotify_event) std::array<char, 4096> buffer;
        ssize_t length = 0;
        while ((length = ::read(fd, buffer.data(), buffer.size())) > 0) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
                if (!is_database_side_file(name)) changed = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (changed) return true;
    }
}

}  // namespace kiv
