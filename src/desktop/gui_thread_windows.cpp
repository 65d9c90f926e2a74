// The GUI thread on Windows: the Win32 message loop of the thread that called init_gui. Other
// threads queue work and wake the loop with PostMessage to a hidden window of this thread. The
// window is a hidden top-level one, not a message-only one, because only top-level windows
// hear the end of the session (WM_QUERYENDSESSION, WM_ENDSESSION), which is a quit request.
#include "core/windows_headers.h"
// After the system headers.
#include <objbase.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "core/errors.h"
#include "core/logs.h"
#include "core/win_error.h"
#include "desktop/gui_thread.h"

namespace larkway::desktop {
namespace {

constexpr UINT WM_LARKWAY_WORK = WM_APP + 1;
constexpr const wchar_t* WINDOW_CLASS = L"larkway-gui";
// How long a console close or a shut-down waits for the quit to finish before Windows ends
// the process anyway (it allows about 5 s).
constexpr DWORD CONSOLE_QUIT_WAIT_MS = 4500;

HWND gui_window = nullptr;
std::atomic<bool> loop_ended{false};
std::mutex queue_mutex;
std::deque<std::function<void()>> queue;
std::function<void()> quit_request;  // set once, before the loop; GUI thread only
HANDLE loop_done = nullptr;          // set when the loop has ended (console handler waits)

const logs::Logger& log() {
    return logs::get("desktop");
}

// One item at a time, so work that runs a modal loop (a dialog) lets later work run in order
// inside it.
void run_queued() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(queue_mutex);
            if (queue.empty()) return;
            work = std::move(queue.front());
            queue.pop_front();
        }
        try {
            work();
        } catch (...) {
            log().exception("ошибка в потоке интерфейса");
        }
    }
}

void request_quit() {
    if (quit_request) quit_request();
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_LARKWAY_WORK:
            run_queued();
            return 0;
        case WM_QUERYENDSESSION:
            // The system proxy must be given back before the session ends, so the quit runs
            // now, while Windows still waits for this answer.
            request_quit();
            return TRUE;
        case WM_ENDSESSION:
            if (wparam) request_quit();
            return 0;
        case WM_CLOSE:
            // Another program asks this one to quit (the uninstaller, before it removes the
            // programs): the same clean quit as «Выход», never a bare destroy.
            request_quit();
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

BOOL WINAPI console_handler(DWORD event) {
    on_gui(request_quit);
    // After a close, log-off or shut-down event Windows ends the process once this returns:
    // wait for the quit to be done first.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(loop_done, CONSOLE_QUIT_WAIT_MS);
    return TRUE;
}

void wake() {
    if (gui_window) PostMessageW(gui_window, WM_LARKWAY_WORK, 0, 0);
}

}  // namespace

void init_gui() {
    // WebView2 and the shell's dialogs want a single-threaded apartment on this thread.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (!loop_done) loop_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (gui_window) return;
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = WINDOW_CLASS;
    RegisterClassExW(&window_class);
    gui_window = CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, L"larkway", WS_POPUP, 0, 0, 0, 0,
                                 nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!gui_window)
        throw IoError("окно для потока интерфейса не создать: " + win::error_text(GetLastError()));
    // Work queued before the window existed.
    wake();
}

void on_gui(std::function<void()> work) {
    if (loop_ended) return;
    {
        std::lock_guard lock(queue_mutex);
        queue.push_back(std::move(work));
    }
    wake();
}

void run_gui(const std::function<void()>& on_start) {
    // Open for work again before the first is queued (a loop may have run and ended before).
    loop_ended = false;
    if (on_start) on_gui(on_start);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    loop_ended = true;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue_mutex);
        dropped.swap(queue);
    }
    dropped.clear();  // outside the lock: what the work holds may be let go here
    if (loop_done) SetEvent(loop_done);
}

void quit_gui() {
    on_gui([] { PostQuitMessage(0); });
}

void on_quit_request(std::function<void()> quit) {
    quit_request = std::move(quit);
    SetConsoleCtrlHandler(console_handler, TRUE);
}

}  // namespace larkway::desktop
