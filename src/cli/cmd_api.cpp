// `larkway api`: the application without a window: the controller started as the desktop
// starts it (repairs, health watch, first run when there are no nodes) and the browser
// extension's local API on 127.0.0.1. Prints the connection code for the extension. Ctrl-C or
// SIGTERM quits as the desktop quits: the API stops, then the connection ends.
#include <iostream>

#include "app/local_api.h"
#include "cli/cli_app.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/stop_signal.h"
#include "cli/terminal_text.h"
#include "core/concurrency.h"
#include "core/errors.h"

namespace larkway::cli {
namespace {

constexpr const char* USAGE =
    "использование: larkway api [--port N] [--new-code]\n"
    "  --port N     порт API (по умолчанию 12081)\n"
    "  --new-code   выдать новый код подключения (старый перестанет подходить)\n";

}  // namespace

int cmd_api(const Args& args) {
    int port = app::local_api::API_PORT;
    bool new_code = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--new-code") {
            new_code = true;
        } else if (auto value = i + 1 < args.size() && args[i] == "--port"
                                    ? port_option(args[i + 1])
                                    : std::nullopt) {
            port = *value;
            ++i;
        } else {
            std::cerr << USAGE;
            return 2;
        }
    }
    catch_stop_signals();

    CliApp app({.engine_ends_with_process = true, .stamped = true, .show_busy = false});
    std::string code;
    try {
        code = new_code ? app::local_api::reset_token() : app::local_api::load_or_create_token();
    } catch (const std::exception& e) {
        std::cerr << "Код подключения не создать: " << shown(error_text(e)) << "\n";
        return 1;
    }
    app::local_api::LocalApi api(*app, port);
    if (!api.start()) {
        std::cerr << "API для расширения не запущен: порт " << port
                  << " занят. Закрой программу, которая его держит, или задай --port.\n";
        return 1;
    }
    std::cout << "API для расширения: http://127.0.0.1:" << port << "\n"
              << "Код подключения (вставь его в расширение): " << code << "\n"
              << "Ctrl-C — выйти." << std::endl;
    Thread starting = start_thread("start", [&] { app->start(/*connect_now=*/false); });
    wait_for_stop_signal();
    std::cout << "Выхожу..." << std::endl;
    api.stop();
    starting.join();
    if (!app->shutdown()) {
        std::cerr << "Движок запущен с правами администратора — запусти larkway disconnect с "
                     "ними.\n";
        return 1;
    }
    return 0;
}

}  // namespace larkway::cli
