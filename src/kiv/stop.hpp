#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/kivery.hpp"
#include "common/outcomes.hpp"

namespace kiv {

std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all);
StopOutcome stop_one(std::string_view id);
StopOutcome stop_all();
void reset_perch(const Path& perch_dir);
void forget_session(std::string_view id);

// The session cache text with the lines of one perch dropped and every kept line ended by "\n".
std::string filter_session_lines(std::string_view text, std::string_view id);

}  // namespace kiv
