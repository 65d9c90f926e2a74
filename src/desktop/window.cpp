// The bridge between the page and the controller: most methods map onto one controller
// operation; the window's own ones (minimise, hide, the file dialog, the drag) go back to the
// window.
#include "desktop/window.h"

#include "core/errors.h"
#include "desktop/app.h"
#include "desktop/local_api.h"

namespace larkway::desktop::detail {

namespace {

std::string text_arg(const Json& args) {
    if (!args.is_array() || args.empty()) return "";
    const Json& value = args[0];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

Json bridge_call(VpnApp& app, const std::string& method, const Json& args,
                 const std::function<void(const std::string&)>& window_call) {
    if (method == "get_state") return app.snapshot();
    if (method == "extension_code") return local_api::load_or_create_token();
    if (method == "reset_extension_code") return local_api::reset_token();
    if (method == "connect") app.connect();
    else if (method == "disconnect") app.disconnect();
    else if (method == "set_location") app.set_location(text_arg(args));
    else if (method == "rescan") app.rescan();
    else if (method == "set_mode") app.set_mode(text_arg(args));
    else if (method == "toggle_auto") app.toggle_auto();
    else if (method == "toggle_double_hop") app.toggle_double_hop();
    else if (method == "register_warp") app.register_warp();
    else if (method == "forget_second_hop") app.forget_second_hop();
    else if (method == "toggle_kill_switch") app.toggle_kill_switch();
    else if (method == "toggle_discover") app.toggle_discover();
    else if (method == "toggle_autostart") app.toggle_autostart();
    else if (method == "toggle_connect_on_start") app.toggle_connect_on_start();
    else if (method == "build_report") app.build_report();
    else if (method == "open_folder") app.open_folder();
    else if (method == "minimize" || method == "hide_window" || method == "choose_wireguard_conf" ||
             method == "start_drag")
        window_call(method);
    else
        throw ArgumentError("неизвестный метод страницы: " + method);
    return nullptr;
}

}  // namespace larkway::desktop::detail
