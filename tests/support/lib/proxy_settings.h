// GNOME's proxy settings in tests, on the private keyfile store every test program uses
// (private_settings.cpp). This process writes through GSettings itself; what other processes
// see is read through the `gsettings` tool. Test code only.
//
// This process caches the store and only notices other processes' writes while a main loop
// runs, which tests have none of: once a child has changed the settings, read them with
// proxy_settings_seen_by_others() and write nothing more from here.
#pragma once

#include <string>

namespace larkway::test {

// Every key of the proxy schema and its children back at its default.
void reset_proxy_settings();

// A user's own unusual setting: by hand to proxy.corp:3128, with a bypass list of their own.
void set_users_own_proxy();

// The user points both proxies at host:port by hand (mode manual), the rest as it is.
void set_users_proxy(const std::string& host, int port);

// The user has the proxy configured automatically (mode auto) from a PAC file at `url`.
void set_users_auto_proxy(const std::string& url);

// `gsettings list-recursively org.gnome.system.proxy` as another process prints it.
std::string proxy_settings_seen_by_others();

}  // namespace larkway::test
