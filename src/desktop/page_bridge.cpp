#include "desktop/page_bridge.h"

#include "app/app.h"
#include "app/local_api.h"
#include "core/errors.h"
#include "core/logs.h"

namespace larkway::desktop {
namespace {

const logs::Logger& log() {
    return logs::get("window");
}

std::string text_arg(const Json& args) {
    if (!args.is_array() || args.empty()) return "";
    const Json& value = args[0];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string literal(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

PageBridge::PageBridge(app::VpnApp& app, WindowActions window) : app_(app), window_(std::move(window)) {}

void PageBridge::handle(const std::string& text, std::function<void(const std::string& script)> reply) {
    std::optional<detail::PageCall> call = detail::parse_page_message(text);
    if (!call) {
        log().warning("страница прислала непонятное сообщение — не отвечаю (" +
                      std::to_string(text.size()) + " байт)");
        return;
    }
    calls_.post([this, call = std::move(*call), reply = std::move(reply)] {
        Json result;
        try {
            result = detail::bridge_call(app_, call.method, call.args, [this](const std::string& own) {
                if (own == "minimize") window_.minimize();
                else if (own == "hide_window") window_.hide();
                else if (own == "start_drag") window_.begin_drag();
                else if (own == "choose_wireguard_conf") window_.choose_wireguard_conf();
            });
        } catch (...) {
            log().exception("вызов страницы «" + call.method + "» не удался");
        }
        reply(detail::reply_script(call.id, result));
    });
}

void PageBridge::post(std::function<void()> call) {
    calls_.post(std::move(call));
}

namespace detail {

std::optional<PageCall> parse_page_message(const std::string& text) {
    Json message = json_text::parse_or_discarded(text);
    if (!message.is_object()) return std::nullopt;
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return std::nullopt;
    auto id = message.find("id");
    if (id == message.end() || !(id->is_number() || id->is_string())) return std::nullopt;
    auto args = message.find("args");
    if (args != message.end() && !args->is_array()) return std::nullopt;
    return PageCall{*id, method->get<std::string>(), args != message.end() ? *args : Json::array()};
}

Json bridge_call(app::VpnApp& app, const std::string& method, const Json& args,
                 const std::function<void(const std::string&)>& window_call) {
    if (method == "get_state") return app.snapshot();
    if (method == "extension_code") return app::local_api::load_or_create_token();
    if (method == "reset_extension_code") return app::local_api::reset_token();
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

std::string reply_script(const Json& id, const Json& result) {
    return "window.vpn && window.vpn.reply(" + literal(id) + ", " + literal(result) + ")";
}

std::string render_script(const Json& state) {
    return "window.vpn && window.vpn.render(" + literal(state) + ")";
}

}  // namespace detail
}  // namespace larkway::desktop
