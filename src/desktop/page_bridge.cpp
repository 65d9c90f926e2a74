/*
 * Turns a raw message from the page into a call, runs it and builds the script that carries the
 * answer back. handle_page_message ties the steps together: parse_page_message checks the shape,
 * bridge_call finds the method, reply_script wraps the result. A message refused by the parser
 * gets no script, while a call that throws is logged and still answered, with null.
 */
#include "desktop/page_bridge.h"

#include "app/actions.h"
#include "app/app.h"
#include "app/local_api.h"
#include "core/errors.h"
#include "core/logs.h"

namespace larkway::desktop::detail {
namespace {

const logs::Logger& log() {
    return logs::get("window");
}

// The first argument as text: a string as it is, any other value as its JSON, so 5 becomes "5". No
// arguments give an empty text.
std::string text_arg(const Json& args) {
    if (!args.is_array() || args.empty()) return "";
    const Json& value = args[0];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Compact, on one line. The replace handler matters: by default dump throws on invalid UTF-8.
std::string literal(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<PageCall> parse_page_message(const std::string& text) {
    Json message = json_text::parse_or_discarded(text);
    if (!message.is_object()) return std::nullopt;
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return std::nullopt;
    auto id = message.find("id");
    if (id == message.end() || !(id->is_number() || id->is_string())) return std::nullopt;
    // Arguments may be left out, which yields an empty array, but a present value that is not an
    // array, null included, refuses the message.
    auto args = message.find("args");
    if (args != message.end() && !args->is_array()) return std::nullopt;
    return PageCall{*id, method->get<std::string>(), args != message.end() ? *args : Json::array()};
}

Json bridge_call(app::VpnApp& app, const std::string& method, const Json& args,
                 const WindowActions& window) {
    if (method == "get_state") return app.state()->to_json();
    if (method == "extension_code") return app::local_api::load_or_create_token();
    if (method == "reset_extension_code") return app::local_api::reset_token();
    // Points at the matching member of window, or is null when the name is not one of the window's
    // own.
    const std::function<void()>* own =
        method == "minimize"                ? &window.minimize
        : method == "hide_window"           ? &window.hide
        : method == "start_drag"            ? &window.begin_drag
        : method == "choose_wireguard_conf" ? &window.choose_wireguard_conf
        : method == "choose_engine_archive" ? &window.choose_engine_archive
                                            : nullptr;
    // A known window method whose function is empty does nothing and answers null; it must not
    // fall through to the action table.
    if (own) {
        if (*own) (*own)();
        return nullptr;
    }
    // Every other name is a user action the page offers; the location and the mode take
    // their one argument as text, and the kind of connection follows the current session.
    if (!app::run_action(app, method, app::PAGE, {text_arg(args), std::nullopt}))
        throw ArgumentError("неизвестный метод страницы: " + method);
    return nullptr;
}

std::optional<std::string> handle_page_message(app::VpnApp& app, const std::string& text,
                                               const WindowActions& window) {
    std::optional<PageCall> call = parse_page_message(text);
    if (!call) {
        // Only the length is logged, not the message's content.
        log().warning("страница прислала непонятное сообщение — не отвечаю (" +
                      std::to_string(text.size()) + " байт)");
        return std::nullopt;
    }
    // Stays null if the call throws, so the page still gets a reply for its id.
    Json result;
    try {
        result = bridge_call(app, call->method, call->args, window);
    } catch (...) {
        log().exception("вызов страницы «" + call->method + "» не удался");
    }
    return reply_script(call->id, result);
}

// For id 7 and no result: window.vpn && window.vpn.reply(7, null). A text id comes out quoted.
std::string reply_script(const Json& id, const Json& result) {
    return "window.vpn && window.vpn.reply(" + literal(id) + ", " + literal(result) + ")";
}

std::string render_script(const Json& state) {
    return "window.vpn && window.vpn.render(" + literal(state) + ")";
}

}  // namespace larkway::desktop::detail
