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
    const connection::Status before = app->session();
    bool stopped = false;
    if (!app->run_now("отключаюсь", [&](std::stop_token) { stopped = app->disconnect_job(); }))
        return 1;
    if (app->session().running) {
        std::cerr << "Запусти larkway disconnect с правами администратора.\n";
        return 1;
    }
    if (!stopped) return 0;
    if (before.session)
        std::cout << "Движок остановлен"
                  << (before.session->system_proxy ? ", системный прокси возвращён к прежнему" : "")
                  << ".\n";
    else
        std::cout << "Снят системный прокси, оставшийся от прерванного подключения: интернет "
                     "снова идёт напрямую.\n";
    return 0;
}

}  // namespace larkway::cli
