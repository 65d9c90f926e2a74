// The macOS proxy setting: networksetup, run for real.
#include "connection/sysproxy.h"
#include "connection/sysproxy_networksetup.h"
#include "core/errors.h"

namespace larkway::connection::sysproxy {
namespace {

networksetup::NetworkSetup tool() {
    return networksetup::NetworkSetup(engine::run_captured);
}

}  // namespace

Json default_bypass() {
    return networksetup::default_bypass();
}

Json snapshot() {
    return tool().snapshot();
}

std::optional<int> local_target() {
    return tool().local_target();
}

Json enable(const std::string& host, int port, const Json& bypass) {
    return tool().enable(host, port, bypass.is_null() ? default_bypass() : bypass);
}

void restore(const Json& previous) {
    tool().restore(previous);
}

Json carry(const Json& previous) {
    try {
        return tool().carry(previous);
    } catch (const IoError&) {
        return previous;
    }
}

}  // namespace larkway::connection::sysproxy
