#include "core/windows_headers.h"
// After windows.h.
#include <process.h>

#include <cerrno>
#include <memory>

#include "core/thread_native.h"
#include "core/win_error.h"

namespace larkway::native {
namespace {

struct Entry {
    void (*entry)(void*);
    void* arg;
};

unsigned __stdcall trampoline(void* p) {
    std::unique_ptr<Entry> e(static_cast<Entry*>(p));
    e->entry(e->arg);
    return 0;
}

}  // namespace

int create(void (*entry)(void*), void* arg, std::size_t stack_size, std::uintptr_t& handle) {
    auto e = std::make_unique<Entry>(Entry{entry, arg});
    // The size is the reservation, not the first commit, so a small stack stays small.
    uintptr_t thread =
        _beginthreadex(nullptr, static_cast<unsigned>(stack_size), trampoline, e.get(),
                       stack_size ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (thread == 0) return errno ? errno : EAGAIN;
    e.release();
    handle = thread;
    return 0;
}

void join(std::uintptr_t handle) {
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

void set_current_name(const std::string& name) {
    // SetThreadDescription exists from Windows 10 1607; looked up so older systems start.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set && !name.empty()) set(GetCurrentThread(), win::widen(name).c_str());
}

}  // namespace larkway::native
