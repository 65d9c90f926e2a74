// `larkway disconnect`: the controller's disconnect: the engine ended, the user's own proxy
// setting written back, the session record cleared. Without a connection it takes down a
// system proxy left on a dead local port. Exit code 0 when nothing is left connected.
#include <iostream>
#include <string>

#include "cli/cli_app.h"
#include "cli/commands.h"

namespace larkway::cli {

int cmd_disconnect(const Args& args) {
    if (!args.empty()) {
        std::cerr << "использование: larkway disconnect\n";
        return 2;
    }
    CliApp app({.show_busy = false});
    const Json before = app->session();
    bool stopped = false;
    if (!app->run_now("отключаюсь", [&] { stopped = app->disconnect_job(); })) return 1;
    if (app->session().value("running", false)) {
        std::cerr << "Запусти larkway disconnect с правами администратора.\n";
        return 1;
    }
    if (!stopped) return 0;
    if (before.contains("pid"))
        std::cout << "Движок остановлен"
                  << (before.value("system_proxy", false) ? ", системный прокси возвращён к прежнему"
                                                          : "")
                  << ".\n";
    else
        std::cout << "Снят системный прокси, оставшийся от прерванного подключения: интернет "
                     "снова идёт напрямую.\n";
    return 0;
}

}  // namespace larkway::cli
