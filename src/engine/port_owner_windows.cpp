#include "engine/system_windows.h"

// After the system headers.
#include <iphlpapi.h>

#include <vector>

#include "engine/port_owner.h"

namespace larkway::engine {

std::optional<bool> listens_on(int pid, int port) {
    if (pid <= 0 || port <= 0) return false;
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the two calls.
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size > 0 ? size : sizeof(MIB_TCPTABLE_OWNER_PID));
        size = static_cast<DWORD>(buffer.size());
        rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER,
                                 0);
    }
    if (rc != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    bool unknown_owner = false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
        const DWORD address = ntohl(row.dwLocalAddr);
        if (address != INADDR_LOOPBACK && address != INADDR_ANY) continue;
        if (row.dwOwningPid == static_cast<DWORD>(pid)) return true;
        // Process 0 (the idle process) never listens: a table that names it cannot tell who
        // does (Wine 8 names it for every socket).
        if (row.dwOwningPid == 0) unknown_owner = true;
    }
    if (unknown_owner) return std::nullopt;
    return false;
}

}  // namespace larkway::engine
