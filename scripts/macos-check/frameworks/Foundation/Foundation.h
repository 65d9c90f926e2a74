// Stand-in for Apple's <Foundation/Foundation.h> in the macOS check: only what our .mm files
// use, with the SDK's types, nullability and selectors, so that a misspelt selector or a
// wrong type fails the check. LARKWAY_SINCE marks an API newer than the oldest system the
// bundle runs on (macOS 11) as unavailable.
#pragma once

#include <stddef.h>
#include <stdint.h>

#import <CoreGraphics/CoreGraphics.h>

#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#define NS_DESIGNATED_INITIALIZER __attribute__((objc_designated_initializer))
#define NS_RETURNS_INNER_POINTER __attribute__((objc_returns_inner_pointer))
// C++ forms of the SDK's enum macros: a typedef of the underlying type, then the constants.
#define NS_ENUM(type, name) \
    enum name : type name;  \
    enum name : type
#define NS_OPTIONS(type, name) \
    type name;                 \
    enum : name

// The macOS version an API came with, as 10_11; newer than 11 cannot be used.
#define LARKWAY_SINCE(version) LARKWAY_SINCE_##version
#define LARKWAY_SINCE_10_5
#define LARKWAY_SINCE_10_6
#define LARKWAY_SINCE_10_7
#define LARKWAY_SINCE_10_8
#define LARKWAY_SINCE_10_9
#define LARKWAY_SINCE_10_10
#define LARKWAY_SINCE_10_11
#define LARKWAY_SINCE_10_12
#define LARKWAY_SINCE_10_13
#define LARKWAY_SINCE_10_14
#define LARKWAY_SINCE_10_15
#define LARKWAY_SINCE_11_0
#define LARKWAY_NEWER_THAN_11 \
    __attribute__((unavailable("newer than macOS 11, the oldest system the bundle runs on")))
#define LARKWAY_SINCE_12_0 LARKWAY_NEWER_THAN_11
#define LARKWAY_SINCE_13_0 LARKWAY_NEWER_THAN_11
#define LARKWAY_SINCE_14_0 LARKWAY_NEWER_THAN_11
#define LARKWAY_SINCE_15_0 LARKWAY_NEWER_THAN_11

typedef bool BOOL;  // as on arm64
#define YES __objc_yes
#define NO __objc_no
#ifndef nil
#define nil nullptr
#endif
typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef double NSTimeInterval;

typedef CGPoint NSPoint;
typedef CGSize NSSize;
typedef CGRect NSRect;
extern const NSPoint NSZeroPoint;
static inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
    return NSRect{{x, y}, {w, h}};
}
static inline NSSize NSMakeSize(CGFloat w, CGFloat h) {
    return NSSize{w, h};
}

NS_ASSUME_NONNULL_BEGIN

@class NSString;

@protocol NSObject
- (BOOL)isKindOfClass:(Class)aClass;
@end

__attribute__((objc_root_class))
@interface NSObject<NSObject>
+ (instancetype)alloc;
- (instancetype)init;
+ (Class)class;
@end

typedef NSUInteger NSStringEncoding;
enum : NSStringEncoding {
    NSUTF8StringEncoding = 4,
};

@interface NSString : NSObject
- (nullable instancetype)initWithBytes:(const void*)bytes
                                length:(NSUInteger)len
                              encoding:(NSStringEncoding)encoding;
@property(nullable, readonly) const char* UTF8String NS_RETURNS_INNER_POINTER;
@end

@interface NSData : NSObject
+ (instancetype)dataWithBytes:(nullable const void*)bytes length:(NSUInteger)length;
@end

@interface NSArray<__covariant ObjectType> : NSObject
@property(readonly) NSUInteger count;
+ (instancetype)array;
@end

@interface NSMutableArray<ObjectType> : NSArray <ObjectType>
- (void)addObject:(ObjectType)anObject;
@end

@interface NSError : NSObject
@end

@interface NSURL : NSObject
+ (nullable instancetype)URLWithString:(NSString*)URLString;
@property(nullable, readonly, copy) NSString* absoluteString;
@property(readonly)
    const char* fileSystemRepresentation NS_RETURNS_INNER_POINTER LARKWAY_SINCE(10_9);
@property(readonly, getter=isFileURL) BOOL fileURL;
@property(nullable, readonly, copy) NSURL* URLByDeletingLastPathComponent LARKWAY_SINCE(10_6);
@end

@interface NSURLRequest : NSObject
@property(nullable, readonly, copy) NSURL* URL;
@end

@interface NSBundle : NSObject
@property(class, readonly, strong) NSBundle* mainBundle;
@property(nullable, readonly, copy) NSString* bundleIdentifier;
@end

NS_ASSUME_NONNULL_END
