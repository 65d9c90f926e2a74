#include "sources/parsers.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/ip_address.h"
#include "core/logs.h"
#include "net/endpoints.h"
#include "sources/parsers_text.h"

namespace larkway::sources {
namespace {

// A link that cannot be understood; its message goes into the debug line.
class Reject : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void reject(const std::string& why) {
    throw Reject(why);
}

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// A plain list announces itself with a link near its start; a text without one is tried as
// base64 first.
constexpr size_t LINK_SCAN_CHARS = 2048;

std::string_view drop_bom(std::string_view text) {
    if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
    return text;
}

// ASCII letters compared without regard to case.
bool same_word(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != word[i]) return false;
    }
    return true;
}

bool flag(std::string_view text) {
    return text == "1" || same_word(text, "true") || same_word(text, "yes");
}

// Room for the handful of keys an outbound block gets, so it is not grown key by key.
Json object_for(std::size_t keys) {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(keys);
    return object;
}

// Appends a member the block does not have yet (the builders below name each key once): no
// search for it first, and its key text is made once.
template <typename Value>
void put(Json& object, const char* key, Value&& value) {
    object.get_ref<Json::object_t&>().emplace_back(key, Json(std::forward<Value>(value)));
}

// {first: a, second: b}, built directly: an initializer list would copy every value and look
// at every item to tell an object from an array.
Json pair_object(const char* first, Json a, const char* second, Json b) {
    Json object = object_for(2);
    put(object, first, std::move(a));
    put(object, second, std::move(b));
    return object;
}

std::string_view or_else(std::string_view value, std::string_view fallback) {
    return value.empty() ? fallback : value;
}

std::string_view strip_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// The uTLS fingerprint a link names, as the engine knows it: its names are lower case, and a
// few that other clients use stand for one of its own. Empty for none: "none" asks for the
// engine's own TLS hello.
std::string fingerprint(std::string_view fp) {
    std::string name = lower(trim(fp));
    if (name == "none") return {};
    if (name == "randomizednoalpn") return "randomized";
    return name;
}

// The TLS block of vmess, vless and trojan; `security` is the parameter as the link gives it.
void add_tls(Json& outbound, std::string_view security_param, const QueryParams& p,
             std::string_view host) {
    std::string security = lower(security_param);
    if (security != "tls" && security != "reality" && security != "xtls") return;
    Json tls = object_for(6);
    put(tls, "enabled", true);
    put(tls, "server_name", std::string(or_else(p.get("sni"), or_else(p.get("host"), host))));
    put(tls, "insecure", flag(p.get("allowInsecure")) || flag(p.get("insecure")));
    if (std::string_view alpn = p.get("alpn"); !alpn.empty()) {
        Json items = Json::array();
        while (!alpn.empty()) {
            size_t comma = alpn.find(',');
            // Lists write "h2,+http/1.1": the form decoding leaves a space to trim.
            std::string_view item = trim(alpn.substr(0, comma));
            if (!item.empty()) items.push_back(std::string(item));
            alpn = comma == std::string_view::npos ? std::string_view{} : alpn.substr(comma + 1);
        }
        put(tls, "alpn", std::move(items));
    }
    const std::string fp = fingerprint(p.get("fp"));
    if (!fp.empty()) put(tls, "utls", pair_object("enabled", true, "fingerprint", fp));
    if (security == "reality") {
        // REALITY authenticates the server by this key; without it no connection succeeds.
        if (p.get("pbk").empty()) reject("REALITY без открытого ключа (pbk)");
        Json reality = object_for(3);
        put(reality, "enabled", true);
        put(reality, "public_key", std::string(p.get("pbk")));
        put(reality, "short_id", std::string(p.get("sid")));
        put(tls, "reality", std::move(reality));
        // REALITY needs a browser fingerprint; links often leave it out or say "none".
        if (fp.empty()) put(tls, "utls", pair_object("enabled", true, "fingerprint", "chrome"));
    }
    put(outbound, "tls", std::move(tls));
}

// The items of a comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> comma_items(std::string_view text) {
    std::vector<std::string> items;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        if (!item.empty()) items.emplace_back(item);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return items;
}

bool none_or_absent(std::string_view value) {
    return value.empty() || same_word(value, "none");
}

void add_transport(Json& outbound, const QueryParams& p, std::string_view node_host) {
    std::string type = lower(or_else(p.get("type"), "tcp"));
    const bool tls = outbound.contains("tls");
    if (type == "tcp" || type == "raw") {  // "raw" is a newer name for plain TCP
        std::string header = lower(p.get("headerType"));
        if (none_or_absent(header)) return;
        if (header != "http") reject("заголовок TCP не поддерживается: " + header);
        // TCP dressed as HTTP/1.1 requests is what the engine's HTTP transport speaks
        // without TLS; over TLS it would speak HTTP/2, which such a server does not answer.
        if (tls) reject("TCP с заголовком HTTP поверх TLS не поддерживается");
        Json hosts = Json::array();
        for (std::string& host : comma_items(p.get("host"))) hosts.push_back(std::move(host));
        if (hosts.empty()) hosts.push_back(std::string(node_host));
        // The header form may list several paths; one is enough to look like the site.
        std::vector<std::string> paths = comma_items(percent_decode(p.get("path")));
        Json t = object_for(4);
        put(t, "type", "http");
        put(t, "host", std::move(hosts));
        put(t, "path", paths.empty() ? std::string("/") : paths.front());
        put(t, "method", "GET");  // what such servers expect; the engine would send PUT
        put(outbound, "transport", std::move(t));
        return;
    }
    std::string host(or_else(p.get("host"), node_host));
    // Links escape the path once more than the form decoding undoes.
    std::string path = percent_decode(or_else(p.get("path"), "/"));
    Json t = object_for(4);
    if (type == "ws" || type == "websocket") {
        put(t, "type", "ws");
        put(t, "path", path);
        Json headers = object_for(1);
        put(headers, "Host", host);
        put(t, "headers", std::move(headers));
        if (std::string_view ed = p.get("ed"); !ed.empty()) {
            auto value = parse_int(ed);
            if (!value) reject("ed не целое число: " + std::string(ed));
            put(t, "max_early_data", *value);
            put(t, "early_data_header_name", "Sec-WebSocket-Protocol");
        }
    } else if (type == "grpc") {
        put(t, "type", "grpc");
        put(t, "service_name", std::string(or_else(p.get("serviceName"), strip_slashes(path))));
    } else if (type == "h2" || type == "http") {
        put(t, "type", "http");
        Json hosts = Json::array();
        hosts.push_back(host);
        put(t, "host", std::move(hosts));
        put(t, "path", path);
    } else if (type == "httpupgrade") {
        put(t, "type", "httpupgrade");
        put(t, "host", host);
        put(t, "path", path);
    } else if (type == "quic") {
        // The engine's QUIC transport has no settings of its own: it runs over the TLS block
        // and knows neither the extra packet encryption nor the disguised headers of other
        // clients, with which the node could never answer it.
        if (!tls) reject("QUIC без TLS");
        if (!none_or_absent(p.get("quicSecurity")))
            reject("шифрование QUIC не поддерживается: " + lower(p.get("quicSecurity")));
        if (!none_or_absent(p.get("headerType")))
            reject("заголовок QUIC не поддерживается: " + lower(p.get("headerType")));
        put(t, "type", "quic");
    } else {
        // xhttp, kcp, ...: the engine has no such transport. Read as plain TCP, such a node
        // would only fail its test and take a place in it.
        reject("транспорт не поддерживается: " + type);
    }
    put(outbound, "transport", std::move(t));
}

// ---- links of the URI kind: vless, trojan, hysteria2 ----

// The parts of a link; the views point into the text given to read_uri.
struct UriLink {
    std::optional<std::string_view> user;  // the raw user part, when the authority has "@"
    std::string host;                      // lower case, no brackets
    int port = 0;                          // 0 when absent; the first port of a list
    std::string_view port_list;            // the port text, when it lists several ports
    QueryParams query;
    std::string_view fragment;  // raw
};

bool valid_ipv6(const std::string& text) {
    auto address = parse_ip(text);
    return address && address->v6;
}

int read_port(std::string_view text) {
    if (text.empty()) return 0;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') reject("порт не число: " + std::string(text));
        value = value * 10 + (c - '0');
        if (value > 65535) reject("порт вне 0-65535: " + std::string(text));
    }
    return static_cast<int>(value);
}

// Port ranges as the engine writes them, "first:last".
using PortRanges = std::vector<std::pair<int, int>>;

int port_number(std::string_view text) {
    int port = read_port(trim(text));
    if (port == 0) reject("порт не число: " + std::string(text));
    return port;
}

// More ports and ranges than any server publishes; a longer list is not a node's.
constexpr size_t PORT_ITEMS_MAX = 64;

// "443", "443,20000-30000" or "20000:30000": single ports and ranges, comma-separated.
PortRanges read_port_list(std::string_view text) {
    PortRanges ranges;
    std::vector<std::string> items = comma_items(text);
    if (items.size() > PORT_ITEMS_MAX)
        reject("слишком много портов: " + std::to_string(items.size()));
    for (const std::string& item : items) {
        size_t dash = item.find_first_of("-:");
        int first = port_number(std::string_view(item).substr(0, dash));
        int last = dash == std::string::npos ? first
                                             : port_number(std::string_view(item).substr(dash + 1));
        if (last < first) reject("диапазон портов наоборот: " + item);
        ranges.emplace_back(first, last);
    }
    if (ranges.empty()) reject("порт не число: " + std::string(text));
    return ranges;
}

// `storage` holds the link without its tabs when it has any; the caller keeps it for as long
// as the link's views are read. With `port_lists`, the port may list several ports and ranges
// (hysteria2 hops between them): `port` is then the first of them.
UriLink read_uri(std::string_view uri, std::string& storage, bool port_lists = false) {
    std::string_view text = uri;
    if (uri.find('\t') != std::string_view::npos) {
        storage.reserve(uri.size());
        for (char c : uri)
            if (c != '\t') storage += c;
        text = storage;
    }
    UriLink link;
    size_t hash = text.find('#');
    if (hash != std::string_view::npos) {
        link.fragment = text.substr(hash + 1);
        text = text.substr(0, hash);
    }
    if (size_t q = text.find('?'); q != std::string_view::npos)
        link.query = QueryParams(text.substr(q + 1));
    size_t start = text.find("://");
    if (start == std::string_view::npos) reject("нет \"://\"");
    text.remove_prefix(start + 3);
    std::string_view authority = text.substr(0, text.find_first_of("/?"));

    bool open = authority.find('[') != std::string_view::npos;
    bool close = authority.find(']') != std::string_view::npos;
    if (open != close) reject("непарная квадратная скобка");
    size_t at = authority.rfind('@');
    std::string_view hostinfo = authority;
    if (at != std::string_view::npos) {
        link.user = authority.substr(0, at);
        hostinfo = authority.substr(at + 1);
    }
    std::string_view host, port;
    if (size_t lb = hostinfo.find('['); lb != std::string_view::npos) {
        std::string_view rest = hostinfo.substr(lb + 1);
        size_t rb = rest.find(']');
        host = rest.substr(0, rb);
        if (rb != std::string_view::npos) {
            std::string_view after = rest.substr(rb + 1);
            if (size_t colon = after.find(':'); colon != std::string_view::npos)
                port = after.substr(colon + 1);
        }
        if (!valid_ipv6(std::string(host))) reject("неверный адрес IPv6: " + std::string(host));
    } else {
        size_t colon = hostinfo.find(':');
        host = hostinfo.substr(0, colon);
        if (colon != std::string_view::npos) port = hostinfo.substr(colon + 1);
    }
    link.host = lower(host);
    if (port_lists && port.find_first_of(",-:") != std::string_view::npos) {
        link.port = read_port_list(port).front().first;
        link.port_list = port;
    } else {
        link.port = read_port(port);
    }
    return link;
}

// vless and trojan name their user; hysteria2 may go without one.
void require_host_port(const UriLink& link) {
    if (link.host.empty()) reject("нет адреса сервера");
    if (link.port == 0) reject("нет порта");
}

void require_user(const UriLink& link) {
    std::string_view user = link.user.value_or(std::string_view{});
    if (user.substr(0, user.find(':')).empty()) reject("нет имени пользователя");
}

// A server name holding NUL or another control character names no host; such text would
// only reach terminals and the engine's documents raw.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
            return true;
    }
    return false;
}

// A node must not lead the engine into the user's own computer or network.
void refuse_local_server(const std::string& server) {
    if (auto address = parse_ip(server)) {
        if (node_address_refused(*address)) reject("адрес в локальной сети: " + server);
        return;
    }
    constexpr std::string_view LOCALHOST = "localhost";
    std::string_view name = server;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // "localhost."
    bool local =
        same_word(name, LOCALHOST) ||
        (name.size() > LOCALHOST.size() && name[name.size() - LOCALHOST.size() - 1] == '.' &&
         same_word(name.substr(name.size() - LOCALHOST.size()), LOCALHOST) &&
         name.size() == server.size());  // "x.localhost", not "x.localhost."
    if (local) reject("адрес в локальной сети: " + server);
}

Node finish(const char* protocol, Json outbound, std::string name) {
    const std::string& server = outbound["server"].get_ref<const std::string&>();
    if (has_control(server)) reject("управляющий символ в адресе сервера");
    refuse_local_server(server);
    const int port = outbound["server_port"].get<int>();
    if (name.empty()) name = server + ":" + std::to_string(port);
    return Node{protocol, server, port, std::move(name), std::move(outbound), {}};
}

Node parse_vless(std::string_view uri) {
    std::string storage;
    UriLink link = read_uri(uri, storage);
    require_host_port(link);
    require_user(link);
    Json ob = object_for(8);
    put(ob, "type", "vless");
    put(ob, "server", link.host);
    put(ob, "server_port", link.port);
    put(ob, "uuid", percent_decode(*link.user));
    if (auto flow = link.query.get("flow"); !flow.empty()) put(ob, "flow", std::string(flow));
    add_tls(ob, link.query.get("security"), link.query, link.host);
    add_transport(ob, link.query, link.host);
    return finish("vless", std::move(ob), percent_decode(link.fragment));
}

Node parse_trojan(std::string_view uri) {
    std::string storage;
    UriLink link = read_uri(uri, storage);
    require_host_port(link);
    require_user(link);
    Json ob = object_for(7);
    put(ob, "type", "trojan");
    put(ob, "server", link.host);
    put(ob, "server_port", link.port);
    put(ob, "password", percent_decode(*link.user));
    add_tls(ob, or_else(link.query.get("security"), "tls"), link.query, link.host);
    add_transport(ob, link.query, link.host);
    return finish("trojan", std::move(ob), percent_decode(link.fragment));
}

// How often the engine moves to another port of the list: the parameter in seconds or as a
// duration ("30s", "1m"), else the 30 s that the protocol's own client uses.
std::string hop_interval(const QueryParams& p) {
    const std::string written = lower(trim(or_else(p.get("hopInterval"), p.get("hop_interval"))));
    std::string_view text = written;
    if (text.empty()) return "30s";
    std::string_view digits = text;
    std::string unit = "s";
    if (char last = text.back(); last == 's' || last == 'm' || last == 'h') {
        digits.remove_suffix(1);
        unit = std::string(1, last);
    }
    auto value = parse_int(digits);
    if (!value || *value <= 0 || *value > 86400 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        reject("неверный интервал смены порта: " + std::string(text));
    return std::to_string(*value) + unit;
}

Node parse_hysteria2(std::string_view uri) {
    std::string storage;
    UriLink link = read_uri(uri, storage, true);
    require_host_port(link);
    const QueryParams& p = link.query;
    // Port hopping: the ports of the link ("443,20000-30000") and of "mport", all of which the
    // server answers on; the engine then ignores "server_port".
    PortRanges hops;
    if (!link.port_list.empty()) hops = read_port_list(link.port_list);
    if (auto mport = p.get("mport"); !mport.empty()) {
        if (hops.empty()) hops.emplace_back(link.port, link.port);
        for (auto range : read_port_list(mport))
            if (std::find(hops.begin(), hops.end(), range) == hops.end()) hops.push_back(range);
    }
    Json ob = object_for(8);
    put(ob, "type", "hysteria2");
    put(ob, "server", link.host);
    put(ob, "server_port", link.port);
    if (!hops.empty()) {
        Json ports = Json::array();
        for (auto [first, last] : hops)
            ports.push_back(std::to_string(first) + ":" + std::to_string(last));
        put(ob, "server_ports", std::move(ports));
        put(ob, "hop_interval", hop_interval(p));
    }
    std::string password = link.user ? percent_decode(*link.user) : std::string();
    put(ob, "password", password.empty() ? std::string(p.get("auth")) : password);
    // "pinSHA256" pins the digest of the whole certificate, which the engine cannot check (it
    // pins public keys only). The pin is not read: a node that relies on it sets "insecure",
    // and with it the node is kept as one whose certificate nobody verifies ("unverified"),
    // ranked after every verified node. Without "insecure" the certificate is verified as
    // usual, which a pinned self-signed one fails.
    Json tls = object_for(3);
    put(tls, "enabled", true);
    put(tls, "server_name", std::string(or_else(p.get("sni"), link.host)));
    put(tls, "insecure", flag(p.get("insecure")));
    put(ob, "tls", std::move(tls));
    if (auto obfs = p.get("obfs-password"); !obfs.empty())
        put(ob, "obfs", pair_object("type", "salamander", "password", std::string(obfs)));
    return finish("hysteria2", std::move(ob), percent_decode(link.fragment));
}

// ---- vmess: base64 of a JSON object ----

// A JSON value as link text: null is absent, text stays as it is, numbers are written in
// decimal. Flags become "true"/"false"; an array is its items' texts joined by "," (some
// generators write "alpn" as an array); an object is its compact JSON text.
std::optional<std::string> json_text_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return std::nullopt;
        case Json::value_t::string:
            return v.get<std::string>();
        case Json::value_t::boolean:
            return v.get<bool>() ? "true" : "false";
        case Json::value_t::array: {
            std::string out;
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                out += json_text_of(item).value_or("");
            }
            return out;
        }
        case Json::value_t::object:
            return v.dump(-1, ' ', false, Json::error_handler_t::replace);
        default:
            return v.dump();  // numbers: 443, 1.5
    }
}

std::string field(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    return json_text_of(*it).value_or("");
}

// "port" and "aid": a number with any fraction dropped, or decimal text; 0 when empty or absent.
long long json_int(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<unsigned long long>() > LLONG_MAX)
            reject(std::string(key) + " слишком велик");
        return it->get<long long>();
    }
    if (it->is_number_float()) {
        double d = std::trunc(it->get<double>());
        if (!(d > -9.2e18 && d < 9.2e18)) reject(std::string(key) + " слишком велик");
        return static_cast<long long>(d);
    }
    std::string text = json_text_of(*it).value_or("");
    if (text.empty()) return 0;
    auto value = parse_int(text);
    if (!value) reject(std::string(key) + " не целое число: " + text);
    return *value;
}

Node parse_vmess(std::string_view uri) {
    // Lists decorate the payload ("vmess://eyJ2Ijoi...fQ== 🔒") or label it
    // ("vmess://eyJ...#name"): the base64 ends at the first blank or "#".
    std::string_view payload = uri.substr(8);
    std::string label;
    size_t end = std::min(payload.find('#'), find_space(payload));
    if (end != std::string_view::npos) {
        if (payload[end] == '#') label = percent_decode(trim(payload.substr(end + 1)));
        payload = payload.substr(0, end);
    }
    auto raw = b64decode_lenient(payload);
    if (!raw) reject("неверный base64");
    Json doc = json_text::parse_or_discarded(drop_bom(*raw));
    if (doc.is_discarded()) reject("неверный JSON");
    if (!doc.is_object()) reject("JSON не объект");

    std::string server(trim(field(doc, "add")));
    long long port = json_int(doc, "port");
    std::string uuid(trim(field(doc, "id")));
    if (server.empty()) reject("нет поля add");
    if (port == 0) reject("нет поля port");
    // The node's port is an int; nothing real lies beyond it.
    if (port < INT_MIN || port > INT_MAX) reject("port вне допустимого: " + std::to_string(port));
    if (uuid.empty()) reject("нет поля id");
    long long aid = json_int(doc, "aid");

    // The JSON stands in for the query: values as written, no form decoding.
    QueryParams view;
    std::string path = field(doc, "path");
    std::string security = field(doc, "tls");
    view.add("security", security.empty() ? "none" : security);
    view.add("sni", field(doc, "sni"));
    // For quic, "host" names the packet encryption, not a host.
    const bool quic = same_word(trim(field(doc, "net")), "quic");
    view.add(quic ? "quicSecurity" : "host", field(doc, "host"));
    view.add("type", field(doc, "net"));
    // The header disguise of tcp and quic.
    view.add("headerType", field(doc, "type"));
    view.add("alpn", field(doc, "alpn"));
    view.add("fp", field(doc, "fp"));
    view.add("serviceName", std::string(strip_slashes(path)));
    view.add("path", path);

    Json ob = object_for(9);
    put(ob, "type", "vmess");
    put(ob, "server", server);
    put(ob, "server_port", static_cast<int>(port));
    put(ob, "uuid", uuid);
    put(ob, "security", std::string(or_else(field(doc, "scy"), "auto")));
    put(ob, "alter_id", aid);
    add_tls(ob, view.get("security"), view, server);
    add_transport(ob, view, server);
    std::string name = field(doc, "ps");
    return finish("vmess", std::move(ob), name.empty() ? label : name);
}

// ---- shadowsocks: SIP002 and the older whole-base64 form ----

std::pair<std::string, std::string> split_first_colon(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) reject("нет \":\" между методом и паролем");
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// Characters of base64 in either alphabet, padding included.
bool base64_text(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.empty()) return false;
    for (char c : text) {
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter && c != '+' && c != '/' && c != '-' && c != '_') return false;
    }
    return true;
}

// The method and password of a SIP002 user part: either base64 of "method:password" or the
// two as text joined by ":", the password percent-encoded (the only form for the 2022
// methods, whose key is itself base64). Base64 holds no ":", so a user part that holds one,
// written or escaped, is the text form and is never decoded: decoding it leniently would
// skip the ":" and the escapes and turn a good key into garbage. Only a user part of base64
// characters alone (its padding often escaped as "%3D") is decoded.
std::string ss_user(std::string_view userpart) {
    std::string text = percent_decode(userpart);
    if (text.find(':') != std::string::npos) return text;
    if (!base64_text(text)) reject("нет \":\" между методом и паролем");
    auto decoded = b64decode_lenient(text);
    if (!decoded) reject("неверный base64");
    return utf8_replace(*decoded);
}

// The options of a plugin, "name=value;flag", a backslash escaping the next character.
std::vector<std::pair<std::string, std::string>> plugin_options(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> options;
    std::string name, value;
    bool in_value = false;
    auto flush = [&] {
        if (!name.empty() || in_value) options.emplace_back(std::move(name), std::move(value));
        name.clear();
        value.clear();
        in_value = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            c = text[++i];
        } else if (c == ';') {
            flush();
            continue;
        } else if (c == '=' && !in_value) {
            in_value = true;
            continue;
        }
        (in_value ? value : name) += c;
    }
    flush();
    return options;
}

std::string_view plugin_option(const std::vector<std::pair<std::string, std::string>>& options,
                               std::string_view name) {
    for (const auto& [key, value] : options)
        if (key == name) return value;
    return {};
}

// The plugins the engine has built in, under the names links give them: the engine's
// "plugin" and, as the link writes them, its "plugin_opts". Other plugins would have to run
// as programs of their own: such a node is refused.
void add_ss_plugin(Json& outbound, std::string_view spec) {
    size_t semi = spec.find(';');
    std::string name = lower(trim(spec.substr(0, semi)));
    std::string_view opts =
        semi == std::string_view::npos ? std::string_view{} : spec.substr(semi + 1);
    auto options = plugin_options(opts);
    if (name == "obfs-local" || name == "simple-obfs") {
        name = "obfs-local";
        std::string mode = lower(plugin_option(options, "obfs"));
        if (!mode.empty() && mode != "http" && mode != "tls")
            reject("режим obfs не поддерживается: " + mode);
    } else if (name == "v2ray-plugin") {
        std::string mode = lower(plugin_option(options, "mode"));
        if (!mode.empty() && mode != "websocket" && mode != "quic")
            reject("режим v2ray-plugin не поддерживается: " + mode);
        // QUIC always runs over TLS; the engine enables TLS only when the options say "tls".
        bool tls = std::any_of(options.begin(), options.end(),
                               [](const auto& option) { return option.first == "tls"; });
        if (mode == "quic" && !tls) reject("v2ray-plugin QUIC без tls");
    } else {
        reject("плагин не поддерживается: " + name);
    }
    put(outbound, "plugin", name);
    if (!trim(opts).empty()) put(outbound, "plugin_opts", std::string(opts));
}

Node parse_ss(std::string_view uri) {
    std::string_view rest = uri.substr(5);
    std::string label;
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        label = percent_decode(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    QueryParams query;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        query = QueryParams(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    std::string user, hostport;
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
        hostport = std::string(rest.substr(at + 1));
        // The form allows a "/" between the port and the query or the label.
        if (!hostport.empty() && hostport.back() == '/') hostport.pop_back();
        user = ss_user(rest.substr(0, at));
    } else {
        auto decoded = b64decode_lenient(rest);
        if (!decoded) reject("неверный base64");
        std::string text = utf8_replace(*decoded);
        size_t at2 = text.rfind('@');
        if (at2 == std::string::npos) reject("нет \"@\"");
        user = text.substr(0, at2);
        hostport = text.substr(at2 + 1);
    }
    auto [written_method, password] = split_first_colon(user);
    // The engine knows its methods by lower-case names only.
    const std::string method = lower(written_method);
    size_t colon = hostport.rfind(':');
    if (colon == std::string::npos) reject("нет порта");
    std::string_view host(hostport.data(), colon);
    std::string_view port_text = std::string_view(hostport).substr(colon + 1);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    if (host.empty()) reject("нет адреса сервера");
    if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string_view::npos)
        reject("порт не число: " + std::string(port_text));
    // No range check here, but the node's port must still be representable.
    auto port = parse_int(port_text);
    if (!port || *port > INT_MAX) reject("порт слишком велик: " + std::string(port_text));
    if (method.empty() || password.empty()) reject("нет метода или пароля");
    Json ob = object_for(7);
    put(ob, "type", "shadowsocks");
    put(ob, "server", std::string(host));
    put(ob, "server_port", static_cast<int>(*port));
    put(ob, "method", method);
    put(ob, "password", password);
    if (auto plugin = query.get("plugin"); !plugin.empty()) add_ss_plugin(ob, plugin);
    return finish("shadowsocks", std::move(ob), label);
}

// The node key and every file that stores a node need valid UTF-8; a link carrying
// anything else (raw bytes that are not text) is refused rather than repaired.
bool strings_valid(const Json& v) {
    if (v.is_string()) return utf8_valid(v.get_ref<const std::string&>());
    if (v.is_object()) {
        // The keys are this file's own ASCII words: only the values came from the link.
        for (const auto& member : v.get_ref<const Json::object_t&>())
            if (!strings_valid(member.second)) return false;
    } else if (v.is_array()) {
        for (const auto& item : v)
            if (!strings_valid(item)) return false;
    }
    return true;
}

using Parser = Node (*)(std::string_view);

Parser parser_for(std::string_view scheme) {
    if (same_word(scheme, "vmess")) return parse_vmess;
    if (same_word(scheme, "vless")) return parse_vless;
    if (same_word(scheme, "trojan")) return parse_trojan;
    if (same_word(scheme, "ss")) return parse_ss;
    if (same_word(scheme, "hysteria2") || same_word(scheme, "hy2")) return parse_hysteria2;
    return nullptr;
}

void log_skip(std::string_view uri, std::string_view why) {
    std::string head = utf8_replace(uri.substr(0, utf8_prefix(uri, 60)));
    logs::get("parsers").debug("не разобрал " + head + ": " + utf8_replace(why));
}

// The text whose lines are candidates: the text itself, or its base64 decoding (kept in
// `decoded`) when it holds no link near its start.
std::string_view link_text(std::string_view text, std::string& decoded) {
    text = trim(drop_bom(trim(text)));
    if (!text.empty() &&
        text.substr(0, utf8_prefix(text, LINK_SCAN_CHARS)).find("://") == std::string_view::npos) {
        if (auto bytes = b64decode_lenient(text)) {
            decoded = utf8_replace(drop_bom(*bytes));
            return decoded;
        }
    }
    return text;
}

// Calls `each` with every trimmed line of the text that is neither empty nor a comment.
template <typename Each>
void for_each_link_line(std::string_view text, std::string& decoded, Each each) {
    LineCursor cursor(link_text(text, decoded));
    for (std::string_view line; cursor.next(line);) {
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        each(line);
    }
}

// About as many nodes as the text has lines, so that the list of nodes is not grown (and
// copied) twenty times over a long list; a text of many short lines that cannot all be links
// gets no more than one place per 48 bytes.
std::size_t line_estimate(std::string_view text, const std::string& decoded) {
    std::string_view lines = decoded.empty() ? text : std::string_view(decoded);
    auto breaks = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    return std::min(breaks + 1, lines.size() / 48 + 1);
}

}  // namespace

LinkOutcome parse_link(std::string_view uri, const std::string& source) {
    uri = trim(uri);
    size_t sep = uri.find("://");
    if (sep == std::string_view::npos) return {std::nullopt, "нет \"://\""};
    std::string_view scheme = uri.substr(0, sep);
    Parser parser = parser_for(scheme);
    if (!parser)
        return {std::nullopt, "схема не поддерживается: " +
                                  utf8_replace(scheme.substr(0, utf8_prefix(scheme, 20)))};
    try {
        Node node = parser(uri);
        if (!utf8_valid(node.name) || !strings_valid(node.outbound)) reject("текст не в UTF-8");
        node.source = source;
        return {std::move(node), {}};
    } catch (const std::bad_alloc&) {
        throw;  // not a fault of the link: the caller must hear of it
    } catch (const std::exception& e) {
        log_skip(uri, e.what());
        return {std::nullopt, utf8_replace(e.what())};
    }
}

std::optional<Node> parse_uri(std::string_view uri, const std::string& source) {
    return parse_link(uri, source).node;
}

std::vector<std::string> blob_lines(std::string_view text) {
    std::string decoded;
    std::vector<std::string> lines;
    for_each_link_line(text, decoded, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

std::vector<Node> parse_blob(std::string_view text, const std::string& source,
                             SkippedLinks* skipped) {
    std::string decoded;
    std::vector<Node> nodes;
    // Estimated once, at the first line (the decoded form is known by then): counted again at
    // every line while no link had given a node, a large list of refused lines took quadratic time.
    bool estimated = false;
    for_each_link_line(text, decoded, [&](std::string_view line) {
        if (!estimated) {
            nodes.reserve(line_estimate(text, decoded));
            estimated = true;
        }
        LinkOutcome outcome = parse_link(line, source);
        if (outcome.node)
            nodes.push_back(std::move(*outcome.node));
        else if (skipped && line.find("://") != std::string_view::npos)
            skipped->add(outcome.why);
    });
    return nodes;
}

void SkippedLinks::add(std::string_view why) {
    ++total_;
    const size_t colon = why.find(": ");
    std::string_view reason = why.substr(0, colon);
    std::string_view detail =
        colon == std::string_view::npos ? std::string_view{} : why.substr(colon + 2);
    Reason& known = find_or_add(reason);
    ++known.count;
    add_detail(known, detail);
}

SkippedLinks::Reason& SkippedLinks::find_or_add(std::string_view reason) {
    auto [it, added] = index_.try_emplace(std::string(reason), reasons_.size());
    if (added) reasons_.push_back({it->first, 0, {}, false});
    return reasons_[it->second];
}

void SkippedLinks::add_detail(Reason& reason, std::string_view detail) {
    if (detail.empty()) return;
    // Long details (a whole address, a port text of a thousand digits) are cut to a glance.
    constexpr size_t DETAIL_CHARS = 40;
    std::string shown(detail.substr(0, utf8_prefix(detail, DETAIL_CHARS)));
    if (shown.size() < detail.size()) shown += "…";
    if (std::find(reason.details.begin(), reason.details.end(), shown) != reason.details.end())
        return;
    if (reason.details.size() < DETAILS_KEPT)
        reason.details.push_back(std::move(shown));
    else
        reason.more_details = true;
}

void SkippedLinks::merge(const SkippedLinks& other) {
    for (const Reason& theirs : other.reasons_) {
        Reason& mine = find_or_add(theirs.reason);
        mine.count += theirs.count;
        for (const std::string& detail : theirs.details) add_detail(mine, detail);
        mine.more_details = mine.more_details || theirs.more_details;
    }
    total_ += other.total_;
}

std::vector<SkippedLinks::Reason> SkippedLinks::by_count() const {
    std::vector<Reason> sorted = reasons_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Reason& a, const Reason& b) { return a.count > b.count; });
    return sorted;
}

}  // namespace larkway::sources
