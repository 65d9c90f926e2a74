#include "net/endpoints.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/files.h"
#include "core/paths.h"

namespace larkway {

namespace {

void take_text(const Json& overrides, const char* key, std::string& field) {
    auto it = overrides.find(key);
    if (it != overrides.end() && it->is_string()) field = it->get<std::string>();
}

void take_texts(const Json& overrides, const char* key, std::vector<std::string>& field) {
    auto it = overrides.find(key);
    if (it == overrides.end()) return;
    if (it->is_string()) {
        field = {it->get<std::string>()};
        return;
    }
    if (!it->is_array()) return;
    std::vector<std::string> values;
    for (const auto& item : *it) {
        if (!item.is_string()) return;  // a mixed list is a mistake: keep the defaults
        values.push_back(item.get<std::string>());
    }
    field = std::move(values);
}

Endpoints load() {
    auto text = files::read(paths::settings_file());
    if (!text) return Endpoints{};
    Json settings = json_text::parse_or_discarded(files::strip_bom(*text));
    if (settings.is_discarded()) return Endpoints{};
    return Endpoints::from_settings(settings);
}

// Records handed out are never freed: a reload must not pull a record from under a reader
// that still holds the reference it got earlier. Reloads happen only in tests.
std::mutex holder_mutex;
std::vector<std::unique_ptr<Endpoints>> holder;
std::atomic<const Endpoints*> current{nullptr};

}  // namespace

Endpoints Endpoints::from_settings(const Json& settings) {
    Endpoints e;
    if (!settings.is_object()) return e;
    auto it = settings.find("endpoints");
    if (it == settings.end() || !it->is_object()) return e;
    const Json& o = *it;
    take_text(o, "health", e.health);
    take_text(o, "health_8080", e.health_8080);
    take_text(o, "speed", e.speed);
    take_text(o, "trace", e.trace);
    take_text(o, "geo_primary", e.geo_primary);
    take_text(o, "geo_secondary", e.geo_secondary);
    take_texts(o, "ru_sites", e.ru_sites);
    take_text(o, "stun", e.stun);
    take_text(o, "github_api", e.github_api);
    take_text(o, "jsdelivr", e.jsdelivr);
    take_text(o, "raw_files", e.raw_files);
    take_text(o, "releases", e.releases);
    take_text(o, "warp_api", e.warp_api);
    take_text(o, "warp_peer", e.warp_peer);
    take_text(o, "dns_remote", e.dns_remote);
    take_text(o, "dns_local", e.dns_local);
    take_text(o, "ca_bundle", e.ca_bundle);
    take_texts(o, "test_addresses", e.test_addresses);
    return e;
}

const Endpoints& endpoints() {
    if (const Endpoints* e = current.load(std::memory_order_acquire)) return *e;
    std::lock_guard lock(holder_mutex);
    if (const Endpoints* e = current.load(std::memory_order_acquire)) return *e;
    holder.push_back(std::make_unique<Endpoints>(load()));
    current.store(holder.back().get(), std::memory_order_release);
    return *holder.back();
}

bool node_address_refused(const IpAddress& address) {
    if (!is_local(address)) return false;
    for (const std::string& text : endpoints().test_addresses) {
        auto prefix = parse_prefix(text);
        if (prefix && prefix->contains(address)) return false;
    }
    return true;
}

void reload_endpoints() {
    std::lock_guard lock(holder_mutex);
    holder.push_back(std::make_unique<Endpoints>(load()));
    current.store(holder.back().get(), std::memory_order_release);
}

}  // namespace larkway
