// Windows: the command line in UTF-16, split by the system's own rules; the C runtime's
// standard streams switched to binary mode.
#include "core/windows_headers.h"
// After the system headers.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "core/process_args.h"
#include "core/win_error.h"

namespace larkway {
namespace {

UINT console_output_cp = 0;

void restore_console_cp() {
    if (console_output_cp) SetConsoleOutputCP(console_output_cp);
}

}  // namespace

std::vector<std::string> utf8_args(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(win::narrow(wide[i]));
    LocalFree(wide);
    return args;
}

void binary_standard_streams() {
    for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
    // The console is the user's shell's too: its code page goes back when the program ends.
    if (GetConsoleWindow() && (console_output_cp = GetConsoleOutputCP()) != CP_UTF8) {
        SetConsoleOutputCP(CP_UTF8);
        std::atexit(restore_console_cp);
    } else {
        console_output_cp = 0;
    }
}

}  // namespace larkway
