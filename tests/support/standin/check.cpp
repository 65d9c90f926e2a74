// The engine's configuration check: the document is first decoded (unknown types, unknown
// ciphers and malformed fields fail here, naming "outbounds[N]"), then every outbound is
// initialised in order (bad flows, REALITY without uTLS and missing dependencies fail here,
// naming "outbound[N]"), then the router (rules naming unknown outbounds).
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "standin.h"

namespace larkway::standin {

namespace {

const std::set<std::string> OUTBOUND_TYPES = {
    "direct",      "block",     "dns",    "selector", "urltest",  "socks",     "http",
    "shadowsocks", "vmess",     "trojan", "naive",    "hysteria", "shadowtls", "vless",
    "tuic",        "hysteria2", "tor",    "ssh",      "anytls"};

const std::set<std::string> INBOUND_TYPES = {"mixed", "socks", "http", "tun", "direct"};
const std::set<std::string> ENDPOINT_TYPES = {"wireguard", "tailscale"};
const std::set<std::string> TRANSPORT_TYPES = {"http", "ws", "quic", "grpc", "httpupgrade"};

const std::set<std::string> SHADOWSOCKS_METHODS = {"none",
                                                   "aes-128-gcm",
                                                   "aes-192-gcm",
                                                   "aes-256-gcm",
                                                   "chacha20-ietf-poly1305",
                                                   "xchacha20-ietf-poly1305",
                                                   "2022-blake3-aes-128-gcm",
                                                   "2022-blake3-aes-256-gcm",
                                                   "2022-blake3-chacha20-poly1305",
                                                   "aes-128-ctr",
                                                   "aes-192-ctr",
                                                   "aes-256-ctr",
                                                   "aes-128-cfb",
                                                   "aes-192-cfb",
                                                   "aes-256-cfb",
                                                   "rc4-md5",
                                                   "chacha20-ietf",
                                                   "xchacha20"};

std::string json_kind(const Json& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_array()) return "array";
    if (v.is_null()) return "null";
    return "object";
}

std::string go_quote(const Json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Decode-stage faults of one outbound (the path after "outbounds[N]"), or "".
std::string decode_outbound(const Json& ob) {
    if (!ob.is_object())
        return ": json: cannot unmarshal " + json_kind(ob) +
               " into Go value of type option._Outbound";
    auto type = ob.value("type", Json());
    if (!type.is_string()) return ".type: missing outbound type";
    std::string t = type.get<std::string>();
    if (!OUTBOUND_TYPES.count(t)) return ".type: unknown outbound type: " + t;
    if (ob.contains("tag") && !ob["tag"].is_string())
        return ".tag: json: cannot unmarshal " + json_kind(ob["tag"]) +
               " into Go value of type string";
    if (ob.contains("server_port")) {
        const Json& p = ob["server_port"];
        if (!p.is_number_integer() || p.get<long long>() < 0 || p.get<long long>() > 65535)
            return ".server_port: json: cannot unmarshal " + go_quote(p) +
                   " into Go struct field of type uint16";
    }
    if (ob.contains("server") && !ob["server"].is_string())
        return ".server: json: cannot unmarshal " + json_kind(ob["server"]) +
               " into Go struct field of type string";
    if (t == "shadowsocks") {
        auto method = ob.value("method", Json());
        if (!method.is_string() || !SHADOWSOCKS_METHODS.count(method.get<std::string>()))
            return ".method: unknown method: " + go_quote(method);
    }
    if (ob.contains("transport")) {
        const Json& tr = ob["transport"];
        if (!tr.is_object()) return ".transport: json: cannot unmarshal " + json_kind(tr);
        auto tt = tr.value("type", Json());
        if (!tt.is_string() || !TRANSPORT_TYPES.count(tt.get<std::string>()))
            return ".transport.type: unknown transport type: " + go_quote(tt);
    }
    if ((t == "urltest" || t == "selector") &&
        !(ob.contains("outbounds") && ob["outbounds"].is_array()))
        return ".outbounds: missing tags";
    return "";
}

bool enabled(const Json& block) {
    return block.is_object() && block.value("enabled", Json(false)).is_boolean() &&
           block.value("enabled", false);
}

// Initialise-stage faults of one outbound, or "".
std::string initialize_outbound(const Json& ob, const std::set<std::string>& tags) {
    std::string t = ob["type"].get<std::string>();
    if (t == "vless") {
        auto flow = ob.value("flow", Json(""));
        std::string f = flow.is_string() ? flow.get<std::string>() : flow.dump();
        if (!f.empty() && f != "xtls-rprx-vision") return "unsupported flow: " + f;
    }
    const Json tls = ob.value("tls", Json());
    if (tls.is_object() && enabled(tls.value("reality", Json())) &&
        !enabled(tls.value("utls", Json())))
        return "uTLS is required by reality client";
    if ((t == "hysteria2" || t == "hysteria" || t == "tuic") && !enabled(tls))
        return "TLS required";
    if (t == "urltest" || t == "selector") {
        for (const auto& m : ob["outbounds"]) {
            if (!m.is_string() || !tags.count(m.get<std::string>()))
                return "outbound not found: " + go_quote(m);
        }
    }
    return "";
}

}  // namespace

std::optional<std::string> check_document(const Json& doc, const std::string& file) {
    const std::string decode = "decode config at " + file + ": ";
    if (!doc.is_object())
        return decode + "json: cannot unmarshal " + json_kind(doc) +
               " into Go value of type option._Options";

    // Decode stage: the whole document, in key order of the engine's options.
    if (doc.contains("inbounds")) {
        const Json& ins = doc["inbounds"];
        if (!ins.is_array()) return decode + "inbounds: json: cannot unmarshal " + json_kind(ins);
        for (size_t i = 0; i < ins.size(); ++i) {
            const Json& in = ins[i];
            std::string at = decode + "inbounds[" + std::to_string(i) + "]";
            if (!in.is_object()) return at + ": json: cannot unmarshal " + json_kind(in);
            auto type = in.value("type", Json());
            if (!type.is_string() || !INBOUND_TYPES.count(type.get<std::string>()))
                return at + ".type: unknown inbound type: " + go_quote(type);
            if (in.contains("listen_port")) {
                const Json& p = in["listen_port"];
                if (!p.is_number_integer() || p.get<long long>() < 0 || p.get<long long>() > 65535)
                    return at + ".listen_port: json: cannot unmarshal " + go_quote(p) +
                           " into Go struct field of type uint16";
            }
        }
    }
    Json outbounds = doc.value("outbounds", Json::array());
    if (!outbounds.is_array())
        return decode + "outbounds: json: cannot unmarshal " + json_kind(outbounds);
    for (size_t i = 0; i < outbounds.size(); ++i) {
        std::string fault = decode_outbound(outbounds[i]);
        if (!fault.empty()) return decode + "outbounds[" + std::to_string(i) + "]" + fault;
    }
    Json endpoints = doc.value("endpoints", Json::array());
    if (!endpoints.is_array())
        return decode + "endpoints: json: cannot unmarshal " + json_kind(endpoints);
    for (size_t i = 0; i < endpoints.size(); ++i) {
        const Json& ep = endpoints[i];
        auto type = ep.is_object() ? ep.value("type", Json()) : Json();
        if (!type.is_string() || !ENDPOINT_TYPES.count(type.get<std::string>()))
            return decode + "endpoints[" + std::to_string(i) +
                   "].type: unknown endpoint type: " + go_quote(type);
    }
    if (doc.contains("route") && !doc["route"].is_object())
        return decode + "route: json: cannot unmarshal " + json_kind(doc["route"]);

    // Tags: outbounds without one get their position, as the engine does.
    std::set<std::string> tags;
    for (size_t i = 0; i < outbounds.size(); ++i) {
        std::string tag = outbounds[i].value("tag", std::to_string(i));
        if (!tags.insert(tag).second) return "duplicate outbound/endpoint tag: " + tag;
    }
    for (const auto& ep : endpoints) {
        std::string tag = ep.value("tag", std::string());
        if (!tag.empty() && !tags.insert(tag).second)
            return "duplicate outbound/endpoint tag: " + tag;
    }

    // Initialise stage.
    for (size_t i = 0; i < outbounds.size(); ++i) {
        std::string fault = initialize_outbound(outbounds[i], tags);
        if (!fault.empty()) return "initialize outbound[" + std::to_string(i) + "]: " + fault;
    }
    for (size_t i = 0; i < endpoints.size(); ++i) {
        std::string detour = endpoints[i].value("detour", std::string());
        if (!detour.empty() && !tags.count(detour))
            return "initialize endpoint[" + std::to_string(i) +
                   "]: outbound detour not found: " + detour;
    }
    const Json route = doc.value("route", Json::object());
    const Json rules = route.value("rules", Json::array());
    if (!rules.is_array())
        return decode + "route.rules: json: cannot unmarshal " + json_kind(rules);
    for (size_t i = 0; i < rules.size(); ++i) {
        const Json& rule = rules[i];
        if (!rule.is_object()) return decode + "route.rules[" + std::to_string(i) + "]: invalid";
        std::string action = rule.value("action", std::string("route"));
        if (action == "route") {
            std::string out = rule.value("outbound", std::string());
            if (out.empty())
                return "initialize router: route rule[" + std::to_string(i) + "]: missing outbound";
            if (!tags.count(out))
                return "initialize router: route rule[" + std::to_string(i) +
                       "]: outbound not found: " + out;
        }
    }
    std::string final_tag = route.value("final", std::string());
    if (!final_tag.empty() && !tags.count(final_tag))
        return "initialize router: default outbound not found: " + final_tag;
    return std::nullopt;
}

std::optional<Json> load_document(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "FATAL[0000] read config at " << file << ": open " << file
                  << ": no such file or directory\n";
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    Json doc = Json::parse(text.str(), nullptr, false);
    if (doc.is_discarded()) {
        std::cerr << "FATAL[0000] decode config at " << file
                  << ": invalid character looking for beginning of value\n";
        return std::nullopt;
    }
    if (auto fault = check_document(doc, file)) {
        std::cerr << "FATAL[0000] " << *fault << "\n";
        return std::nullopt;
    }
    return doc;
}

}  // namespace larkway::standin
