// The Windows proxy setting: the WinINet values of the current user's registry, and the
// notification that makes running programs pick the change up at once.
#include "core/windows_headers.h"
// After the system headers.
#include <wininet.h>

#include "connection/sysproxy.h"
#include "connection/sysproxy_registry.h"
#include "core/errors.h"
#include "core/win_error.h"

namespace larkway::connection::sysproxy {
namespace {

class RegistryStore : public registry::Store {
  public:
    std::optional<std::uint32_t> get_dword(const std::string& name) override {
        DWORD value = 0, size = sizeof value;
        LSTATUS rc =
            RegGetValueW(HKEY_CURRENT_USER, win::widen(registry::KEY).c_str(),
                         win::widen(name).c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size);
        if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
        if (rc != ERROR_SUCCESS) fail("не прочитать", name, rc);
        return value;
    }
    std::optional<std::string> get_text(const std::string& name) override {
        std::wstring key = win::widen(registry::KEY), value_name = win::widen(name);
        DWORD size = 0;
        LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value_name.c_str(), RRF_RT_REG_SZ,
                                  nullptr, nullptr, &size);
        if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
        if (rc != ERROR_SUCCESS) fail("не прочитать", name, rc);
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        rc = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value_name.c_str(), RRF_RT_REG_SZ,
                          nullptr, text.data(), &size);
        if (rc != ERROR_SUCCESS) fail("не прочитать", name, rc);
        text.resize(wcsnlen(text.c_str(), text.size()));
        return win::narrow(text);
    }
    void set_dword(const std::string& name, std::uint32_t value) override {
        DWORD data = value;
        set(name, REG_DWORD, &data, sizeof data);
    }
    void set_text(const std::string& name, const std::string& value) override {
        std::wstring wide = win::widen(value);
        set(name, REG_SZ, wide.c_str(), static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    }
    void remove(const std::string& name) override {
        LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, win::widen(registry::KEY).c_str(),
                                        win::widen(name).c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) fail("не удалить", name, rc);
    }
    std::optional<std::string> get_binary(const std::string& name) override {
        std::wstring key = win::widen(registry::CONNECTIONS_KEY), value_name = win::widen(name);
        DWORD size = 0;
        LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value_name.c_str(),
                                  RRF_RT_REG_BINARY, nullptr, nullptr, &size);
        if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
        if (rc != ERROR_SUCCESS) fail("не прочитать", name, rc);
        std::string bytes(size, '\0');
        rc = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value_name.c_str(), RRF_RT_REG_BINARY,
                          nullptr, bytes.data(), &size);
        if (rc != ERROR_SUCCESS) fail("не прочитать", name, rc);
        bytes.resize(size);
        return bytes;
    }
    void set_binary(const std::string& name, const std::string& bytes) override {
        set_in(registry::CONNECTIONS_KEY, name, REG_BINARY, bytes.data(),
               static_cast<DWORD>(bytes.size()));
    }
    void notify() override {
        InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
        InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    }

  private:
    [[noreturn]] static void fail(const char* what, const std::string& name, LSTATUS rc) {
        throw IoError(std::string("реестр: ") + what + " " + name + ": " +
                      win::error_text(static_cast<unsigned long>(rc)));
    }
    static void set(const std::string& name, DWORD type, const void* data, DWORD size) {
        set_in(registry::KEY, name, type, data, size);
    }
    static void set_in(const char* key_name, const std::string& name, DWORD type, const void* data,
                       DWORD size) {
        HKEY key = nullptr;
        LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, win::widen(key_name).c_str(), 0, nullptr, 0,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) fail("не открыть для записи", key_name, rc);
        rc = RegSetValueExW(key, win::widen(name).c_str(), 0, type, static_cast<const BYTE*>(data),
                            size);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) fail("не записать", name, rc);
    }
};

}  // namespace

Json default_bypass() {
    return registry::default_bypass();
}

Json snapshot() {
    RegistryStore store;
    return registry::snapshot(store);
}

std::optional<int> local_target() {
    RegistryStore store;
    return registry::local_target(store);
}

Json enable(const std::string& host, int port, const Json& bypass) {
    RegistryStore store;
    // Anything but a string, a JSON null for instance, selects the default list; an empty string
    // is still a string and is passed on as it is.
    return registry::enable(
        store, host, port,
        bypass.is_string() ? bypass.get<std::string>() : registry::default_bypass());
}

void restore(const Json& previous) {
    RegistryStore store;
    registry::restore(store, previous);
}

Json carry(const Json& previous) {
    try {
        RegistryStore store;
        return registry::carry(store, previous);
    } catch (const IoError&) {
        return previous;
    }
}

}  // namespace larkway::connection::sysproxy
