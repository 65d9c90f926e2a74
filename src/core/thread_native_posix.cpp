/*
 * Starts a pthread through a trampoline that has the signature pthreads expects, passing the
 * function and its argument in a heap Entry, and carries the pthread_t as an integer that join
 * converts back.
 */
#include <pthread.h>

#include <memory>

#include "core/thread_native.h"

namespace larkway::native {
namespace {

struct Entry {
    void (*entry)(void*);
    void* arg;
};

void* trampoline(void* p) {
    std::unique_ptr<Entry> e(static_cast<Entry*>(p));
    e->entry(e->arg);
    return nullptr;
}

}  // namespace

int create(void (*entry)(void*), void* arg, std::size_t stack_size, std::uintptr_t& handle) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
    auto e = std::make_unique<Entry>(Entry{entry, arg});
    pthread_t thread{};
    int rc = pthread_create(&thread, &attr, trampoline, e.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return rc;
    // The new thread may already have freed the Entry; release only gives up the pointer. After a
    // failed start, e still frees it.
    e.release();
    handle = reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(thread));
    return 0;
}

void join(std::uintptr_t handle) {
    pthread_join(reinterpret_cast<pthread_t>(reinterpret_cast<void*>(handle)), nullptr);
}

void set_current_name(const std::string& name) {
    if (name.empty()) return;
#if defined(__APPLE__)
    pthread_setname_np(name.c_str());
#else
    // Linux rejects a name longer than 15 bytes plus the terminator instead of cutting it.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace larkway::native
