#include "cli/command_table.h"

namespace larkway::cli {

int cmd_setup(const Args& args);
int cmd_nodes(const Args& args);

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = {
        {"setup", "setup    скачать, проверить и установить движок sing-box", cmd_setup},
        {"nodes", "nodes    ФАЙЛ… — узлы из списков подписок, по строке JSON на узел", cmd_nodes},
    };
    return table;
}

}  // namespace larkway::cli
