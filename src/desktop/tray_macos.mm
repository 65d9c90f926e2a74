// The tray's shell on macOS: an NSStatusItem in the menu bar with a template image for each
// state (the menu bar tints it, so the padlock's shape tells the state), a menu built from the
// portable items, and balloons through UserNotifications, or log lines where they are not
// allowed. Everything runs on the main thread.
#import <Cocoa/Cocoa.h>
#import <UserNotifications/UserNotifications.h>

#include <array>
#include <functional>
#include <string>

#include "core/logs.h"
#include "desktop/icon.h"
#include "desktop/template_icon.h"
#include "desktop/tray_shell.h"

namespace {

// Points; the image is drawn at two pixels a point for Retina menu bars.
constexpr double ICON_POINTS = 18;

const larkway::logs::Logger& log() {
    return larkway::logs::get("tray");
}

NSString* ns_string(const std::string& text) {
    NSString* string = [[NSString alloc] initWithBytes:text.data()
                                                length:text.size()
                                              encoding:NSUTF8StringEncoding];
    return string ? string : @"";
}

// A balloon the system would not show is kept in the log instead.
void log_balloon(const std::string& message) {
    log().info("уведомление не показано: " + message);
}

}  // namespace

// A menu item's action: the portable item's callable. The item keeps it (its target is weak).
@interface LarkwayMenuAction : NSObject
- (instancetype)initWithAction:(std::function<void()>)action;
- (void)activate:(id)sender;
@end

@implementation LarkwayMenuAction {
    std::function<void()> _action;
}

- (instancetype)initWithAction:(std::function<void()>)action {
    if ((self = [super init])) _action = std::move(action);
    return self;
}

- (void)activate:(id)sender {
    try {
        if (_action) _action();
    } catch (...) {
        log().exception("пункт меню не выполнился");
    }
}

@end

// Balloons show also while the program is in front (its window open), where the system
// would otherwise keep them to itself.
@interface LarkwayNotificationDelegate : NSObject <UNUserNotificationCenterDelegate>
@end

@implementation LarkwayNotificationDelegate

- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions))completionHandler {
    completionHandler(UNNotificationPresentationOptionBanner |
                      UNNotificationPresentationOptionList);
}

@end

namespace larkway::desktop {
namespace {

NSImage* template_image(const icon::Colour& state) {
    const std::string png =
        icon::png_bytes(icon::make_template(state, static_cast<int>(ICON_POINTS * 2)));
    NSImage* image = [[NSImage alloc] initWithData:[NSData dataWithBytes:png.data()
                                                                  length:png.size()]];
    if (!image) return nil;
    image.size = NSMakeSize(ICON_POINTS, ICON_POINTS);
    [image setTemplate:YES];
    return image;
}

NSMenu* menu_of(const std::vector<tray::MenuItem>& items) {
    NSMenu* menu = [[NSMenu alloc] initWithTitle:@"larkway"];
    // The items' own enabled flags hold, not AppKit's guess from their targets.
    menu.autoenablesItems = NO;
    for (const tray::MenuItem& item : items) {
        if (item.kind == tray::MenuItem::Kind::separator) {
            [menu addItem:[NSMenuItem separatorItem]];
            continue;
        }
        NSMenuItem* entry = [[NSMenuItem alloc] initWithTitle:ns_string(item.label)
                                                       action:nil
                                                keyEquivalent:@""];
        entry.enabled = item.enabled;
        if (item.kind == tray::MenuItem::Kind::radio || item.kind == tray::MenuItem::Kind::check)
            entry.state = item.checked ? NSControlStateValueOn : NSControlStateValueOff;
        if (item.kind == tray::MenuItem::Kind::submenu) {
            entry.submenu = menu_of(item.children);
        } else if (item.action) {
            LarkwayMenuAction* action = [[LarkwayMenuAction alloc] initWithAction:item.action];
            entry.target = action;
            entry.action = @selector(activate:);
            entry.representedObject = action;
        }
        [menu addItem:entry];
    }
    return menu;
}

// The notification centre; nil outside an application bundle (`larkway tray` from a build),
// where it would end the process with an exception instead.
UNUserNotificationCenter* notification_center() {
    if (!NSBundle.mainBundle.bundleIdentifier) return nil;
    return [UNUserNotificationCenter currentNotificationCenter];
}

class StatusItemShell final : public TrayShell {
  public:
    StatusItemShell() {
        item_ = [NSStatusBar.systemStatusBar statusItemWithLength:NSSquareStatusItemLength];
        item_.visible = NO;
        const std::array<icon::Colour, 3> states = {icon::GREY, icon::GREEN, icon::AMBER};
        for (size_t i = 0; i < states.size(); ++i) images_[i] = template_image(states[i]);
        set_state(icon::GREY, "larkway");
        center_ = notification_center();
        if (center_) {
            center_delegate_ = [[LarkwayNotificationDelegate alloc] init];
            center_.delegate = center_delegate_;
            // Asked once; until the user answers, balloons go to the log.
            [center_ requestAuthorizationWithOptions:UNAuthorizationOptionAlert |
                                                     UNAuthorizationOptionSound
                                   completionHandler:^(BOOL, NSError*){
                                   }];
        }
    }

    ~StatusItemShell() override {
        if (center_) center_.delegate = nil;
        [NSStatusBar.systemStatusBar removeStatusItem:item_];
    }

    void show() override { item_.visible = YES; }

    void hide() override { item_.visible = NO; }

    void set_state(const icon::Colour& colour, const std::string& tooltip) override {
        NSStatusBarButton* button = item_.button;
        button.image = colour == icon::GREEN   ? images_[1]
                       : colour == icon::AMBER ? images_[2]
                                               : images_[0];
        button.toolTip = ns_string(tooltip);
    }

    // A click on the icon opens the menu; "Открыть окно" is its first item.
    void set_menu(const std::vector<tray::MenuItem>& items) override {
        item_.menu = menu_of(items);
    }

    // Plain text: the system reads no markup in a balloon.
    void notify(const std::string& title, const std::string& message) override {
        if (!center_) {
            log_balloon(message);
            return;
        }
        UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
        content.title = ns_string(title);
        content.body = ns_string(message);
        NSString* identifier = ns_string("larkway-" + std::to_string(++balloons_));
        UNNotificationRequest* request = [UNNotificationRequest requestWithIdentifier:identifier
                                                                              content:content
                                                                              trigger:nil];
        // Refused while the user has not allowed balloons (or said no).
        const std::string text = message;  // the block keeps a copy, never the caller's
        [center_ addNotificationRequest:request
                  withCompletionHandler:^(NSError* error) {
                    if (error) log_balloon(text);
                  }];
    }

  private:
    NSStatusItem* item_ = nil;
    std::array<NSImage*, 3> images_ = {nil, nil, nil};  // grey, green, amber
    UNUserNotificationCenter* center_ = nil;
    LarkwayNotificationDelegate* center_delegate_ = nil;
    unsigned long balloons_ = 0;
};

}  // namespace

std::unique_ptr<TrayShell> make_tray_shell() {
    return std::make_unique<StatusItemShell>();
}

}  // namespace larkway::desktop
