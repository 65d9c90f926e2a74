// The main window's shell on Windows: a borderless window with rounded corners holding a
// WebView2 view of the installed Evergreen runtime, created without the SDK's loader. The
// page's messages come in through chrome.webview.postMessage, scripts go out through
// ExecuteScript, and every navigation but the one the portable window allows is cancelled.
// Without a runtime (as under Wine) the window stays empty and a message box names what to
// install; the tray keeps working. Everything runs on the GUI thread.
#include "core/windows_headers.h"
// After the system headers.
#include <commdlg.h>
#include <dwmapi.h>

#include <atomic>
#include <memory>

#include "core/errors.h"
#include "core/logs.h"
#include "core/paths.h"
#include "core/win_error.h"
#include "desktop/desktop_os.h"
#include "desktop/gui_thread.h"
#include "desktop/webview2.h"
#include "desktop/window_shell.h"

namespace larkway::desktop {
namespace {

namespace fs = std::filesystem;
using namespace webview2;

constexpr const wchar_t* WINDOW_CLASS = L"larkway-window";
constexpr DWORD CORNER_PREFERENCE = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE (Windows 11)
constexpr DWORD ROUND_CORNERS = 2;       // DWMWCP_ROUND
constexpr int MOVE_FOCUS_PROGRAMMATIC = 0;

const logs::Logger& log() {
    return logs::get("window");
}

// Owns one reference of a COM object.
template <class T>
class Com {
  public:
    Com() = default;
    explicit Com(T* p) : p_(p) {}  // takes over a reference the caller got
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() { reset(); }
    void reset(T* p = nullptr) {
        if (p_) p_->Release();
        p_ = p;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T** out() {
        reset();
        return &p_;
    }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

// A string the runtime allocated, as UTF-8; freed here.
std::string take(LPWSTR text) {
    if (!text) return {};
    std::string out = win::narrow(text);
    CoTaskMemFree(text);
    return out;
}

// A handler object for one runtime callback: IUnknown and Invoke, which calls `call`.
template <class Interface, const IID& iid, class... Args>
class Handler final : public Interface {
  public:
    explicit Handler(std::function<HRESULT(Args...)> call) : call_(std::move(call)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(wanted, IID_IUnknown) || IsEqualIID(wanted, iid)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return call_(args...);
        } catch (...) {
            log().exception("ошибка в обработчике окна");
            return S_OK;
        }
    }

  private:
    std::function<HRESULT(Args...)> call_;
    std::atomic<ULONG> refs_{1};
};

// Handed to the runtime, which takes its own reference; ours is dropped after the call.
template <class H, class F>
Com<H> handler(F call) {
    return Com<H>(new H(std::move(call)));
}

using EnvironmentHandler =
    Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            IID_EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerHandler =
    Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            IID_ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using StartingHandler =
    Handler<ICoreWebView2NavigationStartingEventHandler, IID_NavigationStartingEventHandler,
            ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using CompletedHandler =
    Handler<ICoreWebView2NavigationCompletedEventHandler, IID_NavigationCompletedEventHandler,
            ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;
using MessageHandler =
    Handler<ICoreWebView2WebMessageReceivedEventHandler, IID_WebMessageReceivedEventHandler,
            ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using NewWindowHandler =
    Handler<ICoreWebView2NewWindowRequestedEventHandler, IID_NewWindowRequestedEventHandler,
            ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;

constexpr const char* NO_RUNTIME_TEXT =
    "Окну larkway нужен Microsoft Edge WebView2 Runtime, а он не установлен.\n\n"
    "Установите «Microsoft Edge WebView2 Runtime» с сайта Microsoft и запустите larkway снова. "
    "До тех пор larkway работает из значка в трее: подключение, страна и выход — в его меню.";

int scaled(int pixels, HWND window) {
    HDC dc = GetDC(window);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc) ReleaseDC(window, dc);
    return MulDiv(pixels, dpi > 0 ? dpi : 96, 96);
}

// What the runtime's callbacks reach: it outlives the shell until the last of them ran.
struct View {
    HWND window = nullptr;
    WindowEvents events;
    std::string page_uri;
    Com<ICoreWebView2Controller> controller;
    Com<ICoreWebView2> web_view;
    bool closed = false;
    bool missing_runtime = false;
    bool telling = false;  // the box about the missing runtime is open
};

class WebView2Shell final : public WindowShell {
  public:
    WebView2Shell(const WindowSpec& spec, WindowEvents events) : view_(std::make_shared<View>()) {
        view_->events = std::move(events);
        view_->page_uri = spec.page_uri;
        create_window(spec);
        if (!start_runtime()) view_->missing_runtime = true;
        if (!spec.start_hidden) show();
    }

    ~WebView2Shell() override { destroy(); }

    void evaluate(const std::string& script) override {
        if (view_->web_view) view_->web_view->ExecuteScript(win::widen(script).c_str(), nullptr);
    }

    // Without a runtime there is nothing to show but what to install.
    void show() override {
        if (!view_->window) return;
        if (view_->missing_runtime) {
            tell_missing(view_);
            return;
        }
        ShowWindow(view_->window, IsIconic(view_->window) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(view_->window);
        if (view_->controller) {
            view_->controller->put_IsVisible(TRUE);
            view_->controller->MoveFocus(MOVE_FOCUS_PROGRAMMATIC);
        }
    }

    void hide() override {
        if (!view_->window) return;
        ShowWindow(view_->window, SW_HIDE);
        // A hidden view may sleep; it still takes the state pushes.
        if (view_->controller) view_->controller->put_IsVisible(FALSE);
    }

    void minimize() override {
        if (view_->window) ShowWindow(view_->window, SW_MINIMIZE);
    }

    // The page's title bar asked: the system moves the window while the button is held.
    void begin_drag() override {
        if (!view_->window) return;
        ReleaseCapture();
        SendMessageW(view_->window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    }

    std::optional<fs::path> choose_file(const std::string& title,
                                        const std::vector<FileFilter>& filters) override {
        std::wstring filter;
        for (const FileFilter& f : filters) {
            filter += win::widen(f.name) + L'\0';
            filter += (f.pattern == "*" ? L"*.*" : win::widen(f.pattern)) + L'\0';
        }
        filter += L'\0';
        std::vector<wchar_t> file(32768, L'\0');
        const std::wstring caption = win::widen(title);
        OPENFILENAMEW dialog{};
        dialog.lStructSize = sizeof(dialog);
        dialog.hwndOwner = view_->window;
        dialog.lpstrFilter = filter.c_str();
        dialog.lpstrFile = file.data();
        dialog.nMaxFile = static_cast<DWORD>(file.size());
        dialog.lpstrTitle = caption.c_str();
        dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR |
                       OFN_HIDEREADONLY;
        if (!GetOpenFileNameW(&dialog)) return std::nullopt;
        return fs::path(std::wstring(file.data()));
    }

    void destroy() override {
        View& v = *view_;
        if (v.closed) return;
        v.closed = true;
        if (v.controller) v.controller->Close();
        v.web_view.reset();
        v.controller.reset();
        if (v.window) {
            SetWindowLongPtrW(v.window, GWLP_USERDATA, 0);
            DestroyWindow(v.window);
            v.window = nullptr;
        }
    }

  private:
    void create_window(const WindowSpec& spec) {
        static const HBRUSH background =
            CreateSolidBrush(RGB(spec.background[0], spec.background[1], spec.background[2]));
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = window_proc;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        window_class.hbrBackground = background;
        window_class.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
        window_class.lpszClassName = WINDOW_CLASS;
        RegisterClassExW(&window_class);
        const int width = scaled(spec.width, nullptr), height = scaled(spec.height, nullptr);
        min_width_ = scaled(spec.min_width, nullptr);
        min_height_ = scaled(spec.min_height, nullptr);
        RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        // A popup with a sizing frame: no title bar or border (the page draws its own), but the
        // system's shadow, snapping and minimise animation.
        HWND window = CreateWindowExW(WS_EX_APPWINDOW, WINDOW_CLASS, win::widen(spec.title).c_str(),
                                      WS_POPUP | WS_THICKFRAME | WS_MINIMIZEBOX | WS_SYSMENU,
                                      work.left + (work.right - work.left - width) / 2,
                                      work.top + (work.bottom - work.top - height) / 2, width,
                                      height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (!window) throw IoError("окно не создать: " + win::error_text(GetLastError()));
        view_->window = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // The frame's last pixel keeps the shadow; Windows 11 rounds the corners, older ones
        // refuse the attribute and keep them square.
        const MARGINS shadow{0, 0, 0, 1};
        DwmExtendFrameIntoClientArea(window, &shadow);
        const DWORD corners = ROUND_CORNERS;
        if (FAILED(DwmSetWindowAttribute(window, CORNER_PREFERENCE, &corners, sizeof(corners))))
            log().debug("скруглить углы окна не вышло");
        SetWindowPos(window, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    }

    // Starts creating the view; false when there is no runtime to create it with.
    bool start_runtime() {
        const std::optional<Runtime> runtime = find_runtime();
        if (!runtime) {
            log().warning("WebView2 Runtime не найден — окно без страницы");
            return false;
        }
        std::string why;
        const CreateEnvironmentInternal create = load_runtime(*runtime, why);
        if (!create) {
            log().warning(why);
            return false;
        }
        // A data folder of this run only: the page keeps nothing between runs.
        const fs::path data = paths::run_dir() / "webview2";
        std::error_code ec;
        fs::remove_all(data, ec);
        fs::create_directories(data, ec);
        std::weak_ptr<View> weak = view_;
        auto done = handler<EnvironmentHandler>(
            [weak](HRESULT result, ICoreWebView2Environment* environment) {
                return environment_ready(weak, result, environment);
            });
        const HRESULT result = create(true, 0, data.c_str(), nullptr, done.get());
        if (FAILED(result)) {
            log().warning("WebView2 не запустить: " +
                          win::error_text(static_cast<unsigned long>(result)));
            return false;
        }
        return true;
    }

    static HRESULT environment_ready(const std::weak_ptr<View>& weak, HRESULT result,
                                     ICoreWebView2Environment* environment) {
        auto view = weak.lock();
        if (!view || view->closed) return S_OK;
        if (FAILED(result) || !environment) {
            log().warning("WebView2 не запустить: " +
                          win::error_text(static_cast<unsigned long>(result)));
            view->missing_runtime = true;
            if (IsWindowVisible(view->window)) {
                ShowWindow(view->window, SW_HIDE);
                tell_missing(view);
            }
            return S_OK;
        }
        auto done =
            handler<ControllerHandler>([weak](HRESULT result, ICoreWebView2Controller* controller) {
                return controller_ready(weak, result, controller);
            });
        return environment->CreateCoreWebView2Controller(view->window, done.get());
    }

    static HRESULT controller_ready(const std::weak_ptr<View>& weak, HRESULT result,
                                    ICoreWebView2Controller* controller) {
        auto view = weak.lock();
        if (!view || view->closed) return S_OK;
        if (FAILED(result) || !controller) {
            log().warning("окно WebView2 не создать: " +
                          win::error_text(static_cast<unsigned long>(result)));
            return S_OK;
        }
        controller->AddRef();
        view->controller.reset(controller);
        if (FAILED(controller->get_CoreWebView2(view->web_view.out())) || !view->web_view)
            return S_OK;
        ICoreWebView2* web_view = view->web_view.get();

        Com<ICoreWebView2Settings> settings;
        if (SUCCEEDED(web_view->get_Settings(settings.out())) && settings) {
            // The page has no menu of its own to offer; the view's (reload, inspect) stays shut.
            settings->put_AreDefaultContextMenusEnabled(FALSE);
            settings->put_AreDevToolsEnabled(FALSE);
            settings->put_IsStatusBarEnabled(FALSE);
            settings->put_AreHostObjectsAllowed(FALSE);
        }
        Com<ICoreWebView2Controller2> controller2;
        if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller2,
                                                 reinterpret_cast<void**>(controller2.out()))) &&
            controller2)
            controller2->put_DefaultBackgroundColor(Color{255, 0x0f, 0x11, 0x15});
        fit(*view);
        controller->put_IsVisible(IsWindowVisible(view->window));

        EventRegistrationToken token{};
        web_view->add_NavigationStarting(
            handler<StartingHandler>([weak](ICoreWebView2*,
                                            ICoreWebView2NavigationStartingEventArgs* args) {
                auto view = weak.lock();
                LPWSTR uri = nullptr;
                args->get_Uri(&uri);
                const std::string target = take(uri);
                const bool allowed =
                    view && view->events.allow_navigation && view->events.allow_navigation(target);
                if (!allowed) args->put_Cancel(TRUE);
                return S_OK;
            }).get(),
            &token);
        web_view->add_NavigationCompleted(
            handler<CompletedHandler>([weak](ICoreWebView2*,
                                             ICoreWebView2NavigationCompletedEventArgs* args) {
                auto view = weak.lock();
                BOOL success = FALSE;
                args->get_IsSuccess(&success);
                // A refused navigation completes too, unsuccessfully: the page is still ours.
                if (view && !view->closed && success && view->events.loaded) view->events.loaded();
                return S_OK;
            }).get(),
            &token);
        web_view->add_WebMessageReceived(
            handler<MessageHandler>([weak](ICoreWebView2*,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) {
                auto view = weak.lock();
                if (!view || view->closed || !view->events.message) return S_OK;
                LPWSTR source = nullptr, text = nullptr;
                args->get_Source(&source);
                const std::string source_uri = take(source);
                // The page posts its calls as text; anything else is not one of them.
                if (FAILED(args->TryGetWebMessageAsString(&text)) || !text) {
                    log().warning("страница прислала не текст — не отвечаю");
                    return S_OK;
                }
                view->events.message(take(text), source_uri);
                return S_OK;
            }).get(),
            &token);
        // No page opens a window of its own (a link with a target, window.open).
        web_view->add_NewWindowRequested(
            handler<NewWindowHandler>([](ICoreWebView2*,
                                         ICoreWebView2NewWindowRequestedEventArgs* args) {
                args->put_Handled(TRUE);
                log().warning("окно не открывает новых окон");
                return S_OK;
            }).get(),
            &token);
        web_view->Navigate(win::widen(view->page_uri).c_str());
        return S_OK;
    }

    static void fit(View& view) {
        if (!view.controller || !view.window) return;
        RECT client{};
        GetClientRect(view.window, &client);
        view.controller->put_Bounds(client);
    }

    // Whenever the window was to appear, one box at a time; queued, so the tray works
    // meanwhile inside the box's own message loop.
    static void tell_missing(const std::shared_ptr<View>& view) {
        if (!view || view->telling) return;
        view->telling = true;
        on_gui([view] {
            desktop_os::message_box(NO_RUNTIME_TEXT, desktop_os::KIND_WARNING);
            view->telling = false;
        });
    }

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<WebView2Shell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self) return DefWindowProcW(window, message, wparam, lparam);
        View& view = *self->view_;
        switch (message) {
            case WM_NCCALCSIZE:
                // The whole window is client area: no system frame is drawn.
                if (wparam) return 0;
                break;
            case WM_GETMINMAXINFO: {
                auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
                info->ptMinTrackSize = {self->min_width_, self->min_height_};
                return 0;
            }
            case WM_SIZE:
                fit(view);
                return 0;
            case WM_DPICHANGED: {
                // Moved to a screen of another scale: the size Windows suggests for it.
                const auto* suggested = reinterpret_cast<const RECT*>(lparam);
                SetWindowPos(window, nullptr, suggested->left, suggested->top,
                             suggested->right - suggested->left, suggested->bottom - suggested->top,
                             SWP_NOZORDER | SWP_NOACTIVATE);
                return 0;
            }
            case WM_MOVE:
            case WM_MOVING:
                if (view.controller) view.controller->NotifyParentWindowPositionChanged();
                break;
            case WM_SETFOCUS:
                if (view.controller) view.controller->MoveFocus(MOVE_FOCUS_PROGRAMMATIC);
                return 0;
            case WM_CLOSE:
                // Its close button, Alt+F4: the portable window hides it (or quits).
                if (view.events.close_requested) view.events.close_requested();
                return 0;
            default:
                break;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    std::shared_ptr<View> view_;
    int min_width_ = 0, min_height_ = 0;
};

}  // namespace

std::unique_ptr<WindowShell> make_window_shell(const WindowSpec& spec, WindowEvents events) {
    return std::make_unique<WebView2Shell>(spec, std::move(events));
}

}  // namespace larkway::desktop
