// Exit and window close while background jobs run.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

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

// The exit status of an end that the window forced: its display was lost, or its page's web
// process kept dying. The end itself is as orderly as SIGTERM's.
inline constexpr int kWindowLostStatus = 1;

// Whether the page comes back after its web process died: it is loaded again, unless that
// process has died kLimit times within kWindow (the page cannot be kept up: the application
// then ends in order).
class PageDeaths {
public:
    static constexpr std::size_t kLimit = 3;
    static constexpr std::chrono::seconds kWindow{60};
    using TimePoint = std::chrono::steady_clock::time_point;

    // One death at `now`: true to load the page again, false to give up.
    bool reload_after(TimePoint now);

private:
    std::deque<TimePoint> recent_;
};

}  // namespace ruze::shell
