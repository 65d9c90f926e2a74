#include "cli/stop_signal.h"

#include <chrono>
#include <csignal>
#if !defined(_WIN32)
#include <signal.h>
#endif
#include <thread>

namespace larkway::cli {
namespace {

volatile std::sig_atomic_t requested = 0;

extern "C" void on_stop_signal(int) {
    requested = 1;
}

}  // namespace

#if defined(_WIN32)
void catch_stop_signals() {
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
}
#else
// With SA_RESTART, so that a stop request interrupts no blocking call of another thread
// (std::signal leaves restarting to the C library).
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // SIGHUP: the terminal closed, the same orderly stop, the user's proxy given back.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}
#endif

bool stop_requested() {
    return requested != 0;
}

void wait_for_stop_signal() {
    while (!stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace larkway::cli
