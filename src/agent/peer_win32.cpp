// winsock2.h must come before windows.h and the IP helper headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "agent/handle_win32.hpp"
#include "agent/peer.hpp"

namespace kiv::agent {

namespace {

// The user SID of a process's token, as bytes; absent when the process or its token cannot be opened.
std::optional<std::vector<unsigned char>> process_user(HANDLE process) {
    OwnedHandle token;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token.handle)) return std::nullopt;
    DWORD size = 0;
    ::GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.handle, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(sid)) return std::nullopt;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

// The pid owning the IPv4 socket whose local end is `peer` and remote end `local`; 0 when
// the table has no such row or the row has no owner (a closed socket).
DWORD owning_pid(const SocketAddress& peer, const SocketAddress& local) {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        buffer.resize(size);
        const DWORD result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                                   AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        if (result == NO_ERROR) break;
        // The table may grow between the size query and the read.
        if (result != ERROR_INSUFFICIENT_BUFFER) return 0;
        if (attempt == 3) return 0;
    }
    if (buffer.size() < sizeof(DWORD)) return 0;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    DWORD peer_address = 0;
    DWORD local_address = 0;
    std::memcpy(&peer_address, peer.bytes.data(), 4);
    std::memcpy(&local_address, local.bytes.data(), 4);
    DWORD owner = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr != peer_address || row.dwRemoteAddr != local_address) continue;
        if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != peer.port ||
            ::ntohs(static_cast<u_short>(row.dwRemotePort)) != local.port) {
            continue;
        }
        if (row.dwOwningPid == 0) continue;
        // Two live rows for one connection that name different processes: trust neither.
        if (owner != 0 && owner != row.dwOwningPid) return 0;
        owner = row.dwOwningPid;
    }
    return owner;
}

}  // namespace

PeerOwner peer_owner(const SocketAddress& peer, const SocketAddress& local) {
    if (peer.is_v6 || local.is_v6) return PeerOwner::Unknown;
    const DWORD pid = owning_pid(peer, local);
    if (pid == 0) return PeerOwner::Unknown;
    if (pid == ::GetCurrentProcessId()) return PeerOwner::Own;
    OwnedHandle process;
    process.handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process.handle == nullptr) return PeerOwner::Unknown;
    const auto theirs = process_user(process.handle);
    const auto ours = process_user(::GetCurrentProcess());
    if (!theirs || !ours) return PeerOwner::Unknown;
    return *theirs == *ours ? PeerOwner::Own : PeerOwner::Other;
}

}  // namespace kiv::agent
