// Windows: the "larkway" value under the current user's Run key, which Explorer starts at
// logon.
#include "core/windows_headers.h"

#include "app/autostart.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/win_error.h"

namespace larkway::app::autostart {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* VALUE = L"larkway";

// Registry calls return their status directly instead of leaving it for GetLastError, so each
// caller passes its rc along.
[[noreturn]] void fail(const char* what, LSTATUS rc) {
    throw IoError(std::string("автозапуск: ") + what + ": " +
                  win::error_text(static_cast<unsigned long>(rc)));
}

}  // namespace

std::string tray_command() {
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; beside is then false and the
    // command uses the tray subcommand.
    bool beside = std::filesystem::exists(paths::program_dir() / "larkway-tray.exe", ec);
    return detail::windows_command(paths::program_file(), beside);
}

// Reads in two calls: the first has no buffer and only learns the size, the second fetches the
// text.
std::string current() {
    DWORD size = 0;
    LSTATUS rc =
        RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, VALUE, RRF_RT_REG_SZ, nullptr, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return "";
    if (rc != ERROR_SUCCESS) fail("не прочитать", rc);
    // The size is in bytes and includes the terminator: "ab" reports 6, giving 6 / 2 + 1 = 4
    // characters, one to spare.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    rc =
        RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, VALUE, RRF_RT_REG_SZ, nullptr, text.data(), &size);
    // The value can be deleted between the two calls; that also counts as not registered.
    if (rc == ERROR_FILE_NOT_FOUND) return "";
    if (rc != ERROR_SUCCESS) fail("не прочитать", rc);
    // Cuts the terminator and the spare characters, which would otherwise end up inside the
    // returned string.
    text.resize(wcsnlen(text.c_str(), text.size()));
    return win::narrow(text);
}

std::string enable() {
    std::string command = tray_command();
    HKEY key = nullptr;
    // The Run key exists on every Windows; it is opened, never created.
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) fail("не открыть ключ Run", rc);
    std::wstring wide = win::widen(command);
    // REG_SZ data is measured in bytes with its terminator: three characters take (3 + 1) * 2 = 8.
    rc = RegSetValueExW(key, VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                        static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    // Closed before the status is checked, because fail() throws and would leave the key open.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) fail("не записать", rc);
    return command;
}

bool disable() {
    LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, VALUE);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return false;
    if (rc != ERROR_SUCCESS) fail("не удалить", rc);
    return true;
}

}  // namespace larkway::app::autostart
