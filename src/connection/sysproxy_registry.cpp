#include "connection/sysproxy_registry.h"

#include <charconv>
#include <string>
#include <vector>

#include "connection/sysproxy.h"

namespace larkway::connection::sysproxy::registry {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void write(Store& store, std::uint32_t enable, const std::string& server,
           const std::string& bypass) {
    store.set_dword("ProxyEnable", enable);
    store.set_text("ProxyServer", server);
    store.set_text("ProxyOverride", bypass);
    store.notify();
}

}  // namespace

std::string default_bypass() {
    std::string text = "localhost;127.*;10.*";
    for (int i = 16; i <= 31; ++i) text += ";172." + std::to_string(i) + ".*";
    return text + ";192.168.*;<local>";
}

std::optional<int> local_target_of(const std::string& proxy_server) {
    std::string_view rest = proxy_server;
    while (!rest.empty()) {
        size_t end = 0;
        while (end < rest.size() && rest[end] != ';' && !is_blank(rest[end])) ++end;
        std::string_view part = rest.substr(0, end);
        rest.remove_prefix(end < rest.size() ? end + 1 : end);
        if (part.empty()) continue;
        if (size_t eq = part.find('='); eq != std::string_view::npos) part.remove_prefix(eq + 1);
        size_t colon = part.rfind(':');
        if (colon == std::string_view::npos) continue;
        std::string_view host = part.substr(0, colon), port = part.substr(colon + 1);
        while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
        while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
        if (!is_local_host(std::string(host)) || port.empty() ||
            port.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        int value = 0;
        auto [p, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error == std::errc() && p == port.data() + port.size()) return value;
    }
    return std::nullopt;
}

Json snapshot(Store& store) {
    Json snap = Json::object();
    snap["ProxyEnable"] = store.get_dword("ProxyEnable").value_or(0) != 0 ? 1 : 0;
    snap["ProxyServer"] = store.get_text("ProxyServer").value_or("");
    snap["ProxyOverride"] = store.get_text("ProxyOverride").value_or("");
    Json absent = Json::array();
    if (!store.get_dword("ProxyEnable")) absent.push_back("ProxyEnable");
    for (const char* name : {"ProxyServer", "ProxyOverride"})
        if (!store.get_text(name)) absent.push_back(name);
    if (!absent.empty()) snap["absent"] = std::move(absent);
    return snap;
}

std::optional<int> local_target(Store& store) {
    Json snap = snapshot(store);
    if (snap["ProxyEnable"] == 0) return std::nullopt;
    return local_target_of(snap["ProxyServer"].get<std::string>());
}

Json enable(Store& store, const std::string& host, int port, const std::string& bypass) {
    Json before = snapshot(store);
    write(store, 1, host + ":" + std::to_string(port), bypass);
    return before;
}

void restore(Store& store, const Json& previous) {
    auto number = [&](const char* key) -> std::uint32_t {
        if (!previous.is_object()) return 0;
        auto it = previous.find(key);
        return it != previous.end() && it->is_number_integer() && it->get<long long>() != 0 ? 1 : 0;
    };
    auto text = [&](const char* key) -> std::string {
        if (!previous.is_object()) return {};
        auto it = previous.find(key);
        return it != previous.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Values the snapshot says were not there go again (a snapshot from before it said so,
    // or none at all, leaves every value written).
    std::vector<std::string> absent;
    if (previous.is_object()) {
        auto it = previous.find("absent");
        if (it != previous.end() && it->is_array())
            for (const Json& name : *it)
                if (name == "ProxyEnable" || name == "ProxyServer" || name == "ProxyOverride")
                    absent.push_back(name.get<std::string>());
    }
    store.set_dword("ProxyEnable", number("ProxyEnable"));
    store.set_text("ProxyServer", text("ProxyServer"));
    store.set_text("ProxyOverride", text("ProxyOverride"));
    for (const std::string& name : absent) store.remove(name);
    store.notify();
}

}  // namespace larkway::connection::sysproxy::registry
