// The main window on Linux: GTK 3 and WebKitGTK. Everything that touches a widget runs on the
// GTK thread (the main thread); other threads hand their work over with g_main_context_invoke.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/concurrency.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"
#include "desktop/app.h"
#include "desktop/gui_thread.h"
#include "desktop/window.h"

namespace larkway::desktop {
namespace {

const logs::Logger& log() {
    return logs::get("window");
}

// The page's files: web/ beside the program, or one folder up (a build tree).
std::filesystem::path web_dir() {
    std::error_code ec;
    for (const auto& dir : {paths::program_dir() / "web", paths::program_dir().parent_path() / "web"})
        if (std::filesystem::exists(dir / "index.html", ec)) return dir;
    return paths::program_dir() / "web";
}

}  // namespace

struct MainWindow::Impl {
    VpnApp& app;
    bool start_hidden;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::atomic<bool> loaded{false};
    std::atomic<bool> quitting{false};
    std::atomic<bool> closed{false};
    std::function<void()> on_start;
    // Page calls run off the GTK thread, several at once (the long ones become jobs).
    WorkerPool calls{8, "page-call"};

    Impl(VpnApp& a, bool hidden) : app(a), start_hidden(hidden) {}

    void evaluate(const std::string& script) {
        if (!view) return;
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // A page call: done on a thread of its own, the answer handed back on the GTK thread.
    void page_call(const std::string& message) {
        Json request = json_text::parse_or_discarded(message);
        if (!request.is_object()) return;
        const Json id = request.value("id", Json());
        const std::string method = request.value("method", "");
        const Json args = request.value("args", Json::array());
        calls.post([this, id, method, args] {
            Json result;
            try {
                result = detail::bridge_call(app, method, args, [this](const std::string& own) {
                    window_call(own);
                });
            } catch (...) {
                log().exception("вызов страницы «" + method + "» не удался");
            }
            const std::string script = "window.vpn && window.vpn.reply(" + id.dump() + ", " +
                                       result.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
            on_gui([this, script] { evaluate(script); });
        });
    }

    void window_call(const std::string& method) {
        if (method == "minimize") {
            on_gui([this] { gtk_window_iconify(GTK_WINDOW(window)); });
        } else if (method == "hide_window") {
            hide_to_tray();
        } else if (method == "start_drag") {
            on_gui([this] {
                GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
                GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
                if (!pointer) return;
                int x = 0, y = 0;
                gdk_device_get_position(pointer, nullptr, &x, &y);
                gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
            });
        } else if (method == "choose_wireguard_conf") {
            on_gui([this] { choose_conf(); });
        }
    }

    void choose_conf() {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            "WireGuard-конфиг", GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_OPEN, "Открыть", "Отмена");
        GtkFileFilter* conf = gtk_file_filter_new();
        gtk_file_filter_set_name(conf, "WireGuard (*.conf)");
        gtk_file_filter_add_pattern(conf, "*.conf");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), conf);
        GtkFileFilter* all = gtk_file_filter_new();
        gtk_file_filter_set_name(all, "Все файлы (*.*)");
        gtk_file_filter_add_pattern(all, "*");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), all);
        std::string chosen;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                chosen = file;
                g_free(file);
            }
        }
        g_object_unref(dialog);
        if (chosen.empty()) return;  // cancelled: nothing changes, nothing is said
        calls.post([this, chosen] { app.import_second_hop(chosen); });
    }

    void hide_to_tray() {
        on_gui([this] {
            if (window) gtk_widget_hide(window);
        });
        const Json settings = app.settings();
        if (settings.value("hint_shown", false) != true) {
            // Saved and said off the thread that hides the window.
            calls.post([this] {
                if (app.settings().value("hint_shown", false) == true) return;
                app.mark_hint_shown();
                app.notify(TRAY_HINT_NOTE);
            });
        }
    }

    void push_state() {
        if (!loaded) return;
        const std::string script =
            "window.vpn && window.vpn.render(" +
            app.snapshot().dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
        on_gui([this, script] {
            if (!view) {
                log().debug("окно не приняло состояние");
                return;
            }
            evaluate(script);
        });
    }
};

MainWindow::MainWindow(VpnApp& app, bool start_hidden) : impl_(std::make_unique<Impl>(app, start_hidden)) {
    if (!gtk_init_check(nullptr, nullptr))
        throw IoError("нет графического экрана (DISPLAY или WAYLAND_DISPLAY) — без окна работает larkway api");
    Impl* impl = impl_.get();
    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(impl->window);
    gtk_window_set_title(window, "larkway");
    gtk_window_set_default_size(window, 400, 660);
    GdkGeometry minimum{};
    minimum.min_width = 360;
    minimum.min_height = 520;
    gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(window, FALSE);

    // No cookies or page storage between runs.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "larkway");
    g_signal_connect(content, "script-message-received::larkway",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         char* text = jsc_value_to_string(value);
                         static_cast<Impl*>(data)->page_call(text ? text : "");
                         g_free(text);
                     }),
                     impl);
    impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    GdkRGBA background{0x0f / 255.0, 0x11 / 255.0, 0x15 / 255.0, 1.0};
    webkit_web_view_set_background_color(impl->view, &background);
    gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));

    g_signal_connect(impl->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         auto* self = static_cast<Impl*>(data);
                         self->loaded = true;
                         self->push_state();
                     }),
                     impl);
    g_signal_connect(impl->window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* self = static_cast<Impl*>(data);
                         if (self->quitting) return FALSE;
                         self->hide_to_tray();
                         return TRUE;
                     }),
                     impl);
    g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         self->view = nullptr;
                         self->window = nullptr;
                         self->closed = true;
                         gtk_main_quit();
                     }),
                     impl);

    const std::string uri = "file://" + (web_dir() / "index.html").string();
    webkit_web_view_load_uri(impl->view, uri.c_str());
    app.on_change([impl] { impl->push_state(); });
}

MainWindow::~MainWindow() = default;

void MainWindow::push_state() {
    impl_->push_state();
}

void MainWindow::show() {
    Impl* impl = impl_.get();
    on_gui([impl] {
        if (!impl->window) return;
        gtk_widget_show_all(impl->window);
        gtk_window_deiconify(GTK_WINDOW(impl->window));
        gtk_window_present(GTK_WINDOW(impl->window));
    });
}

void MainWindow::hide_to_tray() {
    impl_->hide_to_tray();
}

void MainWindow::close() {
    Impl* impl = impl_.get();
    impl->quitting = true;
    on_gui([impl] {
        if (impl->window) gtk_widget_destroy(impl->window);
    });
}

void MainWindow::run(const std::function<void()>& on_start) {
    Impl* impl = impl_.get();
    if (!impl->start_hidden) gtk_widget_show_all(impl->window);
    else gtk_widget_realize(impl->window);
    if (on_start) {
        impl->on_start = on_start;
        g_idle_add(
            [](gpointer data) -> gboolean {
                static_cast<Impl*>(data)->on_start();
                return G_SOURCE_REMOVE;
            },
            impl);
    }
    if (!impl->closed) gtk_main();
}

void MainWindow::on_quit_request(std::function<void()> quit) {
    auto* held = new std::function<void()>(std::move(quit));  // lives as long as the process
    for (int signal_number : {SIGTERM, SIGINT})
        g_unix_signal_add(signal_number,
                          [](gpointer data) -> gboolean {
                              (*static_cast<std::function<void()>*>(data))();
                              return G_SOURCE_CONTINUE;
                          },
                          held);
}

bool MainWindow::loaded() const {
    return impl_->loaded;
}

std::string MainWindow::snapshot_png() {
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::string png;
    };
    auto wait = std::make_shared<Wait>();
    Impl* impl = impl_.get();
    on_gui([impl, wait] {
        if (!impl->view) {
            std::lock_guard lock(wait->mutex);
            wait->finished = true;
            wait->done.notify_all();
            return;
        }
        auto* keep = new std::shared_ptr<Wait>(wait);
        webkit_web_view_get_snapshot(
            impl->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Wait>> wait(static_cast<std::shared_ptr<Wait>*>(data));
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                std::string png;
                if (surface) {
                    cairo_surface_write_to_png_stream(
                        surface,
                        [](void* closure, const unsigned char* bytes, unsigned int length) {
                            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
                            return CAIRO_STATUS_SUCCESS;
                        },
                        &png);
                    cairo_surface_destroy(surface);
                }
                std::lock_guard lock((*wait)->mutex);
                (*wait)->png = std::move(png);
                (*wait)->finished = true;
                (*wait)->done.notify_all();
            },
            keep);
    });
    std::unique_lock lock(wait->mutex);
    wait->done.wait_for(lock, std::chrono::seconds(20), [&] { return wait->finished; });
    return wait->png;
}

}  // namespace larkway::desktop
