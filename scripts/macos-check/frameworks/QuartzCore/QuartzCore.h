// Stand-in for Apple's <QuartzCore/QuartzCore.h> in the macOS check: the layer properties our
// .mm files use.
#pragma once

#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

@interface CALayer : NSObject
@property BOOL masksToBounds;
@property(nullable) CGColorRef backgroundColor;
@property CGFloat cornerRadius;
@end

NS_ASSUME_NONNULL_END
