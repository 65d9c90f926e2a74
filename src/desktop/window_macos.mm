// The main window's shell on macOS: a borderless NSWindow with rounded corners holding a
// WKWebView whose website data lives only in memory. Everything runs on the main thread.
#import <Cocoa/Cocoa.h>
#import <QuartzCore/QuartzCore.h>
#import <WebKit/WebKit.h>

#include <string>

#include "core/errors.h"
#include "core/logs.h"
#include "desktop/file_dialog.h"
#include "desktop/reopen_macos.h"
#include "desktop/window_shell.h"

namespace {

constexpr double CORNER_RADIUS = 10;

const larkway::logs::Logger& log() {
    return larkway::logs::get("window");
}

NSString* ns_string(const std::string& text) {
    NSString* string = [[NSString alloc] initWithBytes:text.data()
                                                length:text.size()
                                              encoding:NSUTF8StringEncoding];
    return string ? string : @"";
}

std::string std_string(NSString* text) {
    const char* utf8 = text.UTF8String;
    return utf8 ? utf8 : "";
}

// The page's copy and select-all keys (the connection code): a menu-bar program shows no
// menu bar, but the key equivalents of its main menu still work.
void install_key_menu() {
    if (NSApp.mainMenu) return;
    NSMenu* edit = [[NSMenu alloc] initWithTitle:@"Правка"];
    [edit addItemWithTitle:@"Копировать" action:@selector(copy:) keyEquivalent:@"c"];
    [edit addItemWithTitle:@"Выделить всё" action:@selector(selectAll:) keyEquivalent:@"a"];
    NSMenuItem* holder = [[NSMenuItem alloc] initWithTitle:@"Правка" action:nil keyEquivalent:@""];
    holder.submenu = edit;
    NSMenu* main = [[NSMenu alloc] initWithTitle:@"larkway"];
    [main addItem:holder];
    NSApp.mainMenu = main;
}

}  // namespace

// A borderless window takes the keyboard only when it says so. It also keeps the last press
// of the left button: the page asks for a drag after its press has been handled.
@interface LarkwayWindow : NSWindow
@property(nonatomic, strong, nullable) NSEvent* lastPress;
@end

@implementation LarkwayWindow

- (BOOL)canBecomeKeyWindow {
    return YES;
}

- (BOOL)canBecomeMainWindow {
    return YES;
}

- (void)sendEvent:(NSEvent*)event {
    if (event.type == NSEventTypeLeftMouseDown) self.lastPress = event;
    [super sendEvent:event];
}

@end

// Hands the page's messages, its loads, the navigations it asks for and a close request to
// the portable window, whose events it holds until the window goes.
@interface LarkwayWebDelegate
    : NSObject <WKScriptMessageHandler, WKNavigationDelegate, NSWindowDelegate>
- (instancetype)initWithEvents:(larkway::desktop::WindowEvents)events;
- (void)detach;
@end

@implementation LarkwayWebDelegate {
    larkway::desktop::WindowEvents _events;
}

- (instancetype)initWithEvents:(larkway::desktop::WindowEvents)events {
    if ((self = [super init])) _events = std::move(events);
    return self;
}

- (void)detach {
    _events = {};
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message {
    // Only the page's own document speaks to the host, never a frame inside it.
    if (!message.frameInfo.mainFrame || !_events.message) return;
    // The page posts its calls as text; anything else is not one of them.
    if (![message.body isKindOfClass:[NSString class]]) {
        log().warning("страница прислала не текст — не отвечаю");
        return;
    }
    NSString* text = message.body;
    _events.message(std_string(text), std_string(message.frameInfo.request.URL.absoluteString));
}

// Every navigation of the view, a link's or a dropped file's included.
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
    const std::string uri = std_string(action.request.URL.absoluteString);
    const bool allowed = !uri.empty() && _events.allow_navigation && _events.allow_navigation(uri);
    decisionHandler(allowed ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
    webView.hidden = NO;
    if (_events.loaded) _events.loaded();
}

// The page's process ended (a crash, memory pressure): the page is loaded again, and its
// load brings the state back.
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
    log().warning("процесс страницы завершился — загружаю её снова");
    [webView reload];
}

- (BOOL)windowShouldClose:(NSWindow*)sender {
    if (_events.close_requested) _events.close_requested();
    return NO;  // the portable window hides it, or destroys it at quit
}

@end

namespace larkway::desktop {
namespace {

NSColor* colour_of(const std::array<std::uint8_t, 3>& rgb) {
    return [NSColor colorWithSRGBRed:rgb[0] / 255.0
                               green:rgb[1] / 255.0
                                blue:rgb[2] / 255.0
                               alpha:1.0];
}

class CocoaWindowShell final : public WindowShell {
  public:
    CocoaWindowShell(const WindowSpec& spec, WindowEvents events) {
        NSURL* page = [NSURL URLWithString:ns_string(spec.page_uri)];
        NSURL* folder = page.URLByDeletingLastPathComponent;
        if (!page || !page.fileURL || !folder)
            throw IoError("окно не открыть: страница " + spec.page_uri);
        delegate_ = [[LarkwayWebDelegate alloc] initWithEvents:std::move(events)];
        install_key_menu();

        const NSRect frame = NSMakeRect(0, 0, spec.width, spec.height);
        window_ = [[LarkwayWindow alloc]
            initWithContentRect:frame
                      styleMask:NSWindowStyleMaskBorderless | NSWindowStyleMaskResizable |
                                NSWindowStyleMaskMiniaturizable
                        backing:NSBackingStoreBuffered
                          defer:NO];
        window_.title = ns_string(spec.title);
        window_.releasedWhenClosed = NO;
        window_.contentMinSize = NSMakeSize(spec.min_width, spec.min_height);
        // The rounded corners are the content's: a clear window with a shadow around them.
        window_.opaque = NO;
        window_.backgroundColor = NSColor.clearColor;
        window_.hasShadow = YES;
        window_.delegate = delegate_;

        NSView* content = [[NSView alloc] initWithFrame:frame];
        content.wantsLayer = YES;
        content.layer.cornerRadius = CORNER_RADIUS;
        content.layer.masksToBounds = YES;
        content.layer.backgroundColor = colour_of(spec.background).CGColor;
        window_.contentView = content;

        WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
        // No cookies or storage outlive the run.
        configuration.websiteDataStore = [WKWebsiteDataStore nonPersistentDataStore];
        [configuration.userContentController addScriptMessageHandler:delegate_ name:@"larkway"];
        view_ = [[WKWebView alloc] initWithFrame:content.bounds configuration:configuration];
        view_.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
        // Hidden until the page has loaded: the window's own colour shows until then, not
        // the view's white.
        view_.hidden = YES;
        view_.navigationDelegate = delegate_;
        [content addSubview:view_];

        // The page's own URI as the portable window wrote it, so that the navigation it
        // causes compares equal; the page may read its folder (its script and style).
        [view_ loadFileURL:page allowingReadAccessToURL:folder];
        [window_ center];
        on_reopen([this] { show(); });
        if (!spec.start_hidden) show();
    }

    ~CocoaWindowShell() override { destroy(); }

    void evaluate(const std::string& script) override {
        if (view_) [view_ evaluateJavaScript:ns_string(script) completionHandler:nil];
    }

    void show() override {
        if (!window_) return;
        // A menu-bar program is not in front by itself.
        [NSApp activateIgnoringOtherApps:YES];
        if (window_.miniaturized) [window_ deminiaturize:nil];
        [window_ makeKeyAndOrderFront:nil];
    }

    void hide() override {
        if (window_) [window_ orderOut:nil];
    }

    void minimize() override {
        if (window_) [window_ miniaturize:nil];
    }

    void begin_drag() override {
        if (!window_) return;
        NSEvent* press = NSApp.currentEvent;
        if (press.type != NSEventTypeLeftMouseDown) press = window_.lastPress;
        // The page asks after its press; a button already let go moves nothing.
        if (!press || ([NSEvent pressedMouseButtons] & 1) == 0) return;
        [window_ performWindowDragWithEvent:press];
    }

    std::optional<std::filesystem::path> choose_file(
        const std::string& title, const std::vector<FileFilter>& filters) override {
        NSOpenPanel* panel = [NSOpenPanel openPanel];
        panel.title = ns_string(title);
        panel.message = ns_string(title);  // the panel shows no title bar of its own
        panel.canChooseFiles = YES;
        panel.canChooseDirectories = NO;
        panel.allowsMultipleSelection = NO;
        const std::vector<std::string> extensions = dialog_extensions(filters);
        if (!extensions.empty()) {
            NSMutableArray<NSString*>* types = [NSMutableArray array];
            for (const std::string& extension : extensions) [types addObject:ns_string(extension)];
            panel.allowedFileTypes = types;
        }
        [NSApp activateIgnoringOtherApps:YES];
        if ([panel runModal] != NSModalResponseOK) return std::nullopt;
        NSURL* chosen = panel.URL;
        const char* path = chosen.fileURL ? chosen.fileSystemRepresentation : nullptr;
        if (!path) return std::nullopt;
        return std::filesystem::path(path);
    }

    void destroy() override {
        if (!window_) return;
        on_reopen({});
        [delegate_ detach];
        [view_.configuration.userContentController removeScriptMessageHandlerForName:@"larkway"];
        view_.navigationDelegate = nil;
        [view_ stopLoading];
        window_.delegate = nil;
        [window_ orderOut:nil];
        [window_ close];
        view_ = nil;
        window_ = nil;
    }

  private:
    LarkwayWebDelegate* delegate_ = nil;
    LarkwayWindow* window_ = nil;
    WKWebView* view_ = nil;
};

}  // namespace

std::unique_ptr<WindowShell> make_window_shell(const WindowSpec& spec, WindowEvents events) {
    return std::make_unique<CocoaWindowShell>(spec, std::move(events));
}

}  // namespace larkway::desktop
