#include "desktop/window.h"

#include <condition_variable>
#include <mutex>

#include "app/app.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"
#include "desktop/gui_thread.h"
#include "desktop/page_bridge.h"

namespace larkway::desktop {
namespace {

const logs::Logger& log() {
    return logs::get("window");
}

}  // namespace

namespace detail {

std::filesystem::path web_dir() {
    std::error_code ec;
    const std::filesystem::path program = paths::program_dir();
    // Beside the program, one folder up (the build tree), in the application bundle's
    // Contents/Resources (macOS), or installed under share/.
    for (const auto& dir : {program / "web", program.parent_path() / "web",
                            program.parent_path() / "Resources" / "web",
                            program.parent_path() / "share" / "larkway" / "web"})
        if (std::filesystem::exists(dir / "index.html", ec)) return dir;
    return program / "web";
}

std::string file_uri(const std::filesystem::path& path) {
    const std::u8string u8 = path.generic_u8string();
    std::string text(u8.begin(), u8.end());
    // C:/Users/… becomes /C:/Users/…: a drive letter is the path's first segment.
    if (text.size() >= 2 && text[1] == ':') text.insert(text.begin(), '/');
    static const char HEX[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           c == '/' || c == ':';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += HEX[c >> 4];
            uri += HEX[c & 15];
        }
    }
    return uri;
}

bool navigation_allowed(const std::string& uri, const std::string& page_uri) {
    if (uri == page_uri) return true;
    // The page itself with a fragment (a link to an anchor) stays on the page.
    return uri.size() > page_uri.size() && uri.starts_with(page_uri) && uri[page_uri.size()] == '#';
}

}  // namespace detail

MainWindow::MainWindow(app::VpnApp& app, bool start_hidden) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.app = &app;
    s.page_uri = detail::file_uri(detail::web_dir() / "index.html");
    std::weak_ptr<State> weak = state_;

    // The window's own methods arrive on the GUI thread, where the shell lives.
    auto actions = std::make_shared<WindowActions>();
    actions->minimize = [weak] {
        if (auto s = weak.lock(); s && s->shell) s->shell->minimize();
    };
    actions->hide = [weak] {
        if (auto s = weak.lock()) hide(s);
    };
    actions->begin_drag = [weak] {
        if (auto s = weak.lock(); s && s->shell) s->shell->begin_drag();
    };
    actions->choose_wireguard_conf = [weak] {
        // After the page's call has been answered: the dialog runs a loop of its own.
        on_gui([weak] {
            auto s = weak.lock();
            if (!s || !s->shell) return;
            std::optional<std::filesystem::path> chosen = s->shell->choose_file(
                "WireGuard-конфиг", {{"WireGuard (*.conf)", "*.conf"}, {"Все файлы (*.*)", "*"}});
            // Cancelled: nothing changes, nothing is said.
            if (chosen) s->app->import_second_hop(files::path_text(*chosen));
        });
    };

    actions->choose_engine_archive = [weak] {
        on_gui([weak] {
            auto s = weak.lock();
            if (!s || !s->shell) return;
            std::optional<std::filesystem::path> chosen = s->shell->choose_file(
                "Архив движка sing-box",
                {{"Архив sing-box (*.tar.gz, *.zip)", "*.tar.gz;*.zip"}, {"Все файлы (*.*)", "*"}});
            if (chosen) s->app->install_engine_from(*chosen);
        });
    };

    WindowSpec spec;
    spec.start_hidden = start_hidden;
    spec.page_uri = s.page_uri;
    WindowEvents events;
    events.loaded = [weak] {
        auto s = weak.lock();
        if (!s) return;
        s->loaded = true;
        push(s);
    };
    events.message = [weak, actions](const std::string& text, const std::string& source) {
        auto s = weak.lock();
        if (!s || !s->shell) return;
        // Only the page itself speaks to the bridge; the view never shows another, and a
        // frame or a document that got in anyway is not answered.
        if (!source.empty() && !detail::navigation_allowed(source, s->page_uri)) {
            log().warning("сообщение не от страницы приложения — не отвечаю");
            return;
        }
        if (std::optional<std::string> reply = detail::handle_page_message(*s->app, text, *actions))
            s->shell->evaluate(*reply);
    };
    events.allow_navigation = [weak](const std::string& uri) {
        auto s = weak.lock();
        const bool allowed = s && detail::navigation_allowed(uri, s->page_uri);
        if (!allowed) log().warning("окно не пускает на другую страницу");
        return allowed;
    };
    events.close_requested = [weak] {
        if (auto s = weak.lock(); s && !s->quitting) hide(s);
    };
    s.shell = make_window_shell(spec, std::move(events));
    app.on_state([weak](const std::shared_ptr<const app::AppState>&) {
        if (auto s = weak.lock()) push(s);
    });
}

MainWindow::~MainWindow() {
    // The shell belongs to the GUI thread (this one, once the loop has ended).
    std::shared_ptr<State> state = std::move(state_);
    on_gui([state] { state->shell.reset(); });
}

void MainWindow::push(const std::shared_ptr<State>& state) {
    // Before the page has loaded nothing is sent; the load itself pushes the first state.
    if (!state->loaded || state->quitting) return;
    if (state->push_queued.exchange(true)) return;
    on_gui([state] {
        state->push_queued = false;
        if (!state->shell) {
            log().debug("окно не приняло состояние");
            return;
        }
        state->shell->evaluate(detail::render_script(state->app->state()->to_json()));
    });
}

void MainWindow::show() {
    std::shared_ptr<State> state = state_;
    on_gui([state] {
        if (state->shell) state->shell->show();
    });
}

void MainWindow::hide_to_tray() {
    hide(state_);
}

void MainWindow::hide(const std::shared_ptr<State>& state) {
    on_gui([state] {
        if (state->shell) state->shell->hide();
    });
    // Saved and said by the controller, once per settings file.
    state->app->hint_once();
}

void MainWindow::close() {
    std::shared_ptr<State> state = state_;
    state->quitting = true;
    on_gui([state] {
        if (state->shell) state->shell->destroy();
    });
}

std::string MainWindow::snapshot_png() {
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::string png;
    };
    auto wait = std::make_shared<Wait>();
    std::shared_ptr<State> state = state_;
    on_gui([state, wait] {
        auto deliver = [wait](std::string png) {
            std::lock_guard lock(wait->mutex);
            wait->png = std::move(png);
            wait->finished = true;
            wait->done.notify_all();
        };
        if (state->shell)
            state->shell->snapshot_png(deliver);
        else
            deliver({});
    });
    std::unique_lock lock(wait->mutex);
    wait->done.wait_for(lock, std::chrono::seconds(20), [&] { return wait->finished; });
    return wait->png;
}

}  // namespace larkway::desktop
