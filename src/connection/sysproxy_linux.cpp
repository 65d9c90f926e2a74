// GNOME's proxy settings through GIO's GSettings (schema org.gnome.system.proxy and its http
// and https children), which GNOME programs, Chromium-based browsers and Firefox (by default)
// follow. The snapshot holds each key's value as the user set it, or null for a key left at
// its default, which restore then resets: what the user had comes back exactly.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "connection/sysproxy.h"
#include "connection/sysproxy_gnome.h"
#include "core/errors.h"
#include "core/logs.h"

namespace larkway::connection::sysproxy {
namespace {

constexpr const char* SCHEMA = "org.gnome.system.proxy";
constexpr const char* KINDS[] = {"http", "https"};

struct Unref {
    void operator()(void* object) const { g_object_unref(object); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

// The proxy code's own main context: the settings store's file watch (where it has one)
// delivers there, and it runs only under store_mutex().
GMainContext* store_context() {
    static GMainContext* context = g_main_context_new();
    return context;
}
std::recursive_mutex& store_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// GIO's own warnings (a settings store that cannot be reached) go to the application log,
// not into a terminal in the middle of the program's output.
void prepare_gio() {
    static std::once_flag once;
    std::call_once(once, [] {
        // GIO makes its defaults once, each under its own lock, and the settings store's
        // needs the file system's: asked for the other way round on two threads (the window
        // loading its style while the controller reads the proxy) the two wait on each other
        // for ever. The file system's default first keeps one order everywhere.
        g_vfs_get_default();
        g_log_set_handler(
            "GLib-GIO", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
            [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
                logs::get("sysproxy").warning(std::string("GSettings: ") + message);
            },
            nullptr);
        // The default store is made once per process, its file watch on the context that is
        // the thread's default at that moment: this one.
        g_main_context_push_thread_default(store_context());
        if (GSettingsBackend* backend = g_settings_backend_get_default()) g_object_unref(backend);
        g_main_context_pop_thread_default(store_context());
    });
}

// Holds the store for one read or change of the setting: the lock, the context pushed (the
// settings objects made meanwhile deliver their news there too) and what other processes
// changed taken in first.
class Held {
  public:
    Held() : lock_(store_mutex()) {
        prepare_gio();
        g_main_context_push_thread_default(store_context());
        while (g_main_context_iteration(store_context(), FALSE)) {
        }
    }
    ~Held() {
        while (g_main_context_iteration(store_context(), FALSE)) {
        }
        g_main_context_pop_thread_default(store_context());
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

  private:
    std::lock_guard<std::recursive_mutex> lock_;
};

// Whether the default settings store keeps what is written (a desktop without one gets
// GIO's in-memory stand-in, whose values vanish with the process).
bool store_persists() {
    GSettingsBackend* backend = g_settings_backend_get_default();
    if (!backend) return false;
    const char* type = G_OBJECT_TYPE_NAME(backend);
    bool persists = std::strcmp(type, "GMemorySettingsBackend") != 0 &&
                    std::strcmp(type, "GNullSettingsBackend") != 0;
    g_object_unref(backend);
    return persists;
}

bool available() {
    prepare_gio();
    if (!store_persists()) return false;
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, SCHEMA, TRUE);
    if (!schema) return false;
    g_settings_schema_unref(schema);
    return true;
}

Settings open(const std::string& child = {}) {
    std::string id = child.empty() ? SCHEMA : std::string(SCHEMA) + "." + child;
    return Settings(g_settings_new(id.c_str()));
}

// The user's own value of a key as JSON, or null when the key is at its default.
Json user_value(GSettings* settings, const char* key) {
    GVariant* value = g_settings_get_user_value(settings, key);
    if (!value) return nullptr;
    Json out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        out = g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
        out = g_variant_get_int32(value);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        out = Json::array();
        gsize n = 0;
        const gchar** items = g_variant_get_strv(value, &n);
        for (gsize i = 0; i < n; ++i) out.push_back(items[i]);
        g_free(items);
    }
    g_variant_unref(value);
    return out;
}

// A refused write (a key an administrator locked) is an error with what to do, never a
// connection reported up while programs still go direct.
[[noreturn]] void refused(GSettings* settings, const char* key) {
    gchar* schema = nullptr;
    g_object_get(settings, "schema-id", &schema, nullptr);
    std::string where = std::string(schema ? schema : SCHEMA) + " " + key;
    g_free(schema);
    throw IoError("системный прокси не изменить: настройка GNOME «" + where +
                  "» закрыта для записи (её запретил администратор). Включи режим «только браузер» "
                  "или попроси администратора разрешить её");
}

void set_string(GSettings* settings, const char* key, const std::string& value) {
    if (!g_settings_set_string(settings, key, value.c_str())) refused(settings, key);
}

void set_int(GSettings* settings, const char* key, int value) {
    if (!g_settings_set_int(settings, key, value)) refused(settings, key);
}

// Writes a value of a snapshot back: a JSON value sets it, null resets the key.
void put(GSettings* settings, const char* key, const Json& value) {
    if (value.is_null()) {
        if (!g_settings_is_writable(settings, key)) refused(settings, key);
        g_settings_reset(settings, key);
    } else if (value.is_string()) {
        set_string(settings, key, value.get<std::string>());
    } else if (value.is_number_integer()) {
        set_int(settings, key, value.get<int>());
    } else if (value.is_array()) {
        std::vector<std::string> items;
        for (const auto& item : value)
            if (item.is_string()) items.push_back(item.get<std::string>());
        std::vector<const gchar*> pointers;
        for (const auto& item : items) pointers.push_back(item.c_str());
        pointers.push_back(nullptr);
        if (!g_settings_set_strv(settings, key, pointers.data())) refused(settings, key);
    }
}

std::string effective_string(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

}  // namespace

Json default_bypass() {
    return Json::array({"localhost", "127.0.0.0/8", "::1", "*.local", "169.254.0.0/16",
                        "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"});
}

void gnome::prepare() {
    prepare_gio();
}

void gnome::hold(const std::function<void()>& work) {
    Held held;
    work();
}

Json snapshot() {
    Held held;
    if (!available()) return Json{{"gnome", false}};
    Json snap = Json::object();
    snap["gnome"] = true;
    Settings proxy = open();
    snap["mode"] = user_value(proxy.get(), "mode");
    snap["ignore-hosts"] = user_value(proxy.get(), "ignore-hosts");
    for (const char* kind : KINDS) {
        Settings child = open(kind);
        snap[kind] = {{"host", user_value(child.get(), "host")},
                      {"port", user_value(child.get(), "port")}};
    }
    return snap;
}

std::optional<int> local_target() {
    Held held;
    if (!available()) return std::nullopt;
    Settings proxy = open();
    if (effective_string(proxy.get(), "mode") != "manual") return std::nullopt;
    for (const char* kind : KINDS) {
        Settings child = open(kind);
        int port = g_settings_get_int(child.get(), "port");
        if (is_local_host(effective_string(child.get(), "host")) && port > 0) return port;
    }
    return std::nullopt;
}

Json enable(const std::string& host, int port, const Json& bypass) {
    Held held;
    if (!available())
        throw IoError(
            "системный прокси не настроить: на этом рабочем столе нет настроек прокси GNOME. "
            "Включи режим «только браузер» или задай прокси вручную: " +
            host + ":" + std::to_string(port));
    Json before = snapshot();
    // Every key is asked first, so a locked one changes nothing at all.
    Settings proxy = open();
    for (const char* key : {"mode", "ignore-hosts"})
        if (!g_settings_is_writable(proxy.get(), key)) refused(proxy.get(), key);
    for (const char* kind : KINDS) {
        Settings child = open(kind);
        for (const char* key : {"host", "port"})
            if (!g_settings_is_writable(child.get(), key)) refused(child.get(), key);
    }
    for (const char* kind : KINDS) {
        Settings child = open(kind);
        set_string(child.get(), "host", host);
        set_int(child.get(), "port", port);
    }
    put(proxy.get(), "ignore-hosts", bypass.is_null() ? default_bypass() : bypass);
    set_string(proxy.get(), "mode", "manual");
    g_settings_sync();
    return before;
}

void restore(const Json& previous) {
    Held held;
    if (!available()) return;
    Settings proxy = open();
    if (!previous.is_object() || !previous.value("gnome", false)) {
        set_string(proxy.get(), "mode", "none");
        g_settings_sync();
        return;
    }
    for (const char* kind : KINDS) {
        Settings child = open(kind);
        const Json saved = previous.value(kind, Json::object());
        put(child.get(), "host", saved.value("host", Json()));
        put(child.get(), "port", saved.value("port", Json()));
    }
    put(proxy.get(), "ignore-hosts", previous.value("ignore-hosts", Json()));
    put(proxy.get(), "mode", previous.value("mode", Json()));
    g_settings_sync();
}

// GNOME has one mode: a user who chose the automatic one made the proxy point elsewhere, which
// the connector sees through local_target.
Json carry(const Json& previous) {
    return previous;
}

}  // namespace larkway::connection::sysproxy
