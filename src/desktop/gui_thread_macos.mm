// The GUI thread on macOS: NSApplication's run loop on the main thread; other threads queue
// their work onto the main dispatch queue, which that loop drains.
#import <Cocoa/Cocoa.h>
#include <dispatch/dispatch.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>

#include "core/errors.h"
#include "core/logs.h"
#include "desktop/gui_thread.h"
#include "desktop/reopen_macos.h"

namespace {

std::atomic<bool> loop_ended{false};
// The portable quit once it is handed over; it lives as long as the process.
std::function<void()>* quit_request = nullptr;
// What a reopen event does (the window shows itself); GUI thread only.
std::function<void()> reopen_request;

void run_task(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        larkway::logs::get("desktop").exception("ошибка в потоке интерфейса");
    }
}

void request_quit() {
    if (quit_request) run_task(*quit_request);
}

}  // namespace

// The system's own quit (log-out, shut-down, «Завершить» in the Dock or in Activity Monitor)
// runs the portable quit, which stops the controller and restores the system's proxy.
@interface LarkwayAppDelegate : NSObject <NSApplicationDelegate>
@end

@implementation LarkwayAppDelegate

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    request_quit();
    // The shut-down has run on this thread; the system may end the process now, so that a
    // log-out does not wait for it.
    return NSTerminateNow;
}

// The application opened again while it runs: handled here, not by AppKit's default (which
// would do nothing for a program whose only window is hidden).
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)flag {
    if (reopen_request) run_task(reopen_request);
    return NO;
}

// Closing the window only hides it; the program lives in the menu bar.
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
    return NO;
}

@end

namespace {

LarkwayAppDelegate* app_delegate = nil;  // NSApp holds its delegate weakly
dispatch_source_t signal_sources[2] = {nil, nil};

// SIGTERM (launchd unloading the agent, kill) and SIGINT as quit requests on the main queue.
void watch_signals() {
    const int numbers[2] = {SIGTERM, SIGINT};
    for (int i = 0; i < 2; ++i) {
        if (signal_sources[i]) continue;
        // Ignored as a signal, so that it only reaches the source.
        signal(numbers[i], SIG_IGN);
        dispatch_source_t source =
            dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(numbers[i]),
                                   0, dispatch_get_main_queue());
        dispatch_source_set_event_handler(source, ^{
          request_quit();
        });
        dispatch_resume(source);
        signal_sources[i] = source;
    }
}

}  // namespace

namespace larkway::desktop {

void init_gui() {
    [NSApplication sharedApplication];
    if (NSScreen.screens.count == 0)
        throw IoError("нет графического сеанса — без окна работает larkway api");
    // Only the menu-bar icon, no Dock icon, also when started as `larkway tray` outside the
    // application bundle (whose Info.plist says the same).
    [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
    if (!app_delegate) app_delegate = [[LarkwayAppDelegate alloc] init];
    NSApp.delegate = app_delegate;
}

void on_gui(std::function<void()> work) {
    if (loop_ended) return;
    // Always queued, also from the main thread itself: work asked for inside a handler runs
    // after it (a menu item rebuilding its own menu).
    auto task = std::make_shared<std::function<void()>>(std::move(work));
    dispatch_async(dispatch_get_main_queue(), ^{
      run_task(*task);
    });
}

void run_gui(const std::function<void()>& on_start) {
    if (on_start) on_gui(on_start);
    loop_ended = false;
    [NSApp run];
    loop_ended = true;
}

void quit_gui() {
    on_gui([] {
        [NSApp stop:nil];
        // -stop: ends the loop only after the next event; an event of our own is that one.
        NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                           location:NSZeroPoint
                                      modifierFlags:0
                                          timestamp:0
                                       windowNumber:0
                                            context:nil
                                            subtype:0
                                              data1:0
                                              data2:0];
        if (wake) [NSApp postEvent:wake atStart:NO];
    });
}

void on_reopen(std::function<void()> reopen) {
    reopen_request = std::move(reopen);
}

void on_quit_request(std::function<void()> quit) {
    quit_request = new std::function<void()>(std::move(quit));
    watch_signals();
}

}  // namespace larkway::desktop
