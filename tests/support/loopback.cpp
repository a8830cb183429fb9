#include "support/loopback.hpp"

#include <stdexcept>
#include <utility>

namespace kiv::test {

namespace {

std::string address_text(LoopbackListener::Family family, std::uint16_t port) {
    return (family == LoopbackListener::Family::V6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

}  // namespace

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : sockets_(std::exchange(other.sockets_, {})), address_(std::move(other.address_)) {}

LoopbackListener::~LoopbackListener() {
    for (SocketHandle handle : sockets_) close_socket(handle);
}

std::optional<LoopbackListener> LoopbackListener::answering(Family family) {
    const auto listening = listen_on_loopback(family, 4096);
    if (!listening) return std::nullopt;
    LoopbackListener listener;
    listener.sockets_.push_back(listening->handle);
    listener.address_ = address_text(family, listening->port);
    return listener;
}

std::optional<LoopbackListener> LoopbackListener::silent() {
    const auto listening = listen_on_loopback(Family::V4, 1);
    if (!listening) throw std::runtime_error("cannot listen on loopback");
    LoopbackListener listener;
    listener.sockets_.push_back(listening->handle);
    listener.address_ = address_text(Family::V4, listening->port);
    // Connections that complete fill the backlog; the first one left hanging shows it is full.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const Filler filler = connect_filler(listening->port);
        switch (filler.outcome) {
            case FillerOutcome::Connected:
                listener.sockets_.push_back(filler.handle);
                break;
            case FillerOutcome::Hanging:
                return listener;
            case FillerOutcome::Refused:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

FrameReceiver::FrameReceiver(FrameReceiver&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), address_(std::move(other.address_)) {}

FrameReceiver::~FrameReceiver() {
    if (socket_ != -1) close_socket(socket_);
}

std::optional<FrameReceiver> FrameReceiver::open(LoopbackListener::Family family) {
    const auto listening = listen_on_loopback(family, 16);
    if (!listening) return std::nullopt;
    FrameReceiver receiver;
    receiver.socket_ = listening->handle;
    receiver.address_ = address_text(family, listening->port);
    return receiver;
}

std::optional<std::string> FrameReceiver::receive() const {
    if (!readable_within(socket_, 2000)) return std::nullopt;
    const SocketHandle peer = accept_connection(socket_);
    if (peer == -1) return std::nullopt;
    std::string received;
    char buffer[4096];
    while (readable_within(peer, 2000)) {
        const long got = receive_some(peer, buffer, sizeof buffer);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    close_socket(peer);
    return received;
}

bool FrameReceiver::has_waiting_connection() const {
    return readable_within(socket_, 0);
}

std::string closed_loopback_address() {
    const auto listening = listen_on_loopback(LoopbackListener::Family::V4, 1);
    if (!listening) throw std::runtime_error("cannot listen on loopback");
    close_socket(listening->handle);
    return address_text(LoopbackListener::Family::V4, listening->port);
}

}  // namespace kiv::test
