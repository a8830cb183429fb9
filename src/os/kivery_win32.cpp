#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <limits>

#include "base/text.hpp"
#include "os/handle_win32.hpp"
#include "os/kivery.hpp"

namespace kiv {

namespace {

// wchar_t is a UTF-16 unit on Windows; the text helpers work on char16_t.
std::wstring to_wide(std::string_view utf8) {
    const std::u16string units = utf8_to_utf16_lossy(utf8);
    return std::wstring(units.begin(), units.end());
}

std::u16string to_units(std::wstring_view wide) {
    return std::u16string(wide.begin(), wide.end());
}

}  // namespace

EnvRead read_env(std::string_view name) {
    const std::wstring wide_name = to_wide(name);
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length =
            ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {EnvState::NotPresent, {}};
            value.clear();
            break;
        }
        if (length < value.size()) {
            value.resize(length);
            break;
        }
        // Too small: the length asked for includes the terminator; the value may also grow meanwhile.
        value.assign(length, L'\0');
    }
    const std::u16string units = to_units(value);
    if (!is_valid_utf16(units)) return {EnvState::NotUnicode, utf16_to_utf8_lossy(units)};
    return {EnvState::Set, utf16_to_utf8_lossy(units)};
}

Path path_from_utf8(std::string_view text) {
    return Path(to_wide(text));
}

std::string path_to_utf8(const Path& path) {
    return utf16_to_utf8_lossy(to_units(path.native()));
}

std::optional<Path> fallback_qvt_home() {
    return std::nullopt;
}

std::string_view home_unset_message() {
    return "LOCALAPPDATA or USERPROFILE must be set on Windows";
}

bool open_files_block_removal() {
    return true;
}

// Files and directories inherit the access list of the directory they are made in (the user's
// own profile by default), so nothing is set here.
std::expected<void, Error> create_directories(const Path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // Another process may have made it meanwhile.
    if (error && kiv::is_directory(path)) return {};
    return os_outcome(error);
}

namespace {

enum class Existing { Keep, Truncate };

// Opens for writing without following a reparse point (a symbolic link or junction): the point
// itself is opened, seen and refused. An existing file is emptied only when it has no other
// name, so a hard link planted beside a marker cannot make kiv truncate a file it did not create.
std::expected<HANDLE, Error> open_for_writing(const Path& path, DWORD access, Existing existing) {
    // Reading the attributes back needs a right of its own; GENERIC_WRITE does not include it.
    OwnedHandle file(::CreateFileW(
        path.c_str(), access | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.handle == INVALID_HANDLE_VALUE) return std::unexpected(Error::os(last_os_error()));
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.handle, &information))
        return std::unexpected(Error::os(last_os_error()));
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(Error::os(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(Error::os(std::make_error_code(std::errc::is_a_directory)));
    }
    if (existed && existing == Existing::Truncate) {
        if (information.nNumberOfLinks != 1)
            return std::unexpected(Error::os(std::make_error_code(std::errc::operation_not_permitted)));
        if (!::SetEndOfFile(file.handle)) return std::unexpected(Error::os(last_os_error()));
    }
    const HANDLE handle = file.handle;
    file.handle = INVALID_HANDLE_VALUE;
    return handle;
}

std::error_code write_all(HANDLE handle, std::string_view content) {
    while (!content.empty()) {
        constexpr std::size_t chunk_max = std::numeric_limits<DWORD>::max();
        const auto chunk = static_cast<DWORD>(content.size() < chunk_max ? content.size() : chunk_max);
        DWORD written = 0;
        if (!::WriteFile(handle, content.data(), chunk, &written, nullptr)) return last_os_error();
        content.remove_prefix(written);
    }
    return {};
}

}  // namespace

std::expected<void, Error> create_private_file(const Path& path) {
    auto opened = open_for_writing(path, GENERIC_WRITE, Existing::Keep);
    if (!opened) return std::unexpected(opened.error());
    const OwnedHandle file(*opened);
    return {};
}

std::expected<void, Error> write_file(const Path& path, std::string_view content) {
    auto opened = open_for_writing(path, GENERIC_WRITE, Existing::Truncate);
    if (!opened) return std::unexpected(opened.error());
    const OwnedHandle file(*opened);
    return os_outcome(write_all(file.handle, content));
}

std::expected<void, Error> append_file(const Path& path, std::string_view content) {
    // Appending only: every write lands at the end, whoever else writes meanwhile.
    auto opened = open_for_writing(path, FILE_APPEND_DATA | SYNCHRONIZE, Existing::Keep);
    if (!opened) return std::unexpected(opened.error());
    const OwnedHandle file(*opened);
    return os_outcome(write_all(file.handle, content));
}

std::expected<FileLock, Error> FileLock::try_exclusive(const Path& path) {
    // Sharing everything: others may read the file, and the perch directory stays removable.
    auto opened = open_for_writing(path, GENERIC_READ | GENERIC_WRITE, Existing::Keep);
    if (!opened) return std::unexpected(opened.error());
    OwnedHandle file(*opened);
    OVERLAPPED whole{};
    if (!::LockFileEx(file.handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                      &whole)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION || error == ERROR_IO_PENDING) {
            return std::unexpected(
                Error::os(std::make_error_code(std::errc::resource_unavailable_try_again)));
        }
        return std::unexpected(Error::os(std::error_code(static_cast<int>(error), std::system_category())));
    }
    const HANDLE handle = file.handle;
    file.handle = INVALID_HANDLE_VALUE;
    return FileLock(reinterpret_cast<Handle>(handle));
}

FileLock::~FileLock() {
    // Closing the handle releases the lock.
    if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::expected<void, Error> remove_file(const Path& path) {
    if (!::DeleteFileW(path.c_str())) return os_outcome(last_os_error());
    return {};
}

std::error_code last_os_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

}  // namespace kiv
