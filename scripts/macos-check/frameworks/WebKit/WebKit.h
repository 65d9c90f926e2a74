// Stand-in for Apple's <WebKit/WebKit.h> in the macOS check: only what our .mm files use, with
// the SDK's types, nullability and selectors (see Foundation/Foundation.h).
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

// Declares an embedded web view and the two channels back from it: script messages arrive through
// a handler registered by name on the content controller, and page loads are reported to the
// navigation delegate. Calls into the page go through evaluateJavaScript, whose result arrives
// later in a block.
NS_ASSUME_NONNULL_BEGIN

@class WKNavigation;
@class WKNavigationAction;
@class WKScriptMessage;
@class WKUserContentController;
@class WKWebView;

// The method is required, so the compiler warns if a handler lacks it. The content controller
// retains its handler, so a handler that owns the web view forms a cycle until it is removed by
// name.
@protocol WKScriptMessageHandler <NSObject>
@required
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message;
@end

typedef NS_ENUM(NSInteger, WKNavigationActionPolicy) {
    // Cancel is 0 and allow is 1, by position.
    WKNavigationActionPolicyCancel,
    WKNavigationActionPolicyAllow,
};

// An implementation of the policy method must call decisionHandler exactly once on every path;
// WebKit raises an exception if it is dropped uncalled.
@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler;
- (void)webView:(WKWebView*)webView didFinishNavigation:(null_unspecified WKNavigation*)navigation;
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView LARKWAY_SINCE(10_11);
@end

@interface WKNavigation : NSObject
@end

@interface WKNavigationAction : NSObject
@property(nonatomic, readonly, copy) NSURLRequest* request;
@end

@interface WKFrameInfo : NSObject
@property(nonatomic, readonly, getter=isMainFrame) BOOL mainFrame;
@property(nonatomic, readonly, copy) NSURLRequest* request;
@end

@interface WKScriptMessage : NSObject
@property(nonatomic, readonly, copy) id body;
// Identifies the sending frame, letting a handler tell the main page from an embedded one.
@property(nonatomic, readonly, copy) WKFrameInfo* frameInfo;
@end

@interface WKUserContentController : NSObject
- (void)addScriptMessageHandler:(id<WKScriptMessageHandler>)scriptMessageHandler
                           name:(NSString*)name;
- (void)removeScriptMessageHandlerForName:(NSString*)name;
@end

@interface WKWebsiteDataStore : NSObject
+ (WKWebsiteDataStore*)nonPersistentDataStore;
@end

@interface WKWebViewConfiguration : NSObject
@property(nonatomic, strong) WKUserContentController* userContentController;
// Set this before creating the view, which copies its configuration. A non-persistent store keeps
// cookies and site data in memory only.
@property(nonatomic, strong) WKWebsiteDataStore* websiteDataStore LARKWAY_SINCE(10_11);
@end

@interface WKWebView : NSView
@property(nonatomic, readonly, copy) WKWebViewConfiguration* configuration;
// Weak, so the delegate needs another owner.
@property(nullable, nonatomic, weak) id<WKNavigationDelegate> navigationDelegate;
- (instancetype)initWithFrame:(CGRect)frame
                configuration:(WKWebViewConfiguration*)configuration NS_DESIGNATED_INITIALIZER;
- (nullable WKNavigation*)loadFileURL:(NSURL*)URL
              allowingReadAccessToURL:(NSURL*)readAccessURL LARKWAY_SINCE(10_11);
- (nullable WKNavigation*)reload;
- (void)stopLoading;
- (void)evaluateJavaScript:(NSString*)javaScriptString
         completionHandler:
             (void (^_Nullable)(_Nullable id, NSError* _Nullable error))completionHandler;
@end

NS_ASSUME_NONNULL_END
