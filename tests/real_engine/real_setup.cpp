#include "real_setup.h"

#include <filesystem>

#include "app_setup.h"
#include "connection/connector.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/process_guard.h"
#include "proxy_settings.h"

namespace larkway::test {

namespace {

// The world's nodes as the cache's results, before the world's records exist as members.
std::vector<Node> cached(const RealWorld& world) {
    reset_proxy_settings();
    std::vector<Node> records = world.records();
    std::vector<Result> results;
    for (std::size_t i = 0; i < records.size(); ++i)
        results.push_back(working_result(records[i], 100.0 + 10.0 * i));
    state::save_results(results);
    return records;
}

}  // namespace

RealSetup::RealSetup(RealWorldOptions options)
    : world(std::move(options)), records(cached(world)) {}

RealSetup::~RealSetup() {
    connection::Connector().stop();
}

bool engine_running() {
    namespace fs = std::filesystem;
    for (const auto& entry : engine::process_guard::processes()) {
        auto image = engine::process_guard::image_path(entry.pid);
        if (image && fs::path(*image) == paths::engine_file()) return true;
    }
    return false;
}

}  // namespace larkway::test
