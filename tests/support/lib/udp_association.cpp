#include "udp_association.h"

#include <poll.h>
#include <sys/socket.h>

#include <utility>

namespace larkway::test {

UdpAssociation::UdpAssociation(Fd relay) : relay_(std::move(relay)), buf_(65536) {}

std::optional<UdpAssociation::Datagram> UdpAssociation::receive() {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(relay_.get(), buf_.data(), buf_.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
    Datagram d;
    size_t offset = 0;
    if (n <= 0 || !socks5::udp_unpack(buf_.data(), static_cast<size_t>(n), d.dst, offset))
        return std::nullopt;
    if (!have_client_) {
        client_ = from;
        have_client_ = true;
    }
    d.packet = buf_.data();
    d.packet_size = static_cast<size_t>(n);
    d.payload = buf_.data() + offset;
    d.payload_size = static_cast<size_t>(n) - offset;
    return d;
}

void UdpAssociation::answer_from(int sock) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(sock, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 || !have_client_) return;
    auto packed = socks5::udp_pack(HostPort{address_text(from), address_port(from)}, buf_.data(),
                                   static_cast<size_t>(n));
    ::sendto(relay_.get(), packed.data(), packed.size(), 0, reinterpret_cast<sockaddr*>(&client_),
             sizeof client_);
}

void UdpAssociation::forward_from(int sock) {
    ssize_t n = ::recv(sock, buf_.data(), buf_.size(), 0);
    if (n <= 0 || !have_client_) return;
    ::sendto(relay_.get(), buf_.data(), static_cast<size_t>(n), 0,
             reinterpret_cast<sockaddr*>(&client_), sizeof client_);
}

bool control_ended(int ctl, short revents) {
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return false;
    char c;
    return ::recv(ctl, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace larkway::test
