// The engine the real-engine tests run is the pinned release's version, built from its module.
#include <gtest/gtest.h>

#include "engine/process.h"

namespace larkway {
namespace {

TEST(RealEngine, TheBuiltEngineReportsThePinnedVersion) {
    auto result =
        engine::run({LARKWAY_REAL_ENGINE_PATH, "version"},
                    engine::StartOptions{engine::Output::Capture, engine::Output::Discard}, 30.0);
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.rfind("sing-box version 1.13.19\n", 0), 0u) << result.out;
}

}  // namespace
}  // namespace larkway
