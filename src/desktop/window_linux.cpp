// The main window's shell on Linux: a frameless GTK 3 window holding a WebKitGTK view that keeps
// no cookies or storage between runs. Everything runs on the GTK thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string_view>

#include "core/errors.h"
#include "core/logs.h"
#include "core/text.h"
#include "desktop/window_shell.h"

namespace larkway::desktop {
namespace {

const logs::Logger& log() {
    return logs::get("window");
}

// The constructor connects GTK and WebKit signals with this object as their data, and the static
// handlers cast it back and forward to events_. window_ and view_ are non-null while the window
// lives and are cleared together when it is destroyed, so a method called later finds null and
// does nothing.
class GtkWindowShell final : public WindowShell {
  public:
    GtkWindowShell(const WindowSpec& spec, WindowEvents events) : events_(std::move(events)) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(window_);
        gtk_window_set_title(window, spec.title.c_str());
        gtk_window_set_default_size(window, spec.width, spec.height);
        // Only GDK_HINT_MIN_SIZE is passed below, so GTK ignores the fields left at zero.
        GdkGeometry minimum{};
        minimum.min_width = spec.min_width;
        minimum.min_height = spec.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
        gtk_window_set_decorated(window, FALSE);

        // The ephemeral manager keeps its data in memory. The context takes its own reference, so
        // the local one is dropped at once.
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The name registered here must match the detail after "::" in the signal below, or the
        // page's posts never reach on_message.
        webkit_user_content_manager_register_script_message_handler(content, "larkway");
        g_signal_connect(content, "script-message-received::larkway", G_CALLBACK(on_message), this);
        // Both properties can be set only while the view is being constructed, so they are passed
        // here and not by setters later.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content, nullptr));
        g_object_unref(context);
        g_object_unref(content);
        const auto& bg = spec.background;
        // GDK wants channels from 0 to 1, so a byte of 0x0f (15) becomes 15 / 255, about 0.059.
        GdkRGBA background{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, 1.0};
        webkit_web_view_set_background_color(view_, &background);
        // The container takes over the view's floating reference, so the view goes when the window
        // is destroyed and is not released separately.
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        // The page has no menu of its own to offer; the view's (reload, inspect) stays shut.
        g_signal_connect(
            view_, "context-menu",
            G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                           gpointer) -> gboolean { return TRUE; }),
            nullptr);
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

        // Loading starts after the handlers are connected, so the very first navigation already
        // passes through on_decide_policy and its end reaches on_load_changed.
        webkit_web_view_load_uri(view_, spec.page_uri.c_str());
        // Realizing creates the window's system resources without putting it on screen. The view
        // inside is not shown yet, which is why show() uses gtk_widget_show_all.
        if (spec.start_hidden)
            gtk_widget_realize(window_);
        else
            gtk_widget_show_all(window_);
    }

    // Runs before the members go, so on_destroy, which GTK calls during the destruction, still
    // finds a live object.
    ~GtkWindowShell() override { destroy(); }

    void evaluate(const std::string& script) override {
        if (!view_) return;
        // The length is given in bytes, and with no callback the script's result and errors are
        // dropped.
        webkit_web_view_evaluate_javascript(view_, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    void show() override {
        if (!window_) return;
        gtk_widget_show_all(window_);
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
    }

    void hide() override {
        // Hiding leaves the widgets and the page alive, so evaluate() still reaches it.
        if (window_) gtk_widget_hide(window_);
    }

    void minimize() override {
        if (window_) gtk_window_iconify(GTK_WINDOW(window_));
    }

    void begin_drag() override {
        if (!window_) return;
        // The move does not start from a GTK button event, so there are no event coordinates or
        // time to pass on. The pointer is asked for its position on the root window, button 1
        // stands for the left one, and GDK_CURRENT_TIME replaces the timestamp.
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    }

    std::optional<std::filesystem::path> choose_file(
        const std::string& title, const std::vector<FileFilter>& filters) override {
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                        GTK_FILE_CHOOSER_ACTION_OPEN, "Открыть", "Отмена");
        for (const FileFilter& f : filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            std::string_view rest = f.pattern;
            // Splits the pattern at ";". For "*.tar.gz;*.zip" the first end is 8, giving
            // "*.tar.gz", and 9 characters are removed. Then no ";" is found, end becomes 5, the
            // whole "*.zip" is taken, and the removal is capped at 5, which ends the loop.
            while (!rest.empty()) {
                const std::size_t end = std::min(rest.find(';'), rest.size());
                const std::string pattern(text::trim(rest.substr(0, end)));
                if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
                rest.remove_prefix(std::min(end + 1, rest.size()));
            }
            // The chooser takes ownership of the filter, so it is not unreferenced here.
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
        std::optional<std::filesystem::path> chosen;
        // This runs a nested main loop: the caller waits, but other callbacks on the GTK thread
        // can run before it returns.
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            // Null when the choice has no local path; the result then stays empty, as on cancel.
            if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                chosen = std::filesystem::path(file);
                g_free(file);
            }
        }
        g_object_unref(dialog);
        return chosen;
    }

    void destroy() override {
        if (!window_) return;
        GtkWidget* window = window_;
        // Cleared before the call below, because gtk_widget_destroy emits "destroy" while it runs,
        // and a nested call to destroy() must return early.
        window_ = nullptr;
        view_ = nullptr;
        gtk_widget_destroy(window);
    }

    void snapshot_png(std::function<void(std::string png)> done) override {
        if (!view_) {
            done({});
            return;
        }
        // The C callback carries a single pointer, so the function moves to the heap and the
        // callback's unique_ptr frees it. The callback does not touch the shell.
        auto* held = new std::function<void(std::string)>(std::move(done));
        webkit_web_view_get_snapshot(
            view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(std::string)>> done(
                    static_cast<std::function<void(std::string)>*>(data));
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                std::string png;
                // A failed snapshot gives a null surface, and `done` still gets called, with an
                // empty string.
                if (surface) {
                    // Cairo hands the PNG over in pieces, and each is appended to the string
                    // passed as the closure.
                    cairo_surface_write_to_png_stream(
                        surface,
                        [](void* closure, const unsigned char* bytes, unsigned int length) {
                            static_cast<std::string*>(closure)->append(
                                reinterpret_cast<const char*>(bytes), length);
                            return CAIRO_STATUS_SUCCESS;
                        },
                        &png);
                    cairo_surface_destroy(surface);
                }
                (*done)(std::move(png));
            },
            held);
    }

  private:
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer data) {
        auto* self = static_cast<GtkWindowShell*>(data);
        if (!self->view_ || !self->events_.message) return;
        // The value belongs to the result and is not released here, unlike the string made from it
        // below.
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // The page posts its calls as text; anything else is not one of them.
        if (!jsc_value_is_string(value)) {
            log().warning("страница прислала не текст — не отвечаю");
            return;
        }
        char* text = jsc_value_to_string(value);
        // WebKitGTK does not say which frame posted; the view's own document is the only one
        // that can, since no other page is ever let in and the page holds no frames.
        const char* uri = webkit_web_view_get_uri(self->view_);
        self->events_.message(text ? text : "", uri ? uri : "");
        g_free(text);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkWindowShell*>(data);
        // WebKit also reports the start and commit of a load; only its end is passed on, once for
        // each load.
        if (event == WEBKIT_LOAD_FINISHED && self->events_.loaded) self->events_.loaded();
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<GtkWindowShell*>(data);
        // FALSE leaves the decision to WebKit. This must come before the cast below, since a
        // response decision is not a navigation one.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the page's own files
        // A navigation of the view, a new window asked for by a link, or a file dropped on it.
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        // A new window is refused without asking allow_navigation, and so is a request with no URI
        // or a shell with no such callback.
        const bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
                             self->events_.allow_navigation && self->events_.allow_navigation(uri);
        if (allowed)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        // TRUE tells WebKit the decision was made here, so its default handler does not run.
        return TRUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkWindowShell*>(data);
        if (self->events_.close_requested) self->events_.close_requested();
        // TRUE stops GTK's default answer to a close request, which is to destroy the window.
        return TRUE;  // the portable window hides it, or destroys it at quit
    }

    // Runs for destroy() and also when GTK destroys the window by itself, so no later call uses
    // dead widgets.
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWindowShell*>(data);
        self->window_ = nullptr;
        self->view_ = nullptr;
    }

    // Any of these callbacks may be empty, so each handler tests its own before calling it.
    WindowEvents events_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace

// The signal handlers hold the shell's raw address, so the object must not move; on the heap it
// stays put while the owning pointer is passed around.
std::unique_ptr<WindowShell> make_window_shell(const WindowSpec& spec, WindowEvents events) {
    return std::make_unique<GtkWindowShell>(spec, std::move(events));
}

}  // namespace larkway::desktop
