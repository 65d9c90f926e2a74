/*
 * Starts an Xvfb server for a test and records its display name once the server announces its
 * number through a temporary file. The shell receives that file as $0 and the screen setting as
 * $1. A failed start does not throw: the constructor returns early, before a name is set.
 */
#include "virtual_display.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "wait_until.h"

namespace larkway::test {

namespace fs = std::filesystem;

VirtualDisplay::VirtualDisplay(const std::string& screen) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/larkway-display-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return;
    ::close(fd);
    number_file_ = pattern;
    // Xvfb writes the display number it took to descriptor 3, a line, once it accepts clients;
    // exec keeps the server's own pid, so stopping the child stops the server.
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c", "exec /usr/bin/Xvfb -displayfd 3 -screen 0 \"$1\" -nolisten tcp 3>\"$0\"",
        number_file_.string(), screen});
    std::string number;
    const bool announced = wait_until(
        [&] {
            std::ifstream in(number_file_);
            std::stringstream text;
            text << in.rdbuf();
            const std::string line = text.str();
            // Without the newline the number may be half written, so polling goes on. A server
            // that has stopped ends the wait early, leaving `number` empty for the check below.
            if (line.empty() || line.back() != '\n') return !server_->running();
            number = line.substr(0, line.size() - 1);
            return true;
        },
        20.0);
    if (!announced || number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return;
    name_ = ":" + number;
    display_.emplace("DISPLAY", name_);
    wayland_.emplace("WAYLAND_DISPLAY", "");
}

VirtualDisplay::~VirtualDisplay() {
    // Undoes the constructor's steps in reverse, letting go of the server before its number file
    // is deleted.
    wayland_.reset();
    display_.reset();
    server_.reset();
    if (!number_file_.empty()) {
        std::error_code ignored;
        fs::remove(number_file_, ignored);
    }
}

}  // namespace larkway::test
