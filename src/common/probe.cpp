#include "common/probe.hpp"

#include <algorithm>

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

struct Attempt {
    std::size_t index;
    ProbeSocket socket;
    Clock::time_point deadline;
};

void probe_batch(std::span<const std::optional<SocketAddress>> addresses, std::size_t first,
                 std::chrono::milliseconds limit, std::vector<bool>& reachable) {
    std::vector<Attempt> pending;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (!addresses[i]) continue;
        const auto started = Clock::now();
        ProbeStart start = start_probe(*addresses[i]);
        if (start.state == ProbeState::Connected) reachable[first + i] = true;
        if (start.state == ProbeState::Pending) {
            pending.push_back(Attempt{first + i, std::move(start.socket), started + limit});
        }
    }

    std::vector<ProbeHandle> handles;
    while (!pending.empty()) {
        const auto now = Clock::now();
        std::erase_if(pending, [&](const Attempt& attempt) { return attempt.deadline <= now; });
        if (pending.empty()) break;

        const auto next_deadline = std::ranges::min_element(pending, {}, [](const Attempt& attempt) {
                                       return attempt.deadline;
                                   })->deadline;
        // Rounded up so that a wake-up never comes before the earliest deadline.
        const auto wait = std::chrono::ceil<std::chrono::microseconds>(next_deadline - now);

        handles.clear();
        for (const Attempt& attempt : pending) handles.push_back(attempt.socket.handle());
        const auto states = wait_probes(handles, wait);
        if (!states) break;

        std::vector<Attempt> still_pending;
        for (std::size_t slot = 0; slot < pending.size(); ++slot) {
            switch ((*states)[slot]) {
                case ProbeState::Connected:
                    reachable[pending[slot].index] = true;
                    break;
                case ProbeState::Pending:
                    still_pending.push_back(std::move(pending[slot]));
                    break;
                case ProbeState::Failed:
                    break;
            }
        }
        pending = std::move(still_pending);
    }
}

}  // namespace

std::vector<bool> probe_reachable(std::span<const std::optional<SocketAddress>> addresses,
                                  std::chrono::milliseconds limit) {
    std::vector<bool> reachable(addresses.size(), false);
    const ProbeNetwork network;
    if (!network.ready()) return reachable;
    for (std::size_t first = 0; first < addresses.size(); first += kProbeBatch) {
        probe_batch(addresses.subspan(first, std::min(kProbeBatch, addresses.size() - first)), first, limit,
                    reachable);
    }
    return reachable;
}

}  // namespace kiv
