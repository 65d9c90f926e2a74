// The tray on Linux: an Ayatana AppIndicator (a StatusNotifierItem; GTK's status icon where the
// desktop has no host for those) whose icon files are drawn at start, and libnotify balloons.
// Everything that touches GTK runs on the GTK thread.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>

#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"
#include "desktop/app.h"
#include "desktop/gui_thread.h"
#include "desktop/icon.h"
#include "desktop/tray.h"
#include "desktop/tray_menu.h"

namespace larkway::desktop {
namespace {

const logs::Logger& log() {
    return logs::get("tray");
}

std::string icon_name(const icon::Colour& colour) {
    if (colour == icon::GREEN) return "larkway-green";
    if (colour == icon::AMBER) return "larkway-amber";
    return "larkway-grey";
}

std::filesystem::path icon_dir() {
    return paths::run_dir() / "icons";
}

// The three colours as 64-pixel icon files the indicator can name.
void write_icons() {
    std::error_code ec;
    std::filesystem::create_directories(icon_dir(), ec);
    for (const auto& colour : {icon::GREY, icon::GREEN, icon::AMBER})
        files::write_atomic(icon_dir() / (icon_name(colour) + ".png"),
                            icon::png_bytes(icon::make_icon(colour, 64)));
}

// Menu items keep their action alive as long as the GTK item lives.
void activate(GtkMenuItem*, gpointer data) {
    const auto& action = *static_cast<std::function<void()>*>(data);
    if (action) action();
}

GtkWidget* gtk_menu_of(const std::vector<tray::MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    GSList* group = nullptr;
    for (const auto& item : items) {
        GtkWidget* widget = nullptr;
        switch (item.kind) {
            case tray::MenuItem::Kind::separator:
                widget = gtk_separator_menu_item_new();
                break;
            case tray::MenuItem::Kind::radio:
                widget = gtk_radio_menu_item_new_with_label(group, item.label.c_str());
                group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(widget));
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                break;
            case tray::MenuItem::Kind::check:
                widget = gtk_check_menu_item_new_with_label(item.label.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                break;
            default:
                widget = gtk_menu_item_new_with_label(item.label.c_str());
        }
        gtk_widget_set_sensitive(widget, item.enabled);
        if (item.kind == tray::MenuItem::Kind::submenu) {
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), gtk_menu_of(item.children));
        } else if (item.action) {
            auto* action = new std::function<void()>(item.action);
            // Radio and check items announce their own toggling too; only a user's click acts.
            g_signal_connect_data(widget, "activate", G_CALLBACK(activate), action,
                                  [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                                  GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    return menu;
}

}  // namespace

struct TrayView::Impl {
    VpnApp& app;
    std::function<void()> open_window, quit_app;
    AppIndicator* indicator = nullptr;
    std::atomic<bool> started{false};
    // Menu rebuilding sets radio items, which would call their actions: ignored meanwhile.
    bool rebuilding = false;

    Impl(VpnApp& a, std::function<void()> open, std::function<void()> quit)
        : app(a), open_window(std::move(open)), quit_app(std::move(quit)) {}

    void redraw() {
        if (!indicator) return;
        const Json status = app.session();
        const icon::Colour colour = tray::colour_of(app.busy(), status);
        const std::string title = app.title();
        const std::string file = (icon_dir() / (icon_name(colour) + ".png")).string();
        app_indicator_set_icon_full(indicator, file.c_str(), title.c_str());
        app_indicator_set_title(indicator, title.c_str());
        auto items = tray::build_menu(app, open_window, quit_app);
        // Radio and check items fire "activate" when set up; keep those from acting.
        for (auto& item : items) guard(item);
        rebuilding = true;
        GtkWidget* menu = gtk_menu_of(items);
        rebuilding = false;
        // Indicators open their menu on a click; "Открыть окно" is its first item.
        app_indicator_set_menu(indicator, GTK_MENU(menu));
    }

    void guard(tray::MenuItem& item) {
        for (auto& child : item.children) guard(child);
        if (!item.action) return;
        auto action = item.action;
        item.action = [this, action] {
            if (!rebuilding) action();
        };
    }

    void notify(const std::string& message) {
        if (!notify_is_initted() && !notify_init("larkway")) return;
        const std::string icon_path = (icon_dir() / "larkway-green.png").string();
        NotifyNotification* note = notify_notification_new("larkway", message.c_str(), icon_path.c_str());
        GError* error = nullptr;
        if (!notify_notification_show(note, &error)) {
            // No notification service: dropped silently.
            if (error) g_error_free(error);
        }
        g_object_unref(note);
    }
};

TrayView::TrayView(VpnApp& app, std::function<void()> open_window, std::function<void()> quit_app)
    : impl_(std::make_unique<Impl>(app, std::move(open_window), std::move(quit_app))) {
    Impl* impl = impl_.get();
    app.on_notify([impl](const std::string& message) {
        if (impl->started) on_gui([impl, message] { impl->notify(message); });
    });
    app.on_change([this] { refresh(); });
}

TrayView::~TrayView() {
    if (impl_->indicator) g_object_unref(impl_->indicator);
}

void TrayView::start() {
    Impl* impl = impl_.get();
    try {
        write_icons();
    } catch (...) {
        log().exception("значки трея не записать");
    }
    on_gui([impl] {
        // The icons are files of this run's own; the indicator takes their full paths.
        const std::string grey = (icon_dir() / (icon_name(icon::GREY) + ".png")).string();
        impl->indicator = app_indicator_new("larkway", grey.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
        impl->started = true;
        impl->redraw();
    });
}

void TrayView::stop() {
    Impl* impl = impl_.get();
    impl->started = false;
    // Only hidden here: the indicator's own timers may still fire while the GUI loop winds
    // down, so the object goes when the tray does, after the loop.
    on_gui([impl] {
        if (impl->indicator) app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_PASSIVE);
    });
}

void TrayView::refresh() {
    Impl* impl = impl_.get();
    if (!impl->started) return;
    on_gui([impl] { impl->redraw(); });
}

}  // namespace larkway::desktop
