// `larkway disconnect`: ends the connection: the engine ended, the user's own proxy setting
// written back, the session record cleared. Without a connection it takes down a system
// proxy left on a dead local port. Exit code 0 when nothing is left connected.
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "cli/terminal_text.h"
#include "connection/connector.h"
#include "core/errors.h"

namespace larkway::cli {

int cmd_disconnect(const Args& args) {
    if (!args.empty()) {
        std::cerr << "использование: larkway disconnect\n";
        return 2;
    }
    try {
        connection::Connector connector;
        Json before = connector.status();
        if (!connector.stop()) {
            std::cout << "Подключения нет — отключать нечего.\n";
            return 0;
        }
        if (before.contains("pid")) {
            std::cout << "Отключено: движок остановлен"
                      << (before.value("system_proxy", false) ? ", системный прокси возвращён к прежнему"
                                                              : "")
                      << ".\n";
        } else {
            std::cout << "Снят системный прокси, оставшийся от прерванного подключения: "
                         "интернет снова идёт напрямую.\n";
        }
        return 0;
    } catch (const PermissionError& e) {
        std::cerr << shown(e.what())
                  << "\nЗапусти larkway disconnect с правами администратора.\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << shown(error_text(e)) << "\n";
        return 1;
    }
}

}  // namespace larkway::cli
