#include "os/probe.hpp"

#include <algorithm>

#include "os/socket.hpp"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

struct Attempt {
    std::size_t index;
    Socket socket;
    Clock::time_point deadline;
};

void probe_batch(std::span<const std::optional<SocketAddress>> addresses, std::size_t first,
                 std::chrono::milliseconds limit, std::vector<bool>& reachable) {
    std::vector<Attempt> pending;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (!addresses[i]) continue;
        const auto started = Clock::now();
        auto start = start_connect(*addresses[i]);
        if (!start) continue;
        if (start->state == ConnectState::Connected) reachable[first + i] = true;
        if (start->state == ConnectState::Pending) {
            pending.push_back(Attempt{first + i, std::move(start->socket), started + limit});
        }
    }

    std::vector<PollItem> items;
    while (!pending.empty()) {
        const auto now = Clock::now();
        std::erase_if(pending, [&](const Attempt& attempt) { return attempt.deadline <= now; });
        if (pending.empty()) break;

        const auto next_deadline = std::ranges::min_element(pending, {}, [](const Attempt& attempt) {
                                       return attempt.deadline;
                                   })->deadline;
        // Rounded up so that a wake-up never comes before the earliest deadline.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now);

        items.clear();
        for (const Attempt& attempt : pending)
            items.push_back(PollItem{attempt.socket.handle(), true, false});
        if (!wait_sockets(items, wait)) continue;

        std::vector<Attempt> still_pending;
        for (std::size_t slot = 0; slot < pending.size(); ++slot) {
            if (!items[slot].ready) {
                still_pending.push_back(std::move(pending[slot]));
            } else if (connect_outcome(pending[slot].socket)) {
                reachable[pending[slot].index] = true;
            }
        }
        pending = std::move(still_pending);
    }
}

}  // namespace

std::vector<bool> probe_reachable(std::span<const std::optional<SocketAddress>> addresses,
                                  std::chrono::milliseconds limit) {
    std::vector<bool> reachable(addresses.size(), false);
    for (std::size_t first = 0; first < addresses.size(); first += kProbeBatch) {
        probe_batch(addresses.subspan(first, std::min(kProbeBatch, addresses.size() - first)), first, limit,
                    reachable);
    }
    return reachable;
}

}  // namespace kiv
