// What the connection tests on the real engine share: an app folder of their own, a world of
// real protocol servers, the real engine as the application's, and the world's nodes as the
// cache's working results (best first, in node order) with the desktop's proxy setting at its
// default; the connection is ended before the world goes.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "core/models.h"
#include "real_world.h"
#include "temp_home.h"

namespace larkway::test {

struct RealSetup {
    explicit RealSetup(RealWorldOptions options);
    ~RealSetup();  // ends the connection (this app folder's engine) first
    RealSetup(const RealSetup&) = delete;
    RealSetup& operator=(const RealSetup&) = delete;

    TempHome home;
    RealWorld world;
    UseRealEngine engine;
    std::vector<Node> records;  // the world's links as the parser reads them, in node order
};

// A fixture around RealSetup, its parts under their own names.
class RealEngineTest : public ::testing::Test {
  protected:
    explicit RealEngineTest(RealWorldOptions options)
        : setup_(std::move(options)),
          home(setup_.home),
          world(setup_.world),
          records(setup_.records) {}

  private:
    RealSetup setup_;

  protected:
    TempHome& home;
    RealWorld& world;
    std::vector<Node>& records;
};

// Whether an engine of the current app folder is running.
bool engine_running();

}  // namespace larkway::test
