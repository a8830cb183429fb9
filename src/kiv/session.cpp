#include "kiv/session.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "base/time_limits.hpp"
#include "home/presence.hpp"
#include "home/types.hpp"
#include "kiv/stop.hpp"
#include "os/subprocess.hpp"
#include "store/spool.hpp"

namespace kiv {

namespace {

constexpr std::size_t kNameLimit = 32;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_plain_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Letters, digits, ".", "_" and "-" stay, and so does every character beyond ASCII; each run of
// anything else becomes one "-". No "-" or "." at either end: a leading dot would hide the
// perch directory. At most `limit` bytes, never cutting a character.
std::string tidy_name(std::string_view text, std::size_t limit) {
    // Bytes that are not UTF-8 count as something else, through the replacement character.
    std::string valid = utf8_lossy(text);
    for (std::size_t at = valid.find(kReplacement); at != std::string::npos;
         at = valid.find(kReplacement, at)) {
        valid.replace(at, kReplacement.size(), " ");
    }
    std::string name;
    for (const char c : valid) {
        const bool keep = is_plain_byte(c) || static_cast<unsigned char>(c) >= 0x80;
        if (keep) {
            name += c;
        } else if (!name.empty() && name.back() != '-') {
            name += '-';
        }
    }
    if (name.size() > limit) {
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    const std::size_t first = name.find_first_not_of("-.");
    if (first == std::string::npos) return {};
    const std::size_t last = name.find_last_not_of("-.");
    return name.substr(first, last - first + 1);
}

// The first `count` characters of valid UTF-8.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

std::string last_component(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    const std::size_t separator = path.find_last_of("/\\");
    if (separator != std::string_view::npos) path.remove_prefix(separator + 1);
    return std::string(path);
}

std::string without_line_ending(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

}  // namespace

PerchId derive_perch_id(std::string_view cwd, std::string_view session_id) {
    std::string id = tidy_name(last_component(cwd), kNameLimit);
    if (id.empty()) id = "agent";
    const std::string session = tidy_name(first_characters(utf8_lossy(session_id), 8), kNameLimit);
    if (!session.empty()) id += "-" + session;
    // Only letters, digits, ".", "_", "-" and non-ASCII characters, not "." or "..": always valid.
    return *PerchId::parse(id);
}

PerchId session_perch_id(std::string_view cwd, std::string_view session_id, std::string_view naming) {
    if (auto from_env = env_utf8("KIV")) {
        if (auto id = PerchId::parse(*from_env)) return *id;
    }
    if (auto recorded = session_perch(session_id)) {
        if (auto id = PerchId::parse(*recorded)) return *id;
    }
    return derive_perch_id(cwd, naming.empty() ? session_id : naming);
}

std::expected<void, Error> ensure_layout() {
    const Path home = qvt_home();
    for (const std::string_view entry : kLayoutDirs) {
        const Path dir = layout_path(home, entry);
        if (auto made = kiv::create_directories(dir); !made) {
            return std::unexpected(made.error().within("cannot create " + path_to_utf8(dir)));
        }
    }
    return {};
}

std::optional<Pid> live_listener(const PerchId& id) {
    return listener_running(id, kivery_dir());
}

namespace {

// Runs kiv with the arguments; its own complaint when it fails.
std::expected<void, Error> run_kiv(const Path& self, const std::vector<std::string>& arguments) {
    auto run = run_captured(self, arguments, kListenerStartLimit);
    if (!run) return std::unexpected(run.error());
    if (run->exit_code == 0) return {};
    const std::string_view said = trim_white_space(run->err);
    if (said.empty())
        return fail("kiv " + arguments.front() + " ended with status " + std::to_string(run->exit_code));
    return fail(std::string(said));
}

}  // namespace

std::expected<void, Error> start_listener(const PerchId& id, std::optional<Pid> watch_pid,
                                          std::string_view session_id) {
    const std::optional<Path> self = own_executable();
    if (!self) return fail("cannot find the kiv executable");
    std::vector<std::string> arguments{"listen", "--id", id.str(), "--detach", "--state", "live"};
    if (watch_pid) {
        arguments.emplace_back("--watch-pid");
        arguments.push_back(std::to_string(*watch_pid));
    }
    if (!session_id.empty()) {
        // One word with "=": a session id may begin with "-".
        arguments.push_back("--session-id=" + std::string(session_id));
    }
    return run_kiv(*self, arguments);
}

std::expected<void, Error> start_waker(const PerchId& id, std::string_view harness,
                                       std::string_view session_id, std::optional<Pid> watch_pid) {
    const std::optional<Path> self = own_executable();
    if (!self) return fail("cannot find the kiv executable");
    std::vector<std::string> arguments{"wake",    "--harness", std::string(harness),
                                       "--id",    id.str(),    "--session-id=" + std::string(session_id),
                                       "--detach"};
    if (watch_pid) {
        arguments.emplace_back("--watch-pid");
        arguments.push_back(std::to_string(*watch_pid));
    }
    return run_kiv(*self, arguments);
}

bool end_listener(const PerchId& id) {
    if (!live_listener(id)) return true;
    return request_end(perch_dir(id), kOrderlyEndLimit);
}

bool record_session_end(const PerchId& id, std::string_view session_id) {
    const Path file = join(perch_dir(id), layout::kInfo);
    const std::optional<std::string> text = read_utf8_file(file, kMaxInfoBytes);
    const std::optional<InfoJson> info = text ? parse_info(*text) : std::nullopt;
    // A perch another session took over since is not this session's to mark.
    if (!info || (!session_id.empty() && info->session_id != session_id)) return false;
    const std::optional<std::string> ended = info_with_end(*text, now_unix_seconds());
    return ended && replace_file(file, *ended).has_value();
}

std::expected<void, Error> append_missing_lines(const Path& file, std::span<const std::string> lines) {
    std::string existing;
    if (path_exists(file)) {
        std::optional<std::string> read = read_utf8_file(file);
        if (!read) return fail("cannot read " + path_to_utf8(file) + " as UTF-8 text");
        existing = std::move(*read);
    }
    std::vector<std::string> present;
    for (std::string_view rest = existing; !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(line.size() + 1, rest.size()));
        present.push_back(without_line_ending(line));
    }
    // A last line without its line feed gets one before anything is added after it.
    std::string text = existing.empty() || existing.ends_with('\n') ? "" : "\n";
    const std::size_t start = text.size();
    for (const std::string& line : lines) {
        if (std::ranges::find(present, line) != present.end()) continue;
        text += line;
        text += '\n';
        present.push_back(line);
    }
    if (text.size() == start) return {};
    // Owner-only when created here, like every file kiv makes; never through a link.
    if (auto appended = append_file(file, text); !appended) {
        return std::unexpected(appended.error().within("cannot write " + path_to_utf8(file)));
    }
    return {};
}

}  // namespace kiv
