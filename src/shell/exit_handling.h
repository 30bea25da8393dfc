// Exit and window close while background jobs run.
#pragma once

#include <cstddef>

#include "core/app_state.h"
#include "core/host.h"

namespace ruze::shell {

enum class ExitDecision {
    GoOn,          // the close or exit goes through
    KillThenGoOn,  // stop the jobs, wait at most 40 x 25 ms, then go through
    Prevent,       // hold it back and ask the page with "confirm-exit-jobs"
};

// The decision shared by both handlers, for a request of the handler's own kind.
ExitDecision decide_exit(bool confirmed, std::size_t running_jobs, bool warn_at_exit);

// The window's close request. Returns true when the close must be prevented.
bool on_window_close_requested(core::AppState& app, core::Host& host);

// An exit request of the event loop. Returns true when the exit must be prevented. With no window
// left there is nobody to answer the question, so the jobs are stopped instead and the exit goes on.
bool on_run_event(core::AppState& app, core::Host& host);

// After the close handler, on every close request: stops the preview player when its lock is free.
void stop_preview_on_close(core::AppState& app);

// Sends "confirm-exit-jobs" with the count as a bare number.
void emit_confirm_exit_jobs(core::Host& host, std::size_t count);

}  // namespace ruze::shell
