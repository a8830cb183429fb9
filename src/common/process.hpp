#pragma once
// Probing and ending processes by id. Neither operation fails or reports.

#include <cstdint>

namespace kiv {

using Pid = std::uint32_t;

// True when the current user can query the process.
bool is_process_alive(Pid pid);
// Asks the process to end at once and does not wait.
void terminate_process(Pid pid);

}  // namespace kiv
