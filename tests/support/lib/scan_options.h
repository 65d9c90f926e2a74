// Check options for tests that scan through batch engines of the stand-in: one latency probe,
// no hold phase, and `timeout` seconds for each probe and each geolocation request. The
// engine's start-up time-out is generous: a loaded machine (sanitizers, parallel tests) can
// take seconds to start a 64-node engine, and only a start that is meant to fail waits it out.
#pragma once

#include "probing/tester.h"

namespace larkway::test {

inline larkway::probing::TestOptions quick_scan_options(double timeout) {
    return {.attempts = 1,
            .startup_timeout = 30.0,
            .request_timeout = timeout,
            .meta_timeout = timeout,
            .hold_s = 0};
}

}  // namespace larkway::test
