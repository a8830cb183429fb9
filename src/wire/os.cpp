#include "wire/os.hpp"

#include "wire/frame.hpp"

namespace kiv {

std::expected<void, Error> Os::replace_file(const Path& path, std::string_view content) const {
    return kiv::replace_file(path, content);
}

std::expected<void, Error> Os::create_private_file(const Path& path) const {
    return kiv::create_private_file(path);
}

std::expected<Connecting, Error> Os::connect(const SocketAddress& address) const {
    return start_connect(address);
}

PeerOwner Os::listener_owner(const SocketAddress& address) const {
    return kiv::listener_owner(address);
}

std::expected<std::optional<Accepted>, Error> Os::accept(const Socket& listening) const {
    return accept_connection(listening);
}

PeerOwner Os::peer_owner(const SocketAddress& peer, const SocketAddress& local) const {
    return kiv::peer_owner(peer, local);
}

void Os::acknowledge(Socket& socket) const {
    // Nothing else was written on the connection: the send buffer has room for two bytes.
    const auto sent = send_some(socket, kAcknowledgement.data(), kAcknowledgement.size());
    ignore_failure(sent && sent->status == IoStatus::Done,
                   "a sender that misses it queues the message itself, under the key already stored");
    close_in_order(socket);
}

const Os& real_os() {
    // Stateless and constant, like an error category: nothing is kept between calls.
    static const Os os;
    return os;
}

}  // namespace kiv
