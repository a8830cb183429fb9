#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "store/outcomes.hpp"

namespace kiv {

enum class CheckStatus { Pass, Warn, Fail };

struct CheckItem {
    std::string name;
    CheckStatus status;
    std::string detail;
};

DoctorOutcome doctor_result(bool fix);

// The name of check_layout's item.
inline constexpr std::string_view kLayoutCheck = "qvt layout";

CheckItem check_layout();
CheckItem check_env_vars();
std::vector<CheckItem> check_stale_perches(bool fix);
CheckItem check_registry(bool fix);
std::vector<CheckItem> check_pid_files(bool fix);
std::vector<CheckItem> check_spool_capacity();
// After the six checks, and only where reservations were ever made: reservations of agents
// that no longer run ("reservation:" + its id), which `fix` ends; else one "reservations" item.
std::vector<CheckItem> check_reservations(bool fix);

}  // namespace kiv
