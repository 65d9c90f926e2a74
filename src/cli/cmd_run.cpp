// `larkway run`: connect, then keep the connection working in the foreground: the health
// watch checks it every 20 s (fail-over, kill switch) and background rescans refresh the nodes
// at the settings' interval, each step printed as a line. Ctrl-C or SIGTERM disconnects
// cleanly: the engine ends and the user's own proxy setting comes back.
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "cli/commands.h"
#include "cli/connect_options.h"
#include "cli/terminal_text.h"
#include "connection/scheduler.h"
#include "connection/watchdog.h"
#include "core/errors.h"
#include "testing/pipeline.h"

namespace larkway::cli {
namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) {
    stop_requested = 1;
}

}  // namespace

int cmd_run(const Args& args) {
    auto parsed = parse_connect_args(
        args, "использование: larkway run [--country CC] [--browser-only] [--port N]\n");
    if (!parsed) return 2;
    // From here on Ctrl-C ends the run through its clean-up, also during the connect.
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);

    Json settings = cli::load_settings();
    connection::VerifiedConnectOptions options = connect_options(settings, *parsed);
    connection::Connector connector;
    int code = connect_and_report(options, connector);
    if (code != 0) return code;
    if (stop_requested == 0) {
        connection::HealthWatch::Options watch_options;
        watch_options.top = options.pool_size;
        watch_options.prefer = options.prefer;
        watch_options.exclude = options.exclude;
        watch_options.country = options.country;
        watch_options.kill_switch = settings.value("kill_switch", true) == true;
        watch_options.on_event = print_event;
        connection::HealthWatch watch(watch_options, connector);
        watch.set_second_hop(options.second_hop);

        connection::AutoRescan::Options rescan_options;
        rescan_options.interval_s = connection::interval_or_default(
            settings.value("interval", Json()).is_string() ? settings["interval"].get<std::string>()
                                                           : connection::DEFAULT_RESCAN_INTERVAL);
        rescan_options.top = options.pool_size;
        rescan_options.prefer = options.prefer;
        rescan_options.exclude = options.exclude;
        rescan_options.country = options.country;
        rescan_options.discover = settings.value("discover", true) == true;
        rescan_options.on_event = print_event;
        connection::AutoRescan rescan(rescan_options, connector);
        rescan.set_second_hop(options.second_hop);

        watch.start();
        rescan.start();
        std::cout << "Слежу за подключением каждые " << watch_options.interval_s
                  << " с, узлы обновляются каждые " << rescan_options.interval_s / 60
                  << " мин. Ctrl-C — отключиться." << std::endl;
        while (stop_requested == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::cout << "Отключаюсь..." << std::endl;
        watch.stop();
        rescan.stop();
    }
    try {
        connector.stop();
        std::cout << "Отключено: системный прокси возвращён к прежнему." << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << shown(error_text(e)) << "\n";
        return 1;
    }
}

}  // namespace larkway::cli
