// One desktop application per user: the first instance holds a marker, and a second launch
// asks it to show its window instead of starting. POSIX: an exclusive lock on run/app.lock and
// a Unix-domain socket run/show.sock that takes the 4 bytes "show"; Windows: a named mutex and
// a named auto-reset event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/concurrency.h"

namespace larkway::desktop::desktop_os {

inline constexpr double POLL_S = 0.25;
inline constexpr double SHOW_TIMEOUT_S = 2.0;

// True when this process is now the only instance; waits up to `wait_s` for another to quit.
bool acquire_single_instance(double wait_s);
void release_single_instance();

// True when the request reached a running instance.
bool ask_running_instance_to_show();

// Listens for show requests on a thread of its own ("show-requests") and calls on_show for each.
class ShowRequests {
  public:
    explicit ShowRequests(std::function<void()> on_show);
    ~ShowRequests();
    ShowRequests(const ShowRequests&) = delete;
    ShowRequests& operator=(const ShowRequests&) = delete;

    void start();
    void stop();

  private:
    std::function<void()> on_show_;
    std::atomic<bool> stopping_{false};
    std::intptr_t handle_ = -1;  // the listening socket, or the event's HANDLE on Windows
    Thread thread_;
};

}  // namespace larkway::desktop::desktop_os
