// `larkway run`: connect, then keep the connection working in the foreground: the controller's
// health watch checks it every 20 s (fail-over, kill switch) and its automatic rescan
// refreshes the nodes at the settings' interval, each step printed as a line. Ctrl-C or
// SIGTERM ends it as the desktop application quits: the engine ends and the user's own proxy
// setting comes back.
#include <chrono>
#include <iostream>
#include <stop_token>
#include <thread>

#include "cli/cli_app.h"
#include "cli/commands.h"
#include "cli/connect_options.h"
#include "cli/stop_signal.h"
#include "cli/terminal_text.h"
#include "connection/failover/auto_rescan.h"

namespace larkway::cli {

int cmd_run(const Args& args) {
    auto parsed = parse_connect_args(args,
                                     "использование: larkway run [--country CC] [--browser-only] "
                                     "[--port N] [--mode proxy|tun]\n");
    if (!parsed) return 2;
    // From here on Ctrl-C ends the run through its clean-up, also during the connect.
    catch_stop_signals();

    CliApp app({.engine_ends_with_process = true, .stamped = true, .show_busy = false});
    int code = 0;
    {
        // A stop signal during the connect quits as the desktop application does then: the
        // connect is told to stop, and the connection it made so far ends.
        std::jthread stopper([&app](std::stop_token connected) {
            while (!connected.stop_requested() && !stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (stop_requested()) app->shutdown();
        });
        code = connect_and_report(*app, *parsed);
    }
    if (code != 0 && !stop_requested()) return code;
    if (!stop_requested()) {
        app->start_watchers(/*auto_rescan=*/true);
        const Interval interval = app->settings().interval;
        std::cout << "Слежу за подключением каждые 20 с, узлы обновляются каждые "
                  << std::chrono::duration_cast<std::chrono::minutes>(interval.duration).count()
                  << " мин. Ctrl-C — отключиться." << std::endl;
        wait_for_stop_signal();
        std::cout << "Отключаюсь..." << std::endl;
    }
    if (!app->shutdown()) {
        std::cerr << "Движок запущен с правами администратора — запусти larkway disconnect с "
                     "ними.\n";
        return 1;
    }
    std::cout << "Отключено: системный прокси возвращён к прежнему." << std::endl;
    return 0;
}

}  // namespace larkway::cli
