#include "desktop/window.h"

#include <condition_variable>
#include <mutex>

#include "app/app.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "desktop/gui_thread.h"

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
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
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

    PageBridge::WindowActions actions;
    actions.minimize = [weak] {
        on_gui([weak] {
            if (auto s = weak.lock(); s && s->shell) s->shell->minimize();
        });
    };
    actions.hide = [weak] {
        if (auto s = weak.lock()) hide(s);
    };
    actions.begin_drag = [weak] {
        on_gui([weak] {
            if (auto s = weak.lock(); s && s->shell) s->shell->begin_drag();
        });
    };
    actions.choose_wireguard_conf = [weak] {
        on_gui([weak] {
            auto s = weak.lock();
            if (!s || !s->shell) return;
            std::optional<std::filesystem::path> chosen = s->shell->choose_file(
                "WireGuard-конфиг", {{"WireGuard (*.conf)", "*.conf"}, {"Все файлы (*.*)", "*"}});
            // Cancelled: nothing changes, nothing is said.
            if (!chosen) return;
            s->post([s, path = *chosen] { s->app->import_second_hop(files::path_text(path)); });
        });
    };
    bridge_ = std::make_unique<PageBridge>(app, std::move(actions));
    s.bridge = bridge_.get();

    WindowSpec spec;
    spec.start_hidden = start_hidden;
    spec.page_uri = s.page_uri;
    WindowEvents events;
    events.loaded = [weak] {
        auto s = weak.lock();
        if (!s) return;
        s->loaded = true;
        deliver_state(s);
    };
    events.message = [weak](const std::string& text, const std::string& source) {
        auto s = weak.lock();
        if (!s) return;
        // Only the page itself speaks to the bridge; the view never shows another, and a
        // frame or a document that got in anyway is not answered.
        if (!source.empty() && !detail::navigation_allowed(source, s->page_uri)) {
            log().warning("сообщение не от страницы приложения — не отвечаю");
            return;
        }
        std::lock_guard lock(s->bridge_mutex);
        if (!s->bridge) return;
        s->bridge->handle(text, [weak](const std::string& script) {
            on_gui([weak, script] {
                if (auto s = weak.lock(); s && s->shell) s->shell->evaluate(script);
            });
        });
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
    app.on_change([weak] {
        if (auto s = weak.lock()) deliver_state(s);
    });
}

MainWindow::~MainWindow() {
    {
        std::lock_guard lock(state_->bridge_mutex);
        state_->bridge = nullptr;
    }
    bridge_.reset();  // waits for the page calls under way
    // The shell belongs to the GUI thread (this one, once the loop has ended).
    std::shared_ptr<State> state = std::move(state_);
    on_gui([state] { state->shell.reset(); });
}

bool MainWindow::State::post(std::function<void()> call) {
    std::lock_guard lock(bridge_mutex);
    if (!bridge) return false;
    bridge->post(std::move(call));
    return true;
}

void MainWindow::push_state() {
    deliver_state(state_);
}

void MainWindow::deliver_state(const std::shared_ptr<State>& state) {
    // Before the page has loaded nothing is sent; the load itself pushes the first state.
    if (!state->loaded || state->quitting) return;
    // A burst of changes becomes one push with the newest state.
    if (state->push_queued.exchange(true)) return;
    const bool posted = state->post([state] {
        state->push_queued = false;
        const std::string script = detail::render_script(state->app->snapshot());
        on_gui([state, script] {
            if (!state->shell) {
                log().debug("окно не приняло состояние");
                return;
            }
            state->shell->evaluate(script);
        });
    });
    if (!posted) state->push_queued = false;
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
    // The hint is saved and said off the GUI thread, once per settings file; two hides in a
    // row are one look at the setting.
    if (state->hint_pending.exchange(true)) return;
    const bool posted = state->post([state] {
        if (state->app->settings().value("hint_shown", false) != true) {
            state->app->mark_hint_shown();
            state->app->notify(osinfo::TRAY_HINT_NOTE);
        }
        state->hint_pending = false;
    });
    if (!posted) state->hint_pending = false;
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
        if (state->shell) state->shell->snapshot_png(deliver);
        else deliver({});
    });
    std::unique_lock lock(wait->mutex);
    wait->done.wait_for(lock, std::chrono::seconds(20), [&] { return wait->finished; });
    return wait->png;
}

}  // namespace larkway::desktop
