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

// A missing key and a value that is not a boolean both read as false, so the number 1 does not
// count as set.
bool flag(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Gives printable text for a field of whatever type: a string comes without quotes, other values
// as JSON, so a pid of 4321 becomes "4321". A missing key becomes "?", which keeps the line
// readable.
std::string text(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end()) return "?";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// The mode is tested first, so a TUN record is described as TUN whatever its system_proxy flag
// says. The last answer is also the fallback for a record with neither field.
std::string how_connected(const Json& record) {
    if (text(record, "mode") == "tun") return "режим TUN (весь трафик компьютера)";
    if (flag(record, "system_proxy")) return "системный прокси (все программы)";
    return "только браузер (системный прокси не тронут)";
}

// Takes started_at as Unix seconds and prints the local time of day with the age in whole minutes:
// started at 14:05 and asked 780 seconds later, it gives "с 14:05 (13 мин)". Without a numeric
// start it returns empty text, and the line about the engine simply ends there.
std::string since(const Json& record) {
    auto it = record.find("started_at");
    if (it == record.end() || !it->is_number()) return "";
    double started = it->get<double>();
    std::tm local = local_time(static_cast<std::time_t>(started));
    char line[64];
    std::snprintf(line, sizeof line, "с %02d:%02d (%.0f мин)", local.tm_hour, local.tm_min,
                  (unix_time() - started) / 60.0);
    return line;
}

void print_words(const Json& status) {
    // The pid key is what marks a recorded connection. Without it the fields read further down do
    // not apply, so only the notice about a leftover system proxy can follow.
    if (!status.contains("pid")) {
        std::cout << "Не подключено.\n";
        auto orphan = status.find("orphaned_proxy");
        if (orphan != status.end() && orphan->is_number_integer())
            std::cout << "Системный прокси указывает на 127.0.0.1:" << orphan->get<int>()
                      << ", где никто не слушает: программы, которые его слушаются, остались без "
                         "интернета. Сними его: larkway disconnect\n";
        return;
    }
    const bool running = flag(status, "running");
    // Blocking is tested before the connection wording, since a record with this flag must not be
    // announced as connected.
    if (flag(status, "blocking")) {
        std::cout << "Блокировка: рабочих узлов нет, весь трафик перекрыт, чтобы не открыть "
                     "настоящий адрес.\n";
    } else {
        std::cout << (running ? "Подключено: " : "Подключение записано, но не работает: ")
                  << how_connected(status) << "\n";
    }
    std::cout << "Прокси: " << text(status, "proxy_url") << "\n";
    std::cout << "Движок: pid " << text(status, "pid")
              << (running ? ", работает " : ", не отвечает ") << since(status) << "\n";
    if (flag(status, "second_hop")) std::cout << "Второй хоп: включён\n";
    auto nodes = status.find("nodes");
    if (nodes != status.end() && nodes->is_array() && !nodes->empty()) {
        std::cout << "Узлы пула (" << nodes->size() << "):\n";
        for (const auto& node : *nodes) {
            // An entry that is not an object has no fields to read and would come out as a row of
            // question marks. The count in the heading still includes it.
            if (!node.is_object()) continue;
            // Names and addresses come from public lists: never raw to the terminal.
            std::cout << "  " << shown(text(node, "name")) << "  " << shown(text(node, "endpoint"))
                      << "  " << shown(text(node, "protocol")) << "\n";
        }
    }
    if (!running)
        std::cout << "Движок остановлен или не отвечает. Отключись (larkway disconnect): "
                     "системный прокси вернётся к прежнему.\n";
}

}  // namespace

// Arguments are checked before the status is read, so a mistyped option ends with code 2 and no
// output on standard output.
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
        Json status = connection::Connector().status().to_json();
        if (as_json)
            std::cout << shown_json(json_text::spaced(status)) << "\n";
        else
            print_words(status);
        // The exit code follows the running flag alone and is the same for both output forms, so a
        // script can test it without parsing the text.
        return flag(status, "running") ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << shown(error_text(e)) << "\n";
        return 1;
    }
}

}  // namespace larkway::cli
