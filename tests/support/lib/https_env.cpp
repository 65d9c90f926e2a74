#include "https_env.h"

#include "core/files.h"
#include "core/paths.h"
#include "net/endpoints.h"
#include "net/net.h"

namespace larkway::test {

void set_endpoints(const Json& overrides) {
    paths::ensure_dirs();
    Json settings = Json::object();
    if (auto text = files::read(paths::settings_file())) {
        Json parsed = json_text::parse_or_discarded(*text);
        if (parsed.is_object()) settings = parsed;
    }
    if (!settings.contains("endpoints") || !settings["endpoints"].is_object())
        settings["endpoints"] = Json::object();
    for (const auto& [key, value] : overrides.items()) settings["endpoints"][key] = value;
    files::write_atomic(paths::settings_file(), json_text::indented(settings, 2));
    reload_endpoints();
    net::reset_trust_for_tests();
}

std::filesystem::path trust_test_ca(const TestCa& ca) {
    paths::ensure_dirs();
    auto bundle = ca.write_bundle(paths::app_dir(), "test-ca.pem");
    set_endpoints(Json{{"ca_bundle", bundle.string()}});
    return bundle;
}

}  // namespace larkway::test
