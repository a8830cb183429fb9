#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.hpp"
#include "os/fd_posix.hpp"
#include "os/kivery.hpp"

namespace kiv {

namespace {}  // namespace

EnvRead read_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return {EnvState::NotPresent, {}};
    const std::string_view bytes(value);
    if (!is_valid_utf8(bytes)) return {EnvState::NotUnicode, utf8_lossy(bytes)};
    return {EnvState::Set, std::string(bytes)};
}

Path path_from_utf8(std::string_view text) {
    return Path(std::string(text));
}

std::string path_to_utf8(const Path& path) {
    return utf8_lossy(path.native());
}

// POSIX has no local application-data directory: the XDG data home, then ~/.local/share.
std::optional<Path> fallback_qvt_home() {
    if (auto data_home = env_utf8("XDG_DATA_HOME")) {
        Path base = path_from_utf8(*data_home);
        if (base.is_absolute()) return join(base, "qvt");
    }
    if (auto home = env_utf8("HOME"); home && !home->empty()) {
        return join(join(join(path_from_utf8(*home), ".local"), "share"), "qvt");
    }
    return std::nullopt;
}

std::string_view home_unset_message() {
    return "LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME must be set";
}

bool open_files_block_removal() {
    return false;
}

namespace {

// Messages and the registry are the user's alone: what kiv creates is owner-only whatever the
// umask, and what exists already keeps the mode its owner gave it.
constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

enum class Existing { Keep, Truncate };

// Opens for writing, never through a symbolic link (nor blocking on a planted pipe). A file
// created here is owner-only. An existing one must be a plain file, and is emptied only when it
// is the user's and has no other name: a hard link planted beside a marker cannot make kiv
// truncate a file it did not create.
int open_for_writing(const Path& path, int extra_flags, Existing existing) {
    constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    Fd file(::open(path.c_str(), kFlags | O_CREAT | O_EXCL | extra_flags, kPrivateFile));
    if (file.fd >= 0) {
        ::fchmod(file.fd, kPrivateFile);
    } else {
        if (errno != EEXIST) return -1;
        file.fd = ::open(path.c_str(), kFlags | extra_flags);
        if (file.fd < 0) return -1;
        struct stat st {};
        if (::fstat(file.fd, &st) != 0) return -1;
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return -1;
        }
        if (existing == Existing::Truncate) {
            if (st.st_uid != ::geteuid() || st.st_nlink != 1) {
                errno = EPERM;
                return -1;
            }
            if (::ftruncate(file.fd, 0) != 0) return -1;
        }
    }
    const int fd = file.fd;
    file.fd = -1;
    return fd;
}

std::error_code write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

std::expected<void, Error> create_directories(const Path& path) {
    if (kiv::is_directory(path)) return {};
    const Path parent = path.parent_path();
    // A parent that exists but is no directory is left for mkdir to report (ENOTDIR).
    if (!parent.empty() && parent != path && !path_exists(parent)) {
        if (auto made = kiv::create_directories(parent); !made) return made;
    }
    if (::mkdir(path.c_str(), kPrivateDir) == 0) {
        ::chmod(path.c_str(), kPrivateDir);
        return {};
    }
    const std::error_code error = last_os_error();
    // Another process may have made it meanwhile.
    if (kiv::is_directory(path)) return {};
    return os_outcome(error);
}

std::expected<void, Error> create_private_file(const Path& path) {
    Fd file(open_for_writing(path, 0, Existing::Keep));
    if (file.fd < 0) return os_outcome(last_os_error());
    if (file.release_and_close() != 0) return os_outcome(last_os_error());
    return {};
}

std::expected<void, Error> write_file(const Path& path, std::string_view content) {
    Fd file(open_for_writing(path, 0, Existing::Truncate));
    if (file.fd < 0) return os_outcome(last_os_error());
    if (const std::error_code error = write_all(file.fd, content)) return os_outcome(error);
    if (file.release_and_close() != 0) return os_outcome(last_os_error());
    return {};
}

std::expected<void, Error> append_file(const Path& path, std::string_view content) {
    Fd file(open_for_writing(path, O_APPEND, Existing::Keep));
    if (file.fd < 0) return os_outcome(last_os_error());
    if (const std::error_code error = write_all(file.fd, content)) return os_outcome(error);
    if (file.release_and_close() != 0) return os_outcome(last_os_error());
    return {};
}

std::expected<FileLock, Error> FileLock::try_exclusive(const Path& path) {
    Fd file(open_for_writing(path, 0, Existing::Keep));
    if (file.fd < 0) return std::unexpected(Error::os(last_os_error()));
    while (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK)
            return std::unexpected(
                Error::os(std::make_error_code(std::errc::resource_unavailable_try_again)));
        return std::unexpected(Error::os(last_os_error()));
    }
    const int fd = file.fd;
    file.fd = -1;
    return FileLock(fd);
}

FileLock::~FileLock() {
    // Closing the last descriptor releases the lock.
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

std::expected<void, Error> remove_file(const Path& path) {
    if (::unlink(path.c_str()) != 0) return os_outcome(last_os_error());
    return {};
}

std::error_code last_os_error() {
    return {errno, std::system_category()};
}

}  // namespace kiv
