// The GUI thread on Linux: GTK's main loop on the main thread; other threads queue their work
// into GLib's default main context.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <memory>

#include "connection/sysproxy_gnome.h"
#include "core/errors.h"
#include "core/logs.h"
#include "desktop/gui_thread.h"

namespace larkway::desktop {
namespace {

std::atomic<bool> loop_ended{false};

gboolean run_task(gpointer data) {
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    try {
        (*task)();
    } catch (...) {
        logs::get("desktop").exception("ошибка в потоке интерфейса");
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void init_gui() {
    // The proxy code's settings store first, before the toolkit makes one of its own.
    connection::sysproxy::gnome::prepare();
    if (!gtk_init_check(nullptr, nullptr))
        throw IoError(
            "нет графического экрана (DISPLAY или WAYLAND_DISPLAY) — без окна работает larkway "
            "api");
}

void on_gui(std::function<void()> work) {
    if (loop_ended) return;
    // An idle source, not g_main_context_invoke: work asked for on the GUI thread itself runs
    // after the current handler, never inside it (a menu item rebuilding its own menu).
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(work)),
                    nullptr);
}

void run_gui(const std::function<void()>& on_start) {
    if (on_start) on_gui(on_start);
    loop_ended = false;
    gtk_main();
    loop_ended = true;
}

void quit_gui() {
    on_gui([] { gtk_main_quit(); });
}

void on_quit_request(std::function<void()> quit) {
    auto* held = new std::function<void()>(std::move(quit));  // lives as long as the process
    for (int signal_number : {SIGTERM, SIGINT})
        g_unix_signal_add(
            signal_number,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_CONTINUE;
            },
            held);
}

}  // namespace larkway::desktop
