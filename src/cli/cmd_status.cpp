// `larkway status`: the connection as the session record and a look at its engine tell it,
// in words, or the status record itself with --json. Exit code 0 while a connection works,
// 1 when there is none or its engine is not running.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "cli/terminal_text.h"
#include "connection/connector.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/json_text.h"

namespace larkway::cli {
namespace {

constexpr const char* USAGE = "использование: larkway status [--json]\n";

std::string how_connected(const connection::Session& session) {
    if (session.mode == Mode::tun) return "режим TUN (весь трафик компьютера)";
    if (session.system_proxy) return "системный прокси (все программы)";
    return "только браузер (системный прокси не тронут)";
}

std::string since(const connection::Session& session) {
    if (!(session.started_at > 0)) return "";
    std::tm local = local_time(static_cast<std::time_t>(session.started_at));
    char line[64];
    std::snprintf(line, sizeof line, "с %02d:%02d (%.0f мин)", local.tm_hour, local.tm_min,
                  (unix_time() - session.started_at) / 60.0);
    return line;
}

void print_words(const connection::Status& status) {
    if (!status.session) {
        std::cout << "Не подключено.\n";
        if (status.orphaned_proxy)
            std::cout << "Системный прокси указывает на 127.0.0.1:" << *status.orphaned_proxy
                      << ", где никто не слушает: программы, которые его слушаются, остались без "
                         "интернета. Сними его: larkway disconnect\n";
        return;
    }
    const connection::Session& session = *status.session;
    const bool running = status.running;
    if (session.blocking) {
        std::cout << "Блокировка: рабочих узлов нет, весь трафик перекрыт, чтобы не открыть "
                     "настоящий адрес.\n";
    } else {
        std::cout << (running ? "Подключено: " : "Подключение записано, но не работает: ")
                  << how_connected(session) << "\n";
    }
    std::cout << "Прокси: " << status.proxy_url() << "\n";
    std::cout << "Движок: pid " << session.pid << (running ? ", работает " : ", не отвечает ")
              << since(session) << "\n";
    if (session.second_hop) std::cout << "Второй хоп: включён\n";
    if (!session.nodes.empty()) {
        std::cout << "Узлы пула (" << session.nodes.size() << "):\n";
        for (const connection::SessionNode& node : session.nodes) {
            // Names and addresses come from public lists: never raw to the terminal.
            std::cout << "  " << shown(node.name) << "  " << shown(node.endpoint) << "  "
                      << shown(node.protocol) << "\n";
        }
    }
    if (!running)
        std::cout << "Движок остановлен или не отвечает. Отключись (larkway disconnect): "
                     "системный прокси вернётся к прежнему.\n";
}

}  // namespace

int cmd_status(const Args& args) {
    bool as_json = false;
    for (const auto& arg : args) {
        if (arg == "--json") {
            as_json = true;
        } else {
            std::cerr << USAGE;
            return 2;
        }
    }
    try {
        const connection::Status status = connection::Connector().status();
        if (as_json)
            std::cout << shown_json(json_text::spaced(status.to_json())) << "\n";
        else
            print_words(status);
        return status.running ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << shown(error_text(e)) << "\n";
        return 1;
    }
}

}  // namespace larkway::cli
