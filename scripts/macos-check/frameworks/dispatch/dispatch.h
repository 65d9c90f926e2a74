// Stand-in for Apple's <dispatch/dispatch.h> in the macOS check: the queue and signal-source
// calls our .mm files use. Objective-C code sees dispatch objects as Objective-C objects
// (managed by ARC), declared the SDK's way: a protocol per kind, NSObject<kind> * as the type.
#pragma once

#import <Foundation/Foundation.h>

#define LARKWAY_DISPATCH_DECL(name, base) \
    @protocol OS_                         \
    ##name<base> @end                     \
    typedef NSObject<OS_##name>* __attribute__((objc_independent_class)) name##_t

LARKWAY_DISPATCH_DECL(dispatch_object, NSObject);
LARKWAY_DISPATCH_DECL(dispatch_queue, OS_dispatch_object);
LARKWAY_DISPATCH_DECL(dispatch_queue_serial, OS_dispatch_queue);
LARKWAY_DISPATCH_DECL(dispatch_queue_main, OS_dispatch_queue_serial);
LARKWAY_DISPATCH_DECL(dispatch_source, OS_dispatch_object);

NS_ASSUME_NONNULL_BEGIN
#ifdef __cplusplus
extern "C" {
#endif

typedef void (^dispatch_block_t)(void);
typedef const struct dispatch_source_type_s* dispatch_source_type_t;
extern const struct dispatch_source_type_s _dispatch_source_type_signal;
#define DISPATCH_SOURCE_TYPE_SIGNAL (&_dispatch_source_type_signal)

dispatch_queue_main_t dispatch_get_main_queue(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
__attribute__((ns_returns_retained)) dispatch_source_t dispatch_source_create(
    dispatch_source_type_t type, uintptr_t handle, uintptr_t mask,
    dispatch_queue_t _Nullable queue);
void dispatch_source_set_event_handler(dispatch_source_t source,
                                       dispatch_block_t _Nullable handler);
void dispatch_resume(dispatch_object_t object);

#ifdef __cplusplus
}
#endif
NS_ASSUME_NONNULL_END
