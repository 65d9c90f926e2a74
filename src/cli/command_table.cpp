#include "cli/command_table.h"

namespace larkway::cli {

// These declarations must match the definitions in the cmd_*.cpp files in namespace and parameter
// type; a mismatch shows up only when the program is linked.
int cmd_setup(const Args& args);
int cmd_nodes(const Args& args);
int cmd_scan(const Args& args);
int cmd_locations(const Args& args);
int cmd_best(const Args& args);
int cmd_status(const Args& args);
int cmd_connect(const Args& args);
int cmd_run(const Args& args);
int cmd_disconnect(const Args& args);
int cmd_report(const Args& args);
int cmd_api(const Args& args);
int cmd_tray(const Args& args);

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = {
        {"setup",
         "setup    [--from АРХИВ] — скачать (или взять из файла), проверить и установить движок "
         "sing-box",
         cmd_setup},
        {"nodes", "nodes    ФАЙЛ… — узлы из списков подписок, по строке JSON на узел", cmd_nodes},
        {"scan",
         "scan     [--quick] [--limit N] [--no-discover] [--hold S] — найти и проверить узлы",
         cmd_scan},
        {"locations", "locations — страны с рабочими узлами из кеша", cmd_locations},
        {"best", "best     [--country CC] [-n N] — лучшие узлы из кеша", cmd_best},
        {"connect",
         "connect  [--country CC] [--browser-only] [--mode proxy|tun] — подключиться через "
         "лучшие узлы из кеша",
         cmd_connect},
        {"run",
         "run      [--country CC] [--browser-only] [--mode proxy|tun] — подключиться и держать "
         "связь (Ctrl-C — "
         "отключиться)",
         cmd_run},
        {"status", "status   [--json] — состояние подключения", cmd_status},
        {"disconnect", "disconnect — отключиться и вернуть прежний системный прокси",
         cmd_disconnect},
        {"report", "report   — собрать отчёт для диагностики (без секретов)", cmd_report},
        {"api",
         "api      [--port N] [--new-code] — приложение без окна: API для расширения браузера",
         cmd_api},
        {"tray", "tray     [--minimized] — приложение с окном и значком в трее", cmd_tray},
    };
    return table;
}

}  // namespace larkway::cli
