// Ctrl-C and SIGTERM for the commands that run until told to stop (`run`, `api`): the signal
// only sets a flag, and the command ends through its own clean-up.
#pragma once

namespace larkway::cli {

void catch_stop_signals();
bool stop_requested();
// Sleeps in short steps until a stop signal has come.
void wait_for_stop_signal();

}  // namespace larkway::cli
