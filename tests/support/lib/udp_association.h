// The server side of a SOCKS5 UDP association as the simulated nodes and the engine stand-in
// both keep it: the relay socket the client sends its datagrams to, and the client's address,
// learned from its first well-formed datagram; answers go back to that address. Test code only.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "socks_wire.h"

namespace larkway::test {

class UdpAssociation {
  public:
    explicit UdpAssociation(Fd relay);

    int relay_fd() const { return relay_.get(); }

    // One datagram from the client, pointing into the association's buffer: valid until the
    // next read.
    struct Datagram {
        HostPort dst;
        const uint8_t* packet = nullptr;  // as the client sent it, SOCKS header included
        size_t packet_size = 0;
        const uint8_t* payload = nullptr;
        size_t payload_size = 0;
    };
    // Reads one datagram off the relay socket; nullopt when it is not a well-formed,
    // unfragmented SOCKS datagram (it is dropped).
    std::optional<Datagram> receive();

    // Reads one datagram off `sock` and passes it to the client under a SOCKS header that
    // names its sender. Dropped while the client is not known yet.
    void answer_from(int sock);
    // Reads one datagram that already carries its SOCKS header off the connected socket
    // `sock` (a node's own relay) and passes it to the client as it is.
    void forward_from(int sock);

  private:
    Fd relay_;
    std::vector<uint8_t> buf_;
    sockaddr_in client_{};
    bool have_client_ = false;
};

// Looks at the association's TCP control connection after poll reported `revents` on it:
// true once it has ended, which ends the association (a stray byte on it is dropped).
bool control_ended(int ctl, short revents);

}  // namespace larkway::test
