/*
 * Connects the controller to the system's tray icon. Listeners and public methods may run on other
 * threads, so they touch the shell only through jobs posted with on_gui, which share State by
 * shared_ptr and can outlive the view. State changes and refresh() both end in redraw(), which
 * reads the newest state when its job runs. The controller is held by plain pointer and must
 * outlive those jobs.
 */
#include "desktop/tray.h"

#include "app/app.h"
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
};

TrayView::TrayView(app::VpnApp& app, std::function<void()> open_window,
                   std::function<void()> quit_app)
    : state_(std::make_shared<State>()) {
    state_->app = &app;
    state_->open_window = std::move(open_window);
    state_->quit_app = std::move(quit_app);
    // Weak, so that listeners left registered with the controller neither keep the state alive nor
    // use it once it is gone.
    std::weak_ptr<State> weak = state_;
    app.on_notify([weak](const std::string& message) {
        auto s = weak.lock();
        if (!s || !s->started) return;
        on_gui([s, message] {
            if (s->shell) s->shell->notify("larkway", message);
        });
    });
    app.on_state([weak](const std::shared_ptr<const app::AppState>&) {
        if (auto s = weak.lock()) redraw(s);
    });
}

TrayView::~TrayView() {
    state_->started = false;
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
        // Set only after the icon is shown; until then notifications and redraws are dropped, as
        // they are for good if the shell could not be made.
        state->started = true;
    });
    refresh();
}

void TrayView::stop() {
    std::shared_ptr<State> state = state_;
    // Cleared here rather than in the job, so a redraw already queued does nothing when it runs.
    state->started = false;
    on_gui([state] {
        if (state->shell) state->shell->hide();
    });
}

void TrayView::refresh() {
    redraw(state_);
}

void TrayView::redraw(const std::shared_ptr<State>& state) {
    if (state->redraw_queued.exchange(true)) return;
    // Drawn from the newest published state when the GUI thread gets to it: a burst of
    // changes is one redraw, and nothing waits for the controller.
    on_gui([state] {
        // Cleared before the state is read: a change arriving during the drawing then queues
        // another redraw instead of being lost.
        state->redraw_queued = false;
        if (!state->shell || !state->started) return;
        const std::shared_ptr<const app::AppState> now = state->app->state();
        state->shell->set_state(tray::colour_of(*now), now->title());
        state->shell->set_menu(
            tray::build_menu(*state->app, *now, state->open_window, state->quit_app));
    });
}

}  // namespace larkway::desktop
