#pragma once
// The few operating-system calls on which the promises of a hand-over rest, behind one interface
// a test can replace, as SQLite's VFS or ninja's DiskInterface: the listener's own files
// (written whole with a sync and a rename, or made empty with create), connect and accept, who
// owns the other end, the acknowledgement, and the SQLite VFS the listener's spool connections
// open with. This base class is
// the real system; a test derives from it and overrides what it wants to fail. It holds no
// state and is passed explicitly to whatever needs it.

#include <optional>
#include <string_view>
#include <system_error>

#include "os/address.hpp"
#include "os/kivery.hpp"
#include "os/peer.hpp"
#include "os/socket.hpp"

namespace kiv {

class Os {
public:
    Os() = default;
    Os(const Os&) = delete;
    Os& operator=(const Os&) = delete;
    virtual ~Os() = default;

    // kivery.hpp's replace_file: write, sync, rename.
    virtual std::expected<void, Error> replace_file(const Path& path, std::string_view content) const;
    // kivery.hpp's create_private_file: open with create.
    virtual std::expected<void, Error> create_private_file(const Path& path) const;

    // A sender's connect, and the owner of the listening socket it reached.
    virtual std::expected<Connecting, Error> connect(const SocketAddress& address) const;
    virtual PeerOwner listener_owner(const SocketAddress& address) const;

    // A listener's accept, and the owner of the sender's socket.
    virtual std::expected<std::optional<Accepted>, Error> accept(const Socket& listening) const;
    virtual PeerOwner peer_owner(const SocketAddress& peer, const SocketAddress& local) const;
    // Tells the sender that every frame of the connection is committed, then ends it in order.
    virtual void acknowledge(Socket& socket) const;

    // The name of a registered SQLite VFS for spool connections; null: SQLite's default.
    virtual const char* sqlite_vfs() const { return nullptr; }
};

// The real system.
const Os& real_os();

}  // namespace kiv
