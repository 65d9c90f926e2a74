// Windows: MessageBoxW, and the shell's default action on the folder (an Explorer window).
#include "core/windows_headers.h"
// After the system headers.
#include <shellapi.h>

#include "core/win_error.h"
#include "desktop/desktop_os.h"

namespace larkway::desktop::desktop_os {

void message_box(const std::string& text, const std::string& kind) {
    UINT icon = kind == KIND_WARNING ? MB_ICONWARNING
                : kind == KIND_ERROR ? MB_ICONERROR
                                     : MB_ICONINFORMATION;
    MessageBoxW(nullptr, win::widen(text).c_str(), L"larkway", MB_OK | icon);
}

void open_folder(const std::filesystem::path& path) {
    ShellExecuteW(nullptr, nullptr, path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace larkway::desktop::desktop_os
