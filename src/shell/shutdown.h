// The application's orderly end, the same for the window and for ruze-invoke: stop taking
// commands and API requests, end the jobs and their tools, end both link senders (StreamEnd to
// their receivers, rings and semaphores unlinked), end the NDI output (sender flushed and
// destroyed, runtime released), kill and reap every child process group, join the command
// pools. A watchdog ends the process anyway once the limit has passed, with a log line naming
// what had not stopped.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"

namespace ruze::shell {

inline constexpr std::chrono::milliseconds kShutdownLimit{3000};

// Runs the steps in order. Returns the names of the parts that did not stop in time (empty when
// all did: then the process may leave through exit, with no thread of ours left running). When
// the whole takes longer than limit, the watchdog logs and ends the process with exit_code.
std::vector<std::string> shutdown_app(core::AppState& app, int exit_code,
                                      std::chrono::milliseconds limit = kShutdownLimit);

// Leaves the process after shutdown_app: through exit when everything stopped, else at once
// (static destructors must not run under threads still going).
[[noreturn]] void leave_process(int exit_code, const std::vector<std::string>& not_stopped);

}  // namespace ruze::shell
