// The system's own thread calls behind start_thread: create with a stack size, join, name.
// One implementation per system (pthreads, Win32); nothing else calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace larkway::native {

// Starts `entry(arg)` on a new thread with `stack_size` bytes of stack (0: the default);
// the handle goes to `handle`. 0 on success, else an errno-style code.
int create(void (*entry)(void*), void* arg, std::size_t stack_size, std::uintptr_t& handle);
void join(std::uintptr_t handle);
// Names the calling thread for debuggers and process lists (cut to what the system takes).
void set_current_name(const std::string& name);

}  // namespace larkway::native
