// Stand-in for Apple's <Cocoa/Cocoa.h> in the macOS check.
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
