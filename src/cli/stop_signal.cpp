#include "cli/stop_signal.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace larkway::cli {
namespace {

volatile std::sig_atomic_t requested = 0;

extern "C" void on_stop_signal(int) {
    requested = 1;
}

}  // namespace

void catch_stop_signals() {
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
#ifdef SIGHUP
    // The terminal closed: the same orderly stop, the user's proxy given back.
    std::signal(SIGHUP, on_stop_signal);
#endif
}

bool stop_requested() {
    return requested != 0;
}

void wait_for_stop_signal() {
    while (!stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace larkway::cli
