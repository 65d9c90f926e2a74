// The Windows desktop shells' own parts, under Wine: the GUI thread's queue and its quit
// request at the end of the session, the tray's padlock drawn with GDI, the tray menu as a
// Win32 menu, and finding the WebView2 runtime through EdgeUpdate's registry keys.
#include "core/windows_headers.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/win_error.h"
#include "desktop/gdi_icon.h"
#include "desktop/gui_thread.h"
#include "desktop/tray_menu_windows.h"
#include "desktop/webview2.h"

namespace larkway::desktop {
namespace {

namespace fs = std::filesystem;

// A folder under the temporary folder, named in Cyrillic, removed afterwards.
struct Folder {
    fs::path path;
    Folder() {
        path = fs::temp_directory_path() / fs::path(u8"larkway-окно-");
        path += std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// ---- GUI thread ---------------------------------------------------------------------------

TEST(WindowsGuiThread, QueuedWorkRunsInOrderNeverInlineAndQuitEndsTheLoop) {
    init_gui();
    std::vector<std::string> ran;
    run_gui([&] {
        std::thread other([&] { on_gui([&] { ran.push_back("from another thread"); }); });
        other.join();
        on_gui([&] {
            on_gui([&] { ran.push_back("nested"); });
            ran.push_back("first");  // queued work never runs inside the work that queued it
        });
        on_gui([&] { ran.push_back("second"); });
        on_gui([] { quit_gui(); });
    });
    EXPECT_EQ(ran, (std::vector<std::string>{"from another thread", "first", "second", "nested"}));
}

// Logging off or shutting down asks every top-level window whether the session may end: the
// answer comes after the quit ran, so the proxy is given back first.
TEST(WindowsGuiThread, TheEndOfTheSessionIsAQuitRequest) {
    init_gui();
    int quits = 0;
    on_quit_request([&] {
        ++quits;
        quit_gui();
    });
    LRESULT answer = 0;
    run_gui([&] {
        HWND window = FindWindowW(L"larkway-gui", nullptr);
        EXPECT_NE(window, nullptr);
        if (window)
            answer = SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        else
            quit_gui();
    });
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(answer);
    on_quit_request([] {});
}

// ---- tray icon ----------------------------------------------------------------------------

struct Pixel {
    std::uint8_t r, g, b, a;
};

// The icon's pixels (straight alpha), rows top to bottom.
std::vector<Pixel> pixels_of(HICON icon, int size) {
    ICONINFO info{};
    EXPECT_TRUE(GetIconInfo(icon, &info));
    BITMAPINFO bitmap{};
    bitmap.bmiHeader.biSize = sizeof(bitmap.bmiHeader);
    bitmap.bmiHeader.biWidth = size;
    bitmap.bmiHeader.biHeight = -size;
    bitmap.bmiHeader.biPlanes = 1;
    bitmap.bmiHeader.biBitCount = 32;
    bitmap.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint32_t> raw(static_cast<std::size_t>(size) * size);
    HDC dc = GetDC(nullptr);
    EXPECT_EQ(GetDIBits(dc, info.hbmColor, 0, size, raw.data(), &bitmap, DIB_RGB_COLORS), size);
    ReleaseDC(nullptr, dc);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    std::vector<Pixel> out;
    for (std::uint32_t p : raw)
        out.push_back(
            {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p), std::uint8_t(p >> 24)});
    return out;
}

TEST(WindowsTrayIcon, ThePadlockInEachStateColourAtTraySizes) {
    for (const icon::Colour& colour : {icon::GREY, icon::GREEN, icon::AMBER}) {
        for (int size : {16, 20, 24, 32}) {
            SCOPED_TRACE("size " + std::to_string(size) + ", red " + std::to_string(colour[0]));
            HICON icon = gdi_icon::make(colour, size);
            ASSERT_NE(icon, nullptr);
            const std::vector<Pixel> pixels = pixels_of(icon, size);
            DestroyIcon(icon);
            auto at = [&](double ux, double uy) {  // a point of the 64-unit grid
                return pixels[static_cast<std::size_t>(uy * size / 64) * size +
                              static_cast<std::size_t>(ux * size / 64)];
            };
            // Outside the circle: transparent.
            EXPECT_EQ(at(0, 0).a, 0);
            EXPECT_EQ(at(63, 63).a, 0);
            // The circle's ring: the state's colour, opaque.
            for (auto [ux, uy] :
                 std::array<std::pair<double, double>, 3>{{{8, 32}, {56, 32}, {32, 56}}}) {
                const Pixel p = at(ux, uy);
                EXPECT_EQ(p.a, 255);
                EXPECT_NEAR(p.r, colour[0], 2);
                EXPECT_NEAR(p.g, colour[1], 2);
                EXPECT_NEAR(p.b, colour[2], 2);
            }
            // The body and the top of the shackle: white. At 16 pixels the shackle's line is
            // under two pixels wide and blends with the ring, so only the body is looked at.
            std::vector<std::pair<double, double>> white = {{32, 40}};
            if (size > 16) white.push_back({32, 17});
            for (auto [ux, uy] : white) {
                const Pixel p = at(ux, uy);
                EXPECT_EQ(p.a, 255);
                EXPECT_GT(p.r, 230);
                EXPECT_GT(p.g, 230);
                EXPECT_GT(p.b, 230);
            }
            // Inside the shackle's arch, above the body: the colour shows through.
            EXPECT_NEAR(at(32, 26).g, colour[1], 40);
        }
    }
}

// ---- tray menu ----------------------------------------------------------------------------

std::wstring label_of(HMENU menu, UINT position) {
    wchar_t text[256] = {};
    GetMenuStringW(menu, position, text, 256, MF_BYPOSITION);
    return text;
}

TEST(WindowsTrayMenu, ItemsBecomeAWin32MenuWithMarksAndActions) {
    std::vector<std::string> ran;
    auto act = [&ran](std::string name) { return [&ran, name] { ran.push_back(name); }; };
    using Kind = tray::MenuItem::Kind;
    std::vector<tray::MenuItem> items(6);
    items[0] = {Kind::action, "Открыть окно", true, false, true, act("open"), {}};
    items[1] = {Kind::status, "larkway — не подключено", true, false, false, {}, {}};
    items[2] = {Kind::separator, "", true, false, false, {}, {}};
    items[3] = {Kind::action, "Отключить", false, false, false, act("disconnect"), {}};
    items[4] = {Kind::submenu, "Режим", true, false, false, {}, {}};
    items[4].children = {{Kind::radio, "Системный прокси", true, true, false, act("proxy"), {}},
                         {Kind::radio, "TUN — весь трафик", true, false, false, act("tun"), {}}};
    items[5] = {Kind::check, "Автообновление узлов каждые 30 мин", true, true, false, act("auto"),
                {}};

    std::vector<std::function<void()>> actions;
    HMENU menu = tray_windows::build_menu(items, actions);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(GetMenuItemCount(menu), 6);
    EXPECT_EQ(label_of(menu, 0), L"Открыть окно");
    EXPECT_EQ(GetMenuDefaultItem(menu, FALSE, 0), 1u);
    EXPECT_TRUE(GetMenuState(menu, 1, MF_BYPOSITION) & MF_GRAYED);  // the status line
    EXPECT_TRUE(GetMenuState(menu, 2, MF_BYPOSITION) & MF_SEPARATOR);
    EXPECT_TRUE(GetMenuState(menu, 3, MF_BYPOSITION) & MF_GRAYED);  // disabled
    EXPECT_TRUE(GetMenuState(menu, 5, MF_BYPOSITION) & MF_CHECKED);

    HMENU mode = GetSubMenu(menu, 4);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(label_of(menu, 4), L"Режим");
    EXPECT_EQ(label_of(mode, 1), L"TUN — весь трафик");
    EXPECT_TRUE(GetMenuState(mode, 0, MF_BYPOSITION) & MF_CHECKED);
    EXPECT_FALSE(GetMenuState(mode, 1, MF_BYPOSITION) & MF_CHECKED);
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE;
    ASSERT_TRUE(GetMenuItemInfoW(mode, 0, TRUE, &info));
    EXPECT_TRUE(info.fType & MFT_RADIOCHECK);

    // Every command's id leads to its own action.
    for (HMENU m : {menu, mode})
        for (int i = 0; i < GetMenuItemCount(m); ++i) {
            const UINT id = GetMenuItemID(m, i);
            if (id != 0 && id != static_cast<UINT>(-1) && actions[id - 1]) actions[id - 1]();
        }
    EXPECT_EQ(ran, (std::vector<std::string>{"open", "disconnect", "auto", "proxy", "tun"}));
    DestroyMenu(menu);
}

// ---- WebView2 runtime ---------------------------------------------------------------------

const std::wstring CLIENT_STATE =
    std::wstring(L"Software\\Microsoft\\EdgeUpdate\\ClientState\\") + webview2::RUNTIME_CLIENT;
const std::wstring CLIENTS =
    std::wstring(L"Software\\Microsoft\\EdgeUpdate\\Clients\\") + webview2::RUNTIME_CLIENT;

void set_value(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

// Only the runtime client's own keys, which the test made (it runs only where no runtime is).
void remove_keys() {
    RegDeleteTreeW(HKEY_CURRENT_USER, CLIENT_STATE.c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, CLIENTS.c_str());
}

// A versioned runtime folder holding the runtime's DLL where the loader expects it.
fs::path fake_runtime(const fs::path& version_dir) {
    const fs::path dll = version_dir / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
    fs::create_directories(dll.parent_path());
    files::write_atomic(dll, "MZ");
    return dll;
}

// Every WebView2 call the window makes lands in the slot the SDK's header (1.0.2849.39) gives
// it: a recording COM object, whose table holds a stub per slot that notes its number, is
// called through our declarations. COM interfaces never change once published, so an edit
// that adds or drops a method before a called one moves the call and fails here; the expected
// numbers are counted from the header (IUnknown's three first).
namespace slots {

int last = -1;

template <int N>
HRESULT STDMETHODCALLTYPE record(void*) {
    last = N;
    return S_OK;
}

template <std::size_t... N>
constexpr std::array<void*, sizeof...(N)> table_of(std::index_sequence<N...>) {
    return {reinterpret_cast<void*>(&record<static_cast<int>(N)>)...};
}

const auto table = table_of(std::make_index_sequence<64>());

struct Recorder {
    void* const* vtable = table.data();
};

template <typename Interface>
Interface* as(Recorder& recorder) {
    return reinterpret_cast<Interface*>(&recorder);
}

}  // namespace slots

TEST(WindowsWebView2, EveryCallTheWindowMakesUsesTheSdksSlot) {
    using namespace webview2;
    slots::Recorder r;
    EventRegistrationToken token{};
    BOOL flag = FALSE;
    LPWSTR text = nullptr;
    RECT bounds{};
    struct Row {
        const char* call;
        int slot;
        std::function<void()> make;
    };
    const std::vector<Row> rows = {
        {"IUnknown::QueryInterface", 0,
         [&] {
             void* out = nullptr;
             slots::as<IUnknown>(r)->QueryInterface(IID_ICoreWebView2Controller2, &out);
         }},
        {"IUnknown::AddRef", 1, [&] { slots::as<IUnknown>(r)->AddRef(); }},
        {"IUnknown::Release", 2, [&] { slots::as<IUnknown>(r)->Release(); }},
        {"Environment::CreateCoreWebView2Controller", 3,
         [&] {
             slots::as<ICoreWebView2Environment>(r)->CreateCoreWebView2Controller(nullptr, nullptr);
         }},
        {"Controller::put_IsVisible", 4,
         [&] { slots::as<ICoreWebView2Controller>(r)->put_IsVisible(TRUE); }},
        {"Controller::put_Bounds", 6,
         [&] { slots::as<ICoreWebView2Controller>(r)->put_Bounds(bounds); }},
        {"Controller::MoveFocus", 12, [&] { slots::as<ICoreWebView2Controller>(r)->MoveFocus(0); }},
        {"Controller::NotifyParentWindowPositionChanged", 23,
         [&] { slots::as<ICoreWebView2Controller>(r)->NotifyParentWindowPositionChanged(); }},
        {"Controller::Close", 24, [&] { slots::as<ICoreWebView2Controller>(r)->Close(); }},
        {"Controller::get_CoreWebView2", 25,
         [&] {
             ICoreWebView2* view = nullptr;
             slots::as<ICoreWebView2Controller>(r)->get_CoreWebView2(&view);
         }},
        {"Controller2::put_DefaultBackgroundColor", 27,
         [&] { slots::as<ICoreWebView2Controller2>(r)->put_DefaultBackgroundColor(Color{}); }},
        {"Settings::put_IsStatusBarEnabled", 10,
         [&] { slots::as<ICoreWebView2Settings>(r)->put_IsStatusBarEnabled(FALSE); }},
        {"Settings::put_AreDevToolsEnabled", 12,
         [&] { slots::as<ICoreWebView2Settings>(r)->put_AreDevToolsEnabled(FALSE); }},
        {"Settings::put_AreDefaultContextMenusEnabled", 14,
         [&] { slots::as<ICoreWebView2Settings>(r)->put_AreDefaultContextMenusEnabled(FALSE); }},
        {"Settings::put_AreHostObjectsAllowed", 16,
         [&] { slots::as<ICoreWebView2Settings>(r)->put_AreHostObjectsAllowed(FALSE); }},
        {"ICoreWebView2::get_Settings", 3,
         [&] {
             ICoreWebView2Settings* settings = nullptr;
             slots::as<ICoreWebView2>(r)->get_Settings(&settings);
         }},
        {"ICoreWebView2::Navigate", 5,
         [&] { slots::as<ICoreWebView2>(r)->Navigate(L"about:blank"); }},
        {"ICoreWebView2::add_NavigationStarting", 7,
         [&] { slots::as<ICoreWebView2>(r)->add_NavigationStarting(nullptr, &token); }},
        {"ICoreWebView2::add_NavigationCompleted", 15,
         [&] { slots::as<ICoreWebView2>(r)->add_NavigationCompleted(nullptr, &token); }},
        {"ICoreWebView2::ExecuteScript", 29,
         [&] { slots::as<ICoreWebView2>(r)->ExecuteScript(L"1", nullptr); }},
        {"ICoreWebView2::add_WebMessageReceived", 34,
         [&] { slots::as<ICoreWebView2>(r)->add_WebMessageReceived(nullptr, &token); }},
        {"ICoreWebView2::add_NewWindowRequested", 44,
         [&] { slots::as<ICoreWebView2>(r)->add_NewWindowRequested(nullptr, &token); }},
        {"NavigationStartingEventArgs::get_Uri", 3,
         [&] { slots::as<ICoreWebView2NavigationStartingEventArgs>(r)->get_Uri(&text); }},
        {"NavigationStartingEventArgs::put_Cancel", 8,
         [&] { slots::as<ICoreWebView2NavigationStartingEventArgs>(r)->put_Cancel(TRUE); }},
        {"NavigationCompletedEventArgs::get_IsSuccess", 3,
         [&] { slots::as<ICoreWebView2NavigationCompletedEventArgs>(r)->get_IsSuccess(&flag); }},
        {"WebMessageReceivedEventArgs::get_Source", 3,
         [&] { slots::as<ICoreWebView2WebMessageReceivedEventArgs>(r)->get_Source(&text); }},
        {"WebMessageReceivedEventArgs::TryGetWebMessageAsString", 5,
         [&] {
             slots::as<ICoreWebView2WebMessageReceivedEventArgs>(r)->TryGetWebMessageAsString(
                 &text);
         }},
        {"NewWindowRequestedEventArgs::get_Uri", 3,
         [&] { slots::as<ICoreWebView2NewWindowRequestedEventArgs>(r)->get_Uri(&text); }},
        {"NewWindowRequestedEventArgs::put_Handled", 6,
         [&] { slots::as<ICoreWebView2NewWindowRequestedEventArgs>(r)->put_Handled(TRUE); }},
    };
    for (const auto& row : rows) {
        slots::last = -1;
        row.make();
        EXPECT_EQ(slots::last, row.slot) << row.call;
    }
}

TEST(WindowsWebView2, TheRuntimeIsFoundThroughEdgeUpdatesKeys) {
    if (webview2::find_runtime()) GTEST_SKIP() << "a WebView2 runtime is installed here";
    Folder folder;
    remove_keys();

    // A version folder without the DLL is no runtime.
    const fs::path empty = folder.path / "Application" / "120.0.2210.91";
    fs::create_directories(empty);
    EXPECT_FALSE(webview2::detail::runtime_in(empty));

    // ClientState names the versioned folder itself.
    const fs::path state_dir =
        folder.path / "Программы" / "EdgeWebView" / "Application" / "121.0.2277.83";
    const fs::path state_dll = fake_runtime(state_dir);
    set_value(CLIENT_STATE, L"EBWebView", state_dir.wstring());
    auto found = webview2::find_runtime();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->dll, state_dll);
    EXPECT_EQ(found->version, L"121.0.2277.83");

    // Older installs give only the version under Clients, in the user's Application folder.
    remove_keys();
    EXPECT_FALSE(webview2::find_runtime());
    wchar_t saved[32768] = {};
    const DWORD had = GetEnvironmentVariableW(L"LOCALAPPDATA", saved, 32768);
    SetEnvironmentVariableW(L"LOCALAPPDATA", folder.path.c_str());
    const fs::path clients_dll =
        fake_runtime(folder.path / "Microsoft" / "EdgeWebView" / "Application" / "119.0.2151.97");
    set_value(CLIENTS, L"pv", L"119.0.2151.97");
    found = webview2::find_runtime();
    SetEnvironmentVariableW(L"LOCALAPPDATA", had ? saved : nullptr);
    remove_keys();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->dll, clients_dll);
    EXPECT_EQ(found->version, L"119.0.2151.97");
}

// A runtime folder whose DLL is no runtime: one that is no DLL at all, and a real DLL without
// the entry point. Both are refused with words naming the version and the export; nothing runs.
TEST(WindowsWebView2, ARuntimeWithoutItsEntryPointIsRefusedWithItsReason) {
    Folder folder;
    const fs::path not_a_dll = fake_runtime(folder.path / "Application" / "120.0.2210.91");
    auto runtime =
        webview2::detail::runtime_in(not_a_dll.parent_path().parent_path().parent_path());
    ASSERT_TRUE(runtime);
    std::string why;
    EXPECT_EQ(webview2::load_runtime(*runtime, why), nullptr);
    EXPECT_NE(why.find("WebView2 Runtime 120.0.2210.91 не загрузить"), std::string::npos) << why;

    // A DLL that loads but lacks the export: this system's own version.dll, copied.
    const fs::path version_dir = folder.path / "Application" / "121.0.2277.83";
    const fs::path dll = fake_runtime(version_dir);
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    fs::remove(dll);
    fs::copy_file(fs::path(system) / L"version.dll", dll);
    runtime = webview2::detail::runtime_in(version_dir);
    ASSERT_TRUE(runtime);
    why.clear();
    EXPECT_EQ(webview2::load_runtime(*runtime, why), nullptr);
    EXPECT_NE(why.find("WebView2 Runtime 121.0.2277.83 не подходит: в нём нет "
                       "CreateWebViewEnvironmentWithOptionsInternal"),
              std::string::npos)
        << why;
}

}  // namespace
}  // namespace larkway::desktop
