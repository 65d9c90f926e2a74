// Every outside URL and host the application talks to, in one record. Defaults are the real
// public services; settings.json's "endpoints" object overrides any of them (tests point
// them at the simulated internet on loopback).
#pragma once

#include <string>
#include <vector>

#include "core/ip_address.h"
#include "core/json_text.h"

namespace larkway {

struct Endpoints {
    std::string health = "http://cp.cloudflare.com/generate_204";
    std::string health_8080 = "http://cp.cloudflare.com:8080/generate_204";
    std::string speed = "https://speed.cloudflare.com/__down";
    std::string trace = "https://www.cloudflare.com/cdn-cgi/trace";
    std::string geo_primary = "http://ip-api.com/json/?fields=query,countryCode";
    std::string geo_secondary = "https://ipinfo.io/json";
    std::vector<std::string> ru_sites = {"https://www.gosuslugi.ru/", "https://www.rzd.ru/"};
    std::string stun = "stun.l.google.com:19302";
    std::string github_api = "https://api.github.com";
    std::string jsdelivr = "https://data.jsdelivr.com";
    std::string raw_files = "https://raw.githubusercontent.com";
    std::string releases = "https://github.com";
    std::string warp_api = "https://api.cloudflareclient.com";
    std::string warp_peer = "engage.cloudflareclient.com";
    // The whole-traffic mode's name servers: DNS over HTTPS reached through the pool, and the
    // plain server outside the tunnel that looks up the nodes' own names. Addresses, since
    // nothing can look their names up before them.
    std::string dns_remote = "1.1.1.1";
    std::string dns_local = "8.8.8.8";
    std::string ca_bundle;  // empty: resources/cacert.pem beside the program
    // Local addresses ("127.0.0.0/8", "::1") that nodes may use after all: only the test
    // support sets this, for its simulated nodes on loopback. Empty in every real use.
    std::vector<std::string> test_addresses;

    // The defaults with the overrides of a settings map's "endpoints" object laid over them.
    static Endpoints from_settings(const Json& settings);
};

// The record in force: read from settings.json on first use (and after `reload`).
const Endpoints& endpoints();
void reload_endpoints();

// Whether a node may not lead the engine to this address: one of the user's own computer
// or network (a list publisher would otherwise point every user's engine at their router
// or local services), unless the record's test addresses name it.
bool node_address_refused(const IpAddress& address);

}  // namespace larkway
