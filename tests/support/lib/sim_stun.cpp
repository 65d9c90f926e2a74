#include "sim_stun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace larkway::test {

namespace stun {

namespace {
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xff));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v & 0xffff));
}
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}
}  // namespace

std::vector<uint8_t> binding_request(const uint8_t transaction_id[12]) {
    std::vector<uint8_t> out;
    put16(out, BINDING_REQUEST);
    put16(out, 0);
    put32(out, MAGIC_COOKIE);
    out.insert(out.end(), transaction_id, transaction_id + 12);
    return out;
}

std::vector<uint8_t> binding_response(const uint8_t* request, const sockaddr_in& mapped) {
    std::vector<uint8_t> out;
    put16(out, BINDING_SUCCESS);
    put16(out, 12);
    put32(out, MAGIC_COOKIE);
    out.insert(out.end(), request + 8, request + 20);
    put16(out, XOR_MAPPED_ADDRESS);
    put16(out, 8);
    out.push_back(0);
    out.push_back(0x01);  // IPv4
    put16(out, static_cast<uint16_t>(ntohs(mapped.sin_port) ^ (MAGIC_COOKIE >> 16)));
    put32(out, ntohl(mapped.sin_addr.s_addr) ^ MAGIC_COOKIE);
    return out;
}

std::optional<std::string> mapped_address(const uint8_t* message, size_t n) {
    if (n < HEADER_SIZE || get16(message) != BINDING_SUCCESS || get32(message + 4) != MAGIC_COOKIE)
        return std::nullopt;
    size_t end = HEADER_SIZE + get16(message + 2);
    if (end > n) return std::nullopt;
    for (size_t at = HEADER_SIZE; at + 4 <= end;) {
        uint16_t type = get16(message + at), len = get16(message + at + 2);
        if (at + 4 + len > end) return std::nullopt;
        if (type == XOR_MAPPED_ADDRESS && len >= 8 && message[at + 5] == 0x01) {
            uint16_t port = static_cast<uint16_t>(get16(message + at + 6) ^ (MAGIC_COOKIE >> 16));
            in_addr addr{};
            addr.s_addr = htonl(get32(message + at + 8) ^ MAGIC_COOKIE);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &addr, text, sizeof text);
            return std::string(text) + ":" + std::to_string(port);
        }
        at += 4 + ((len + 3u) & ~3u);  // attributes are padded to four bytes
    }
    return std::nullopt;
}

}  // namespace stun

SimStun::SimStun(const std::string& address) : address_(address) {
    socket_ = bind_udp(address, 0);
    port_ = local_port(socket_.get());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
    thread_ = std::make_unique<SmallThread>([this] { loop(); });
}

SimStun::~SimStun() {
    stop();
}

void SimStun::stop() {
    if (!thread_) return;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &byte, 1);
    thread_.reset();  // joins
}

std::string SimStun::endpoint() const {
    return address_ + ":" + std::to_string(port_);
}

void SimStun::set_reply_bytes(std::optional<size_t> n) {
    std::lock_guard lock(mutex_);
    reply_bytes_ = n;
}

std::vector<std::string> SimStun::sources() const {
    std::lock_guard lock(mutex_);
    return sources_;
}

void SimStun::loop() {
    std::vector<uint8_t> buf(2048);
    for (;;) {
        pollfd p[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) return;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(socket_.get(), buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
        // Only a well-formed Binding request gets an answer, as from a real server.
        if (n < static_cast<ssize_t>(stun::HEADER_SIZE) ||
            (buf[0] << 8 | buf[1]) != stun::BINDING_REQUEST ||
            std::memcmp(buf.data() + 4, "\x21\x12\xA4\x42", 4) != 0)
            continue;
        ++requests_;
        std::optional<size_t> limit;
        {
            std::lock_guard lock(mutex_);
            sources_.push_back(address_text(from));
            limit = reply_bytes_;
        }
        auto reply = stun::binding_response(buf.data(), from);
        if (limit) reply.resize(*limit, 0);
        if (reply.empty()) continue;
        ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 len);
    }
}

}  // namespace larkway::test
