#include "desktop/tray.h"

#include "app/app.h"
#include "core/concurrency.h"
#include "core/logs.h"
#include "desktop/gui_thread.h"
#include "desktop/tray_menu.h"
#include "desktop/tray_shell.h"

namespace larkway::desktop {
namespace {

const logs::Logger& log() {
    return logs::get("tray");
}

}  // namespace

struct TrayView::State {
    app::VpnApp* app = nullptr;
    std::function<void()> open_window, quit_app;
    std::unique_ptr<TrayShell> shell;  // GUI thread only
    std::atomic<bool> started{false};
    std::atomic<bool> redraw_queued{false};
    // The state is read off the GUI thread (a read may wait on the engine's port), one redraw
    // at a time.
    WorkerPool reader{1, "tray"};
};

TrayView::TrayView(app::VpnApp& app, std::function<void()> open_window, std::function<void()> quit_app)
    : state_(std::make_shared<State>()) {
    state_->app = &app;
    state_->open_window = std::move(open_window);
    state_->quit_app = std::move(quit_app);
    std::weak_ptr<State> weak = state_;
    app.on_notify([weak](const std::string& message) {
        auto s = weak.lock();
        if (!s || !s->started) return;
        on_gui([s, message] {
            if (s->shell) s->shell->notify("larkway", message);
        });
    });
    app.on_change([this] { refresh(); });
}

TrayView::~TrayView() {
    state_->started = false;
    state_->reader.wait_idle();
    // The shell belongs to the GUI thread (this one, once the loop has ended).
    std::shared_ptr<State> state = std::move(state_);
    on_gui([state] { state->shell.reset(); });
}

void TrayView::start() {
    std::shared_ptr<State> state = state_;
    on_gui([state] {
        try {
            state->shell = make_tray_shell();
        } catch (...) {
            log().exception("значок в трее не создать");
            return;
        }
        state->shell->show();
        state->started = true;
    });
    refresh();
}

void TrayView::stop() {
    std::shared_ptr<State> state = state_;
    state->started = false;
    on_gui([state] {
        if (state->shell) state->shell->hide();
    });
}

void TrayView::refresh() {
    std::shared_ptr<State> state = state_;
    if (state->redraw_queued.exchange(true)) return;
    state->reader.post([state] {
        state->redraw_queued = false;
        const Json snapshot = state->app->snapshot();
        const icon::Colour colour = tray::colour_of(snapshot);
        std::string title = state->app->title();
        std::vector<tray::MenuItem> menu =
            tray::build_menu(*state->app, snapshot, title, state->open_window, state->quit_app);
        on_gui([state, colour, title = std::move(title), menu = std::move(menu)] {
            if (!state->shell || !state->started) return;
            state->shell->set_state(colour, title);
            state->shell->set_menu(menu);
        });
    });
}

}  // namespace larkway::desktop
