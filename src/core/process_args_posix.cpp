// POSIX: argv is bytes as the user typed them (UTF-8 on every system we support), and the
// standard streams never translate line ends.
#include "core/process_args.h"

namespace larkway {

std::vector<std::string> utf8_args(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void binary_standard_streams() {}

}  // namespace larkway
