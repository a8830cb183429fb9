#pragma once
// Where the qvt home, the kivery, the status directory and each perch lie, and the small
// file-system and environment helpers every module shares. Nothing is cached: each call
// reads the environment again and tests (and if need be creates) the directories again.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "os/layout.hpp"

namespace kiv {

using Path = std::filesystem::path;

// The failure the system reported last on this thread (errno, GetLastError), as the one kind of
// error code every OS error of kiv's is: Error::os renders it.
std::error_code last_os_error();

// --- environment (platform code) ---

enum class EnvState { Set, NotPresent, NotUnicode };

struct EnvRead {
    EnvState state;
    std::string value;  // UTF-8 when Set; the raw value with U+FFFD replacements when NotUnicode
};

EnvRead read_env(std::string_view name);

// Value of an environment variable when it is set and valid Unicode (may be empty).
std::optional<std::string> env_utf8(std::string_view name);

// --- paths and text (platform code: on Windows a path is UTF-16) ---

Path path_from_utf8(std::string_view text);
// A path's text form; units that are not valid Unicode become U+FFFD.
std::string path_to_utf8(const Path& path);
// The last component as text, U+FFFD for invalid units.
std::string file_name_utf8(const Path& path);

// Appends one component; no separator is doubled.
Path join(const Path& base, std::string_view name);

// --- layout ---

// The home and the kivery are also refused, fatally, when they are not the user's alone
// (trust.hpp): another account could read, plant or redirect what lies below them.
Path qvt_home();
Path default_qvt_home();
Path kivery_dir();
Path status_dir();
Path perch_dir(std::string_view id);
Path ready_file(std::string_view id);
bool is_valid_perch_id(std::string_view id);

// The directories an installation has below the qvt home, in the order the doctor reports
// them; "/" separates the levels of one entry.
inline constexpr auto kLayoutDirs = layout::kHomeDirs;
// One of those entries below a home.
Path layout_path(const Path& home, std::string_view entry);

// A perch id known to be valid: made only by `parse`, so code that takes one never tests it again.
class PerchId {
public:
    static std::optional<PerchId> parse(std::string_view text) {
        if (!is_valid_perch_id(text)) return std::nullopt;
        return PerchId(std::string(text));
    }
    const std::string& str() const { return text_; }
    operator std::string_view() const { return text_; }
    bool operator==(const PerchId&) const = default;

private:
    explicit PerchId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Platform pieces of `default_qvt_home`: where the home lies when neither LOCALAPPDATA nor
// USERPROFILE serves (never on Windows), and the fatal text when nothing serves.
std::optional<Path> fallback_qvt_home();
std::string_view home_unset_message();

// An operating-system error as the cause of a fatal condition: its code, kind and text
// (os_error_text). Every other failure shows the Error's own message instead.
std::string fatal_os_cause(std::error_code error);

// --- file-system helpers; none of them throws ---
// Call is_directory and create_directories qualified (kiv::): argument-dependent lookup on a
// Path also finds the std::filesystem functions of the same names.

// Something exists at the path (links followed).
bool path_exists(const Path& path);
// The path is a directory (links followed); unreadable attributes count as no directory.
bool is_directory(const Path& path);
// A name in the path is too long for the file system; asked without creating anything.
bool name_too_long(const Path& path);
// Creates the directory and missing parents; an existing directory is success. On POSIX what
// it creates is owner-only (0700) whatever the umask.
std::expected<void, Error> create_directories(const Path& path);
// None of the writers below follows a symbolic link (or reparse point) at the path, or writes
// into anything but a plain file.

// Creates an empty file when none exists (owner-only, 0600, on POSIX); an existing file is
// left untouched.
std::expected<void, Error> create_private_file(const Path& path);
// The whole file as text when it can be read, is valid UTF-8 and holds at most `max_bytes`.
std::optional<std::string> read_utf8_file(const Path& path,
                                          std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// Creates or truncates the file and writes the content; a file it creates is owner-only on POSIX.
// An existing file is truncated only when it has no other name (and, on POSIX, is the user's).
std::expected<void, Error> write_file(const Path& path, std::string_view content);
// Adds the content at the end, creating the file (owner-only on POSIX) when missing.
std::expected<void, Error> append_file(const Path& path, std::string_view content);
// Writes the content under a temporary name beside the file, then renames it over the file:
// a reader sees the old content or the new, never a part of it.
std::expected<void, Error> replace_file(const Path& path, std::string_view content);
// Removes one file (not a directory); a missing file is an error (not found).
std::expected<void, Error> remove_file(const Path& path);
// Removes the path and everything below it; a missing path is success.
std::expected<void, Error> remove_tree(const Path& path);
// Whether a file some process holds open keeps it and its directory from being removed (so on
// Windows): a long-running reader there lets go of its files between looks.
bool open_files_block_removal();

// An exclusive lock on a file (created when missing, with write_file's mode), held until the
// owner goes or the process ends. Advisory: it only keeps out others that ask for it too.
class FileLock {
public:
    using Handle = std::intptr_t;

    // The lock at once, or an error (ErrorKind::Os): a code of
    // std::errc::resource_unavailable_try_again when another holder has it, else the system's.
    static std::expected<FileLock, Error> try_exclusive(const Path& path);

    FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    static constexpr Handle kNone = -1;
    explicit FileLock(Handle handle) : handle_(handle) {}
    Handle handle_ = kNone;
};

}  // namespace kiv
