/*
 * Composes the macOS dialog command by string work alone: dialog_script quotes the message and
 * adds the icon name.
 */
#include "desktop/desktop_os.h"

namespace larkway::desktop::desktop_os::detail {

std::string applescript_literal(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Without the backslash, a quote in the text would end the literal early: a"b becomes
        // "a\"b".
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string macos_icon(const std::string& kind) {
    if (kind == KIND_WARNING) return "caution";
    if (kind == KIND_ERROR) return "stop";
    return "note";
}

std::string dialog_script(const std::string& text, const std::string& kind) {
    return "display dialog " + applescript_literal(text) + " with title \"larkway\"" +
           " buttons {\"OK\"} default button \"OK\" with icon " + macos_icon(kind);
}

}  // namespace larkway::desktop::desktop_os::detail
