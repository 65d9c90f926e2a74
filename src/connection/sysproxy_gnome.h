// GNOME's settings store as this process holds it (Linux). GIO's stores are not all safe
// across threads: the keyfile store reloads its whole file from the main context it was made
// in whenever the file changes, replacing the values another thread is writing at that very
// moment (a value lost, or freed under the writer). The store is therefore made on a main
// context of the proxy code's own, which runs only under one lock with every read and write of
// the proxy setting: other processes' changes are taken in there, never in the middle of a
// write.
#pragma once

#include <functional>

namespace larkway::connection::sysproxy::gnome {

// Makes the store on that context. Call before anything else in the process uses GSettings
// (the GUI toolkit's start); later calls do nothing.
void prepare();

// Runs `work` holding the store: the lock, the context taken in first. For code that writes
// the desktop's settings besides the proxy code (tests setting a user's own proxy).
void hold(const std::function<void()>& work);

}  // namespace larkway::connection::sysproxy::gnome
