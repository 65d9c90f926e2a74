// Tests hundreds of nodes at once: one engine process per batch of nodes, one local port per
// node, outbounds the engine refuses weeded out first. The checks of all batches share the
// run's check slots, which are worker threads: a node in its hold is an entry in a list, not a
// thread.
#pragma once

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "core/models.h"
#include "net/net.h"
#include "probing/prefilter.h"
#include "probing/tester.h"

namespace larkway::probing {

// Called once with each finished result; never called from two threads at once.
using ProgressCb = std::function<void(const Result&)>;

// One result per input node: batches in input order; within a batch the refused nodes first.
std::vector<Result> test_all(const std::filesystem::path& exe, const std::vector<Node>& nodes,
                             const TestOptions& options = {}, const ProgressCb& progress = {});

namespace detail {

// (accepted, refused) by the engine's offline check, bisecting when no outbound is named.
std::pair<std::vector<Node>, std::vector<Node>> drop_invalid(const std::filesystem::path& exe,
                                                             const std::vector<Node>& nodes);

}  // namespace detail
}  // namespace larkway::probing
