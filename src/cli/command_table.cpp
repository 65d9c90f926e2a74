#include "cli/command_table.h"

namespace larkway::cli {

int cmd_setup(const Args& args);

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = {
        {"setup", "setup    скачать, проверить и установить движок sing-box", cmd_setup},
    };
    return table;
}

}  // namespace larkway::cli
