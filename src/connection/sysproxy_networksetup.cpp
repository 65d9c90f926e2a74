#include "connection/sysproxy_networksetup.h"

#include <charconv>

#include "connection/sysproxy.h"
#include "core/errors.h"
#include "core/logs.h"
#include "core/text.h"

namespace larkway::connection::sysproxy::networksetup {
namespace {

// The two proxies, always in this order.
constexpr const char* KINDS[][2] = {{"web", "webproxy"}, {"secure", "securewebproxy"}};

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

int port_of(std::string_view text) {
    int port = 0;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size() ? port : 0;
}

const logs::Logger& log() {
    return logs::get("sysproxy");
}

std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& item : list)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

Json default_bypass() {
    return Json::array({"localhost", "127.0.0.1", "::1", "*.local", "169.254/16", "10.0.0.0/8",
                        "172.16.0.0/12", "192.168.0.0/16"});
}

std::string NetworkSetup::run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    engine::RunResult result = runner_(argv, TIMEOUT_S);
    if (result.timed_out) throw IoError("networksetup " + args.front() + ": не ответил за 10 с");
    if (result.exit_code != 0) {
        std::string_view why = text::trim(result.err.empty() ? result.out : result.err);
        throw IoError("networksetup " + args.front() + ": " + std::string(why));
    }
    return result.out;
}

std::vector<std::string> NetworkSetup::services() {
    std::vector<std::string> out;
    const std::string listing = run({"-listallnetworkservices"});
    auto lines = lines_of(listing);
    for (size_t i = 1; i < lines.size(); ++i) {  // the first line explains the asterisks
        std::string_view line = text::trim(lines[i]);
        if (line.empty() || line.front() == '*') continue;
        out.emplace_back(line);
    }
    return out;
}

Json NetworkSetup::read_proxy(const std::string& service, const std::string& word) {
    Json proxy = {{"enabled", false}, {"server", ""}, {"port", 0}};
    const std::string answer = run({"-get" + word, service});
    for (std::string_view line : lines_of(answer)) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = text::lower(text::trim(line.substr(0, colon)));
        std::string_view value = text::trim(line.substr(colon + 1));
        if (key == "enabled") proxy["enabled"] = text::lower(value) == "yes";
        if (key == "server") proxy["server"] = std::string(value);
        if (key == "port") proxy["port"] = port_of(value);
    }
    return proxy;
}

std::vector<std::string> NetworkSetup::bypass(const std::string& service) {
    std::string out = run({"-getproxybypassdomains", service});
    // A service without bypass domains gets a sentence, not an empty answer.
    if (out.find("aren't any") != std::string::npos) return {};
    std::vector<std::string> entries;
    for (std::string_view line : lines_of(out)) {
        std::string_view entry = text::trim(line);
        if (!entry.empty()) entries.emplace_back(entry);
    }
    return entries;
}

Json NetworkSetup::read_auto_proxy(const std::string& service) {
    Json proxy = {{"url", ""}, {"enabled", false}};
    const std::string answer = run({"-getautoproxyurl", service});
    for (std::string_view line : lines_of(answer)) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = text::lower(text::trim(line.substr(0, colon)));
        std::string_view value = text::trim(line.substr(colon + 1));
        if (key == "url" && value != "(null)") proxy["url"] = std::string(value);
        if (key == "enabled") proxy["enabled"] = text::lower(value) == "yes";
    }
    return proxy;
}

bool NetworkSetup::read_discovery(const std::string& service) {
    const std::string answer = run({"-getproxyautodiscovery", service});
    for (std::string_view line : lines_of(answer)) {
        size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            text::lower(text::trim(line.substr(0, colon))) == "auto proxy discovery")
            return text::lower(text::trim(line.substr(colon + 1))) == "on";
    }
    return false;
}

void NetworkSetup::set_bypass(const std::string& service, const std::vector<std::string>& entries) {
    std::vector<std::string> args{"-setproxybypassdomains", service};
    if (entries.empty())
        args.push_back("Empty");
    else
        args.insert(args.end(), entries.begin(), entries.end());
    run(args);
}

Json NetworkSetup::snapshot() {
    Json services_json = Json::object();
    for (const std::string& service : services()) {
        Json entry = Json::object();
        for (const auto& kind : KINDS) entry[kind[0]] = read_proxy(service, kind[1]);
        entry["bypass"] = bypass(service);
        entry["auto"] = read_auto_proxy(service);
        entry["discovery"] = read_discovery(service);
        services_json[service] = std::move(entry);
    }
    return Json{{"services", std::move(services_json)}};
}

std::optional<int> NetworkSetup::local_target() {
    Json snap = snapshot();
    for (const auto& [service, entry] : snap["services"].items()) {
        for (const auto& kind : KINDS) {
            const Json& proxy = entry[kind[0]];
            if (proxy.value("enabled", false) && is_local_host(proxy.value("server", "")) &&
                proxy.value("port", 0) != 0)
                return proxy.value("port", 0);
        }
    }
    return std::nullopt;
}

Json NetworkSetup::enable(const std::string& host, int port, const Json& bypass_list) {
    Json before = snapshot();
    for (const auto& [service, entry] : before["services"].items()) {
        for (const auto& kind : KINDS) {
            run({std::string("-set") + kind[1], service, host, std::to_string(port)});
            run({std::string("-set") + kind[1] + "state", service, "on"});
        }
        set_bypass(service, texts_of(bypass_list));
        if (entry.value("auto", Json::object()).value("enabled", false))
            run({"-setautoproxystate", service, "off"});
        if (entry.value("discovery", false)) run({"-setproxyautodiscovery", service, "off"});
    }
    return before;
}

void NetworkSetup::restore(const Json& previous) {
    const Json saved =
        previous.is_object() && previous.contains("services") && previous["services"].is_object()
            ? previous["services"]
            : Json::object();
    for (const std::string& service : services()) {
        auto it = saved.find(service);
        const Json* entry = it != saved.end() && it->is_object() ? &*it : nullptr;
        for (const auto& kind : KINDS) {
            Json proxy = entry && entry->contains(kind[0]) ? (*entry)[kind[0]] : Json::object();
            std::string server = proxy.is_object() ? proxy.value("server", "") : "";
            int port = proxy.is_object() ? proxy.value("port", 0) : 0;
            bool enabled = proxy.is_object() && proxy.value("enabled", false);
            if (!server.empty() && port != 0)
                run({std::string("-set") + kind[1], service, server, std::to_string(port)});
            run({std::string("-set") + kind[1] + "state", service, enabled ? "on" : "off"});
        }
        if (entry) set_bypass(service, texts_of(entry->value("bypass", Json::array())));
        if (entry) restore_automatic(service, *entry);
    }
}

Json NetworkSetup::carry(const Json& previous) {
    if (!previous.is_object() || !previous.contains("services") ||
        !previous["services"].is_object())
        return previous;
    Json out = previous;
    for (const std::string& service : services()) {
        auto it = out["services"].find(service);
        if (it == out["services"].end() || !it->is_object()) continue;
        if (it->contains("auto")) {
            Json now = read_auto_proxy(service);
            if (now.value("enabled", false)) (*it)["auto"] = std::move(now);
        }
        if (it->contains("discovery") && read_discovery(service)) (*it)["discovery"] = true;
    }
    return out;
}

void NetworkSetup::restore_automatic(const std::string& service, const Json& entry) {
    if (auto it = entry.find("auto"); it != entry.end() && it->is_object()) {
        const bool enabled = it->value("enabled", false);
        const std::string url = it->value("url", "");
        Json now = read_auto_proxy(service);
        if (now.value("enabled", false)) {
            if (!enabled || now.value("url", "") != url)
                log().info("автоматический прокси службы " + service +
                           " включили, пока было подключено, — оставляю");
        } else if (enabled && !url.empty()) {
            if (now.value("url", "") != url)
                run({"-setautoproxyurl", service, url});  // also turns it on
            run({"-setautoproxystate", service, "on"});
        }
    }
    if (auto it = entry.find("discovery"); it != entry.end() && it->is_boolean()) {
        if (read_discovery(service)) {
            if (!it->get<bool>())
                log().info("поиск прокси в сети для службы " + service +
                           " включили, пока было подключено, — оставляю");
        } else if (it->get<bool>()) {
            run({"-setproxyautodiscovery", service, "on"});
        }
    }
}

}  // namespace larkway::connection::sysproxy::networksetup
