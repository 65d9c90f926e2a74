// The tray's shell on Linux: an Ayatana AppIndicator (a StatusNotifierItem; GTK's status icon
// where the desktop has no host for those) showing icon files drawn at start, a GTK menu, and
// libnotify balloons. Everything runs on the GTK thread.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"
#include "desktop/icon.h"
#include "desktop/tray_shell.h"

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

std::string icon_file(const icon::Colour& colour) {
    return (icon_dir() / (icon_name(colour) + ".png")).string();
}

// The three colours as 64-pixel icon files the indicator can name by full path.
void write_icons() {
    std::error_code ec;
    std::filesystem::create_directories(icon_dir(), ec);
    for (const auto& colour : {icon::GREY, icon::GREEN, icon::AMBER})
        files::write_atomic(icon_file(colour), icon::png_bytes(icon::make_icon(colour, 64)));
}

void activate(GtkMenuItem* item, gpointer data) {
    // A radio item also reports being switched off, when another one of its group is chosen.
    if (GTK_IS_CHECK_MENU_ITEM(item) && GTK_IS_RADIO_MENU_ITEM(item) &&
        !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)))
        return;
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
            // Connected after the check marks are set, so building the menu calls nothing; the
            // action lives as long as the GTK item.
            g_signal_connect_data(
                widget, "activate", G_CALLBACK(activate), new std::function<void()>(item.action),
                [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    return menu;
}

// A balloon's body is markup to the notification service (its summary is not); outside text
// in it is shown as it is.
std::string escaped(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out = escaped ? escaped : "";
    g_free(escaped);
    return out;
}

class IndicatorShell final : public TrayShell {
  public:
    IndicatorShell() {
        try {
            write_icons();
        } catch (...) {
            log().exception("значки трея не записать");
        }
        indicator_ = app_indicator_new("larkway", icon_file(icon::GREY).c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    }

    ~IndicatorShell() override {
        if (indicator_) g_object_unref(indicator_);
    }

    void show() override { app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE); }

    // Only hidden: the indicator's own timers may still fire while the GUI loop winds down, so
    // the object goes with the shell, after the loop.
    void hide() override { app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE); }

    void set_state(const icon::Colour& colour, const std::string& tooltip) override {
        app_indicator_set_icon_full(indicator_, icon_file(colour).c_str(), tooltip.c_str());
        app_indicator_set_title(indicator_, tooltip.c_str());
    }

    // Indicators open their menu on a click; "Открыть окно" is its first item.
    void set_menu(const std::vector<tray::MenuItem>& items) override {
        app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu_of(items)));
    }

    void notify(const std::string& title, const std::string& message) override {
        if (!notify_is_initted() && !notify_init("larkway")) return;
        NotifyNotification* note = notify_notification_new(title.c_str(), escaped(message).c_str(),
                                                           icon_file(icon::GREEN).c_str());
        GError* error = nullptr;
        // No notification service: dropped silently.
        if (!notify_notification_show(note, &error) && error) g_error_free(error);
        g_object_unref(note);
    }

  private:
    AppIndicator* indicator_ = nullptr;
};

}  // namespace

std::unique_ptr<TrayShell> make_tray_shell() {
    return std::make_unique<IndicatorShell>();
}

}  // namespace larkway::desktop
