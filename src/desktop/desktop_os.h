// Services of the operating system the desktop application needs while it may have no window
// yet: a modal message and opening a folder in the system's file manager. One implementation
// per system; the single-instance operations live with the desktop process.
#pragma once

#include <filesystem>
#include <string>

namespace larkway::desktop::desktop_os {

// Dialog kinds of message_box.
inline constexpr const char* KIND_INFO = "info";
inline constexpr const char* KIND_WARNING = "warning";
inline constexpr const char* KIND_ERROR = "error";

// A modal dialog titled "larkway" with one OK button; returns when the user dismisses it.
// Linux shows a GTK dialog when a display is there and writes to standard error otherwise.
// Every failure is ignored. Called on the main thread, which owns the desktop toolkit.
void message_box(const std::string& text, const std::string& kind = KIND_INFO);

// Opens the folder in the system's file manager; failures are ignored.
void open_folder(const std::filesystem::path& path);

namespace detail {

// `text` as an AppleScript string literal: in double quotes, every backslash doubled, every
// double quote escaped, so the dialog shows it unchanged.
std::string applescript_literal(const std::string& text);

// The one `display dialog` command macOS runs through osascript for message_box.
std::string dialog_script(const std::string& text, const std::string& kind);

// The kind's icon: "note", "caution" or "stop" (macOS); an unknown kind is "info".
std::string macos_icon(const std::string& kind);

}  // namespace detail
}  // namespace larkway::desktop::desktop_os
