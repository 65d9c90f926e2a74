// Facts about the operating system that other modules consult, and the version text.
#pragma once

#include <string>

namespace larkway::osinfo {

inline constexpr const char* VERSION = "0.1.0";

#if defined(_WIN32)
inline constexpr bool IS_WINDOWS = true;
inline constexpr bool IS_MAC = false;
inline constexpr bool TUN_SUPPORTED = true;
inline constexpr const char* KILL_ENGINE_HINT = "Диспетчер задач → sing-box.exe → «Снять задачу»";
inline constexpr const char* TRAY_HINT =
    "Иконка — в трее рядом с часами, возможно скрыта под стрелкой ^.";
// The note the first hide of the window shows, and the autostart switch's note.
inline constexpr const char* TRAY_HINT_NOTE =
    "larkway работает в трее. Windows часто прячет новые иконки — ищи под стрелкой ^ рядом с "
    "часами.";
inline constexpr const char* AUTOSTART_ON_NOTE = "Автозапуск с Windows включён";
#elif defined(__APPLE__)
inline constexpr bool IS_WINDOWS = false;
inline constexpr bool IS_MAC = true;
inline constexpr bool TUN_SUPPORTED = false;
inline constexpr const char* KILL_ENGINE_HINT = "Мониторинг системы → sing-box → «Завершить»";
inline constexpr const char* TRAY_HINT = "Иконка — в строке меню вверху экрана.";
inline constexpr const char* TRAY_HINT_NOTE =
    "larkway работает в строке меню — иконка вверху экрана, рядом с часами.";
inline constexpr const char* AUTOSTART_ON_NOTE = "Автозапуск с macOS включён";
#else
inline constexpr bool IS_WINDOWS = false;
inline constexpr bool IS_MAC = false;
inline constexpr bool TUN_SUPPORTED = false;
inline constexpr const char* KILL_ENGINE_HINT =
    "Системный монитор → sing-box → «Завершить процесс» (или pkill sing-box в терминале)";
inline constexpr const char* TRAY_HINT = "Иконка — в области уведомлений на панели рабочего стола.";
inline constexpr const char* TRAY_HINT_NOTE =
    "larkway работает в фоне — его иконка в области уведомлений на панели рабочего стола.";
inline constexpr const char* AUTOSTART_ON_NOTE = "Автозапуск при входе в систему включён";
#endif

// The system's name for engine builds: "windows", "darwin" or "linux".
std::string system_name();

// The processor name as the system reports it (uname's machine, or the Windows name).
std::string raw_machine();

// "arm64" for arm64/aarch64 (any case), "amd64" for every other name.
std::string machine_from(const std::string& raw);
std::string machine();

// Whether this is the packaged program rather than a run from a development tree (which has
// the build system's cache in a folder above the program).
bool packaged();

// The operating system in one line: name, release, version and machine.
std::string description();

// Whether standard output is a terminal (progress then redraws one line in place).
bool stdout_is_terminal();

}  // namespace larkway::osinfo
