// The reachability prefilter of a scan: a plain TCP connection to every node's server before
// any engine starts. Hundreds of probes run at once on the calling thread; names are looked
// up without blocking (c-ares) inside each probe's time limit, and a node whose name leads
// into the user's own computer or network is dropped like such an address would be.
#pragma once

#include <string>
#include <vector>

#include "core/models.h"

namespace larkway::probing {

// Protocols whose servers speak UDP: the prefilter makes no TCP connection for them (it only
// looks their names up, to drop those that lead into the local network).
inline const std::vector<std::string> UDP_PROTOCOLS = {"tuic", "hysteria2", "wireguard"};

bool is_udp_protocol(const std::string& protocol);

// The nodes whose server accepted a TCP connection within `timeout` seconds (the name look-up
// included; every address of the name is tried, each within its share of what is left), plus
// the UDP-protocol nodes, in input order. At most `permits` probes at once. Never throws for
// a node: every problem reaching a server makes it unreachable. The nodes are taken by value,
// so a caller that has no more use for them hands them over instead of having them copied.
std::vector<Node> filter_reachable(std::vector<Node> nodes, int permits = 300,
                                   double timeout = 3.0);

}  // namespace larkway::probing
