// Points the application's outside endpoints at the simulated internet for one test: writes
// the "endpoints" object into settings.json of the current LARKWAY_HOME (use a TempHome) and
// makes the endpoints record and the TLS trust pick it up at once.
#pragma once

#include <filesystem>

#include "core/json_text.h"
#include "test_ca.h"

namespace larkway::test {

// Lays `overrides` (e.g. {"releases": server.base_url()}) over the "endpoints" object of
// settings.json, keeping the file's other keys, then reloads the endpoints record.
void set_endpoints(const Json& overrides);

// Writes the CA's certificate into the app folder and makes it the only trusted root.
// Returns the bundle's path.
std::filesystem::path trust_test_ca(const TestCa& ca);

}  // namespace larkway::test
