// The small probes the verified connect, the health watch and the background rescans send
// through the local port: does traffic pass, through which exit, steadily, through the second
// tunnel.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/models.h"

namespace larkway::connection {

// Whether the health URL answers 200 or 204 through the local proxy on `port`.
bool proxy_alive(int port, double timeout = 8.0, const std::stop_token& stop = {});

// The exit address the CDN's trace sees through the local proxy; "" on any failure.
std::string exit_ip(int port, double timeout = 10.0, const std::stop_token& stop = {});

// Whether traffic leaves through the second tunnel: the exit address is known and is neither
// a pool node's own exit nor a pool node's host.
bool via_second_hop(int port, const std::vector<Result>& pool, const std::stop_token& stop = {});

// How the steady-traffic test probes: `checks` probes, `gap` seconds before each but the
// first, each with `timeout`.
struct StableProbe {
    int checks = 2;
    double gap = 4.0;
    double timeout = 12.0;
};
// A stop request ends it at once with false.
bool traffic_stable(int port, const StableProbe& probe = {}, const std::stop_token& stop = {});

// The engine looks a second hop's peer up by name only once its own port is open, and until
// the tunnel stands every request through it fails: waits, within `timeout_s`, for the first
// request that gets through.
bool hop_ready(int port, double timeout_s, const std::stop_token& stop = {});

}  // namespace larkway::connection
