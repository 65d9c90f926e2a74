// Stand-in for Apple's <AppKit/AppKit.h> in the macOS check: only what our .mm files use, with
// the SDK's types, nullability and selectors (see Foundation/Foundation.h).
#pragma once

#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>

// Declares application, event, window, view and menu-bar types without a single method body, so
// code can be type-checked against them but gets no behaviour from them. NSApplication, NSView and
// NSWindow share NSResponder as base, which lets menu actions such as selectAll: travel between
// them. Pointers in this region count as nonnull unless marked otherwise. LARKWAY_SINCE expands to
// nothing for versions up to macOS 11, and makes a declaration unavailable for the later ones it
// knows.
NS_ASSUME_NONNULL_BEGIN

@class CALayer;
@class NSApplication;
@class NSEvent;
@class NSGraphicsContext;
@class NSImage;
@class NSMenu;
@class NSMenuItem;
@class NSWindow;

// Responders and the key-binding actions the main menu sends them.
@protocol NSStandardKeyBindingResponding <NSObject>
- (void)selectAll:(nullable id)sender;
@end

@interface NSResponder : NSObject <NSStandardKeyBindingResponding>
@end

// --- the application ---

typedef NS_ENUM(NSInteger, NSApplicationActivationPolicy) {
    // An accessory application has no Dock icon and no menu bar of its own, but can still show
    // windows and a status item.
    NSApplicationActivationPolicyAccessory = 1,
};

typedef NS_ENUM(NSUInteger, NSApplicationTerminateReply) {
    NSTerminateNow = 1,
};

// A plain integer, so the result of runModal has to be compared with NSModalResponseOK by name.
typedef NSInteger NSModalResponse;
static const NSModalResponse NSModalResponseOK = 1;

// The methods are optional, so a class that leaves one out still compiles and AppKit falls back to
// its default behaviour.
@protocol NSApplicationDelegate <NSObject>
@optional
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender;
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)flag;
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender;
@end

@interface NSApplication : NSResponder
@property(class, readonly, strong) __kindof NSApplication* sharedApplication;
// Weak: the application does not keep its delegate alive, so other code must hold a strong
// reference for as long as callbacks are wanted.
@property(nullable, weak) id<NSApplicationDelegate> delegate;
- (void)activateIgnoringOtherApps:(BOOL)flag;
- (void)run;
- (void)stop:(nullable id)sender;
@property(nullable, strong) NSMenu* mainMenu;
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy LARKWAY_SINCE(10_6);
- (void)postEvent:(NSEvent*)event atStart:(BOOL)flag;
@property(nullable, readonly, strong) NSEvent* currentEvent;
@end

extern __kindof NSApplication* _Null_unspecified NSApp;

// --- events ---

typedef NS_ENUM(NSUInteger, NSEventType) {
    NSEventTypeLeftMouseDown = 1,
    NSEventTypeApplicationDefined = 15,
};

typedef NSUInteger NSEventModifierFlags;

// An application-defined event carries no input of its own, yet posting one wakes the event loop.
// That matters after stop:, because run only notices the request once it has finished handling an
// event.
@interface NSEvent : NSObject
@property(readonly) NSEventType type;
+ (nullable NSEvent*)otherEventWithType:(NSEventType)type
                               location:(NSPoint)location
                          modifierFlags:(NSEventModifierFlags)flags
                              timestamp:(NSTimeInterval)time
                           windowNumber:(NSInteger)wNum
                                context:(nullable NSGraphicsContext*)unusedPassNil
                                subtype:(short)subtype
                                  data1:(NSInteger)d1
                                  data2:(NSInteger)d2;
// A bit mask, not a count: bit 0 is the left button and bit 1 the right, so 1 means left alone and
// 3 means both.
@property(class, readonly) NSUInteger pressedMouseButtons LARKWAY_SINCE(10_6);
@end

// --- screens, colours, images ---

@interface NSScreen : NSObject
@property(class, readonly, copy) NSArray<NSScreen*>* screens;
@end

@interface NSColor : NSObject
+ (NSColor*)colorWithSRGBRed:(CGFloat)red
                       green:(CGFloat)green
                        blue:(CGFloat)blue
                       alpha:(CGFloat)alpha LARKWAY_SINCE(10_7);
@property(class, strong, readonly) NSColor* clearColor;
// A C pointer owned by the NSColor. The inner-pointer attribute tells ARC to keep the colour
// object alive while the pointer may still be in use.
@property(readonly) CGColorRef CGColor NS_RETURNS_INNER_POINTER LARKWAY_SINCE(10_8);
@end

@interface NSImage : NSObject
- (nullable instancetype)initWithData:(NSData*)data;
// Measured in points, not pixels: a 36-pixel bitmap given a size of 18 draws at full detail on a
// 2x display.
@property NSSize size;
// C++ has `template` as a keyword, so the SDK declares the accessors there, not the property.
- (void)setTemplate:(BOOL)isTemplate LARKWAY_SINCE(10_5);
@end

// --- views and windows ---

typedef NS_OPTIONS(NSUInteger, NSAutoresizingMaskOptions) {
    // Flags to be combined: 2 | 16 = 18 makes a subview follow its parent in both directions.
    NSViewWidthSizable = 2,
    NSViewHeightSizable = 16,
};

@interface NSView : NSResponder
- (instancetype)initWithFrame:(NSRect)frameRect NS_DESIGNATED_INITIALIZER;
@property(getter=isHidden) BOOL hidden;
- (void)addSubview:(NSView*)view;
@property NSAutoresizingMaskOptions autoresizingMask;
@property NSRect bounds;
@property BOOL wantsLayer LARKWAY_SINCE(10_5);
// Nil until the view is layer-backed, so wantsLayer has to be set first; messages to a nil layer
// are silently dropped.
@property(nullable, strong) CALayer* layer LARKWAY_SINCE(10_5);
@property(nullable, copy) NSString* toolTip;
@end

// The standard edit actions, sent up the responder chain by the main menu's items.
@interface NSText : NSView
- (void)copy:(nullable id)sender;
- (void)selectAll:(nullable id)sender;
@end

@interface NSControl : NSView
@end

@interface NSButton : NSControl
@property(nullable, strong) NSImage* image;
@end

typedef NS_OPTIONS(NSUInteger, NSWindowStyleMask) {
    // Zero, so it adds no bit to a mask: borderless, miniaturizable and resizable together give 0
    // | 4 | 8 = 12.
    NSWindowStyleMaskBorderless = 0,
    NSWindowStyleMaskMiniaturizable = 1 << 2,
    NSWindowStyleMaskResizable = 1 << 3,
};

typedef NS_ENUM(NSUInteger, NSBackingStoreType) {
    NSBackingStoreBuffered = 2,
};

// windowShouldClose: is asked when the user closes the window or performClose: runs; a direct call
// to close bypasses it.
@protocol NSWindowDelegate <NSObject>
@optional
- (BOOL)windowShouldClose:(NSWindow*)sender;
@end

@interface NSWindow : NSResponder
- (instancetype)initWithContentRect:(NSRect)contentRect
                          styleMask:(NSWindowStyleMask)style
                            backing:(NSBackingStoreType)backingStoreType
                              defer:(BOOL)flag NS_DESIGNATED_INITIALIZER;
@property(copy) NSString* title;
@property(nullable, strong) __kindof NSView* contentView;
@property(nullable, weak) id<NSWindowDelegate> delegate;
- (void)close;
// Defaults to YES for a window created in code. Under ARC it must be NO when a strong reference
// holds the window, or close releases it once too often.
@property(getter=isReleasedWhenClosed) BOOL releasedWhenClosed;
- (void)miniaturize:(nullable id)sender;
- (void)deminiaturize:(nullable id)sender;
@property(getter=isMiniaturized, readonly) BOOL miniaturized;
// Assigning nil restores the default colour, so reading it never yields nil.
@property(null_resettable, copy) NSColor* backgroundColor;
- (void)center;
- (void)makeKeyAndOrderFront:(nullable id)sender;
- (void)orderOut:(nullable id)sender;
// A borderless window answers NO by default, so a subclass has to override this for its content to
// receive typing.
@property(readonly) BOOL canBecomeKeyWindow;
@property(readonly) BOOL canBecomeMainWindow;
@property BOOL hasShadow;
// Must be NO for a clear background to show what lies behind the window, for example around
// rounded corners.
@property(getter=isOpaque) BOOL opaque;
@property NSSize contentMinSize;
- (void)performWindowDragWithEvent:(NSEvent*)event LARKWAY_SINCE(10_11);
- (void)sendEvent:(NSEvent*)event;
@end

@interface NSPanel : NSWindow
@end

@interface NSSavePanel : NSPanel
@property(nullable, readonly, copy) NSURL* URL;
@property(null_resettable, copy) NSString* title;
@property(null_resettable, copy) NSString* message;
- (NSModalResponse)runModal;
// Deprecated from macOS 12 in favour of allowedContentTypes, which macOS 11 lacks.
@property(nullable, copy) NSArray<NSString*>* allowedFileTypes;
@end

@interface NSOpenPanel : NSSavePanel
+ (NSOpenPanel*)openPanel;
// Independent of canChooseFiles: a panel for folders alone needs this set to YES and that one to
// NO.
@property BOOL canChooseDirectories;
@property BOOL allowsMultipleSelection;
@property BOOL canChooseFiles;
@end

// --- menus ---

typedef NSInteger NSControlStateValue;
static const NSControlStateValue NSControlStateValueOff = 0;
static const NSControlStateValue NSControlStateValueOn = 1;

@interface NSMenu : NSObject
- (instancetype)initWithTitle:(NSString*)title NS_DESIGNATED_INITIALIZER;
- (void)addItem:(NSMenuItem*)newItem;
- (NSMenuItem*)addItemWithTitle:(NSString*)string
                         action:(nullable SEL)selector
                  keyEquivalent:(NSString*)charCode;
// While YES, the menu works out each item's state from its target and action, overriding a
// manually assigned enabled value.
@property BOOL autoenablesItems;
@end

@interface NSMenuItem : NSObject
+ (NSMenuItem*)separatorItem;
- (instancetype)initWithTitle:(NSString*)string
                       action:(nullable SEL)selector
                keyEquivalent:(NSString*)charCode NS_DESIGNATED_INITIALIZER;
@property(nullable, strong) NSMenu* submenu;
@property NSControlStateValue state;
@property(getter=isEnabled) BOOL enabled;
// Weak, so the target must be owned elsewhere. With nil, the action is sent along the responder
// chain, which is how standard edit commands reach the focused view.
@property(nullable, weak) id target;
@property(nullable) SEL action;
@property(nullable, strong) id representedObject;
@end

// --- the menu bar ---

static const CGFloat NSSquareStatusItemLength = -2.0;

// Inherits image from NSButton, and toolTip and hidden from NSView, so a status item's look is set
// through those.
@interface NSStatusBarButton : NSButton
@end

@interface NSStatusItem : NSObject
@property(nullable, strong) NSMenu* menu;
// Read-only: the item creates the button itself, and callers only configure it. The status bar
// does not retain the item, so the caller must.
@property(nullable, readonly, strong) NSStatusBarButton* button LARKWAY_SINCE(10_10);
@property(assign, getter=isVisible) BOOL visible LARKWAY_SINCE(10_12);
@end

@interface NSStatusBar : NSObject
@property(class, strong, readonly) NSStatusBar* systemStatusBar;
- (NSStatusItem*)statusItemWithLength:(CGFloat)length;
- (void)removeStatusItem:(NSStatusItem*)item;
@end

NS_ASSUME_NONNULL_END
