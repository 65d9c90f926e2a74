#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "engine/port_owner.h"

namespace larkway::engine {
namespace {

constexpr const char* LISTEN = "0A";
constexpr int TCP_LISTEN_STATE = 10;

// Whether a listener's local address (network order, as the kernel gives it) is 127.0.0.1 or
// every address, also in IPv6's forms (::1, ::, the IPv4-mapped ones).
bool local_listener(int family, const __be32 (&address)[4]) {
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (family == AF_INET) return address[0] == loopback || address[0] == 0;
    if (address[0] != 0 || address[1] != 0) return false;
    if (address[2] == 0) return address[3] == 0 || address[3] == htonl(1);
    return address[2] == htonl(0xffff) && (address[3] == loopback || address[3] == 0);
}

// The socket inodes of TCP listeners on the port, asked of the kernel's socket diagnostics:
// only listeners are sent, in binary, so the cost does not grow with the machine's
// connections (the text tables list every socket). False when the kernel does not answer.
bool diag_listener_inodes(int family, int port, std::set<unsigned long>& inodes) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << TCP_LISTEN_STATE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
        ::close(fd);
        return false;
    }
    alignas(nlmsghdr) char buffer[32768];
    bool ok = false, done = false;
    while (!done) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                ok = done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(m->id.idiag_sport) != port || m->idiag_inode == 0) continue;
            if (local_listener(m->idiag_family, m->id.idiag_src)) inodes.insert(m->idiag_inode);
        }
    }
    ::close(fd);
    return ok;
}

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

std::optional<std::set<unsigned long>> detail::local_listeners(int port, ListenerSource source) {
    std::set<unsigned long> inodes;
    if (source == ListenerSource::diagnostics) {
        const bool v4 = diag_listener_inodes(AF_INET, port, inodes);
        if (!v4 || !diag_listener_inodes(AF_INET6, port, inodes)) return std::nullopt;
        return inodes;
    }
    bool read = listener_inodes("/proc/net/tcp", port, inodes);
    read = listener_inodes("/proc/net/tcp6", port, inodes) || read;
    if (!read) return std::nullopt;
    return inodes;
}

std::optional<bool> listens_on(int pid, int port) {
    if (pid <= 0 || port <= 0) return false;
    // A system without socket diagnostics: the text tables say the same, more slowly.
    auto listeners = detail::local_listeners(port, detail::ListenerSource::diagnostics);
    if (!listeners) listeners = detail::local_listeners(port, detail::ListenerSource::tables);
    if (!listeners) return std::nullopt;
    const std::set<unsigned long>& inodes = *listeners;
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
