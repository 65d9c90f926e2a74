/*
 * Uses named kernel objects for both jobs: a mutex whose mere existence marks the running
 * instance, and an event that a second launch sets to ask for the window. ShowRequests creates the
 * event in its constructor, waits on it in its thread, and uses the same event to wake that thread
 * in stop().
 */
#include "core/windows_headers.h"

#include <chrono>
#include <thread>

#include "core/logs.h"
#include "desktop/single_instance.h"

namespace larkway::desktop::desktop_os {
namespace {

constexpr const wchar_t* MUTEX_NAME = L"larkway-tray-singleton";
constexpr const wchar_t* EVENT_NAME = L"larkway-show-window";
HANDLE instance_mutex = nullptr;

}  // namespace

bool acquire_single_instance(double wait_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
    for (;;) {
        // The named object's existence is the marker; it is never owned.
        HANDLE handle = ::CreateMutexW(nullptr, FALSE, MUTEX_NAME);
        const DWORD error = ::GetLastError();
        if (!handle) return true;  // no marker possible: run unguarded
        // An existing mutex still yields a valid handle. It is closed before the wait, because
        // holding it would keep the name alive and make each later try fail too.
        if (error != ERROR_ALREADY_EXISTS) {
            instance_mutex = handle;
            return true;
        }
        ::CloseHandle(handle);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(POLL_S));
    }
}

void release_single_instance() {
    if (instance_mutex) ::CloseHandle(instance_mutex);
    instance_mutex = nullptr;
}

bool ask_running_instance_to_show() {
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, EVENT_NAME);
    if (!event) return false;
    const bool set = ::SetEvent(event) != 0;
    ::CloseHandle(event);
    return set;
}

ShowRequests::ShowRequests(std::function<void()> on_show) : on_show_(std::move(on_show)) {
    // Created before start(), so a request made in between stays signalled until the thread's
    // first wait. Auto-reset: one wait consumes it, and several requests before that wait count as
    // one.
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, EVENT_NAME);
    handle_ = event ? reinterpret_cast<std::intptr_t>(event) : -1;
}

ShowRequests::~ShowRequests() {
    stop();
}

void ShowRequests::start() {
    if (handle_ == -1) return;
    HANDLE event = reinterpret_cast<HANDLE>(handle_);
    thread_ = start_thread("show-requests", [this, event] {
        while (::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
            if (stopping_) return;
            if (on_show_) on_show_();
        }
    });
}

void ShowRequests::stop() {
    if (handle_ == -1) return;
    HANDLE event = reinterpret_cast<HANDLE>(handle_);
    // Set before the event, or the woken thread could take the wake-up for a show request.
    stopping_ = true;
    ::SetEvent(event);
    thread_.join();
    ::CloseHandle(event);
    handle_ = -1;
}

}  // namespace larkway::desktop::desktop_os
