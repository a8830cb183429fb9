#include "kiv/stop.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "base/time_limits.hpp"
#include "home/presence.hpp"
#include "home/types.hpp"
#include "kiv/list.hpp"
#include "os/process.hpp"
#include "os/subprocess.hpp"

namespace kiv {

namespace {

using layout::kSessionCache;

// The part after the last dot, for names that do not merely start with that dot.
bool has_msg_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == layout::kInboxExtension;
}

// A perch without readable info, or one caught mid-work, goes whole; any other is reset.
void tidy_perch(const Path& dir) {
    const std::optional<InfoJson> info = read_info(dir);
    if (!info || info->state == PerchState::Working) {
        // Removing a linked perch takes only the link: the marker written through it would stay.
        ignore_failure(remove_file(join(dir, layout::kPoison)), "a marker may be missing already");
        ignore_failure(remove_tree(dir), "what is left is tidied by the next stop");
    } else {
        reset_perch(dir);
    }
}

struct EndRequest {
    std::optional<Pid> pid;  // the process asked, when there is one that may be signalled
    bool orderly;            // left to end by itself on the poison marker
};

// The first half of ending a perch's process: the poison marker, and for a process that does
// not watch for it (another program's), the forced end at once.
EndRequest ask_to_end(const Path& dir) {
    const std::optional<InfoJson> info = read_info(dir);
    const std::optional<Pid> pid = signalable_keeper(dir);
    ignore_failure(write_file(join(dir, layout::kPoison), ""),
                   "a process that misses the marker is ended by force");
    const bool orderly = info && listener_started(*info).has_value();
    if (pid && !orderly) terminate_process(*pid);
    return EndRequest{pid, orderly};
}

// The second half: whatever still runs, and is still the recorded process, is ended by force.
void force_end(const Path& dir) {
    if (const std::optional<Pid> pid = signalable_keeper(dir)) terminate_process(*pid);
}

// Written aside and renamed over the cache, so a crash or a full disk never truncates it.
void replace_session_cache(const Path& kivery, std::string_view text) {
    ignore_failure(replace_file(join(kivery, kSessionCache), text),
                   "the cache only saves a later stop a look at every perch");
}

}  // namespace

std::string filter_session_lines(std::string_view text, std::string_view id) {
    // Built by appending: GCC 12 at -O2 misreports `"\t" + std::string(id)` as an overlapping copy.
    std::string ending(1, '\t');
    ending += id;
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t feed = text.find('\n', start);
        std::string_view line;
        if (feed == std::string_view::npos) {
            line = text.substr(start);
            start = text.size();
        } else {
            line = text.substr(start, feed - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            start = feed + 1;
        }
        if (!line.ends_with(ending)) {
            kept += line;
            kept += '\n';
        }
    }
    return kept;
}

void forget_session(std::string_view id) {
    const Path kivery = kivery_dir();
    const std::optional<std::string> text = read_utf8_file(join(kivery, kSessionCache));
    if (!text) return;
    replace_session_cache(kivery, filter_session_lines(*text, id));
}

void remember_session(std::string_view session_id, std::string_view id) {
    if (session_id.empty() || session_id.find_first_of("\t\r\n") != std::string_view::npos) return;
    if (session_perch(session_id) == id) return;
    const Path kivery = kivery_dir();
    const Path cache = join(kivery, kSessionCache);
    // A cache that is there but unreadable is left alone rather than replaced.
    std::optional<std::string> text = path_exists(cache) ? read_utf8_file(cache) : std::string();
    if (!text) return;
    std::string kept = filter_session_lines(*text, id);
    kept += session_id;
    kept += '\t';
    kept += id;
    kept += '\n';
    replace_session_cache(kivery, kept);
}

std::optional<std::string> session_perch(std::string_view session_id) {
    if (session_id.empty()) return std::nullopt;
    const std::optional<std::string> text = read_utf8_file(join(kivery_dir(), kSessionCache));
    if (!text) return std::nullopt;
    std::optional<std::string> found;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(line.size() + 1, rest.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t tab = line.rfind('\t');
        if (tab != std::string_view::npos && line.substr(0, tab) == session_id) {
            found = std::string(line.substr(tab + 1));
        }
    }
    return found;
}

void reset_perch(const Path& perch_dir) {
    for (const std::string_view marker : layout::kResetMarkers) {
        ignore_failure(remove_file(join(perch_dir, marker)), "a marker may be missing already");
    }
    std::error_code error;
    std::filesystem::directory_iterator it(join(perch_dir, layout::kInbox), error);
    if (error) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (has_msg_extension(file_name_utf8(it->path())))
            ignore_failure(remove_file(it->path()), "the reset goes on past one stuck message");
    }
}

bool request_end(const Path& perch_dir, std::chrono::milliseconds limit) {
    const EndRequest request = ask_to_end(perch_dir);
    if (!request.pid) return true;
    if (request.orderly && wait_until_gone(*request.pid, limit)) return true;
    force_end(perch_dir);
    return wait_until_gone(*request.pid, kForcedEndWait);
}

StopOutcome stop_one(std::string_view id) {
    StopOutcome outcome{.stopped = {std::string(id)}, .mode = StopMode::Single};
    if (!is_valid_perch_id(id)) return outcome;
    const Path dir = perch_dir(id);
    // The poison is read before the tidying below removes it: request_end waits for the end.
    ignore_failure(request_end(dir, kOrderlyEndLimit),
                   "a process that outlives the wait is ended by the tidying below");
    forget_session(id);
    tidy_perch(dir);
    return outcome;
}

StopOutcome stop_all() {
    const Path kivery = kivery_dir();
    // request_end for every perch at once: all are asked, then one pause, then the forced end.
    for (const Path& dir : list_perch_dirs(kivery)) (void)ask_to_end(dir);
    std::this_thread::sleep_for(kTerminationPause);
    for (const Path& dir : list_perch_dirs(kivery)) force_end(dir);
    ignore_failure(remove_file(join(kivery, kSessionCache)), "the cache may be missing already");

    StopOutcome outcome{.stopped = {}, .mode = StopMode::All};
    for (const Path& dir : list_perch_dirs(kivery)) {
        tidy_perch(dir);
        outcome.stopped.push_back(file_name_utf8(dir));
    }
    return outcome;
}

std::expected<StopOutcome, Error> stop_result(std::optional<std::string_view> id, bool all) {
    if (all) return stop_all();
    if (id) return stop_one(*id);
    return fail("stop requires an ID or --all");
}

}  // namespace kiv
