// Linux: a GTK message dialog when a display is there, standard error otherwise (a session
// over SSH, a service); folders through xdg-open.
#include <gtk/gtk.h>

#include <cstdio>
#include <mutex>

#include "desktop/desktop_os.h"
#include "engine/process.h"

namespace larkway::desktop::desktop_os {
namespace {

// GTK on the display, set up on first use; a display that was missing may appear later (a
// program started before the desktop session), so a failure is not remembered.
bool gtk_ready() {
    static std::mutex mutex;
    static bool ready = false;
    std::lock_guard lock(mutex);
    if (!ready) ready = gtk_init_check(nullptr, nullptr);
    return ready;
}

GtkMessageType message_type(const std::string& kind) {
    if (kind == KIND_WARNING) return GTK_MESSAGE_WARNING;
    if (kind == KIND_ERROR) return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

}  // namespace

void message_box(const std::string& text, const std::string& kind) {
    if (!gtk_ready()) {
        std::fprintf(stderr, "larkway: %s\n", text.c_str());
        std::fflush(stderr);
        return;
    }
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(kind),
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "larkway");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

void open_folder(const std::filesystem::path& path) {
    try {
        engine::run_captured({"/usr/bin/xdg-open", path.string()}, 10.0);
    } catch (...) {
    }
}

}  // namespace larkway::desktop::desktop_os
