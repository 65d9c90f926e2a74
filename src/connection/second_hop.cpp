#include "connection/second_hop.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/ip_address.h"
#include "core/logs.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/process.h"
#include "net/endpoints.h"
#include "net/net.h"
#include "sources/parsers_text.h"

namespace larkway::connection::second_hop {
namespace {

// A WireGuard file is a few hundred bytes; anything near this is not one.
constexpr std::size_t CONF_MAX_BYTES = 1 << 20;

const char* const FIELDS[] = {
    "kind",      "label",     "private_key",    "addresses", "peer_public_key",
    "peer_host", "peer_port", "pre_shared_key", "reserved",  "mtu"};

[[noreturn]] void not_wireguard(const std::string& what) {
    throw SecondHopError("это не похоже на WireGuard-конфиг: нет " + what);
}

std::string in_quotes(std::string_view text) {
    return "'" + std::string(text) + "'";
}

using Section = std::map<std::string, std::string>;

// INI-style sections: "[Name]" headers, "key = value" (or "key: value") lines, whole-line
// comments starting with "#" or ";". Names are case-sensitive; repeated sections and keys
// merge, the later value winning.
std::map<std::string, Section> read_ini(std::string_view text) {
    std::map<std::string, Section> sections;
    Section* current = nullptr;
    int number = 0;
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text::trim(text.substr(start, end - start));
        start = end + 1;
        ++number;
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        auto where = [&] {
            constexpr size_t SHOWN = 60;
            std::string shown(line.substr(0, SHOWN));
            if (line.size() > SHOWN) shown += "…";
            return std::to_string(number) + " (" + in_quotes(shown) + ")";
        };
        if (line.front() == '[' && line.back() == ']' && line.size() > 2) {
            current = &sections[std::string(line.substr(1, line.size() - 2))];
            continue;
        }
        if (!current) not_wireguard("заголовка раздела перед строкой " + where());
        size_t separator = line.find_first_of("=:");
        if (separator == std::string_view::npos || separator == 0)
            not_wireguard("пары «ключ = значение» в строке " + where());
        std::string key(text::trim(line.substr(0, separator)));
        if (key.empty()) not_wireguard("ключа в строке " + where());
        (*current)[key] = std::string(text::trim(line.substr(separator + 1)));
    }
    return sections;
}

const std::string& required(const std::map<std::string, Section>& sections,
                            const std::string& section, const std::string& key) {
    const Section& s = sections.at(section);
    auto it = s.find(key);
    if (it == s.end()) not_wireguard(in_quotes(key));
    return it->second;
}

// A whole positive number; absent otherwise.
std::optional<long long> positive(std::string_view text) {
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value <= 0)
        return std::nullopt;
    return value;
}

// A WireGuard key as its files carry it: 32 bytes in standard base64, 44 characters with one
// "=" of padding (the engine refuses anything else when the connection starts, far from the
// file that was at fault).
bool wireguard_key(std::string_view text) {
    static constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The last character before the padding carries 4 bits of the key and 2 of nothing.
    static constexpr std::string_view LAST = "AEIMQUYcgkosw048";
    if (text.size() != 44 || text[43] != '=') return false;
    for (size_t i = 0; i < 43; ++i)
        if (ALPHABET.find(text[i]) == std::string_view::npos) return false;
    return LAST.find(text[42]) != std::string_view::npos;
}

void require_key(const std::string& value, const char* key) {
    if (!wireguard_key(value))
        throw SecondHopError("ключ " + in_quotes(key) +
                             " в конфиге — не ключ WireGuard (нужны 44 знака base64 с «=» в "
                             "конце): проверь, что файл скопирован целиком");
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.get<std::string>());
    return out;
}

[[noreturn]] void warp_missing(const std::string& what) {
    throw SecondHopError("Cloudflare ответил без нужных полей (" + what + ")");
}

const Json& field(const Json& object, const char* key, const std::string& path) {
    if (!object.is_object()) warp_missing(path + " — не объект");
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) warp_missing("нет " + path + "." + key);
    return *it;
}

std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::pair<std::string, std::string> make_keypair(const std::filesystem::path& exe) {
    engine::RunResult result;
    try {
        result = engine::run_captured({files::path_text(exe), "generate", "wg-keypair"},
                                      KEYPAIR_TIMEOUT_S);
    } catch (const std::exception&) {
        throw SecondHopError("sing-box не выдал ключи WireGuard");
    }
    return detail::keypair_of(result.out);
}

}  // namespace

// ---- the profile ----

Json Profile::endpoint(const std::string& detour) const {
    Json peer = Json::object();
    peer["address"] = peer_host;
    peer["port"] = peer_port;
    peer["public_key"] = peer_public_key;
    peer["allowed_ips"] = Json::array({"0.0.0.0/0", "::/0"});
    peer["persistent_keepalive_interval"] = 25;
    if (!pre_shared_key.empty()) peer["pre_shared_key"] = pre_shared_key;
    if (!reserved.empty()) peer["reserved"] = reserved;
    Json out = Json::object();
    out["type"] = "wireguard";
    out["tag"] = TAG;
    out["mtu"] = mtu;
    out["address"] = addresses;
    out["private_key"] = private_key;
    out["peers"] = Json::array({peer});
    out["detour"] = detour;
    return out;
}

Json Profile::to_json() const {
    Json out = Json::object();
    out["kind"] = kind;
    out["label"] = label;
    out["private_key"] = private_key;
    out["addresses"] = addresses;
    out["peer_public_key"] = peer_public_key;
    out["peer_host"] = peer_host;
    out["peer_port"] = peer_port;
    out["pre_shared_key"] = pre_shared_key;
    out["reserved"] = reserved;
    out["mtu"] = mtu;
    return out;
}

std::optional<Profile> Profile::from_json(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* name : FIELDS) known = known || key == name;
        if (!known) return std::nullopt;
    }
    auto text = [&](const char* key, bool needed) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end()) return needed ? std::nullopt : std::optional<std::string>("");
        if (!it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto all_of = [](const Json& list, auto is) {
        if (!list.is_array()) return false;
        for (const auto& item : list)
            if (!is(item)) return false;
        return true;
    };
    Profile p;
    auto kind = text("kind", true), label = text("label", true), key = text("private_key", true),
         peer_key = text("peer_public_key", true), host = text("peer_host", true),
         psk = text("pre_shared_key", false);
    if (!kind || !label || !key || !peer_key || !host || !psk) return std::nullopt;
    auto addresses = object.find("addresses");
    auto port = object.find("peer_port");
    if (addresses == object.end() ||
        !all_of(*addresses, [](const Json& a) { return a.is_string(); }))
        return std::nullopt;
    if (port == object.end() || !port->is_number_integer()) return std::nullopt;
    p.kind = *kind;
    p.label = *label;
    p.private_key = *key;
    p.addresses = texts_of(*addresses);
    p.peer_public_key = *peer_key;
    p.peer_host = *host;
    p.peer_port = port->get<int>();
    p.pre_shared_key = *psk;
    if (auto it = object.find("reserved"); it != object.end()) {
        if (!all_of(*it, [](const Json& b) { return b.is_number_integer(); })) return std::nullopt;
        for (const auto& b : *it) p.reserved.push_back(b.get<int>());
    }
    if (auto it = object.find("mtu"); it != object.end()) {
        if (!it->is_number_integer()) return std::nullopt;
        p.mtu = it->get<int>();
    }
    return p;
}

// ---- parts ----

std::optional<std::string> detail::address_with_prefix(std::string_view text) {
    std::string_view trimmed = text::trim(text);
    std::optional<IpPrefix> prefix = parse_prefix(trimmed);
    if (!prefix) return std::nullopt;
    return ip_text(prefix->address) + "/" + std::to_string(prefix->bits);
}

detail::HostPort detail::split_endpoint(const std::string& value) {
    std::string_view trimmed = text::trim(value);
    size_t colon = trimmed.rfind(':');
    std::string_view host = colon == std::string_view::npos ? "" : trimmed.substr(0, colon);
    std::string_view port = colon == std::string_view::npos ? "" : trimmed.substr(colon + 1);
    std::optional<long long> number =
        all_digits(port) && port.size() <= 5 ? positive(port) : std::nullopt;
    if (host.empty() || !number || *number > 65535)
        throw SecondHopError("непонятный Endpoint: " + in_quotes(value));
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    if (host.empty()) throw SecondHopError("непонятный Endpoint: " + in_quotes(value));
    return {std::string(host), static_cast<int>(*number)};
}

std::pair<std::string, std::string> detail::keypair_of(const std::string& output) {
    std::map<std::string, std::string> values;
    std::string_view rest = output;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        size_t separator = line.find(": ");
        if (separator == std::string_view::npos) continue;
        values[std::string(line.substr(0, separator))] =
            std::string(text::trim(line.substr(separator + 2)));
    }
    if (!values.contains("PrivateKey") || !values.contains("PublicKey"))
        throw SecondHopError("sing-box не выдал ключи WireGuard");
    return {values["PrivateKey"], values["PublicKey"]};
}

std::string detail::iso_utc(double unix_time) {
    double whole = std::floor(unix_time);
    long long micros = std::llround((unix_time - whole) * 1e6);
    if (micros >= 1000000) {
        whole += 1;
        micros -= 1000000;
    }
    std::tm t = utc_time(static_cast<std::time_t>(whole));
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string out = buffer;
    if (micros != 0) {
        std::snprintf(buffer, sizeof buffer, ".%06lld", micros);
        out += buffer;
    }
    return out + "+00:00";
}

Json detail::registration_body(const std::string& public_key, double unix_time) {
    Json body = Json::object();
    body["key"] = public_key;
    body["install_id"] = "";
    body["fcm_token"] = "";
    body["locale"] = "en_US";
    body["tos"] = iso_utc(unix_time);
    body["model"] = "PC";
    body["serial_number"] = "";
    body["key_type"] = "curve25519";
    body["tunnel_type"] = "wireguard";
    return body;
}

// ---- the operations ----

Profile parse_conf(std::string_view text, const std::string& label) {
    if (!sources::utf8_valid(text))
        throw SecondHopError("файл не в кодировке UTF-8: это не WireGuard-конфиг");
    auto sections = read_ini(text);
    for (const char* name : {"Interface", "Peer"})
        if (!sections.contains(name)) not_wireguard(in_quotes(name));
    const std::string& endpoint = required(sections, "Peer", "Endpoint");
    std::string private_key(text::trim(required(sections, "Interface", "PrivateKey")));
    std::string public_key(text::trim(required(sections, "Peer", "PublicKey")));
    const std::string& address_list = required(sections, "Interface", "Address");

    Profile p;
    p.kind = KIND_IMPORT;
    p.label = label;
    p.private_key = std::move(private_key);
    p.peer_public_key = std::move(public_key);
    std::string_view items = address_list;
    while (true) {
        size_t comma = items.find(',');
        std::string_view item = text::trim(items.substr(0, comma));
        if (!item.empty()) {
            std::optional<std::string> address = detail::address_with_prefix(item);
            if (!address)
                throw SecondHopError("неверный адрес в конфиге: " + in_quotes(item) +
                                     " — не IP-адрес с длиной префикса");
            p.addresses.push_back(*address);
        }
        if (comma == std::string_view::npos) break;
        items.remove_prefix(comma + 1);
    }
    // A tunnel without an address cannot carry anything.
    if (p.addresses.empty()) not_wireguard("адреса в 'Address'");

    detail::HostPort peer = detail::split_endpoint(endpoint);
    p.peer_host = peer.host;
    p.peer_port = peer.port;
    const Section& peer_section = sections.at("Peer");
    if (auto it = peer_section.find("PresharedKey"); it != peer_section.end())
        p.pre_shared_key = std::string(text::trim(it->second));
    require_key(p.private_key, "PrivateKey");
    require_key(p.peer_public_key, "PublicKey");
    if (!p.pre_shared_key.empty()) require_key(p.pre_shared_key, "PresharedKey");
    const Section& interface = sections.at("Interface");
    if (auto it = interface.find("MTU"); it != interface.end()) {
        std::optional<long long> mtu = positive(text::trim(it->second));
        if (!mtu)
            throw SecondHopError("MTU в конфиге должен быть целым числом больше нуля, а не " +
                                 in_quotes(it->second));
        // The pool's nodes add their own headers: more than this does not get through.
        p.mtu = static_cast<int>(std::min<long long>(*mtu, DEFAULT_MTU));
    }
    return p;
}

Profile import_conf(const std::filesystem::path& path) {
    std::string text = files::strip_bom(files::read_or_throw(path, CONF_MAX_BYTES));
    Profile profile = parse_conf(text, files::path_text(path.filename()));
    save(profile);
    return profile;
}

Profile warp_profile(const std::string& private_key, const Json& response) {
    const Json& config = field(response, "config", "ответ");
    const Json& peers = field(config, "peers", "config");
    if (!peers.is_array() || peers.empty()) warp_missing("config.peers пуст");
    const Json& peer = peers[0];
    const Json& interface = field(config, "interface", "config");
    const Json& addresses = field(interface, "addresses", "config.interface");
    if (!addresses.is_object()) warp_missing("config.interface.addresses — не объект");
    const Json& public_key = field(peer, "public_key", "config.peers[0]");
    if (!public_key.is_string()) warp_missing("config.peers[0].public_key — не текст");

    Profile p;
    p.kind = KIND_WARP;
    p.label = "Cloudflare WARP";
    p.private_key = private_key;
    p.peer_public_key = public_key.get<std::string>();

    Json endpoint = peer.is_object() && peer.contains("endpoint") ? peer["endpoint"] : Json();
    std::string host = text_of(endpoint, "v4");
    if (host.empty()) host = text_of(endpoint, "host");
    if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    p.peer_host = host.empty() ? endpoints().warp_peer : host;
    p.peer_port = WARP_PORT;

    std::string client_id = text_of(config, "client_id");
    if (!client_id.empty()) {
        std::optional<std::string> bytes = sources::b64decode_lenient(client_id);
        if (bytes && bytes->size() >= 3)
            for (int i = 0; i < 3; ++i)
                p.reserved.push_back(static_cast<unsigned char>((*bytes)[i]));
    }
    for (const char* family : {"v4", "v6"}) {
        std::string value = text_of(addresses, family);
        if (value.empty()) continue;
        std::optional<std::string> address = detail::address_with_prefix(value);
        if (!address) warp_missing(std::string("адрес ") + family + " " + in_quotes(value));
        p.addresses.push_back(*address);
    }
    return p;
}

Profile register_warp(const std::filesystem::path& exe) {
    auto [private_key, public_key] = make_keypair(exe);
    net::Request request;
    request.url = endpoints().warp_api + WARP_REGISTRATION_PATH;
    request.method = "POST";
    request.headers = {{"User-Agent", USER_AGENT}, {"Content-Type", "application/json"}};
    request.body = json_text::spaced(detail::registration_body(public_key, unix_time()));
    request.timeout = REQUEST_TIMEOUT_S;
    // A registration answer is a few kilobytes; a larger one is no answer of WARP's.
    request.max_body = 1u << 20;
    net::Response response = net::perform(request);
    if (!response.ok())
        throw SecondHopError("не удалось связаться с Cloudflare: " + response.failure_text());
    if (response.status >= 400)
        throw SecondHopError("Cloudflare отклонил регистрацию WARP (HTTP " +
                             std::to_string(response.status) +
                             "). Сторонние клиенты им не поддерживаются — используйте "
                             "WireGuard-конфиг, например Proton VPN Free");
    Json answer = json_text::parse_or_discarded(response.body);
    if (answer.is_discarded())
        throw SecondHopError("не удалось связаться с Cloudflare: ответ не JSON");
    Profile profile = warp_profile(private_key, answer);
    save(profile);
    logs::get("second_hop")
        .info("WARP зарегистрирован, точка входа " + profile.peer_host + ":" +
              std::to_string(profile.peer_port));
    return profile;
}

void save(const Profile& profile) {
    paths::ensure_dirs();
    // The private key: owner-only from the moment the file exists.
    files::write_atomic(paths::second_hop_file(), json_text::indented(profile.to_json(), 1), 0600);
}

std::optional<Profile> load() {
    std::optional<std::string> text = files::read(paths::second_hop_file());
    if (!text) return std::nullopt;
    Json object = json_text::parse_or_discarded(files::strip_bom(std::move(*text)));
    if (object.is_discarded()) return std::nullopt;
    return Profile::from_json(object);
}

void forget() {
    std::error_code ec;
    std::filesystem::remove(paths::second_hop_file(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw IoError("не удалить " + files::path_text(paths::second_hop_file()) + ": " +
                      ec.message());
}

}  // namespace larkway::connection::second_hop
