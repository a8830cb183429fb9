#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "agent/peer.hpp"
#include "common/kivery.hpp"

namespace kiv::agent {

namespace {

// The kernel prints each 32-bit word of an address as it lies in memory, in hexadecimal, and
// the port as a number.
std::string table_address(const SocketAddress& address, bool v6_table) {
    std::array<std::uint8_t, 16> bytes{};
    if (address.is_v6) {
        bytes = address.bytes;
    } else if (v6_table) {
        bytes[10] = 0xff;  // ::ffff:a.b.c.d, how a dual-stack socket sees an IPv4 peer
        bytes[11] = 0xff;
        std::memcpy(&bytes[12], address.bytes.data(), 4);
    } else {
        std::memcpy(bytes.data(), address.bytes.data(), 4);
    }
    const std::size_t words = v6_table ? 4 : 1;
    std::string text;
    char hex[16];
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        std::memcpy(&word, &bytes[i * 4], 4);
        std::snprintf(hex, sizeof hex, "%08X", word);
        text += hex;
    }
    std::snprintf(hex, sizeof hex, ":%04X", address.port);
    text += hex;
    return text;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The whitespace-separated fields of one line, up to `count`.
std::size_t split_fields(std::string_view line, std::string_view* fields, std::size_t count) {
    std::size_t found = 0;
    while (found < count) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
        fields[found++] = line.substr(0, end);
        line.remove_prefix(end);
    }
    return found;
}

TableOwner look_in(const char* file, const SocketAddress& peer, const SocketAddress& local, bool v6_table) {
    const std::optional<std::string> table = read_utf8_file(file);
    if (!table) return {};
    return find_in_tcp_table(*table, peer, local, v6_table);
}

}  // namespace

TableOwner find_in_tcp_table(std::string_view table, const SocketAddress& peer, const SocketAddress& local,
                             bool v6_table) {
    // An IPv4 peer never shows in the IPv6 table with an IPv6 listener's address, and so on:
    // the texts simply do not match.
    const std::string peer_text = table_address(peer, v6_table);
    const std::string local_text = table_address(local, v6_table);
    TableOwner owner;
    while (!table.empty()) {
        const std::size_t feed = table.find('\n');
        const std::string_view line = table.substr(0, feed);
        table.remove_prefix(feed == std::string_view::npos ? table.size() : feed + 1);
        // sl local rem st queues timer retrnsmt uid timeout inode
        std::string_view fields[10];
        if (split_fields(line, fields, 10) < 10) continue;
        if (fields[1] != peer_text || fields[2] != local_text) continue;
        const auto uid = parse_decimal(fields[7]);
        const auto inode = parse_decimal(fields[9]);
        if (!uid || !inode) continue;
        if (*inode == 0) {
            if (owner.match == TableMatch::None) owner.match = TableMatch::Closed;
            continue;
        }
        if (owner.match == TableMatch::Owned && owner.uid != *uid) return {TableMatch::Conflicting, 0};
        owner = {TableMatch::Owned, static_cast<std::uint32_t>(*uid)};
    }
    return owner;
}

PeerOwner peer_owner(const SocketAddress& peer, const SocketAddress& local) {
    TableOwner owner = look_in("/proc/net/tcp", peer, local, false);
    // A dual-stack socket that reached an IPv4 listener is listed in the IPv6 table.
    if (owner.match != TableMatch::Owned) {
        const TableOwner v6 = look_in("/proc/net/tcp6", peer, local, true);
        if (v6.match == TableMatch::Owned || v6.match == TableMatch::Conflicting) owner = v6;
    }
    if (owner.match != TableMatch::Owned) return PeerOwner::Unknown;
    return owner.uid == ::geteuid() ? PeerOwner::Own : PeerOwner::Other;
}

}  // namespace kiv::agent
