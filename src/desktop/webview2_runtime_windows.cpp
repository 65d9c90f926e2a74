// Finding the installed WebView2 runtime the way the SDK's loader does, without the loader:
// EdgeUpdate records where it put the runtime's versioned folder.
#include <vector>

#include "desktop/webview2.h"

#include "core/win_error.h"

namespace larkway::desktop::webview2 {
namespace {

namespace fs = std::filesystem;

// A missing value, one that is not REG_SZ and a failed read all come back as an empty string, so
// callers have one case to test.
std::wstring read_string(HKEY root, const std::wstring& key, const wchar_t* name, REGSAM view) {
    DWORD type = 0, size = 0;
    const DWORD flags = RRF_RT_REG_SZ | (view == KEY_WOW64_32KEY ? RRF_SUBKEY_WOW6432KEY : 0);
    // With no buffer this call only reports the size, in bytes including the terminator.
    if (RegGetValueW(root, key.c_str(), name, flags, &type, nullptr, &size) != ERROR_SUCCESS ||
        size == 0)
        return {};
    // Bytes become characters, plus one spare zero: 16 bytes give 8 + 1 = 9 elements. The second
    // call still passes 16 as the limit, so a value that grew in between fails instead of
    // overrunning.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(root, key.c_str(), name, flags, &type, buffer.data(), &size) != ERROR_SUCCESS)
        return {};
    // Built from the pointer, the string ends at the first zero and leaves the padding out.
    return std::wstring(buffer.data());
}

fs::path known_folder(const wchar_t* variable) {
    std::vector<wchar_t> buffer(32768, L'\0');
    const DWORD n =
        GetEnvironmentVariableW(variable, buffer.data(), static_cast<DWORD>(buffer.size()));
    // Zero means unset or empty; a count at or above the buffer size is the room needed, not text
    // that was written.
    if (n == 0 || n >= buffer.size()) return {};
    return fs::path(std::wstring(buffer.data(), n));
}

// One install (machine-wide or the user's): ClientState names the versioned folder itself;
// older installs give only the version in Clients, under the usual Application folder.
std::optional<Runtime> installed(HKEY root, REGSAM view, const fs::path& usual_base) {
    const std::wstring state =
        std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + RUNTIME_CLIENT;
    const std::wstring folder = read_string(root, state, L"EBWebView", view);
    // A recorded folder counts only if the DLL is really in it; a stale record falls through to
    // the version lookup.
    if (!folder.empty())
        if (auto found = detail::runtime_in(fs::path(folder))) return found;
    const std::wstring clients =
        std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + RUNTIME_CLIENT;
    const std::wstring version = read_string(root, clients, L"pv", view);
    // An empty base would make the path below relative, and so searched for under the current
    // directory.
    if (version.empty() || version == L"0.0.0.0" || usual_base.empty()) return std::nullopt;
    return detail::runtime_in(usual_base / L"Microsoft" / L"EdgeWebView" / L"Application" /
                              version);
}

}  // namespace

namespace detail {

std::optional<Runtime> runtime_in(const fs::path& version_dir) {
    const fs::path dll = version_dir / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
    std::error_code ec;
    // Through `ec`, a path that cannot be examined counts as absent instead of throwing.
    if (!fs::is_regular_file(dll, ec)) return std::nullopt;
    return Runtime{dll, version_dir.filename().wstring()};
}

}  // namespace detail

// The user's own install is looked at only when no machine-wide one yields a DLL.
std::optional<Runtime> find_runtime() {
    if (auto found =
            installed(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, known_folder(L"ProgramFiles(x86)")))
        return found;
    return installed(HKEY_CURRENT_USER, 0, known_folder(L"LOCALAPPDATA"));
}

// Returns null and fills `why` on failure; on success `why` is left untouched.
CreateEnvironmentInternal load_runtime(const Runtime& runtime, std::string& why) {
    const std::string version = win::narrow(runtime.version);
    // With its own folder first for what it needs.
    HMODULE module = LoadLibraryExW(runtime.dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        why = "WebView2 Runtime " + version + " не загрузить (" + win::error_text(GetLastError()) +
              "): переустанови WebView2 Runtime";
        return nullptr;
    }
    auto create = reinterpret_cast<CreateEnvironmentInternal>(
        reinterpret_cast<void*>(GetProcAddress(module, CREATE_ENVIRONMENT_EXPORT)));
    if (!create) {
        FreeLibrary(module);
        why = "WebView2 Runtime " + version + " не подходит: в нём нет " +
              CREATE_ENVIRONMENT_EXPORT + " — обнови WebView2 Runtime";
        return nullptr;
    }
    // The module stays loaded, since `create` points into its code.
    return create;
}

}  // namespace larkway::desktop::webview2
