// Windows: the program starts again through the elevation prompt ("runas").
#include "core/windows_headers.h"
// After the system headers.
#include <shellapi.h>

#include "app/admin.h"
#include "core/paths.h"
#include "core/win_error.h"
#include "engine/process.h"

namespace larkway::app::admin {
namespace {

// This process's own arguments after the program name, as the C runtime would split them.
std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv) return args;
    for (int i = 1; i < count; ++i) args.push_back(win::narrow(argv[i]));
    LocalFree(argv);
    return args;
}

}  // namespace

bool relaunch_as_admin(const std::optional<std::vector<std::string>>& args) {
    std::wstring parameters =
        win::widen(engine::windows_command_line(args ? *args : own_arguments()));
    std::wstring program = paths::program_file().wstring();
    wchar_t folder[MAX_PATH + 1] = {};
    DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, folder);
    HINSTANCE result =
        ShellExecuteW(nullptr, L"runas", program.c_str(), parameters.c_str(),
                      length > 0 && length <= MAX_PATH ? folder : nullptr, SW_SHOWNORMAL);
    // Values above 32 mean a process was started; a declined prompt gives an error value.
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace larkway::app::admin
