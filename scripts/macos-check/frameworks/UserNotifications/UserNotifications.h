// Stand-in for Apple's <UserNotifications/UserNotifications.h> in the macOS check: only what
// our .mm files use, with the SDK's types, nullability and selectors (see
// Foundation/Foundation.h).
#pragma once

#import <Foundation/Foundation.h>

// Declares the path a local notification takes: code obtains the shared centre, asks for
// authorization, fills a mutable content object, wraps it in a request and adds that to the
// centre. Results come back through completion blocks, which may run off the main thread. The
// delegate is consulted when a notification arrives while the application is in the foreground.
NS_ASSUME_NONNULL_BEGIN

@class UNNotification;
@class UNUserNotificationCenter;

// Bits to combine: sound and alert together are 2 | 4 = 6.
typedef NS_OPTIONS(NSUInteger, UNAuthorizationOptions) {
    UNAuthorizationOptionSound = (1 << 1),
    UNAuthorizationOptionAlert = (1 << 2),
};

typedef NS_OPTIONS(NSUInteger, UNNotificationPresentationOptions) {
    // List keeps the notification in Notification Centre and banner shows it on screen; both
    // together are 8 | 16 = 24.
    UNNotificationPresentationOptionList LARKWAY_SINCE(11_0) = (1 << 3),
    UNNotificationPresentationOptionBanner LARKWAY_SINCE(11_0) = (1 << 4),
};

@interface UNNotificationContent : NSObject
@end

@interface UNMutableNotificationContent : UNNotificationContent
@property(copy) NSString* title;
// Copied on assignment, so changing a mutable string afterwards does not alter the notification.
@property(copy) NSString* body;
@end

@interface UNNotificationTrigger : NSObject
@end

@interface UNNotificationRequest : NSObject
+ (instancetype)requestWithIdentifier:(NSString*)identifier
                              content:(UNNotificationContent*)content
                              trigger:(nullable UNNotificationTrigger*)trigger;
@end

@interface UNNotification : NSObject
@end

@protocol UNUserNotificationCenterDelegate <NSObject>
@optional
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:
             (void (^)(UNNotificationPresentationOptions options))completionHandler;
@end

LARKWAY_SINCE(10_14)
@interface UNUserNotificationCenter : NSObject
@property(nullable, weak) id<UNUserNotificationCenterDelegate> delegate;
+ (UNUserNotificationCenter*)currentNotificationCenter;
- (void)requestAuthorizationWithOptions:(UNAuthorizationOptions)options
                      completionHandler:
                          (void (^)(BOOL granted, NSError* _Nullable error))completionHandler;
- (void)addNotificationRequest:(UNNotificationRequest*)request
         withCompletionHandler:(nullable void (^)(NSError* _Nullable error))completionHandler;
@end

NS_ASSUME_NONNULL_END
