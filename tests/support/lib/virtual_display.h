// An X server of one test's own (Xvfb), with DISPLAY pointed at it for the test's process.
// The server picks a free display number itself (-displayfd), so tests running side by side,
// or an X server another run left behind, never share or steal a display. Test code only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "scoped_env.h"
#include "sim_process.h"

namespace larkway::test {

class VirtualDisplay {
  public:
    explicit VirtualDisplay(const std::string& screen = "1024x768x24");
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // True once the server runs and DISPLAY names it.
    bool ready() const { return display_.has_value(); }
    // ":N", empty until ready.
    const std::string& name() const { return name_; }
    // What the server wrote to standard error (why it did not start).
    std::string error_text() { return server_ ? server_->error_text() : std::string(); }

  private:
    std::filesystem::path number_file_;
    std::unique_ptr<ChildProcess> server_;
    std::string name_;
    std::optional<ScopedEnv> display_, wayland_;
};

}  // namespace larkway::test
