#include "os/kivery.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <random>
#include <utility>

#include "base/fatal.hpp"
#include "base/text.hpp"
#include "os/trust.hpp"

namespace kiv {

namespace {

std::string_view os_error_kind(std::error_code error) {
    static constexpr std::array<std::pair<std::errc, std::string_view>, 13> kinds{{
        {std::errc::no_such_file_or_directory, "NotFound"},
        {std::errc::permission_denied, "PermissionDenied"},
        {std::errc::operation_not_permitted, "PermissionDenied"},
        {std::errc::file_exists, "AlreadyExists"},
        {std::errc::not_a_directory, "NotADirectory"},
        {std::errc::is_a_directory, "IsADirectory"},
        {std::errc::directory_not_empty, "DirectoryNotEmpty"},
        {std::errc::read_only_file_system, "ReadOnlyFilesystem"},
        {std::errc::no_space_on_device, "StorageFull"},
        {std::errc::invalid_argument, "InvalidInput"},
        {std::errc::filename_too_long, "InvalidFilename"},
        {std::errc::too_many_symbolic_link_levels, "FilesystemLoop"},
        {std::errc::interrupted, "Interrupted"},
    }};
    for (const auto& [condition, kind] : kinds) {
        if (error == condition) return kind;
    }
    return "Other";
}

std::string describe_env_failure(const EnvRead& read) {
    if (read.state == EnvState::NotUnicode) return "NotUnicode(\"" + read.value + "\")";
    return "NotPresent";
}

// Tests first and creates only when missing, so an existing file at the path is not an error
// here; whatever is later built below it fails instead.
Path ensure_directory(Path path, std::string_view failure_text) {
    if (!path_exists(path)) {
        if (auto made = kiv::create_directories(path); !made) {
            throw_fatal(failure_text, fatal_os_cause(made.error().code));
        }
    }
    return path;
}

// Messages, the registry and the info files that say which process to end all live below the
// home: one that another account controls could read them, plant them or redirect them.
Path ensure_trusted(Path path) {
    if (const std::expected<void, Error> trusted = check_dir_trusted(path); !trusted) {
        throw_fatal("Refusing to use a qvt home that is not yours alone", trusted.error().message);
    }
    return path;
}

}  // namespace

std::string fatal_os_cause(std::error_code error) {
    std::string description = "Os { code: " + std::to_string(error.value()) + ", kind: ";
    description += os_error_kind(error);
    description += ", message: \"";
    description += os_error_text(error);
    description += "\" }";
    return description;
}

std::optional<std::string> env_utf8(std::string_view name) {
    EnvRead read = read_env(name);
    if (read.state != EnvState::Set) return std::nullopt;
    return std::move(read.value);
}

std::string file_name_utf8(const Path& path) {
    return path_to_utf8(path.filename());
}

Path join(const Path& base, std::string_view name) {
    if (base.empty()) return path_from_utf8(name);
    Path joined = base;
    const auto last = base.native().back();
    if (last != Path::preferred_separator && last != '/') joined += Path::preferred_separator;
    joined += path_from_utf8(name);
    return joined;
}

Path qvt_home() {
    if (auto configured = env_utf8("QVT_HOME"); configured && !configured->empty()) {
        return ensure_trusted(
            ensure_directory(path_from_utf8(*configured), "Failed to create QVT_HOME directory"));
    }
    return ensure_trusted(ensure_directory(default_qvt_home(), "Failed to create qvt home directory"));
}

Path default_qvt_home() {
    if (auto local = env_utf8("LOCALAPPDATA"); local && !local->empty()) {
        return join(path_from_utf8(*local), "qvt");
    }
    const EnvRead profile = read_env("USERPROFILE");
    if (profile.state == EnvState::Set) {
        return join(join(join(path_from_utf8(profile.value), "AppData"), "Local"), "qvt");
    }
    if (auto fallback = fallback_qvt_home()) return std::move(*fallback);
    throw_fatal(home_unset_message(), describe_env_failure(profile));
}

Path kivery_dir() {
    return ensure_trusted(
        ensure_directory(join(qvt_home(), layout::kKivery), "Failed to create kivery directory"));
}

Path status_dir() {
    return ensure_directory(join(qvt_home(), layout::kStatus), "Failed to create status directory");
}

Path perch_dir(std::string_view id) {
    return join(kivery_dir(), id);
}

Path ready_file(std::string_view id) {
    return join(perch_dir(id), layout::kReady);
}

Path layout_path(const Path& home, std::string_view entry) {
    Path path = home;
    for (std::size_t start = 0; start <= entry.size();) {
        const std::size_t slash = std::min(entry.find('/', start), entry.size());
        path = join(path, entry.substr(start, slash - start));
        start = slash + 1;
    }
    return path;
}

bool is_valid_perch_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // A NUL would cut the path short at the operating system and name another perch.
    return id.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

bool path_exists(const Path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

bool is_directory(const Path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

bool name_too_long(const Path& path) {
    // No file system kiv meets holds a longer name; the native form counts in their units
    // (bytes on POSIX, UTF-16 on Windows). A smaller limit shows in the system's answer.
    constexpr std::size_t kLongestName = 255;
    for (const Path& part : path) {
        if (part.native().size() > kLongestName) return true;
    }
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    return status.type() == std::filesystem::file_type::none && error == std::errc::filename_too_long;
}

std::optional<std::string> read_utf8_file(const Path& path, std::size_t max_bytes) {
    if (kiv::is_directory(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content;
    std::array<char, 16384> buffer{};
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        content.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
        if (content.size() > max_bytes) return std::nullopt;
    }
    if (in.bad() || !is_valid_utf8(content)) return std::nullopt;
    return content;
}

std::expected<void, Error> replace_file(const Path& path, std::string_view content) {
    // Unique per call, so two writers at once never share a temporary file.
    std::random_device device;
    const std::uint64_t token = (std::uint64_t{device()} << 32) | device();
    std::array<char, 16> hex{};
    const auto end = std::to_chars(hex.data(), hex.data() + hex.size(), token, 16).ptr;
    std::string name = file_name_utf8(path);
    name += '.';
    name.append(hex.data(), end);
    name += layout::kTemporarySuffix;
    const Path temporary = path.has_parent_path() ? join(path.parent_path(), name) : path_from_utf8(name);
    auto written = write_file(temporary, content);
    std::error_code error;
    if (written) std::filesystem::rename(temporary, path, error);
    if (written && !error) return {};
    ignore_failure(remove_file(temporary), "the write's own failure is the one reported");
    if (!written) return written;
    return os_outcome(error);
}

std::expected<void, Error> remove_tree(const Path& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return os_outcome(error);
}

}  // namespace kiv
