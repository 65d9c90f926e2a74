#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "engine/port_owner.h"

namespace larkway::engine {
namespace {

constexpr const char* LISTEN = "0A";

// The socket inodes of TCP listeners on the port in one of the kernel's tables: local address
// 127.0.0.1 or any address (IPv4), ::1, :: or the IPv4-mapped forms (IPv6).
bool listener_inodes(const char* table, int port, std::set<unsigned long>& inodes) {
    FILE* file = std::fopen(table, "re");
    if (!file) return false;
    char line[512];
    // The header line first.
    if (!std::fgets(line, sizeof line, file)) {
        std::fclose(file);
        return true;
    }
    while (std::fgets(line, sizeof line, file)) {
        char local[64], remote[64], state[8];
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line, " %*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state,
                        &inode) != 4)
            continue;
        if (std::string(state) != LISTEN || inode == 0) continue;
        std::string address(local);
        size_t colon = address.rfind(':');
        if (colon == std::string::npos) continue;
        if (std::strtol(address.c_str() + colon + 1, nullptr, 16) != port) continue;
        const std::string host = address.substr(0, colon);
        static const std::set<std::string> local_hosts = {"0100007F",
                                                          "00000000",
                                                          "00000000000000000000000001000000",
                                                          "00000000000000000000000000000000",
                                                          "0000000000000000FFFF00000100007F",
                                                          "0000000000000000FFFF000000000000"};
        if (local_hosts.contains(host)) inodes.insert(inode);
    }
    std::fclose(file);
    return true;
}

}  // namespace

std::optional<bool> listens_on(int pid, int port) {
    if (pid <= 0 || port <= 0) return false;
    std::set<unsigned long> inodes;
    bool read = listener_inodes("/proc/net/tcp", port, inodes);
    read = listener_inodes("/proc/net/tcp6", port, inodes) || read;
    if (!read) return std::nullopt;
    if (inodes.empty()) return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        // Gone, or another user's: a process that does not exist holds nothing.
        return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0
                   ? std::nullopt
                   : std::optional<bool>(false);
    }
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const std::string link = folder + "/" + entry->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.contains(inode)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace larkway::engine
