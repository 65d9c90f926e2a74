// The app folder's JSON files as a damaged disk or a hand edit may leave them: every loader
// reads any bytes without crashing, and what it read saves and reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/paths.h"
#include "core/state.h"
#include "fuzz_home.h"
#include "net/endpoints.h"
#include "probing/profile.h"
#include "sources/discovery.h"
#include "sources/source_stats.h"

using namespace larkway;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::make_home();
    paths::ensure_dirs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            files::write_atomic(paths::settings_file(), text);
            Json settings = state::load_settings(true);
            (void)Endpoints::from_settings(settings);
            state::save_settings(settings);
            if (state::load_settings(true) != settings) std::abort();
            break;
        }
        case 1: {
            files::write_atomic(paths::results_file(), text);
            auto loaded = state::load_results();
            state::save_results(loaded.results);
            if (state::load_results().results.size() != loaded.results.size()) std::abort();
            for (const Result& r : loaded.results) (void)r.protection();
            break;
        }
        case 2: {
            files::write_atomic(paths::source_stats_file(), text);
            Json stats = sources::source_stats::load();
            for (auto it = stats.begin(); it != stats.end(); ++it) {
                const Json& entry = sources::source_stats::entry(stats, it.key());
                (void)sources::source_stats::alive_rate(entry);
                (void)sources::source_stats::is_dead(entry);
            }
            sources::source_stats::save(stats);
            break;
        }
        case 3: {
            files::write_atomic(paths::profile_file(), text);
            auto profile = probing::profile::load();
            (void)probing::profile::summary(profile);
            (void)probing::profile::has_data(profile);
            probing::profile::save(profile);
            break;
        }
        default: {
            files::write_atomic(paths::discovered_file(), text);
            (void)sources::load_cached();
            break;
        }
    }
    return 0;
}
