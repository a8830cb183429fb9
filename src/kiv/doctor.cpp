#include "kiv/doctor.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "harness/profile.hpp"
#include "home/presence.hpp"
#include "home/remote.hpp"
#include "home/types.hpp"
#include "kiv/reserve.hpp"
#include "os/address.hpp"
#include "os/kivery.hpp"
#include "os/probe.hpp"
#include "os/process.hpp"
#include "store/registry.hpp"
#include "store/spool.hpp"

namespace kiv {

namespace {

constexpr std::int64_t kMessageLimit = 100;
constexpr std::int64_t kSizeLimit = 512000;

// Entries of a directory in listing order; absent when it cannot be opened. A listing that
// breaks off part-way keeps what it delivered.
std::optional<std::vector<Path>> list_directory(const Path& dir) {
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    if (error) return std::nullopt;
    std::vector<Path> entries;
    while (it != std::filesystem::directory_iterator()) {
        entries.push_back(it->path());
        it.increment(error);
        if (error) break;
    }
    return entries;
}

std::string joined(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::string_view name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// "+" at most once, then decimal digits only, within 32 bits.
std::optional<Pid> parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    Pid pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return pid;
}

// total / 1024 to the nearest whole number, an exact half going to the even neighbour;
// integer arithmetic gives exactly what the double division would for any real spool.
std::int64_t kilobytes_half_even(std::int64_t total) {
    const std::int64_t whole = total / 1024;
    const std::int64_t rest = total % 1024;
    if (rest > 512 || (rest == 512 && whole % 2 != 0)) return whole + 1;
    return whole;
}

std::string_view status_text(CheckStatus status) {
    switch (status) {
        case CheckStatus::Pass:
            return "pass";
        case CheckStatus::Warn:
            return "warn";
        case CheckStatus::Fail:
            return "fail";
    }
    return "fail";
}

}  // namespace

CheckItem check_layout() {
    const Path home = qvt_home();
    std::vector<std::string_view> missing;
    for (std::string_view name : kLayoutDirs) {
        if (!path_exists(layout_path(home, name))) missing.push_back(name);
    }
    if (missing.empty()) {
        return CheckItem{std::string(kLayoutCheck), CheckStatus::Pass,
                         "all subdirectories present at " + path_to_utf8(home)};
    }
    return CheckItem{std::string(kLayoutCheck), CheckStatus::Fail, "missing: " + joined(missing)};
}

CheckItem check_env_vars() {
    std::vector<std::string_view> missing;
    if (!env_utf8("KIV")) missing.push_back("$KIV");
    if (!env_utf8("LIVE")) missing.push_back("$LIVE");
    if (missing.empty()) return CheckItem{"env vars", CheckStatus::Pass, "$KIV and $LIVE both set"};
    // The default harness's session-start hook sets them.
    const Profile& harness = default_profile();
    return CheckItem{"env vars", CheckStatus::Warn,
                     "missing: " + joined(missing) + " (restart " + std::string(harness.title) +
                         " to re-run the " + std::string(event_name(harness, Moment::SessionStart)) +
                         " hook)"};
}

std::vector<CheckItem> check_stale_perches(bool fix) {
    const auto entries = list_directory(kivery_dir());
    if (!entries) return {CheckItem{"stale perches", CheckStatus::Warn, "could not read kivery directory"}};

    std::vector<CheckItem> items;
    std::uint32_t active = 0;
    for (const Path& perch : *entries) {
        if (!kiv::is_directory(perch)) continue;
        const ReadyMarker marker = ready_marker(perch);
        if (marker == ReadyMarker::Absent) continue;
        if (marker == ReadyMarker::Kept) {
            ++active;
            continue;
        }
        std::string detail = "stale (pid + parent_pid dead)";
        if (fix) {
            ignore_failure(remove_file(join(perch, layout::kReady)),
                           "a file that stays is seen stale again next run");
            detail = "stale -- removed ready file";
        }
        items.push_back(CheckItem{"perch:" + file_name_utf8(perch), CheckStatus::Warn, std::move(detail)});
    }
    if (items.empty()) {
        items.push_back(
            CheckItem{"stale perches", CheckStatus::Pass, std::to_string(active) + " active, 0 stale"});
    }
    return items;
}

CheckItem check_registry(bool fix) {
    const Path kivery = kivery_dir();
    if (!path_exists(registry_file(kivery))) {
        return CheckItem{"registry", CheckStatus::Pass, "no registry database (normal if never used TCP)"};
    }
    auto read = read_registry_as_is(kivery);
    if (!read)
        return CheckItem{"registry", CheckStatus::Fail, "cannot open registry: " + read.error().message};
    if (!*read) return CheckItem{"registry", CheckStatus::Pass, "empty registry (no agents table)"};
    const std::vector<RegistryEntry>& rows = **read;
    if (rows.empty()) return CheckItem{"registry", CheckStatus::Pass, "no entries"};

    std::vector<bool> alive;
    std::vector<std::optional<SocketAddress>> addresses;
    for (const RegistryEntry& row : rows) {
        alive.push_back(registry_process_alive(row, kivery));
        // An unparsable address stands for "127.0.0.1:0", to which no connection can be made.
        addresses.push_back(parse_socket_address(row.address));
    }
    const std::vector<bool> reachable = probe_reachable(addresses, kProbeTimeout);

    std::uint32_t healthy = 0;
    std::uint32_t stale = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (alive[i] && reachable[i]) {
            ++healthy;
        } else {
            ++stale;
        }
    }

    if (stale == 0) {
        return CheckItem{"registry", CheckStatus::Pass, std::to_string(healthy) + " entries, all healthy"};
    }
    std::string detail = std::to_string(healthy) + " alive, " + std::to_string(stale) + " stale";
    if (fix) {
        ignore_failure(sweep_dead_rows(kivery), "the next doctor run finds the rows still there and says so");
        detail += " -- cleaned";
    }
    return CheckItem{"registry", CheckStatus::Warn, std::move(detail)};
}

std::vector<CheckItem> check_pid_files(bool fix) {
    const auto entries = list_directory(status_dir());
    if (!entries) return {};

    std::vector<CheckItem> items;
    std::uint32_t alive = 0;
    for (const Path& entry : *entries) {
        const std::string name = file_name_utf8(entry);
        if (!name.starts_with(layout::kWrapperPidPrefix) || !name.ends_with(layout::kWrapperPidSuffix))
            continue;
        const auto content = read_utf8_file(entry);
        if (!content) continue;
        const auto pid = parse_pid(trim_white_space(*content));
        if (!pid) continue;
        if (is_process_alive(*pid)) {
            ++alive;
            continue;
        }
        std::string detail = "dead pid " + std::to_string(*pid);
        if (fix) {
            ignore_failure(remove_file(entry), "a file that stays is seen dead again next run");
            detail += " -- removed";
        }
        items.push_back(CheckItem{"pid:" + name, CheckStatus::Warn, std::move(detail)});
    }
    if (items.empty()) {
        items.push_back(CheckItem{"pid files", CheckStatus::Pass,
                                  std::to_string(alive) + " wrapper pid files, all alive"});
    }
    return items;
}

std::vector<CheckItem> check_spool_capacity() {
    const auto entries = list_directory(kivery_dir());
    if (!entries) return {};

    std::vector<CheckItem> items;
    for (const Path& perch : *entries) {
        if (!kiv::is_directory(perch)) continue;
        const auto stats = and_then(Spool::open(perch, StoreMode::Write), &Spool::stats);
        if (!stats) continue;
        if (stats->message_count <= kMessageLimit && stats->body_length_total <= kSizeLimit) continue;
        items.push_back(CheckItem{"spool:" + file_name_utf8(perch), CheckStatus::Warn,
                                  std::to_string(stats->message_count) + " messages, " +
                                      std::to_string(kilobytes_half_even(stats->body_length_total)) +
                                      "KB -- consider draining"});
    }
    if (items.empty())
        items.push_back(CheckItem{"spool capacity", CheckStatus::Pass, "all spools within limits"});
    return items;
}

// Only when there are some: a home without a bridge reports what it always did.
std::vector<CheckItem> check_dead_letters() {
    const auto stats = and_then(Spool::open(dead_letter_dir(), StoreMode::Read),
                                [](const Spool& spool) { return spool.stats(); });
    if (!stats || stats->message_count == 0) return {};
    return {CheckItem{"bridge dead letters", CheckStatus::Warn,
                      std::to_string(stats->message_count) +
                          " messages from other hosts could not be stored; kept in " +
                          path_to_utf8(dead_letter_dir())}};
}

std::vector<CheckItem> check_reservations(bool fix) {
    const std::optional<std::vector<Reservation>> orphaned = orphaned_reservations(fix);
    if (!orphaned) return {};
    std::vector<CheckItem> items;
    for (const Reservation& held : *orphaned) {
        items.push_back(CheckItem{"reservation:" + std::to_string(held.id), CheckStatus::Warn,
                                  held.agent + " no longer runs; it held " + held.pattern + " in " +
                                      held.project + (fix ? " -- ended" : "")});
    }
    if (items.empty()) {
        items.push_back(CheckItem{"reservations", CheckStatus::Pass, "every holder runs"});
    }
    return items;
}

DoctorOutcome doctor_result(bool fix) {
    std::vector<CheckItem> items;
    items.push_back(check_layout());
    items.push_back(check_env_vars());
    std::ranges::move(check_stale_perches(fix), std::back_inserter(items));
    items.push_back(check_registry(fix));
    std::ranges::move(check_pid_files(fix), std::back_inserter(items));
    std::ranges::move(check_spool_capacity(), std::back_inserter(items));
    std::ranges::move(check_reservations(fix), std::back_inserter(items));
    std::ranges::move(check_dead_letters(), std::back_inserter(items));

    DoctorOutcome outcome{{}, 0, 0, 0};
    for (CheckItem& item : items) {
        switch (item.status) {
            case CheckStatus::Pass:
                ++outcome.pass_count;
                break;
            case CheckStatus::Warn:
                ++outcome.warn_count;
                break;
            case CheckStatus::Fail:
                ++outcome.fail_count;
                break;
        }
        outcome.checks.push_back(
            DoctorCheck{std::move(item.name), std::string(status_text(item.status)), std::move(item.detail)});
    }
    return outcome;
}

}  // namespace kiv
