#pragma once
#include "common/kivery.hpp"
#include "common/outcomes.hpp"

namespace kiv {

ListOutcome list_result(bool online_only, bool live_only, bool include_zandel);

// Ready marker present, and the recorded pid (or else its parent) alive; a perch with no
// numeric pid is online on its ready marker alone.
bool is_perch_online(const Path& perch_dir);

}  // namespace kiv
