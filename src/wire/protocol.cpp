#include "wire/protocol.hpp"

#include <array>

#include "os/peer.hpp"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
}

// One connection of hand_over, from its connect to the listener's answer.
struct Delivery {
    enum class Step { Connecting, Writing, Awaiting, Done };
    Step step = Step::Connecting;
    Socket socket;
    std::string_view rest;  // of the frame, still to write
    Clock::time_point deadline;
    Handover result = Handover::NotStored;

    void finish(Handover outcome) {
        result = outcome;
        step = Step::Done;
        socket.reset();
    }

    // Connected: the listener must be this user's before a byte goes out.
    void connected() {
        switch (os->listener_owner(address)) {
            case PeerOwner::Own:
                break;
            case PeerOwner::Other:
                return finish(Handover::Stranger);
            case PeerOwner::Unknown:
            case PeerOwner::Gone:
                return finish(Handover::NotStored);  // no write, no verdict on the row either
        }
        step = Step::Writing;
        deadline = Clock::now() + kWriteTimeout;
        write();
    }

    void write() {
        while (!rest.empty()) {
            const auto sent = send_some(socket, rest.data(), rest.size());
            if (!sent) return finish(Handover::NotStored);
            if (sent->status == IoStatus::WouldBlock) return;
            if (sent->status != IoStatus::Done || sent->count == 0) return finish(Handover::NotStored);
            rest.remove_prefix(sent->count);
            // The time-out counts from the last progress, so a slow but steady reader is not cut off.
            deadline = Clock::now() + kWriteTimeout;
        }
        shutdown_sending(socket);
        step = Step::Awaiting;
        deadline = Clock::now() + kAcknowledgeTimeout;
    }

    void await() {
        char bytes[16];
        for (;;) {
            const auto got = read_some(socket, bytes, sizeof bytes);
            if (!got) return finish(Handover::NotStored);
            if (got->status == IoStatus::Done) {
                if (answer.size() < 16) answer.append(bytes, got->count);
                continue;
            }
            if (got->status == IoStatus::WouldBlock) return;
            const bool stored = got->status == IoStatus::End && acknowledged(answer, listener);
            return finish(stored ? Handover::Stored : Handover::NotStored);
        }
    }

    std::string answer;

    void ready() {
        switch (step) {
            case Step::Connecting:
                if (!connect_outcome(socket)) return finish(Handover::Unreachable);
                return connected();
            case Step::Writing:
                return write();
            case Step::Awaiting:
                return await();
            case Step::Done:
                return;
        }
    }

    void expire() { finish(step == Step::Connecting ? Handover::Unreachable : Handover::NotStored); }

    SocketAddress address;
    ListenerKind listener = ListenerKind::Other;
    const Os* os = nullptr;
};

}  // namespace

std::vector<Handover> hand_over(std::span<const Outgoing> outgoing, const Os& os) {
    std::vector<Delivery> deliveries(outgoing.size());
    const auto started = Clock::now();
    for (std::size_t i = 0; i < outgoing.size(); ++i) {
        Delivery& delivery = deliveries[i];
        delivery.address = outgoing[i].address;
        delivery.listener = outgoing[i].listener;
        delivery.os = &os;
        delivery.rest = outgoing[i].frame;
        delivery.deadline = started + kConnectTimeout;
        auto start = os.connect(outgoing[i].address);
        if (!start) {
            delivery.finish(Handover::Unreachable);
            continue;
        }
        delivery.socket = std::move(start->socket);
        if (start->state == ConnectState::Connected) delivery.connected();
    }

    std::vector<PollItem> items;
    std::vector<Delivery*> waiting;
    for (;;) {
        const auto now = Clock::now();
        items.clear();
        waiting.clear();
        auto next = Clock::time_point::max();
        for (Delivery& delivery : deliveries) {
            if (delivery.step == Delivery::Step::Done) continue;
            if (delivery.deadline <= now) {
                delivery.expire();
                continue;
            }
            next = std::min(next, delivery.deadline);
            items.push_back(
                PollItem{delivery.socket.handle(), delivery.step != Delivery::Step::Awaiting, false});
            waiting.push_back(&delivery);
        }
        if (items.empty()) break;
        // A failed or interrupted wait: look again, the deadlines still hold.
        if (!wait_sockets(items, std::max(left_until(next), std::chrono::milliseconds(1)))) continue;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].ready) waiting[i]->ready();
        }
    }

    std::vector<Handover> results;
    results.reserve(deliveries.size());
    for (const Delivery& delivery : deliveries) results.push_back(delivery.result);
    return results;
}

}  // namespace kiv
