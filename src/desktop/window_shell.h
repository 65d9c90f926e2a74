// What a system's window toolkit does for the main window: a frameless window holding a web
// view, and nothing else. Every decision (which page may load, which message is answered and
// how, when the window hides) is made by the portable window (window.h), so a system's shell
// only translates between its toolkit and these calls. One implementation per system:
// window_linux.cpp (GTK, WebKitGTK), window_windows.cpp (WebView2), window_macos.mm (WKWebView).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkway::desktop {

struct WindowSpec {
    std::string title = "larkway";
    int width = 400, height = 660;
    int min_width = 360, min_height = 520;
    std::array<std::uint8_t, 3> background = {0x0f, 0x11, 0x15};  // before the page paints
    bool start_hidden = false;
    // The one page the view may show (a file: URI of web/index.html).
    std::string page_uri;
};

// What the shell reports; every call comes on the GUI thread.
struct WindowEvents {
    // The page finished loading.
    std::function<void()> loaded;
    // A message the page posted ("larkway" handler, chrome.webview.postMessage): its text and
    // the URI of the document that sent it, as the toolkit tells it ("" where it cannot).
    std::function<void(const std::string& text, const std::string& source_uri)> message;
    // Whether the view may go to `uri` (every navigation, a dropped file or link included).
    std::function<bool(const std::string& uri)> allow_navigation;
    // The user closed the window (its close button, Alt+F4): the portable window decides.
    std::function<void()> close_requested;
};

struct FileFilter {
    std::string name;     // "WireGuard (*.conf)"
    std::string pattern;  // "*.conf"; several apart by ";" ("*.tar.gz;*.zip")
};

// Every method is called on the GUI thread only.
class WindowShell {
  public:
    virtual ~WindowShell() = default;
    // Evaluates a script in the page; its result is not waited for.
    virtual void evaluate(const std::string& script) = 0;
    // Shows the window and restores it when minimised, in front.
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void minimize() = 0;
    // Moves the window with the pointer while the button stays pressed (the page's title bar).
    virtual void begin_drag() = 0;
    // A modal open-file dialog; nothing when cancelled.
    virtual std::optional<std::filesystem::path> choose_file(
        const std::string& title, const std::vector<FileFilter>& filters) = 0;
    // Destroys the window for good (at quit).
    virtual void destroy() = 0;
    // A PNG of what the view shows now, handed to `done` on the GUI thread, for tests; "" where
    // the toolkit cannot.
    virtual void snapshot_png(std::function<void(std::string png)> done) { done({}); }
};

// Builds the window (hidden when `start_hidden` is set) and starts loading the page. Throws IoError
// when the window cannot be made at all.
std::unique_ptr<WindowShell> make_window_shell(const WindowSpec& spec, WindowEvents events);

}  // namespace larkway::desktop
