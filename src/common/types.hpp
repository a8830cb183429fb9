#pragma once
// The perch info file ("info.json") and its strict readers. Readers never fail: every
// problem ends in an absent result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/kivery.hpp"
#include "common/process.hpp"

namespace kiv {

enum class PerchState { Listener, Vortle, Live, Zandel, Drell, Brisn, Working };

// The lower-case word used in info.json and wherever a state is shown.
std::string_view state_name(PerchState state);
// The state a word names (exact, lower case), or nothing.
std::optional<PerchState> parse_state(std::string_view name);

// A pid as its writer stored it: index 0 a JSON integer (Number), index 1 a JSON string (Text).
using PidValue = std::variant<Pid, std::string>;

struct InfoJson {
    std::string kiv_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state;
    std::optional<Pid> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;

    bool operator==(const InfoJson&) const = default;
};

// Parses the text of an info file (already known to be valid UTF-8 or not: checked here).
std::optional<InfoJson> parse_info(std::string_view text);

// The object form, every key present (absent optionals as null), in declaration order: the
// text an agent writes into its own perch.
std::string render_info(const InfoJson& info);

std::optional<InfoJson> read_info(const Path& perch_dir);

}  // namespace kiv
