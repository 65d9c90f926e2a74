#include "cli/command_table.h"

namespace larkway::cli {

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = {
    };
    return table;
}

}  // namespace larkway::cli
