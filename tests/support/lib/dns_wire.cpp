#include "dns_wire.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <stdexcept>

namespace larkway::test {

std::string dns_query(const std::string& name, uint16_t id) {
    std::string q;
    q += static_cast<char>(id >> 8);
    q += static_cast<char>(id & 0xff);
    q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = std::min(name.find('.', start), name.size());
        q += static_cast<char>(dot - start);
        q += name.substr(start, dot - start);
        start = dot + 1;
    }
    q += std::string("\x00\x00\x01\x00\x01", 5);
    return q;
}

std::string dns_queried_name(const std::string& message) {
    std::string name;
    size_t at = 12;
    while (at < message.size() && message[at] != 0) {
        size_t n = static_cast<unsigned char>(message[at]);
        if (n > 63 || at + 1 + n > message.size()) return "";
        if (!name.empty()) name += '.';
        name += message.substr(at + 1, n);
        at += 1 + n;
    }
    return at < message.size() ? name : "";
}

std::string dns_answer(const std::string& query, const std::string& ipv4) {
    size_t end = 12;
    while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
    end += 5;  // the root label, type and class
    if (query.size() < 12 || end > query.size()) return "";
    in_addr address{};
    const bool a = query[end - 4] == 0 && query[end - 3] == 1 && !ipv4.empty() &&
                   ::inet_pton(AF_INET, ipv4.c_str(), &address) == 1;
    std::string r = query.substr(0, end);
    r[2] = '\x81';
    r[3] = '\x80';
    r[6] = 0;
    r[7] = a ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (a) {
        r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        r.append(reinterpret_cast<const char*>(&address), 4);
    }
    return r;
}

LoggingResolver::LoggingResolver(const std::string& address, uint16_t port)
    : socket_(bind_udp(address, port)) {
    thread_ = std::make_unique<SmallThread>([this] { serve(); });
}

LoggingResolver::~LoggingResolver() {
    stop_ = true;
    thread_.reset();
}

std::vector<std::string> LoggingResolver::names() const {
    std::lock_guard lock(mutex_);
    return names_;
}

void LoggingResolver::serve() {
    char buffer[1500];
    while (!stop_) {
        if (!wait_readable(socket_.get(), 0.1)) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) continue;
        const std::string query(buffer, static_cast<size_t>(n));
        {
            std::lock_guard lock(mutex_);
            names_.push_back(dns_queried_name(query));
        }
        const std::string answer = dns_answer(query, "");
        if (!answer.empty())
            ::sendto(socket_.get(), answer.data(), answer.size(), 0,
                     reinterpret_cast<const sockaddr*>(&from), from_len);
    }
}

}  // namespace larkway::test
