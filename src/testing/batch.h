// Tests hundreds of nodes at once: one engine process per batch of nodes, one local port per
// node, with unreachable servers and outbounds the engine refuses weeded out first.
#pragma once

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "core/models.h"
#include "sources/net.h"
#include "testing/tester.h"

namespace larkway::testing {

// Called once with each finished result; never called from two threads at once.
using ProgressCb = std::function<void(const Result&)>;

// Protocols whose servers speak UDP: the TCP prefilter passes them unprobed.
inline const std::vector<std::string> _UDP_PROTOCOLS = {"tuic", "hysteria2", "wireguard"};

// The nodes whose server accepted a TCP connection, plus every UDP-protocol node, in order.
std::vector<Node> filter_reachable(const std::vector<Node>& nodes, int permits = 300,
                                   double timeout = 3.0);

// One result per input node: batches in input order; within a batch the refused nodes first.
std::vector<Result> test_all(const std::filesystem::path& exe, const std::vector<Node>& nodes,
                             const TestOptions& options = {}, const ProgressCb& progress = {});

std::vector<Result> _test_batch(const std::filesystem::path& exe, const std::vector<Node>& batch,
                                const TestOptions& options, net::Client& client,
                                CheckSlots& slots, const ProgressCb& progress);

// (accepted, refused) by the engine's offline check, bisecting when no outbound is named.
std::pair<std::vector<Node>, std::vector<Node>> _drop_invalid(const std::filesystem::path& exe,
                                                              const std::vector<Node>& nodes);

}  // namespace larkway::testing
