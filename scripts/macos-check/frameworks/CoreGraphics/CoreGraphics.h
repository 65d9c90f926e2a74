// Stand-in for Apple's <CoreGraphics/CoreGraphics.h> in the macOS check: the geometry and
// colour types our .mm files use, as the SDK declares them for 64-bit systems.
#pragma once

typedef double CGFloat;
struct CGPoint {
    CGFloat x;
    CGFloat y;
};
typedef struct CGPoint CGPoint;
struct CGSize {
    CGFloat width;
    CGFloat height;
};
typedef struct CGSize CGSize;
struct CGRect {
    CGPoint origin;
    CGSize size;
};
typedef struct CGRect CGRect;
typedef struct __attribute__((objc_bridge(id))) CGColor* CGColorRef;
