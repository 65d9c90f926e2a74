// Running one test again inside network and mount namespaces of its own (`unshare -n -m`, as
// root), so what it changes (addresses, routes, the computer's resolver) never touches the
// machine's own. The test's SetUp calls run_here_or_in_namespace(): outside, that runs the
// current test again in the namespace, passes on its verdict and returns false (the outer
// test body does nothing more); inside, it lays the namespace out and returns true.
//
// Inside, loopback is up (the simulated internet lives there) and, when a resolver address
// is given, /etc/resolv.conf names only that address (bind-mounted over in the mount
// namespace): programs that ask the computer's resolver, the engine among them, ask there.
#pragma once

#include <string>

namespace larkway::test {

struct NamespaceLayout {
    std::string resolver = {};  // the computer's resolver inside; empty: unchanged
};

// Why this machine cannot run a test in a namespace, or empty.
std::string namespace_unavailable();

// See above. The caller skips the test first where namespace_unavailable() gives a reason.
bool run_here_or_in_namespace(const NamespaceLayout& layout = {});

}  // namespace larkway::test
