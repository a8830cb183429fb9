#pragma once
// Whether a perch's agent runs: every place that asks "online?" asks here.
//
// What is believed, and how far:
//  - A registry row and the info file that kiv listen writes (mode "listen") both record when
//    the listener started. Their pid counts only while it belongs to a process that started no
//    later than that: after a crash the number may go to an unrelated process, which is then
//    not the listener (not online, not a holder of the perch, never signalled).
//  - An info file another program wrote says nothing of when its process started: its pid, or
//    else its parent pid, counts while it runs, as it always has.
//
// list and doctor read the same facts and answer different questions; the difference is kept
// on purpose. list (and send and broadcast, which classify a target as list shows it) call a
// perch with a ready marker but no numeric pid online: some agents announce themselves with
// the marker alone. The doctor calls that same perch stale, since nothing shows that anyone
// keeps it, and its repair removes the marker.

#include <optional>

#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/trust.hpp"
#include "common/types.hpp"

namespace kiv {

// When kiv's own listener wrote this info file, the time it recorded; absent for other writers.
std::optional<TimePoint> listener_started(const InfoJson& info);

// What the info file says of the perch's process.
enum class Keeper {
    Unrecorded,  // no info, or no numeric pid
    Running,     // the pid, or else the parent pid, is (still) that process
    Gone,
};
Keeper info_keeper(const std::optional<InfoJson>& info);

// A kiv listen info file's pid, while that process still runs.
std::optional<Pid> info_listener(const std::optional<InfoJson>& info);

// list's rule (also send's and broadcast's): the ready marker, and a keeper that runs or none
// recorded.
bool is_perch_online(const Path& perch_dir);
// The doctor's rule: a ready marker with no keeper that runs.
bool is_perch_stale(const Path& perch_dir);

// The listener serving the perch now: its registry row, else a kiv listen info file, when that
// process still runs. A reader's question: a missing registry is not made.
std::optional<Pid> running_listener(const PerchId& id, const Path& kivery);

// The process the info file names, when it may be signalled: it runs and started before the
// info was written (the listener's recorded start, or for another writer the file's own time).
std::optional<Pid> signalable_keeper(const Path& perch_dir);

}  // namespace kiv
