#include "net/endpoints.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/paths.h"
#include "temp_home.h"

namespace larkway {
namespace {

TEST(EndpointsTest, SettingsOverridesLayOverTheDefaults) {
    const Endpoints defaults;
    Json settings = Json::parse(R"({
        "top": 8,
        "endpoints": {
            "health": "http://127.0.0.1:1/generate_204",
            "releases": "https://127.0.0.1:2",
            "ca_bundle": "/tmp/ca.pem",
            "stun": "127.0.0.1:3",
            "dns_remote": "127.0.0.4",
            "speed": 42,
            "trace": null,
            "geo_primary": ["x"],
            "unknown_key": "kept elsewhere"
        }
    })");
    Endpoints e = Endpoints::from_settings(settings);
    EXPECT_EQ(e.health, "http://127.0.0.1:1/generate_204");
    EXPECT_EQ(e.releases, "https://127.0.0.1:2");
    EXPECT_EQ(e.ca_bundle, "/tmp/ca.pem");
    EXPECT_EQ(e.stun, "127.0.0.1:3");
    EXPECT_EQ(e.dns_remote, "127.0.0.4");
    EXPECT_EQ(e.dns_local, defaults.dns_local);
    // Values of the wrong type leave the default in place.
    EXPECT_EQ(e.speed, defaults.speed);
    EXPECT_EQ(e.trace, defaults.trace);
    EXPECT_EQ(e.geo_primary, defaults.geo_primary);
    EXPECT_EQ(e.github_api, defaults.github_api);
    EXPECT_EQ(e.ru_sites, defaults.ru_sites);
}

TEST(EndpointsTest, LocalSitesTakeAListOrOneText) {
    const Endpoints defaults;
    struct Case {
        const char* value;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"(["http://127.0.0.1:5/", "http://127.0.0.1:6/"])",
         {"http://127.0.0.1:5/", "http://127.0.0.1:6/"}},
        {R"("http://127.0.0.1:7/")", {"http://127.0.0.1:7/"}},
        {R"([])", {}},
        {R"(["http://127.0.0.1:5/", 3])", defaults.ru_sites},
        {R"({"a": "b"})", defaults.ru_sites},
    };
    for (const auto& c : cases) {
        Json settings = {{"endpoints", {{"ru_sites", Json::parse(c.value)}}}};
        EXPECT_EQ(Endpoints::from_settings(settings).ru_sites, c.expected) << c.value;
    }
}

TEST(EndpointsTest, ShapesWithoutAnEndpointsObjectGiveTheDefaults) {
    const Endpoints defaults;
    for (const char* text :
         {"null", "[]", "\"x\"", R"({"endpoints": "x"})", R"({"endpoints": [1, 2]})", R"({})"}) {
        Endpoints e = Endpoints::from_settings(Json::parse(text));
        EXPECT_EQ(e.health, defaults.health) << text;
        EXPECT_EQ(e.ca_bundle, "") << text;
    }
}

TEST(EndpointsTest, RecordInForceIsReadFromTheSettingsFile) {
    test::TempHome home;
    paths::ensure_dirs();

    reload_endpoints();  // no file: the defaults
    EXPECT_EQ(endpoints().raw_files, Endpoints{}.raw_files);

    files::write_atomic(paths::settings_file(),
                        "\xEF\xBB\xBF{\"endpoints\": {\"raw_files\": \"http://127.0.0.1:9\"}}");
    EXPECT_EQ(endpoints().raw_files, Endpoints{}.raw_files);  // read once until reloaded
    const Endpoints& before = endpoints();
    reload_endpoints();
    EXPECT_EQ(endpoints().raw_files, "http://127.0.0.1:9");
    EXPECT_EQ(before.raw_files, Endpoints{}.raw_files);  // an earlier reference stays valid

    files::write_atomic(paths::settings_file(), "{not json");
    reload_endpoints();
    EXPECT_EQ(endpoints().raw_files, Endpoints{}.raw_files);
}

}  // namespace
}  // namespace larkway
