/*
 * Lends owned strings out as a writable, null-terminated argv array.
 */
#include "core/process_args.h"

namespace larkway {

ArgvView::ArgvView(std::vector<std::string> args) : args_(std::move(args)) {
    // Taken only once args_ holds the strings; changing args_ later could leave these pointers
    // dangling.
    for (std::string& arg : args_) pointers_.push_back(arg.data());
    pointers_.push_back(nullptr);
}

}  // namespace larkway
