// Share links of the shapes public lists publish and the outbound each must give, key for
// key. The standin tier (tests/unit/sources) compares the outbounds; the real_engine tier
// (tests/real_engine) hands each one to the engine's own configuration check, so a field the
// parser writes the way the engine does not read it fails there.
#pragma once

#include <string>
#include <vector>

#include "sources/parsers_text.h"

namespace larkway::test {

struct LinkCase {
    const char* what;
    std::string link;
    std::string outbound;  // JSON text, keys in the order the parser writes them
};

// Keys and identities the engine accepts: a 2022 key is base64 of 16 or 32 bytes, a REALITY
// key base64url of 32 bytes, a uuid a uuid.
inline const std::string KEY16 = "oRBX7/n+Pq2ZcS+d0Q3rWw==";
inline const std::string KEY32 = "YctPZ6U7xPPcU+gp3u+OKHcaV5kC1R6RVjdVWKYy9qY=";
inline const std::string KEY32_B = "3tMW/9vbm7hCPH1tS0Vvt8P1Ih+ncZ7q2eJ7y0yG8sE=";
inline const std::string UUID = "bf000d23-0752-40b4-affe-68f7707a9661";
inline const std::string REALITY_KEY = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

inline std::string vmess_link_of(const std::string& json) {
    return "vmess://" + sources::b64encode(json);
}

inline const std::vector<LinkCase>& share_link_cases() {
    static const std::vector<LinkCase> cases = {
        // shadowsocks 2022: "method:key", the key percent-encoded or as written; never base64.
        {"ss 2022 aes-128 with its key percent-encoded",
         "ss://2022-blake3-aes-128-gcm:oRBX7%2Fn%2BPq2ZcS%2Bd0Q3rWw%3D%3D@ss.example:8388#a",
         R"({"type":"shadowsocks","server":"ss.example","server_port":8388,
             "method":"2022-blake3-aes-128-gcm","password":")" +
             KEY16 + R"("})"},
        {"ss 2022 aes-256 with its key as written",
         "ss://2022-blake3-aes-256-gcm:" + KEY32 + "@ss.example:8388",
         R"({"type":"shadowsocks","server":"ss.example","server_port":8388,
             "method":"2022-blake3-aes-256-gcm","password":")" +
             KEY32 + R"("})"},
        {"ss 2022 chacha20 with the colon escaped too",
         "ss://2022-blake3-chacha20-poly1305%3AYctPZ6U7xPPcU%2Bgp3u%2BOKHcaV5kC1R6RVjdVWKYy9qY%3D"
         "@ss.example:443",
         R"({"type":"shadowsocks","server":"ss.example","server_port":443,
             "method":"2022-blake3-chacha20-poly1305","password":")" +
             KEY32 + R"("})"},
        {"ss 2022 with a server key and a user key",
         "ss://2022-blake3-aes-256-gcm:" + KEY32 + "%3A" + KEY32_B + "@ss.example:443",
         R"({"type":"shadowsocks","server":"ss.example","server_port":443,
             "method":"2022-blake3-aes-256-gcm","password":")" +
             KEY32 + ":" + KEY32_B + R"("})"},
        {"ss base64 user part with its padding escaped",
         "ss://YWVzLTI1Ni1nY206cGFzcw%3D%3D@ss.example:8388",
         R"({"type":"shadowsocks","server":"ss.example","server_port":8388,
             "method":"aes-256-gcm","password":"pass"})"},
        {"ss plain user part that happens to be base64 once the colon is skipped",
         "ss://aes-256-gcm:password1@ss.example:1",
         R"({"type":"shadowsocks","server":"ss.example","server_port":1,
             "method":"aes-256-gcm","password":"password1"})"},
        {"ss method in capitals", "ss://AES-256-GCM:pass@ss.example:8388",
         R"({"type":"shadowsocks","server":"ss.example","server_port":8388,
             "method":"aes-256-gcm","password":"pass"})"},
        {"ss plain password with escaped separators",
         "ss://chacha20-ietf-poly1305:p%3Aa%40s%2Bs%25@ss.example:8388",
         R"({"type":"shadowsocks","server":"ss.example","server_port":8388,
             "method":"chacha20-ietf-poly1305","password":"p:a@s+s%"})"},
        // shadowsocks plugins the engine has built in.
        {"ss obfs-local in the SIP002 form with a slash before the query",
         "ss://YWVzLTEyOC1nY206dGVzdA@ss.example:8888/?plugin=obfs-local%3Bobfs%3Dhttp%3B"
         "obfs-host%3Dwww.bing.com#obfs",
         R"({"type":"shadowsocks","server":"ss.example","server_port":8888,
             "method":"aes-128-gcm","password":"test","plugin":"obfs-local",
             "plugin_opts":"obfs=http;obfs-host=www.bing.com"})"},
        {"ss simple-obfs is the engine's obfs-local",
         "ss://YWVzLTEyOC1nY206dGVzdA@ss.example:443?plugin=simple-obfs;obfs=tls",
         R"({"type":"shadowsocks","server":"ss.example","server_port":443,
             "method":"aes-128-gcm","password":"test","plugin":"obfs-local",
             "plugin_opts":"obfs=tls"})"},
        {"ss v2ray-plugin over websocket and tls",
         "ss://YWVzLTEyOC1nY206dGVzdA@ss.example:443/?plugin=v2ray-plugin%3Btls%3B"
         "host%3Dcdn.example%3Bpath%3D%2Fws#v2",
         R"({"type":"shadowsocks","server":"ss.example","server_port":443,
             "method":"aes-128-gcm","password":"test","plugin":"v2ray-plugin",
             "plugin_opts":"tls;host=cdn.example;path=/ws"})"},
        {"ss plugin given empty is no plugin", "ss://YWVzLTEyOC1nY206dGVzdA@ss.example:1?plugin=",
         R"({"type":"shadowsocks","server":"ss.example","server_port":1,
             "method":"aes-128-gcm","password":"test"})"},
        // uTLS fingerprints under the engine's names.
        {"REALITY with fp in capitals",
         "vless://" + UUID + "@re.example:443?security=reality&pbk=" + REALITY_KEY +
             "&sid=ab&fp=Chrome&flow=xtls-rprx-vision",
         R"({"type":"vless","server":"re.example","server_port":443,"uuid":")" + UUID +
             R"(","flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"re.example",
             "insecure":false,"utls":{"enabled":true,"fingerprint":"chrome"},
             "reality":{"enabled":true,"public_key":")" +
             REALITY_KEY + R"(","short_id":"ab"}}})"},
        {"REALITY with fp none still gets chrome",
         "vless://" + UUID + "@re.example:443?security=reality&pbk=" + REALITY_KEY + "&fp=none",
         R"({"type":"vless","server":"re.example","server_port":443,"uuid":")" + UUID +
             R"(","tls":{"enabled":true,"server_name":"re.example","insecure":false,
             "reality":{"enabled":true,"public_key":")" +
             REALITY_KEY + R"(","short_id":""},"utls":{"enabled":true,"fingerprint":"chrome"}}})"},
        {"randomizednoalpn is randomized",
         "vless://" + UUID + "@v.example:443?security=tls&fp=RandomizedNoAlpn&type=ws&path=%2Fw",
         R"({"type":"vless","server":"v.example","server_port":443,"uuid":")" + UUID +
             R"(","tls":{"enabled":true,"server_name":"v.example","insecure":false,
             "utls":{"enabled":true,"fingerprint":"randomized"}},
             "transport":{"type":"ws","path":"/w","headers":{"Host":"v.example"}}})"},
        {"fp none asks for no uTLS", "trojan://pw@t.example:443?fp=none&sni=s.example",
         R"({"type":"trojan","server":"t.example","server_port":443,"password":"pw",
             "tls":{"enabled":true,"server_name":"s.example","insecure":false}})"},
        {"vmess fp in capitals",
         vmess_link_of(R"({"add":"vm.example","port":443,"id":")" + UUID +
                       R"(","tls":"tls","fp":"FIREFOX"})"),
         R"({"type":"vmess","server":"vm.example","server_port":443,"uuid":")" + UUID +
             R"(","security":"auto","alter_id":0,"tls":{"enabled":true,
             "server_name":"vm.example","insecure":false,
             "utls":{"enabled":true,"fingerprint":"firefox"}}})"},
        // hysteria2 port hopping.
        {"hysteria2 with a port and a range in the authority",
         "hysteria2://pw@hy.example:443,20000-30000/?sni=s.example&obfs=salamander&"
         "obfs-password=ob#hop",
         R"({"type":"hysteria2","server":"hy.example","server_port":443,
             "server_ports":["443:443","20000:30000"],"hop_interval":"30s","password":"pw",
             "tls":{"enabled":true,"server_name":"s.example","insecure":false},
             "obfs":{"type":"salamander","password":"ob"}})"},
        {"hysteria2 with mport and a hop interval",
         "hy2://pw@hy.example:443?mport=20000-30000,40000&hopInterval=10",
         R"({"type":"hysteria2","server":"hy.example","server_port":443,
             "server_ports":["443:443","20000:30000","40000:40000"],"hop_interval":"10s",
             "password":"pw","tls":{"enabled":true,"server_name":"hy.example","insecure":false}})"},
        {"hysteria2 hop interval as a duration",
         "hy2://pw@hy.example:443,2000-3000?hop_interval=2M",
         R"({"type":"hysteria2","server":"hy.example","server_port":443,
             "server_ports":["443:443","2000:3000"],"hop_interval":"2m","password":"pw",
             "tls":{"enabled":true,"server_name":"hy.example","insecure":false}})"},
        {"hysteria2 with only a range hops from its first port", "hy2://pw@hy.example:5000-6000",
         R"({"type":"hysteria2","server":"hy.example","server_port":5000,
             "server_ports":["5000:6000"],"hop_interval":"30s","password":"pw",
             "tls":{"enabled":true,"server_name":"hy.example","insecure":false}})"},
        {"hysteria2 pinned and insecure stays insecure",
         "hy2://pw@hy.example:443?insecure=1&pinSHA256=" + std::string(64, 'a'),
         R"({"type":"hysteria2","server":"hy.example","server_port":443,"password":"pw",
             "tls":{"enabled":true,"server_name":"hy.example","insecure":true}})"},
        // Transports.
        {"vmess tcp with an HTTP header is the HTTP transport without TLS",
         vmess_link_of(R"({"add":"vm.example","port":80,"id":")" + UUID +
                       R"(","net":"tcp","type":"http","host":"a.example, b.example",)"
                       R"("path":"/p,/q"})"),
         R"({"type":"vmess","server":"vm.example","server_port":80,"uuid":")" + UUID +
             R"(","security":"auto","alter_id":0,"transport":{"type":"http",
             "host":["a.example","b.example"],"path":"/p","method":"GET"}})"},
        {"vless tcp with an HTTP header and no host",
         "vless://" + UUID + "@v.example:80?type=tcp&headerType=http",
         R"({"type":"vless","server":"v.example","server_port":80,"uuid":")" + UUID +
             R"(","transport":{"type":"http","host":["v.example"],"path":"/","method":"GET"}})"},
        {"vless quic over tls",
         "vless://" + UUID +
             "@v.example:443?type=quic&security=tls&quicSecurity=none&sni=s.example",
         R"({"type":"vless","server":"v.example","server_port":443,"uuid":")" + UUID +
             R"(","tls":{"enabled":true,"server_name":"s.example","insecure":false},
             "transport":{"type":"quic"}})"},
        {"vmess quic over tls",
         vmess_link_of(R"({"add":"vm.example","port":443,"id":")" + UUID +
                       R"(","net":"quic","type":"none","host":"none","tls":"tls"})"),
         R"({"type":"vmess","server":"vm.example","server_port":443,"uuid":")" + UUID +
             R"(","security":"auto","alter_id":0,"tls":{"enabled":true,
             "server_name":"vm.example","insecure":false},"transport":{"type":"quic"}})"},
    };
    return cases;
}

// Links of the same shapes that must be refused: the engine cannot serve what they ask for.
inline const std::vector<std::pair<const char*, std::string>>& refused_link_cases() {
    static const std::vector<std::pair<const char*, std::string>> cases = {
        {"ss plugin the engine lacks", "ss://YWVzLTEyOC1nY206dGVzdA@ss.example:1?plugin=kcptun"},
        {"ss obfs mode the engine lacks",
         "ss://YWVzLTEyOC1nY206dGVzdA@ss.example:1?plugin=obfs-local%3Bobfs%3Dwebsocket"},
        {"ss v2ray-plugin quic without tls",
         "ss://YWVzLTEyOC1nY206dGVzdA@ss.example:1?plugin=v2ray-plugin%3Bmode%3Dquic"},
        {"ss user part neither base64 nor method:password", "ss://aes-256-gcm%20x@ss.example:1"},
        {"hysteria2 range backwards", "hy2://pw@hy.example:443,30000-20000"},
        {"hysteria2 port 0 in a list", "hy2://pw@hy.example:0,20000-30000"},
        {"hysteria2 range beyond 65535", "hy2://pw@hy.example:443,60000-70000"},
        {"hysteria2 mport not a port", "hy2://pw@hy.example:443?mport=abc"},
        {"hysteria2 with more ports than any server publishes",
         [] {
             std::string link = "hy2://pw@hy.example:443?mport=1";
             for (int port = 2; port <= 65; ++port) link += "," + std::to_string(port);
             return link;
         }()},
        {"hysteria2 hop interval not a duration", "hy2://pw@hy.example:443,1-2?hopInterval=soon"},
        {"vless port list outside hysteria2", "vless://u@v.example:443,20000-30000"},
        {"quic without tls", "vless://u@v.example:443?type=quic"},
        {"quic with a disguised header",
         "vless://u@v.example:443?type=quic&security=tls&headerType=srtp"},
        {"quic with its own packet encryption",
         "vless://u@v.example:443?type=quic&security=tls&quicSecurity=aes-128-gcm&key=k"},
        {"tcp with an HTTP header over tls",
         "vless://u@v.example:443?type=tcp&headerType=http&security=tls"},
        {"tcp with a header the engine lacks", "vless://u@v.example:80?headerType=srtp"},
    };
    return cases;
}

}  // namespace larkway::test
