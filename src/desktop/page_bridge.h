// The page's calls: a message {"id", "method", "args"} from the window's page becomes one
// controller action (from the action table every front end shares) or one of the window's
// own, and its answer goes back to the page as vpn.reply(id, result). Nothing here waits: the
// controller takes requests and returns, and the state comes from the last one it published.
// The page is outside input like any other: a message of the wrong shape is refused and
// logged, never answered and never an exception into the toolkit.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace larkway::app {
class VpnApp;
}

namespace larkway::desktop {

// The window's own methods, done where the call arrives (the GUI thread).
struct WindowActions {
    std::function<void()> minimize, hide, begin_drag, choose_wireguard_conf, choose_engine_archive;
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
// ArgumentError for a name the page may not call.
Json bridge_call(app::VpnApp& app, const std::string& method, const Json& args,
                 const WindowActions& window);

// A message's raw text handled whole: the script that answers it, or nothing for a message
// that is refused (logged). Never throws.
std::optional<std::string> handle_page_message(app::VpnApp& app, const std::string& text,
                                               const WindowActions& window);

// window.vpn.reply(id, result) and window.vpn.render(state): the JSON as an object literal
// (invalid UTF-8 replaced), called only when the page has defined `vpn`.
std::string reply_script(const Json& id, const Json& result);
std::string render_script(const Json& state);

}  // namespace detail
}  // namespace larkway::desktop
