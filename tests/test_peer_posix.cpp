// The owner of a connecting socket on Linux, from the kernel's TCP tables.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "os/peer.hpp"
#include "os/socket.hpp"
#include "support/listen_support.hpp"

namespace kiv::test {
namespace {

SocketAddress v4(std::uint8_t last, std::uint16_t port) {
    return SocketAddress{false, {127, 0, 0, last}, port};
}

// One line of /proc/net/tcp as the kernel prints it (x86: words as they lie in memory).
std::string tcp_line(std::string_view local, std::string_view remote, int state, unsigned uid,
                     unsigned inode) {
    char line[256];
    std::snprintf(
        line, sizeof line,
        "   3: %.*s %.*s %02X 00000000:00000000 00:00000000 00000000 %5u        0 %u 1 0000000000000000 20 "
        "4 30 10 -1\n",
        static_cast<int>(local.size()), local.data(), static_cast<int>(remote.size()), remote.data(), state,
        uid, inode);
    return line;
}

TEST(PeerOwner, TheKernelTableNamesTheOwnerOnlyOfAnOpenSocket) {
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const SocketAddress peer = v4(1, 0xD1DE);
    const SocketAddress listener = v4(1, 0x802C);
    const std::string peer_v4 = "0100007F:D1DE";
    const std::string listener_v4 = "0100007F:802C";
    const std::string listening = tcp_line(listener_v4, "00000000:0000", 0x0A, 0, 111);
    // The listener's own end of the connection: local and remote the other way round.
    const std::string accepted = tcp_line(listener_v4, peer_v4, 1, 0, 222);
    const struct {
        const char* name;
        std::string table;
        bool v6_table;
        TableMatch match;
        std::uint32_t uid;
    } cases[] = {
        {"open socket", header + listening + accepted + tcp_line(peer_v4, listener_v4, 1, 1000, 333), false,
         TableMatch::Owned, 1000},
        {"half-closed but open", header + tcp_line(peer_v4, listener_v4, 5, 1000, 333), false,
         TableMatch::Owned, 1000},
        {"closed: lingers as uid 0", header + tcp_line(peer_v4, listener_v4, 5, 0, 0), false,
         TableMatch::Closed, 0},
        {"other connection", header + tcp_line("0100007F:D1DF", listener_v4, 1, 1000, 333), false,
         TableMatch::None, 0},
        {"two owners",
         header + tcp_line(peer_v4, listener_v4, 1, 1000, 333) + tcp_line(peer_v4, listener_v4, 1, 0, 444),
         false, TableMatch::Conflicting, 0},
        {"dual-stack sender",
         header + tcp_line("0000000000000000FFFF00000100007F:D1DE", "0000000000000000FFFF00000100007F:802C",
                           1, 1000, 333),
         true, TableMatch::Owned, 1000},
        {"only the listener's end", header + accepted, false, TableMatch::None, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TableOwner owner = find_in_tcp_table(c.table, peer, listener, c.v6_table);
        EXPECT_EQ(owner.match, c.match);
        EXPECT_EQ(owner.uid, c.uid);
    }
}

// On Linux the kernel always names the owner of an open loopback socket.
TEST(PeerOwner, OwnConnectionIsRecognised) {
    auto listening = listen_on_loopback(0);
    ASSERT_TRUE(listening);
    TcpStream client = connect_to("127.0.0.1:" + std::to_string(listening->address.port));
    std::optional<Accepted> accepted;
    ASSERT_TRUE(wait_until([&] {
        return (accepted = accept_connection(listening->socket).value_or(std::nullopt)).has_value();
    }));
    EXPECT_EQ(peer_owner(accepted->peer, accepted->local), PeerOwner::Own);
}

// A sender that has closed its socket, in order or with a reset, can no longer be named: the
// kernel lists what is left of it without an owner, or not at all.
TEST(PeerOwner, AClosedOrResetSenderIsGone) {
    auto listening = listen_on_loopback(0);
    ASSERT_TRUE(listening);
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        TcpStream client = connect_to("127.0.0.1:" + std::to_string(listening->address.port));
        std::optional<Accepted> accepted;
        ASSERT_TRUE(wait_until([&] {
            return (accepted = accept_connection(listening->socket).value_or(std::nullopt)).has_value();
        }));
        if (reset) reset_on_close(client);
        client.reset();
        EXPECT_TRUE(
            wait_until([&] { return peer_owner(accepted->peer, accepted->local) == PeerOwner::Gone; }));
    }
}

}  // namespace
}  // namespace kiv::test
