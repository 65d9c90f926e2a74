// The tray's shell on Windows: a notification-area icon (Shell_NotifyIconW) owned by a hidden
// window of the GUI thread, the padlock drawn with GDI in the state's colour, a popup menu
// built from the items given, and balloons. The icon comes back by itself when Explorer
// restarts (the "TaskbarCreated" message).
#include "core/windows_headers.h"
// After the system headers.
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <map>

#include "core/errors.h"
#include "core/logs.h"
#include "core/win_error.h"
#include "desktop/gdi_icon.h"
#include "desktop/tray_menu_windows.h"
#include "desktop/tray_shell.h"

namespace larkway::desktop {
namespace {

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 2;
constexpr UINT ICON_ID = 1;
constexpr const wchar_t* WINDOW_CLASS = L"larkway-tray";

const logs::Logger& log() {
    return logs::get("tray");
}

// `text` into a fixed wide field, cut at a character boundary (never half a surrogate pair).
template <std::size_t N>
void copy_text(wchar_t (&field)[N], const std::string& text) {
    std::wstring wide = win::widen(text);
    std::size_t length = std::min(wide.size(), N - 1);
    if (length > 0 && length < wide.size() && IS_HIGH_SURROGATE(wide[length - 1])) --length;
    std::copy_n(wide.begin(), length, field);
    field[length] = L'\0';
}

class NotifyIconShell final : public TrayShell {
  public:
    NotifyIconShell() {
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = window_proc;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = WINDOW_CLASS;
        RegisterClassExW(&window_class);
        // A hidden top-level window: the menu needs one that can come to the foreground,
        // and only top-level windows hear that the taskbar was made anew.
        window_ = CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, L"larkway", WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), this);
        if (!window_)
            throw IoError("окно значка в трее не создать: " + win::error_text(GetLastError()));
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        colour_ = icon::GREY;
        tooltip_ = "larkway";
    }

    ~NotifyIconShell() override {
        hide();
        if (window_) {
            SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            DestroyWindow(window_);
        }
        for (auto& [key, handle] : icons_) DestroyIcon(handle);
    }

    void show() override {
        shown_ = true;
        add();
    }

    void hide() override {
        if (!shown_) return;
        shown_ = false;
        NOTIFYICONDATAW data = base();
        Shell_NotifyIconW(NIM_DELETE, &data);
    }

    void set_state(const icon::Colour& colour, const std::string& tooltip) override {
        colour_ = colour;
        tooltip_ = tooltip;
        if (!shown_) return;
        NOTIFYICONDATAW data = base();
        data.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        data.hIcon = icon_for(colour_);
        copy_text(data.szTip, tooltip_);
        Shell_NotifyIconW(NIM_MODIFY, &data);
    }

    void set_menu(const std::vector<tray::MenuItem>& items) override { items_ = items; }

    // Balloons are plain text to Windows: nothing to escape, only to fit.
    void notify(const std::string& title, const std::string& message) override {
        if (!shown_) return;
        NOTIFYICONDATAW data = base();
        data.uFlags = NIF_INFO;
        data.dwInfoFlags = NIIF_INFO;
        copy_text(data.szInfoTitle, title);
        copy_text(data.szInfo, message);
        Shell_NotifyIconW(NIM_MODIFY, &data);
    }

  private:
    NOTIFYICONDATAW base() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window_;
        data.uID = ICON_ID;
        return data;
    }

    // Adds the icon (again, after Explorer restarted); fails quietly while there is no
    // taskbar yet, as at an early logon: its "TaskbarCreated" brings the icon then.
    void add() {
        NOTIFYICONDATAW data = base();
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        data.uCallbackMessage = WM_TRAY_CALLBACK;
        data.hIcon = icon_for(colour_);
        copy_text(data.szTip, tooltip_);
        if (!Shell_NotifyIconW(NIM_ADD, &data)) {
            log().warning("значок в трее не добавить: " + win::error_text(GetLastError()));
            return;
        }
        data.uVersion = NOTIFYICON_VERSION_4;
        version4_ = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    }

    HICON icon_for(const icon::Colour& colour) {
        const int size = GetSystemMetrics(SM_CXSMICON);
        const auto key = std::make_pair(colour, size);
        auto found = icons_.find(key);
        if (found != icons_.end()) return found->second;
        HICON handle = gdi_icon::make(colour, size > 0 ? size : 16);
        if (handle) icons_[key] = handle;
        return handle;
    }

    void show_menu(POINT at) {
        std::vector<std::function<void()>> actions;
        HMENU menu = tray_windows::build_menu(items_, actions);
        // Without the foreground the menu would not close when the user clicks elsewhere.
        SetForegroundWindow(window_);
        const UINT flags =
            TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY |
            (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
        const int chosen =
            static_cast<int>(TrackPopupMenuEx(menu, flags, at.x, at.y, window_, nullptr));
        PostMessageW(window_, WM_NULL, 0, 0);
        DestroyMenu(menu);
        if (chosen > 0 && static_cast<std::size_t>(chosen) <= actions.size())
            run(actions[chosen - 1]);
    }

    void open_default() {
        for (const tray::MenuItem& item : items_) {
            if (item.is_default && item.enabled) {
                run(item.action);
                return;
            }
        }
    }

    // A copy runs: an action may replace the menu it came from.
    static void run(std::function<void()> action) {
        if (!action) return;
        try {
            action();
        } catch (...) {
            log().exception("пункт меню трея упал");
        }
    }

    void on_callback(WPARAM wparam, LPARAM lparam) {
        const UINT event = version4_ ? LOWORD(lparam) : static_cast<UINT>(lparam);
        switch (event) {
            case WM_CONTEXTMENU:
            case WM_RBUTTONUP: {
                POINT at{};
                if (version4_ && event == WM_CONTEXTMENU) {
                    at.x = GET_X_LPARAM(wparam);
                    at.y = GET_Y_LPARAM(wparam);
                } else {
                    GetCursorPos(&at);
                }
                // Version 4 sends both for one right click; the menu opens once.
                if (!version4_ || event == WM_CONTEXTMENU) show_menu(at);
                break;
            }
            case NIN_SELECT:
            case NIN_KEYSELECT:
                open_default();
                break;
            case WM_LBUTTONUP:
                if (!version4_) open_default();
                break;
            default:
                break;
        }
    }

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<NotifyIconShell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self) {
            if (message == WM_TRAY_CALLBACK) {
                self->on_callback(wparam, lparam);
                return 0;
            }
            if (message == self->taskbar_created_ && self->shown_) {
                self->add();
                return 0;
            }
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    HWND window_ = nullptr;
    UINT taskbar_created_ = 0;
    bool shown_ = false;
    bool version4_ = false;
    icon::Colour colour_;
    std::string tooltip_;
    std::vector<tray::MenuItem> items_;
    std::map<std::pair<icon::Colour, int>, HICON> icons_;
};

}  // namespace

namespace tray_windows {

HMENU build_menu(const std::vector<tray::MenuItem>& items,
                 std::vector<std::function<void()>>& actions) {
    HMENU menu = CreatePopupMenu();
    for (const tray::MenuItem& item : items) {
        if (item.kind == tray::MenuItem::Kind::separator) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        const std::wstring label = win::widen(item.label);
        const bool enabled = item.enabled && item.kind != tray::MenuItem::Kind::status;
        UINT flags = MF_STRING | (enabled ? MF_ENABLED : MF_GRAYED);
        if (item.kind == tray::MenuItem::Kind::submenu) {
            AppendMenuW(menu, flags | MF_POPUP,
                        reinterpret_cast<UINT_PTR>(build_menu(item.children, actions)),
                        label.c_str());
            continue;
        }
        actions.push_back(item.action);
        const UINT id = static_cast<UINT>(actions.size());
        if (item.checked) flags |= MF_CHECKED;
        AppendMenuW(menu, flags, id, label.c_str());
        if (item.kind == tray::MenuItem::Kind::radio) {
            MENUITEMINFOW info{};
            info.cbSize = sizeof(info);
            info.fMask = MIIM_FTYPE;
            info.fType = MFT_STRING | MFT_RADIOCHECK;
            SetMenuItemInfoW(menu, id, FALSE, &info);
        }
        if (item.is_default) SetMenuDefaultItem(menu, id, FALSE);
    }
    return menu;
}

}  // namespace tray_windows

std::unique_ptr<TrayShell> make_tray_shell() {
    return std::make_unique<NotifyIconShell>();
}

}  // namespace larkway::desktop
