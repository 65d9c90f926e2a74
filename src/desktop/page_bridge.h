// The page's calls: a message {"id", "method", "args"} from the window's page becomes one
// controller operation or one of the window's own, and its answer goes back to the page as
// vpn.reply(id, result). The page is outside input like any other: a message of the wrong
// shape is refused and logged, never answered and never an exception into the toolkit.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/concurrency.h"
#include "core/json_text.h"

namespace larkway::app {
class VpnApp;
}

namespace larkway::desktop {

class PageBridge {
  public:
    // The window's own methods; each is called on a worker thread and carries its work to the
    // GUI thread itself.
    struct WindowActions {
        std::function<void()> minimize, hide, begin_drag, choose_wireguard_conf;
    };

    PageBridge(app::VpnApp& app, WindowActions window);

    // A message's raw text; `reply` later gets the script that answers it (on a worker
    // thread). A refused message gets no reply.
    void handle(const std::string& text, std::function<void(const std::string& script)> reply);

    // Runs a controller call off the GUI thread (a file chosen in the window's dialog).
    void post(std::function<void()> call);

  private:
    app::VpnApp& app_;
    WindowActions window_;
    // Controller calls may wait (a state read probes the engine's port), so they never run on
    // the GUI thread.
    WorkerPool calls_{8, "page-call"};
};

namespace detail {

struct PageCall {
    Json id;  // a number or a text, echoed in the reply
    std::string method;
    Json args;  // an array
};

// The call a message holds; nothing for anything that is not an object with a text method,
// an optional array of arguments and a number or text id.
std::optional<PageCall> parse_page_message(const std::string& text);

// A call by name with its arguments; the result for the page (null for most). Throws
// ArgumentError for an unknown method. `window_call` serves the window's own methods.
Json bridge_call(app::VpnApp& app, const std::string& method, const Json& args,
                 const std::function<void(const std::string&)>& window_call);

// window.vpn.reply(id, result) and window.vpn.render(state): the JSON as an object literal
// (invalid UTF-8 replaced), called only when the page has defined `vpn`.
std::string reply_script(const Json& id, const Json& result);
std::string render_script(const Json& state);

}  // namespace detail
}  // namespace larkway::desktop
