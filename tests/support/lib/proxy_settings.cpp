#include "proxy_settings.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "connection/sysproxy_gnome.h"
#include "sim_process.h"

namespace larkway::test {
namespace {

void reset_all(const char* schema_id) {
    GSettings* settings = g_settings_new(schema_id);
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    gchar** keys = g_settings_schema_list_keys(schema);
    for (gchar** key = keys; *key; ++key) g_settings_reset(settings, *key);
    g_strfreev(keys);
    g_settings_schema_unref(schema);
    g_object_unref(settings);
}

}  // namespace

// The writes hold this process's settings store as the proxy code does, so a GUI loop or
// another thread never reloads it in the middle of them.
void reset_proxy_settings() {
    connection::sysproxy::gnome::hold([] {
        for (const char* id : {"org.gnome.system.proxy", "org.gnome.system.proxy.http",
                               "org.gnome.system.proxy.https", "org.gnome.system.proxy.ftp",
                               "org.gnome.system.proxy.socks"})
            reset_all(id);
        g_settings_sync();
    });
}

void set_users_own_proxy() {
    connection::sysproxy::gnome::hold([] {
        reset_proxy_settings();
        GSettings* proxy = g_settings_new("org.gnome.system.proxy");
        GSettings* http = g_settings_new("org.gnome.system.proxy.http");
        g_settings_set_string(proxy, "mode", "manual");
        g_settings_set_string(http, "host", "proxy.corp");
        g_settings_set_int(http, "port", 3128);
        const gchar* ignore[] = {"intranet.corp", "10.0.0.0/8", nullptr};
        g_settings_set_strv(proxy, "ignore-hosts", ignore);
        g_settings_sync();
        g_object_unref(http);
        g_object_unref(proxy);
    });
}

void set_users_proxy(const std::string& host, int port) {
    connection::sysproxy::gnome::hold([&] {
        for (const char* id : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
            GSettings* kind = g_settings_new(id);
            g_settings_set_string(kind, "host", host.c_str());
            g_settings_set_int(kind, "port", port);
            g_object_unref(kind);
        }
        GSettings* proxy = g_settings_new("org.gnome.system.proxy");
        g_settings_set_string(proxy, "mode", "manual");
        g_settings_sync();
        g_object_unref(proxy);
    });
}

void set_users_auto_proxy(const std::string& url) {
    connection::sysproxy::gnome::hold([&] {
        GSettings* proxy = g_settings_new("org.gnome.system.proxy");
        g_settings_set_string(proxy, "autoconfig-url", url.c_str());
        g_settings_set_string(proxy, "mode", "auto");
        g_settings_sync();
        g_object_unref(proxy);
    });
}

std::string proxy_settings_seen_by_others() {
    auto r = run_process({"/usr/bin/gsettings", "list-recursively", "org.gnome.system.proxy"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

}  // namespace larkway::test
